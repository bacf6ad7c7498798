// A hand-written HTTP peer on 127.0.0.1 (mode in argv[2]); prints its port, counts requests in MCP_LOG.
import { appendFileSync } from 'node:fs';
import { createServer } from 'node:http';

const modus = process.argv[2];
const datei = process.env.MCP_LOG;
const http = createServer(async (req, res) => {
  let text = '';
  for await (const stueck of req) text += stueck;
  if (datei) appendFileSync(datei, text + '\n');
  const m = JSON.parse(text);
  if (modus === '404') {
    res.writeHead(404, { 'content-type': 'text/html' });
    res.end('<html>' + 'x'.repeat(1980) + 'ENDE</html>');
    return;
  }
  if (m.id === undefined) { res.writeHead(202); res.end(); return; }
  // Peers that die after the handshake: without a word, or in the middle of an event stream or of
  // a JSON body.
  if (m.method !== 'initialize') {
    if (modus === 'zu') { req.socket.destroy(); return; }
    if (modus === 'stirbt') {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(`data: {"jsonrpc":"2.0","id":${m.id},`);
      setTimeout(() => req.socket.destroy(), 20);
      return;
    }
    if (modus === 'stirbt_json') {
      res.writeHead(200, { 'content-type': 'application/json', 'content-length': '500' });
      res.write(`{"jsonrpc":"2.0","id":${m.id},`);
      setTimeout(() => req.socket.destroy(), 20);
      return;
    }
  }
  const ergebnis = m.method === 'initialize'
    ? { protocolVersion: '2025-06-18', capabilities: {}, serverInfo: { name: modus, version: '1' } }
    : { tools: [{ name: 'ä-werkzeug', description: 'Grüße', inputSchema: { type: 'object' } }] };
  const json = JSON.stringify({ jsonrpc: '2.0', id: m.id, result: ergebnis });
  if (modus === 'gross' && m.method !== 'initialize') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: m.id, result: { tools: [], x: 'a'.repeat(9 << 20) } }));
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8' });
  if (modus === 'offen') {
    res.write('event: message\ndata: {"jsonrpc":"2.0","method":"notifications/progress","params":{}}\n\n');
    res.write(`data: ${json}\n\n`);
    return; // the stream stays open
  }
  // split: the answer in pieces, a character cut in two, events ended by \r\n\r\n.
  const roh = Buffer.from(`: kommentar\r\n\r\ndata: ${json}\r\n\r\n`);
  const mitte = roh.indexOf(Buffer.from('ä')) + 1;
  res.write(roh.subarray(0, mitte));
  setTimeout(() => { res.write(roh.subarray(mitte, mitte + 3)); setTimeout(() => res.end(roh.subarray(mitte + 3)), 20); }, 20);
});
http.listen(0, '127.0.0.1', () => { process.stdout.write(`${http.address().port}\n`); });
