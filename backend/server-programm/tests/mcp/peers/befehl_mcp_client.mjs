// Stand-in for a command-line model program that calls its tools back: takes the endpoint from
// "--mcp-config" (a file or the JSON text, as the program takes either), connects with the streamable
// HTTP client of the SDK version named by the third argument, lists the tools, reads the image named
// by the second argument with "lesen", writes what it saw (its own arguments too) as JSON into the
// file named by the first argument and ends the turn with a short answer in the program's stream
// format.
import fs from 'node:fs';
import { sdk } from './sdk.mjs';

const [ziel, bild, version, ...args] = process.argv.slice(2);
const { Client } = await sdk('client/index.js', version);
const { StreamableHTTPClientTransport } = await sdk('client/streamableHttp.js', version);
try {
  fs.readFileSync(0);
} catch {}
const wert = args[args.indexOf('--mcp-config') + 1];
const datei = !wert.trimStart().startsWith('{');
const url = JSON.parse(datei ? fs.readFileSync(wert, 'utf8') : wert).mcpServers.zelta.url;
const modus = datei ? (fs.statSync(wert).mode & 0o777).toString(8) : null;

const client = new Client({ name: 'test-programm', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const liste = await client.listTools();
const gelesen = await client.callTool({ name: 'lesen', arguments: { pfad: bild } });
await client.close();
fs.writeFileSync(ziel, JSON.stringify({
  url,
  argv: process.argv,
  modus,
  erlaubt: args[args.indexOf('--allowedTools') + 1],
  werkzeuge: liste.tools.map((t) => t.name),
  gelesen,
}));
const zeile = (w) => process.stdout.write(JSON.stringify(w) + '\n');
zeile({ type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'text_delta', text: 'Gesehen.' } } });
zeile({ type: 'result', subtype: 'success', is_error: false, result: 'Gesehen.',
        usage: { input_tokens: 5, output_tokens: 2 } });
