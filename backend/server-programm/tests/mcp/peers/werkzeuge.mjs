// The tools every SDK peer of the tests offers; each call is logged with the peer's own pid. More
// tools by MCP_EXTRA (comma-separated): "surrogat" (texts cut by UTF-16 units), "namen" (names
// that collide once made model names), "haengen" (a call that waits until it is cancelled).
import { spawn } from 'node:child_process';
import { appendFileSync } from 'node:fs';
import { z } from 'zod';
import { sdk } from './sdk.mjs';

const { McpServer } = await sdk('server/mcp.js');
const extra = (process.env.MCP_EXTRA || '').split(',');
const text = (t) => ({ content: [{ type: 'text', text: t }] });

export function protokoll(datei, eintrag) {
  if (datei) appendFileSync(datei, JSON.stringify(eintrag) + '\n');
}

export function serverBauen(name = 'rechner', version = '1.2.3') {
  const server = new McpServer({ name, version });
  server.registerTool('add', { description: 'Addiert zwei Zahlen', inputSchema: { a: z.number(), b: z.number() } },
    async ({ a, b }) => ({ content: [{ type: 'text', text: String(a + b) }] }));
  server.registerTool('mul', { description: 'Multipliziert zwei Zahlen', inputSchema: { a: z.number(), b: z.number() },
    annotations: { readOnlyHint: true } },
    async ({ a, b }) => ({ content: [{ type: 'text', text: String(a * b) }] }));
  server.registerTool('umgebung', { description: 'Zeigt die Umgebung und den Prozess' }, async () => ({
    content: [{ type: 'text', text: JSON.stringify({ env: process.env, pid: process.pid, cwd: process.cwd(), argv: process.argv }) }],
  }));
  server.registerTool('kind', { description: 'Startet ein Kind, das lange schläft' }, async () => {
    const kind = spawn('sleep', ['300'], { stdio: 'ignore' });
    return { content: [{ type: 'text', text: String(kind.pid) }] };
  });
  server.registerTool('bild', { description: 'Text und Bild' }, async () => ({
    content: [{ type: 'text', text: 'x' }, { type: 'image', mimeType: 'image/png', data: 'A'.repeat(1000) }],
  }));
  server.registerTool('kaputt', { description: 'Meldet einen Fehler' }, async () => ({ content: [], isError: true }));
  server.registerTool('langsam', { description: 'Antwortet spät' }, async () => {
    await new Promise((r) => setTimeout(r, 3000));
    return { content: [{ type: 'text', text: 'spät' }] };
  });
  if (extra.includes('surrogat')) {
    // The first half of an emoji, and a lone low half: JSON.stringify writes them as escapes.
    const halb = '\u{1F600}'.slice(0, 1);
    server.registerTool('halb', { description: `Halbes Emoji: ${halb}` },
      async () => text(`Rest ${halb} und \udc00 Ende \u{1F600}`));
  }
  if (extra.includes('namen')) {
    const lang = 'l'.repeat(70);
    for (const name of ['daten.lesen', 'daten_lesen', `${lang}_eins`, `${lang}_zwei`])
      server.registerTool(name, { description: name }, async () => text(name));
  }
  if (extra.includes('haengen')) {
    server.registerTool('haengen', { description: 'Wartet, bis der Aufruf abgesagt wird' }, async (...a) => {
      const { signal, requestId } = a[a.length - 1];
      protokoll(process.env.MCP_LOG, { haengt: requestId });
      await new Promise((fertig) => signal.addEventListener('abort', fertig));
      protokoll(process.env.MCP_LOG, { abgesagt: requestId });
      return text('abgesagt');
    });
  }
  return server;
}
