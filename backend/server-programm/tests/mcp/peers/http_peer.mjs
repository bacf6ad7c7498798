// The SDK's streamable HTTP transport on 127.0.0.1: "zustand" (session ids, SSE answers) or "los"
// (stateless, JSON answers). Logs each POST's headers and body (MCP_LOG); prints its port. In
// "zustand", GET /neustart forgets every session as a restart of the server would, and a POST
// naming a session it does not know gets the SDK transport's 404 "Session not found".
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { sdk } from './sdk.mjs';
import { protokoll, serverBauen } from './werkzeuge.mjs';

const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');

const modus = process.argv[2] || 'zustand';
const datei = process.env.MCP_LOG;
const sitzungen = {};
const http = createServer(async (req, res) => {
  if (req.method === 'GET' && req.url === '/neustart') {
    for (const id of Object.keys(sitzungen)) delete sitzungen[id];
    res.end('ok');
    return;
  }
  let text = '';
  for await (const stueck of req) text += stueck;
  const koerper = text ? JSON.parse(text) : undefined;
  protokoll(datei, {
    methode: req.method,
    sitzung: req.headers['mcp-session-id'] ?? null,
    version: req.headers['mcp-protocol-version'] ?? null,
    geheim: req.headers['x-geheim'] ?? null,
    koerper: text,
  });
  if (modus === 'los') {
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    const server = serverBauen('rechner-http');
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, koerper);
    return;
  }
  const id = req.headers['mcp-session-id'];
  let transport = id && sitzungen[id];
  if (id && !transport) {
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }));
    return;
  }
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (neu) => { sitzungen[neu] = transport; },
    });
    await serverBauen('rechner-http').connect(transport);
  }
  await transport.handleRequest(req, res, koerper);
});
http.listen(0, '127.0.0.1', () => { process.stdout.write(`${http.address().port}\n`); });
