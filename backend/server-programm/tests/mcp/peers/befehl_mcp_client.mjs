// Stand-in for a command-line model program that calls its tools back: takes the endpoint from
// "--mcp-config", connects with the SDK's streamable HTTP client, lists the tools, reads the image
// named by the second argument with "lesen", writes what it saw as JSON into the file named by the
// first argument and ends the turn with a short answer in the program's stream format.
import fs from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [ziel, bild, ...args] = process.argv.slice(2);
try {
  fs.readFileSync(0);
} catch {}
const i = args.indexOf('--mcp-config');
const url = JSON.parse(args[i + 1]).mcpServers.zelta.url;

const client = new Client({ name: 'test-programm', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url)));
const liste = await client.listTools();
const gelesen = await client.callTool({ name: 'lesen', arguments: { pfad: bild } });
await client.close();
fs.writeFileSync(ziel, JSON.stringify({
  url,
  erlaubt: args[args.indexOf('--allowedTools') + 1],
  werkzeuge: liste.tools.map((t) => t.name),
  gelesen,
}));
const zeile = (w) => process.stdout.write(JSON.stringify(w) + '\n');
zeile({ type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'text_delta', text: 'Gesehen.' } } });
zeile({ type: 'result', subtype: 'success', is_error: false, result: 'Gesehen.',
        usage: { input_tokens: 5, output_tokens: 2 } });
