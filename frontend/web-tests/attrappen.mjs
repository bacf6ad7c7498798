// Outside services of the browser tests, played on 127.0.0.1 with the real wire formats: a model
// server speaking the OpenAI-compatible streaming format (answers, a slow story, tool calls, a long
// Markdown answer, and an outage on request), an MCP server over streamable HTTP, and the TOTP codes
// an authenticator app would show.
import { createHmac } from 'node:crypto';
import { createServer } from 'node:http';

function lauschen(server) {
  return new Promise((gut) => server.listen(0, '127.0.0.1', () => gut(server.address().port)));
}

// ---------------------------------------------------------------- model server

// The tool calls of the "Werkzeugprobe": one per round, chosen by the number of tool results the
// request already carries.
export const WERKZEUG_RUNDEN = [
  { name: 'schreiben', args: { pfad: 'notiz.txt', inhalt: 'Einkauf:\nMilch\nBrot\n' } },
  { name: 'shell', args: { befehl: 'rm -f notiz.txt && echo "weg: notiz.txt"', erklaerung: 'Notiz löschen' } },
  { name: 'rueckfrage', args: { frage: 'Wie soll es weitergehen?', optionen: ['Aufhören', 'Weitermachen', 'Alles nochmal'] } },
];

// A Markdown answer of about 10,000 characters: headings, a table, links, code blocks, and markup
// that must not run.
export function markdownAntwort() {
  const teile = ['# Bericht\n\nEin **kurzer** Überblick mit `inline code` und einem [Link zur Doku](https://example.org/doku).\n'];
  teile.push('\n[gefährlich](javascript:alert(1)) und <script>window.__boese = 1</script> und <img src="x" onerror="window.__boese = 2">\n');
  teile.push('\n## Tabelle\n\n| Name | Wert |\n|---|---|\n| alpha | 1 |\n| beta | 2 |\n');
  const bloecke = [];
  for (let i = 1; teile.join('').length < 9600; i++) {
    const code = `function schritt${i}(x) {\n  // Schritt ${i}\n  return x * ${i} + "${'a'.repeat(20)}";\n}`;
    bloecke.push(code);
    teile.push(`\n## Abschnitt ${i}\n\n- Punkt eins von ${i}\n- Punkt zwei von ${i}\n\n\`\`\`js\n${code}\n\`\`\`\n\n${'Fließtext mit etwas Inhalt. '.repeat(8)}\n`);
  }
  return { text: teile.join(''), bloecke };
}

export class Modellserver {
  constructor() {
    this.anfragen = [];
    this.modellAbfragen = 0;
    // While true, the server answers every request with 503, as a model server that is down.
    this.aus = false;
    this.markdown = markdownAntwort();
  }

  async starten() {
    this.server = createServer((req, res) => {
      let roh = '';
      req.on('data', (d) => (roh += d));
      req.on('end', () => this.beantworten(req, res, roh));
    });
    this.port = await lauschen(this.server);
    this.basis = `http://127.0.0.1:${this.port}/v1`;
    return this;
  }

