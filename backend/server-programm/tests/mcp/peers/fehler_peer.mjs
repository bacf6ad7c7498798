// A hand-written stdio peer for what the SDK never sends (mode in argv[2]); logs received lines.
import { appendFileSync } from 'node:fs';
import { createInterface } from 'node:readline';

const modus = process.argv[2];
const datei = process.env.MCP_LOG;
const schreiben = (text) => process.stdout.write(text);
const antwort = (id, result) => JSON.stringify({ jsonrpc: '2.0', id, result }) + '\n';
const init = { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: modus, version: '1' } };
const liste = (name) => ({ tools: [{ name, inputSchema: { type: 'object' } }] });

if (modus === 'crash_sofort') {
  process.stderr.write('Schlüssel api_key=sk-ant-api03-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef0123456789\n');
  process.exit(3);
}
createInterface({ input: process.stdin }).on('line', (zeile) => {
  if (datei) appendFileSync(datei, zeile + '\n');
  const m = JSON.parse(zeile);
  if (m.id === undefined) return;
  if (modus === 'stumm') return;
  if (m.method === 'initialize') {
    if (modus === 'crash') {
      process.stderr.write('boom\n');
      setTimeout(() => process.exit(3), 50);
      return;
    }
    if (modus === 'vorher') {
      schreiben(JSON.stringify({ jsonrpc: '2.0', id: 'a', method: 'roots/list' }) + '\n');
      schreiben('Protokollzeile ohne JSON\n\n');
    }
    schreiben(antwort(m.id, init));
    return;
  }
  if (m.method !== 'tools/list') return;
  if (modus === 'ids') {
    schreiben(`{"jsonrpc":"2.0","id":"${m.id}","result":${JSON.stringify(liste('text_id'))}}\n`);
    schreiben(`{"jsonrpc":"2.0","id":${m.id}.0,"result":${JSON.stringify(liste('bruch_id'))}}\n`);
    schreiben(`{"jsonrpc":"2.0","id":${m.id}}\n`);
    schreiben(`[{"jsonrpc":"2.0","method":"notifications/message"},${antwort(m.id, liste('richtig')).trim()}]\n`);
  } else if (modus === 'zwei') {
    schreiben(antwort(m.id, liste('links')).trim() + antwort(m.id, liste('rechts')));
    schreiben(antwort(m.id, liste('allein')));
  } else if (modus === 'utf8') {
    process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
  } else if (modus === 'gross') {
    schreiben(antwort(m.id, { tools: [], x: 'a'.repeat(9 << 20) }));
  } else {
    schreiben(antwort(m.id, liste('richtig')));
  }
});
