// An SDK server over standard input and output; logs every line it receives, as sent (MCP_LOG).
import { sdk } from './sdk.mjs';
import { protokoll, serverBauen } from './werkzeuge.mjs';

const { StdioServerTransport } = await sdk('server/stdio.js');

const datei = process.env.MCP_LOG;
let rest = '';
process.stdin.on('data', (stueck) => {
  rest += stueck.toString('utf8');
  let nl;
  while ((nl = rest.indexOf('\n')) >= 0) {
    protokoll(datei, { pid: process.pid, zeile: rest.slice(0, nl) });
    rest = rest.slice(nl + 1);
  }
});
await serverBauen(process.env.MCP_NAME || 'rechner').connect(new StdioServerTransport());
