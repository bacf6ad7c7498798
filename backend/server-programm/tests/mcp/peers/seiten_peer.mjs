// A low-level SDK server whose every tools/list page carries nextCursor and that declares
// resources; logs each tools/list request (MCP_LOG).
import { sdk } from './sdk.mjs';
import { protokoll } from './werkzeuge.mjs';

const { Server } = await sdk('server/index.js');
const { StdioServerTransport } = await sdk('server/stdio.js');
const { ListResourcesRequestSchema, ListToolsRequestSchema } = await sdk('types.js');

const datei = process.env.MCP_LOG;
const server = new Server({ name: 'seiten', version: '2.0' }, { capabilities: { tools: {}, resources: {} } });
let seite = 0;
server.setRequestHandler(ListToolsRequestSchema, async (anfrage) => {
  seite += 1;
  protokoll(datei, { params: anfrage.params ?? null });
  return { tools: [{ name: `t${seite}`, description: `Seite ${seite}`, inputSchema: { type: 'object' } }], nextCursor: `c${seite}` };
});
server.setRequestHandler(ListResourcesRequestSchema, async () => ({
  resources: [{ uri: 'file:///a.txt', name: 'a', description: 'Datei a' }],
}));
await server.connect(new StdioServerTransport());
