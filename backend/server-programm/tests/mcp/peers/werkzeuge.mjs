// The tools every SDK peer of the tests offers; each call is logged with the peer's own pid.
import { spawn } from 'node:child_process';
import { appendFileSync } from 'node:fs';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { z } from 'zod';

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
  return server;
}
