// Stand-in for the three engine service scripts of the KI folder (the test copies it under each name).
// It records its start and every request in ATTRAPPE_PROTOKOLL (one JSON object a line), listens where
// its script would, checks the bearer token against the key file and answers /v1/models, /v1/status
// and /v1/chat/completions. A JSON file ATTRAPPE_MODUS may set {path: [status, body]} answers.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

// Node hands over the script path resolved; the app gave it relative to the working folder.
const skript = path.relative(process.cwd(), process.argv[1]);
const args = process.argv.slice(2);
const wert = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined; };
const notieren = (o) => fs.appendFileSync(process.env.ATTRAPPE_PROTOKOLL, JSON.stringify(o) + '\n');

const env = {};
for (const n of ['ZELTA_KI_ORDNER', 'ZELTA_KI_MODELLE', 'ZELTA_KI_MOE', 'ZELTA_KI_ZUSTAND', 'ZELTA_KI_LAUFZEIT',
                 'ZELTA_KI_MOE_PAUSE'])
  env[n] = process.env[n];
notieren({start: skript, pid: process.pid, argv: [skript, ...args], cwd: process.cwd(), env});

function token() {
  const datei = wert('--schluessel');
  if (!datei) return undefined;
  try { return fs.readFileSync(datei, 'utf8').trim(); } catch (e) { return undefined; }
}

function antworten(req, res, koerper) {
  notieren({anfrage: {skript, methode: req.method, pfad: req.url, kopf: req.headers, koerper}});
  const erwartet = token();
  if (erwartet !== undefined && req.headers['authorization'] !== 'Bearer ' + erwartet) {
    res.writeHead(401, {'content-type': 'application/json'});
    res.end(JSON.stringify({error: {message: 'Schluessel falsch'}}));
    return;
  }
  let modus = {};
  try { modus = JSON.parse(fs.readFileSync(process.env.ATTRAPPE_MODUS, 'utf8')); } catch (e) {}
  const pfad = req.url.split('?')[0];
  if (modus[pfad]) {
    res.writeHead(modus[pfad][0], {'content-type': 'application/json'});
    res.end(modus[pfad][1]);
    return;
  }
  if (pfad === '/v1/models') {
    res.writeHead(200, {'content-type': 'application/json'});
    res.end(JSON.stringify({object: 'list', data: [{id: 'klein-q8_0', object: 'model'}]}));
  } else if (pfad === '/v1/status') {
    res.writeHead(200, {'content-type': 'application/json'});
    res.end(JSON.stringify({karten: [{bus: 3, name: 'Attrappe'}]}));
  } else if (pfad === '/v1/chat/completions' && req.method === 'POST') {
    res.writeHead(200, {'content-type': 'text/event-stream', 'cache-control': 'no-cache', 'x-request-id': 'r-7',
                        'x-andere': 'bleibt hier'});
    const worte = ['Hallo', ' Welt', '!'];
    let i = 0;
    const weiter = () => {
      if (i < worte.length) {
        res.write('data: ' + JSON.stringify({choices: [{delta: {content: worte[i++]}}]}) + '\n\n');
        setTimeout(weiter, 20);
      } else {
        res.end('data: [DONE]\n\n');
      }
    };
    weiter();
  } else {
    res.writeHead(404, {'content-type': 'application/json'});
    res.end(JSON.stringify({error: {message: 'unbekannt'}}));
  }
}

if (skript.endsWith('ram-waechter.cjs')) {
  setInterval(() => {}, 1000);
} else {
  const server = http.createServer((req, res) => {
    const teile = [];
    req.on('data', (t) => teile.push(t));
    req.on('end', () => antworten(req, res, Buffer.concat(teile).toString('utf8')));
  });
  // A service that cannot listen stays as a silent process, as a hung one would.
  server.on('error', (e) => { notieren({fehler: skript + ': ' + e.message}); setInterval(() => {}, 1000); });
  server.on('listening', () => notieren({hoert: skript}));
  if (skript.endsWith('api-dienst.cjs')) {
    const adresse = process.env.ZELTA_ENGINE_ADRESSE;
    const d = adresse.lastIndexOf(':');
    server.listen(Number(adresse.slice(d + 1)), adresse.slice(0, d));
  } else {
    server.listen(Number(wert('--port')), wert('--host'));
  }
}
