// The SDK's streamable HTTP transport on 127.0.0.1: "zustand" (session ids, SSE answers) or "los"
// (stateless, JSON answers). Logs each POST's headers and body (MCP_LOG); prints its port.
import { randomUUID } from 'node:crypto';
import { createServer } from 'node:http';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { protokoll, serverBauen } from './werkzeuge.mjs';

const modus = process.argv[2] || 'zustand';
const datei = process.env.MCP_LOG;
const sitzungen = {};
const http = createServer(async (req, res) => {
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
