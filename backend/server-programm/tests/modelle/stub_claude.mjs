#!/usr/bin/env node
// Stand-in for the claude command-line program in the tests. With "--ordner <folder>" first it
// records its argument vector, environment, working folder, standard input and credentials file
// into <folder>/aufruf.json, then plays <folder>/skript-<subscription>.txt (the name of the folder
// in CLAUDE_CONFIG_DIR, else the token in CLAUDE_CODE_OAUTH_TOKEN), else <folder>/skript.txt.
// Script lines are written to standard output; lines starting with "@" are steps:
//   @warte <ms>  @bis <name> (until <folder>/<name> exists)  @exit <code>  @stderr <text>
//   @kind (starts "sleep 1000", pid in kind.pid)
//   @viel <bytes> (filler lines)  @roh <hex> (raw bytes and a line feed)  @haengen
//   @datei <json> (replaces the credentials file, as a renewing program does)
//   @mcp <tool> <json> (connects to the MCP server of --mcp-config (a file or JSON text, as the
//     program takes either; both recorded as mcpKonfig) with the pinned SDK client, writes
//     its tool list to mcp-liste.json, waits until <folder>/weiter exists, then calls the tool and
//     waits for the answer)
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath, pathToFileURL } from 'node:url';

const argv = process.argv.slice(2);
if (argv[0] !== '--ordner') process.exit(64);
const ordner = argv[1];
const args = argv.slice(2);

const ruhe = new Int32Array(new SharedArrayBuffer(4));
const warten = (ms) => Atomics.wait(ruhe, 0, 0, ms);

function schreiben(fd, daten) {
  let buf = Buffer.isBuffer(daten) ? daten : Buffer.from(daten);
  while (buf.length > 0) {
    try {
      const n = fs.writeSync(fd, buf);
      buf = buf.subarray(n);
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
      warten(2);
    }
  }
}

let eingabe = Buffer.alloc(0);
try {
  eingabe = fs.readFileSync(0);
} catch {}

const konfig = process.env.CLAUDE_CONFIG_DIR;
let datei = null, dateiModus = null, ordnerModus = null;
if (konfig) {
  const pfad = path.join(konfig, '.credentials.json');
  try {
    datei = fs.readFileSync(pfad, 'utf8');
    dateiModus = (fs.statSync(pfad).mode & 0o777).toString(8);
    ordnerModus = (fs.statSync(konfig).mode & 0o777).toString(8);
  } catch {}
}
// The MCP configuration as the program takes it: a file, or the JSON text itself.
let mcpKonfig = null, mcpModus = null;
const mcpStelle = args.indexOf('--mcp-config');
if (mcpStelle >= 0) {
  const wert = args[mcpStelle + 1];
  if (wert.trimStart().startsWith('{')) mcpKonfig = wert;
  else {
    mcpKonfig = fs.readFileSync(wert, 'utf8');
    mcpModus = (fs.statSync(wert).mode & 0o777).toString(8);
  }
}
fs.writeFileSync(path.join(ordner, 'aufruf.json'), JSON.stringify({
  argv: args, env: process.env, cwd: process.cwd(), stdin: eingabe.toString('utf8'),
  datei, dateiModus, ordnerModus, mcpKonfig, mcpModus, pid: process.pid,
}));

let name = konfig ? path.basename(konfig) : process.env.CLAUDE_CODE_OAUTH_TOKEN;
let skript = path.join(ordner, `skript-${name}.txt`);
if (!name || !fs.existsSync(skript)) skript = path.join(ordner, 'skript.txt');
const zeilen = fs.existsSync(skript) ? fs.readFileSync(skript, 'utf8').split('\n') : [];

for (const zeile of zeilen) {
  if (!zeile.startsWith('@')) {
    if (zeile !== '') schreiben(1, zeile + '\n');
    continue;
  }
  const [schritt, ...rest] = zeile.split(' ');
  const wert = rest.join(' ');
  if (schritt === '@warte') warten(Number(wert));
  else if (schritt === '@bis') {
    while (!fs.existsSync(path.join(ordner, wert))) warten(20);
  }
  else if (schritt === '@exit') process.exit(Number(wert));
  else if (schritt === '@stderr') schreiben(2, wert);
  else if (schritt === '@roh') schreiben(1, Buffer.concat([Buffer.from(wert, 'hex'), Buffer.from('\n')]));
  else if (schritt === '@viel') {
    const stueck = 'x'.repeat(1023) + '\n';
    for (let i = 0; i < Number(wert) / 1024; ++i) schreiben(1, stueck);
  } else if (schritt === '@kind') {
    const kind = spawn('sleep', ['1000'], { stdio: 'ignore' });
    fs.writeFileSync(path.join(ordner, 'kind.pid'), String(kind.pid));
  } else if (schritt === '@datei') fs.writeFileSync(path.join(konfig, '.credentials.json'), wert);
  else if (schritt === '@mcp') {
    const [werkzeug, ...teile] = rest;
    const adresse = JSON.parse(mcpKonfig).mcpServers.zelta.url;
    const sdk = path.resolve(path.dirname(fileURLToPath(import.meta.url)),
      '../mcp/peers/node_modules/@modelcontextprotocol/sdk/dist/esm/client');
    const { Client } = await import(pathToFileURL(path.join(sdk, 'index.js')).href);
    const { StreamableHTTPClientTransport } = await import(pathToFileURL(path.join(sdk, 'streamableHttp.js')).href);
    const client = new Client({ name: 'stub-claude', version: '1.0.0' });
    await client.connect(new StreamableHTTPClientTransport(new URL(adresse)));
    fs.writeFileSync(path.join(ordner, 'mcp-liste.json'), JSON.stringify(await client.listTools()));
    while (!fs.existsSync(path.join(ordner, 'weiter'))) await new Promise((r) => setTimeout(r, 20));
    const antwort = await client.callTool({ name: werkzeug, arguments: JSON.parse(teile.join(' ') || '{}') });
    fs.writeFileSync(path.join(ordner, 'mcp-antwort.json'), JSON.stringify(antwort));
  } else if (schritt === '@haengen') {
    for (;;) warten(1000);
  }
}
process.exit(0);