  beantworten(req, res, roh) {
    if (this.aus) {
      res.writeHead(503, { 'content-type': 'application/json' }).end('{"error":{"message":"down"}}');
      return;
    }
    if (req.method === 'GET' && req.url === '/v1/models') {
      this.modellAbfragen += 1;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ data: [{ id: 'qwen-test' }, { id: 'nomic-embed-text' }, { id: 'qwen-zwei' }] }));
      return;
    }
    if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
      res.writeHead(404).end();
      return;
    }
    const koerper = JSON.parse(roh);
    this.anfragen.push(koerper);
    const nutzer = koerper.messages.filter((m) => m.role === 'user').map((m) => JSON.stringify(m.content));
    const frage = nutzer.at(-1) || '';
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    const schreiben = (obj) => res.write(`data: ${JSON.stringify(obj)}\n\n`);
    const stueck = (t) => schreiben({ choices: [{ index: 0, delta: { content: t } }] });
    const ende = (grund = 'stop') => {
      schreiben({ choices: [{ index: 0, delta: {}, finish_reason: grund }] });
      schreiben({ choices: [], usage: { prompt_tokens: 30, completion_tokens: 9 } });
      res.end('data: [DONE]\n\n');
    };
    if (nutzer.some((n) => n.includes('Werkzeugprobe'))) {
      const runde = koerper.messages.filter((m) => m.role === 'tool').length;
      const schritt = WERKZEUG_RUNDEN[runde];
      if (!schritt) {
        stueck('Fertig aufgeräumt.');
        ende();
        return;
      }
      schreiben({
        choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: `call_${runde}`, type: 'function', function: { name: schritt.name, arguments: JSON.stringify(schritt.args) } }] } }],
      });
      ende('tool_calls');
      return;
    }
    if (frage.includes('Markdown-Probe')) {
      // In pieces with pauses, so the page renders while the answer streams.
      const text = this.markdown.text;
      let i = 0;
      const takt = setInterval(() => {
        if (res.destroyed) return clearInterval(takt);
        if (i >= text.length) {
          clearInterval(takt);
          ende();
          return;
        }
        stueck(text.slice(i, i + 400));
        i += 400;
      }, 15);
      return;
    }
    // A story of 600 sentences, or of 30 (about three seconds) for a follow-up typed meanwhile.
    const saetze = frage.includes('lange Geschichte') ? 600 : frage.includes('kurze Geschichte') ? 30 : 0;
    if (!saetze) {
      stueck('Der Galdhøpiggen ist ');
      stueck('2469 m hoch.');
      ende();
      return;
    }
    let i = 0;
    const takt = setInterval(() => {
      if (res.destroyed || i >= saetze) {
        clearInterval(takt);
        if (!res.destroyed) ende();
        return;
      }
      stueck(`Es war einmal Satz ${++i}. `);
    }, 100);
    res.on('close', () => clearInterval(takt));
  }

  schliessen() {
    this.server?.closeAllConnections?.();
    this.server?.close();
  }
}

// ---------------------------------------------------------------- MCP server

export const MCP_WERKZEUGE = [
  { name: 'wetter', description: 'Das Wetter eines Orts', inputSchema: { type: 'object', properties: { ort: { type: 'string' } } } },
  { name: 'uhrzeit', description: 'Die Uhrzeit', inputSchema: { type: 'object', properties: {} } },
];

// Streamable HTTP: each JSON-RPC message is one POST, each answer a JSON body.
export class McpServer {
  constructor() {
    this.methoden = [];
  }

  async starten() {
    this.server = createServer((req, res) => {
      let roh = '';
      req.on('data', (d) => (roh += d));
      req.on('end', () => {
        if (req.method !== 'POST') {
          res.writeHead(405).end();
          return;
        }
        const n = JSON.parse(roh);
        this.methoden.push(n.method);
        if (n.id === undefined) {
          res.writeHead(202).end();
          return;
        }
        let ergebnis;
        if (n.method === 'initialize') {
          ergebnis = { protocolVersion: n.params?.protocolVersion || '2025-03-26', capabilities: { tools: {} }, serverInfo: { name: 'probe-mcp', version: '1.2.3' } };
        } else if (n.method === 'tools/list') ergebnis = { tools: MCP_WERKZEUGE };
        else ergebnis = {};
        res.writeHead(200, { 'content-type': 'application/json', 'mcp-session-id': 'sitzung-1' });
        res.end(JSON.stringify({ jsonrpc: '2.0', id: n.id, result: ergebnis }));
      });
    });
    this.port = await lauschen(this.server);
    this.adresse = `http://127.0.0.1:${this.port}/mcp`;
    return this;
  }

  schliessen() {
    this.server?.closeAllConnections?.();
    this.server?.close();
  }
}

// ---------------------------------------------------------------- TOTP

function base32Bytes(text) {
  const abc = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = '';
  for (const c of text.replace(/=+$/, '').toUpperCase()) bits += abc.indexOf(c).toString(2).padStart(5, '0');
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}

// The six-digit code of a base32 secret for the 30-second step of `zeit` (RFC 6238, SHA-1).
export function totp(geheimnis, zeit = Date.now()) {
  const schritt = Buffer.alloc(8);
  schritt.writeBigUInt64BE(BigInt(Math.floor(zeit / 30000)));
  const h = createHmac('sha1', base32Bytes(geheimnis)).update(schritt).digest();
  const o = h[h.length - 1] & 0xf;
  const zahl = ((h[o] & 0x7f) << 24) | (h[o + 1] << 16) | (h[o + 2] << 8) | h[o + 3];
  return String(zahl % 1000000).padStart(6, '0');
}
