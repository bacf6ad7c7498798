// Browser tests of the web client: a real zelta-server on a free loopback port with a temporary
// database, Debian's Chromium driven headless by playwright-core, kept off every network but
// loopback. The page talks to the server through a small loopback proxy that passes every request
// on unchanged, except for chats that a test gives a script: for those the proxy plays the answer
// run (posting stream, stop, approval, follow-up) step by step, so the page can be watched while
// an answer streams in.
//
// Usage: node browser.test.mjs <path of zelta-server> <folder for screenshots>
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer as httpServer, request as httpRequest } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

const SKIP = 77;
const hier = dirname(fileURLToPath(import.meta.url));
const [serverPfad, fotoOrdner = join(hier, 'bildschirmfotos')] = process.argv.slice(2);
const CHROMIUM = process.env.ZELTA_CHROMIUM || '/usr/bin/chromium';

if (!serverPfad || !existsSync(serverPfad)) {
  console.error(`zelta-server nicht gefunden: ${serverPfad ?? '(kein Pfad angegeben)'}`);
  process.exit(2);
}
if (!existsSync(CHROMIUM)) {
  console.log(`ÜBERSPRUNGEN: kein Chromium unter ${CHROMIUM} (Debian-Paket chromium fehlt)`);
  process.exit(SKIP);
}
let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log(`ÜBERSPRUNGEN: playwright-core fehlt – in ${hier} "npm ci" ausführen`);
  process.exit(SKIP);
}

const EMAIL = 'ada@example.org';
const PASSWORT = 'geheim-und-lang-genug';
const arbeit = mkdtempSync(join(tmpdir(), 'zelta-web-'));
const DB = join(arbeit, 'zelta.db');
mkdirSync(fotoOrdner, { recursive: true });

function freierPort() {
  return new Promise((gut, schlecht) => {
    const s = createServer();
    s.once('error', schlecht);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => gut(port));
    });
  });
}

function sql(befehl) {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', DB, befehl], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr || r.error}`);
  return r.stdout.trim();
}

let server;
let serverLog = '';
let serverPort;
let serverBasis;
let basis;
let proxy;
let kontext;
let seite;

// A model provider of the tests on loopback, speaking the OpenAI-compatible streaming format: a
// short answer at once, or for "lange Geschichte" a slow one that can be stopped while it runs.
let anbieter;
const anbieterAnfragen = [];

function anbieterStarten() {
  anbieter = httpServer((req, res) => {
    let roh = '';
    req.on('data', (d) => (roh += d));
    req.on('end', () => {
      if (req.method !== 'POST' || req.url !== '/v1/chat/completions') {
        res.writeHead(404).end();
        return;
      }
      const koerper = JSON.parse(roh);
      anbieterAnfragen.push(koerper);
      const letzte = JSON.stringify(koerper.messages.at(-1));
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      const stueck = (t) => res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: t } }] })}\n\n`);
      const ende = () => {
        res.write(`data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 30, completion_tokens: 9 } })}\n\n`);
        res.end('data: [DONE]\n\n');
      };
      if (!letzte.includes('lange Geschichte')) {
        stueck('Der Galdhøpiggen ist ');
        stueck('2469 m hoch.');
        ende();
        return;
      }
      let i = 0;
      const takt = setInterval(() => {
        if (res.destroyed || i >= 600) {
          clearInterval(takt);
          if (!res.destroyed) ende();
          return;
        }
        stueck(`Es war einmal Satz ${++i}. `);
      }, 100);
      res.on('close', () => clearInterval(takt));
    });
  });
  return new Promise((gut) => anbieter.listen(0, '127.0.0.1', () => gut(anbieter.address().port)));
}

async function serverStarten() {
  const anbieterPort = await anbieterStarten();
  const umgebung = {
    ...process.env,
    ZELTA_DB: DB,
    ZELTA_ART: 'lokal',
    ZELTA_CLOUD: 'aus',
    ZELTA_ARBEIT: join(arbeit, 'arbeit'),
    ZELTA_UPDATES: join(arbeit, 'updates'),
    HOME: arbeit,
  };
  const einrichten = spawnSync(serverPfad, ['einrichten', EMAIL, 'Ada'], {
    env: { ...umgebung, ZELTA_PASSWORT: PASSWORT },
    encoding: 'utf8',
  });
  assert.equal(einrichten.status, 0, `einrichten: ${einrichten.stdout}${einrichten.stderr}`);
  sql(`INSERT OR REPLACE INTO einstellungen(schluessel, wert) VALUES ('modell.basis.lokal', 'http://127.0.0.1:${anbieterPort}/v1')`);
  serverPort = await freierPort();
  serverBasis = `http://127.0.0.1:${serverPort}`;
  server = spawn(serverPfad, [], { env: { ...umgebung, ZELTA_ADRESSE: `127.0.0.1:${serverPort}` }, stdio: ['ignore', 'pipe', 'pipe'] });
  server.stdout.on('data', (d) => (serverLog += d));
  server.stderr.on('data', (d) => (serverLog += d));
  const bis = Date.now() + 20000;
  for (;;) {
    if (server.exitCode !== null) throw new Error(`Server beendet (${server.exitCode}):\n${serverLog}`);
    try {
      const a = await fetch(`${serverBasis}/api/info`);
      if (a.ok) return;
    } catch {
      /* not up yet */
    }
    if (Date.now() > bis) throw new Error(`Server antwortet nicht:\n${serverLog}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function foto(name) {
  await seite.screenshot({ path: join(fotoOrdner, `${name}.png`), fullPage: true });
}

// Requests the page sends, recorded for the checks of what the client tells the server.
const gesendet = [];

// The API as the signed-in page sees it (same cookie jar).
async function api(methode, pfad, koerper) {
  const a = await kontext.request.fetch(`${basis}${pfad}`, {
    method: methode,
    headers: koerper ? { 'content-type': 'application/json', 'x-zelta': '1' } : { 'x-zelta': '1' },
    data: koerper ? JSON.stringify(koerper) : undefined,
  });
  return { status: a.status(), json: await a.json().catch(() => null) };
}

// ---------------------------------------------------------------- scripted answers

const drehbuecher = new Map();
let anhangLauf = null;
// Open event streams of the page; the proxy can add events to them as the server's bus would.
const busStroeme = new Set();

function busSenden(ereignis) {
  assert.ok(busStroeme.size > 0, 'no open event stream');
  for (const res of busStroeme) res.write(`event: ${ereignis.art}\ndata: ${JSON.stringify(ereignis)}\n\n`);
}

// Gives the chat a script. `gepostet` resolves with the open answer stream once the page posts a
// message; the stream's parts are then sent one by one by the test. Handlers for stop, approval,
// follow-up and upload answer those requests (and may write into the stream).
function drehbuchAnlegen(chatId, handler = {}) {
  let gepostet;
  const lauf = {
    handler,
    koerper: {},
    kopf: {},
    zahl: {},
    ablehnen: null,
    anhang: null,
    strom: null,
    gepostet: null,
  };
  lauf.gepostet = mitFrist(new Promise((gut) => (gepostet = gut)), `Nachricht in Chat ${chatId} gepostet`);
  lauf.gepostet.catch(() => {});
  lauf.posten = (res) => {
    if (lauf.ablehnen) {
      const { status, ...rest } = lauf.ablehnen;
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(rest));
      return;
    }
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const strom = {
      teil: (e) => res.write(`event: ${e.art}\ndata: ${JSON.stringify(e)}\n\n`),
      ende: (e) => {
        strom.teil(e);
        res.end();
      },
      // Closes the stream without an end part, as a dropped connection or a reconnect request would.
      schliessen: () => res.end(),
    };
    lauf.strom = strom;
    gepostet(strom);
  };
  drehbuecher.set(chatId, lauf);
  if (handler.anhang) anhangLauf = lauf;
  return lauf;
}

async function koerperLesen(req) {
  const teile = [];
  for await (const t of req) teile.push(t);
  return Buffer.concat(teile);
}

function proxyStarten() {
  proxy = httpServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const m = url.pathname.match(/^\/api\/v1\/chats\/([^/]+)\/(nachrichten|stopp|freigabe|nachschub)$/);
    const lauf = m && req.method === 'POST' ? drehbuecher.get(decodeURIComponent(m[1])) : null;
    if (lauf) {
      const art = m[2];
      const bytes = await koerperLesen(req);
      lauf.kopf[art] = req.headers;
      lauf.koerper[art] = bytes.length ? JSON.parse(bytes) : null;
      lauf.zahl[art] = (lauf.zahl[art] || 0) + 1;
      if (art === 'nachrichten') return lauf.posten(res);
      lauf.handler[art]?.(lauf.strom, lauf.koerper[art]);
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end('{"ok":true}');
    }
    if (url.pathname === '/api/v1/anhaenge' && req.method === 'POST' && anhangLauf) {
      const bytes = await koerperLesen(req);
      const name = url.searchParams.get('name');
      anhangLauf.anhang = { name, bytes, kopf: req.headers };
      res.writeHead(201, { 'content-type': 'application/json' });
      return res.end(JSON.stringify(anhangLauf.handler.anhang(name, bytes)));
    }
    const weiter = httpRequest(
      { host: '127.0.0.1', port: serverPort, path: req.url, method: req.method, headers: req.headers },
      (a) => {
        res.writeHead(a.statusCode, a.headers);
        if (url.pathname === '/api/v1/ereignisse' && a.statusCode === 200) {
          busStroeme.add(res);
          res.on('close', () => busStroeme.delete(res));
        }
        a.pipe(res);
      },
    );
    weiter.on('error', () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    res.on('close', () => weiter.destroy());
    req.pipe(weiter);
  });
  return new Promise((gut) =>
    proxy.listen(0, '127.0.0.1', () => {
      basis = `http://127.0.0.1:${proxy.address().port}`;
      gut();
    }),
  );
}

async function anmelden() {
  await seite.goto(basis);
  await seite.locator('[data-email]').fill(EMAIL);
  await seite.locator('[data-passwort]').fill(PASSWORT);
  await seite.locator('[data-anmelden]').click();
  await seite.locator('[data-neu]').waitFor();
}

async function neuerChat() {
  const vorher = await seite.locator('.chat-eintrag').count();
  const alterHash = await seite.evaluate(() => location.hash);
  await seite.locator('[data-neu]').click();
  await seite.waitForFunction((n) => document.querySelectorAll('.chat-eintrag').length > n, vorher);
  await seite.waitForFunction((alt) => location.hash.startsWith('#chat=') && location.hash !== alt, alterHash);
  const id = decodeURIComponent((await seite.evaluate(() => location.hash)).slice('#chat='.length));
  // The view has loaded the new, empty chat.
  await seite.locator('[data-verlauf] [data-leer]').waitFor();
  return id;
}

// The whole text of an answer on the page: its text parts between the tool calls, joined.
async function antwortText(antwort) {
  return (await antwort.locator('[data-text-teil]').allTextContents()).join('');
}

// The kinds of the parts of an answer in page order: "text" or "werkzeug:<id>".
function inhaltFolge(antwort) {
  return antwort.locator('[data-antwort-inhalt] > *').evaluateAll((teile) =>
    teile.map((e) => (e.dataset.werkzeug ? `werkzeug:${e.dataset.werkzeug}` : 'text')),
  );
}

// A promise that fails with a clear message instead of hanging the whole run.
function mitFrist(versprechen, was, ms = 15000) {
  let uhr;
  const frist = new Promise((_, schlecht) => (uhr = setTimeout(() => schlecht(new Error(`Zeit abgelaufen: ${was}`)), ms)));
  return Promise.race([versprechen, frist]).finally(() => clearTimeout(uhr));
}

describe('web client in Chromium against a real server', { timeout: 170000 }, () => {
  before(async () => {
    await serverStarten();
    await proxyStarten();
    kontext = await chromium.launchPersistentContext(join(arbeit, 'profil'), {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1200, height: 800 },
      colorScheme: 'dark',
      locale: 'de-DE',
      args: [
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--disable-default-apps',
        '--disable-domain-reliability',
        '--no-pings',
        // Every host name but loopback fails to resolve: no request can leave the machine.
        '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      ],
    });
    // New chats use the provider of the tests.
    await kontext.addInitScript(() => localStorage.setItem('zelta.modell', JSON.stringify({ anbieter: 'lokal', modell: 'qwen-test' })));
    seite = kontext.pages()[0] ?? (await kontext.newPage());
    seite.on('pageerror', (e) => (serverLog += `\n[Seitenfehler] ${e.message}`));
    seite.on('request', (r) => {
      if (r.url().startsWith(basis) && r.method() !== 'GET') {
        gesendet.push({ methode: r.method(), pfad: new URL(r.url()).pathname, kopf: r.headers(), koerper: r.postData() });
      }
    });
    seite.on('dialog', (d) => d.accept());
  });

  after(async () => {
    await kontext?.close().catch(() => {});
    proxy?.closeAllConnections?.();
    proxy?.close();
    anbieter?.closeAllConnections?.();
    anbieter?.close();
    if (server && server.exitCode === null) {
      server.kill('SIGTERM');
      await new Promise((r) => server.once('exit', r));
    }
    rmSync(arbeit, { recursive: true, force: true });
  });

  test('the page and its modules load from the server alone, the token stylesheet applies', async () => {
    const fremd = [];
    const zaehler = (r) => {
      if (!r.url().startsWith(basis)) fremd.push(r.url());
    };
    seite.on('request', zaehler);
    const fehler = [];
    const melder = (m) => m.type() === 'error' && fehler.push(m.text());
    seite.on('console', melder);
    await seite.goto(basis);
    await seite.locator('[data-anmeldung]').waitFor();
    seite.off('request', zaehler);
    seite.off('console', melder);
    assert.deepEqual(fremd, [], 'requests outside the server');
    // The only console error allowed is the 401 of the session probe before sign-in.
    assert.ok(fehler.every((f) => f.includes('401')), `console errors: ${fehler.join(' | ')}`);
    const grund = await seite.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(grund, 'rgb(17, 19, 23)', 'dark token background');
    await foto('01-anmeldung');
  });

  test('a wrong password shows the server refusal and stays on the form', async () => {
    await seite.locator('[data-email]').fill(EMAIL);
    await seite.locator('[data-passwort]').fill('falsch-falsch-falsch');
    await seite.locator('[data-anmelden]').click();
    const fehler = seite.locator('[data-anmelde-fehler]');
    await fehler.waitFor({ state: 'visible' });
    assert.match(await fehler.textContent(), /\S/);
    assert.equal(await seite.locator('[data-neu]').count(), 0);
  });

  test('an account with a second factor gets the code form, and its answer is shown', async () => {
    sql(`UPDATE konten SET totp_geheimnis='JBSWY3DPEHPK3PXP' WHERE email='${EMAIL}'`);
    try {
      await seite.goto(basis);
      await seite.locator('[data-email]').fill(EMAIL);
      await seite.locator('[data-passwort]').fill(PASSWORT);
      await seite.locator('[data-anmelden]').click();
      await seite.locator('[data-zweifaktor]').waitFor();
      const anmeldung = gesendet.filter((g) => g.pfad === '/api/v1/anmeldung').pop();
      const koerper = JSON.parse(anmeldung.koerper);
      assert.equal(koerper.email, EMAIL);
      assert.equal(koerper.geraet.art, 'web');
      await foto('02-zweiter-schritt');
      await seite.locator('[data-code]').fill('123456');
      await seite.locator('[data-code-senden]').click();
      const schritt = gesendet.filter((g) => g.pfad === '/api/v1/anmeldung/zweifaktor').pop();
      assert.ok(schritt, 'second step posted');
      const zweiter = JSON.parse(schritt.koerper);
      assert.equal(zweiter.code, '123456');
      assert.match(zweiter.vorgang, /^[0-9a-f]{48}$/, 'the process token of the password step is passed on');
      // Whatever the server answers to a made-up code, the page must not count as signed in.
      await seite.waitForFunction(
        () => !document.querySelector('[data-anmelde-fehler]')?.hidden || document.querySelector('[data-anmeldung]'),
      );
      assert.equal(await seite.locator('[data-neu]').count(), 0);
    } finally {
      sql(`UPDATE konten SET totp_geheimnis=NULL WHERE email='${EMAIL}'`);
    }
  });

  test('sign-in shows the main view; a reload keeps the session', async () => {
    await anmelden();
    assert.equal(await seite.locator('[data-konto]').textContent(), 'Ada');
    await seite.reload();
    await seite.locator('[data-neu]').waitFor();
    await seite.waitForFunction(() => document.getElementById('app').dataset.verbunden === '1');
    await foto('03-hauptansicht-leer');
  });

  test('create, rename, pin, search and delete chats', async () => {
    const id = await neuerChat();
    assert.equal((await api('GET', `/api/v1/chats/${id}`)).status, 200);

    // Rename through the menu: the list, the header and the server agree.
    await seite.locator(`[data-menue="${id}"]`).click();
    await seite.locator('[data-umbenennen]').click();
    await seite.locator('[data-neuer-titel]').fill('Reiseplanung Norwegen');
    await seite.locator('[data-neuer-titel]').press('Enter');
    await seite.locator(`[data-chat-id="${id}"] .chat-eintrag-titel`, { hasText: 'Reiseplanung Norwegen' }).waitFor();
    assert.equal(await seite.locator('[data-chat-titel]').textContent(), 'Reiseplanung Norwegen');
    assert.equal((await api('GET', `/api/v1/chats/${id}`)).json.titel, 'Reiseplanung Norwegen');

    // A second chat, then pin the first: it moves under the pinned heading at the top.
    const zweiter = await neuerChat();
    assert.notEqual(zweiter, id);
    await seite.locator(`[data-menue="${id}"]`).click();
    await seite.locator('[data-anheften]').click();
    await seite.waitForFunction((i) => document.querySelector('.chat-eintrag')?.dataset.chatId === i, id);
    assert.equal(await seite.locator('.gruppe').first().textContent(), 'Angeheftet');
    assert.equal((await api('GET', `/api/v1/chats/${id}`)).json.angeheftet, true);

    // Search by title finds only the matching chat; clearing the field brings the list back.
    await seite.locator('[data-suche]').fill('norweg');
    await seite.waitForFunction(() => !document.querySelector('.gruppe') && document.querySelectorAll('.chat-eintrag').length === 1);
    assert.equal(await seite.locator('.chat-eintrag').getAttribute('data-chat-id'), id);
    await seite.locator('[data-suche]').fill('gibt-es-nirgends');
    await seite.locator('[data-keine-treffer]').waitFor();
    await seite.locator('[data-suche]').fill('');
    await seite.waitForFunction(() => document.querySelectorAll('.chat-eintrag').length === 2);
    await foto('04-chatliste');

    // Delete the second chat (the confirmation is accepted): gone from the list and the server.
    await seite.locator(`[data-menue="${zweiter}"]`).click();
    await seite.locator('[data-loeschen]').click();
    await seite.waitForFunction((z) => !document.querySelector(`[data-chat-id="${z}"]`), zweiter);
    assert.equal((await api('GET', `/api/v1/chats/${zweiter}`)).status, 404);
    assert.equal((await api('GET', '/api/v1/chats')).json.chats.length, 1);
  });

  test('posting a message: the user message is stored and the answer ends visibly', async () => {
    const id = await neuerChat();
    await seite.locator('[data-eingabe]').fill('Wie hoch ist der Galdhøpiggen?');
    await seite.locator('[data-eingabe]').press('Enter');
    await seite.locator('.nachricht.nutzer .text', { hasText: 'Galdhøpiggen' }).waitFor();
    // The answer ends one way or another; the stop button goes away again.
    await seite.waitForFunction(() => document.querySelector('.nachricht.ki')?.dataset.zustand !== 'laeuft', null, { timeout: 30000 });
    await seite.locator('[data-stopp]').waitFor({ state: 'hidden' });
    const verlauf = (await api('GET', `/api/v1/chats/${id}`)).json;
    assert.deepEqual(
      verlauf.nachrichten.map((n) => n.rolle),
      ['nutzer', 'ki'],
    );
    assert.equal(verlauf.nachrichten[0].text, 'Wie hoch ist der Galdhøpiggen?');
    const antwort = verlauf.nachrichten[1];
    const angezeigt = seite.locator('.nachricht.ki');
    assert.equal(await angezeigt.getAttribute('data-zustand'), antwort.zustand);
    if (antwort.fehler) assert.equal(await angezeigt.locator('[data-fehler]').textContent(), antwort.fehler);
    else assert.equal(await antwortText(angezeigt), antwort.text);

    // The same history comes back after a reload.
    await seite.reload();
    await seite.locator('.nachricht.nutzer .text', { hasText: 'Galdhøpiggen' }).waitFor();
    assert.equal(await seite.locator('.nachricht.ki').getAttribute('data-zustand'), antwort.zustand);
    await foto('05-chat-verlauf');

    // An empty message is not sent at all.
    const zahl = gesendet.length;
    await seite.locator('[data-eingabe]').fill('   ');
    await seite.locator('[data-senden]').click();
    assert.equal(gesendet.length, zahl);
  });

  test('a stored answer shows thinking, and its tool calls at their text position with the whole result on demand', async () => {
    const id = await neuerChat();
    await seite.locator('[data-eingabe]').fill('Lies a.txt');
    await seite.locator('[data-eingabe]').press('Enter');
    await seite.waitForFunction(() => document.querySelector('.nachricht.ki')?.dataset.zustand !== 'laeuft');
    const antwortId = sql(`SELECT id FROM nachrichten WHERE chat_id='${id}' AND rolle='ki'`);
    assert.match(antwortId, /^\S+$/);
    // A result longer than the history's limit of 4000 characters, with a non-ASCII tail.
    const ergebnis = `${'x'.repeat(4100)}ENDE-ü`;
    sql(
      `UPDATE nachrichten SET text='Ich lese. Fertig: ä.', denken='Überlegung', zustand='fertig', fehler=NULL WHERE id='${antwortId}';` +
        `INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts, text_pos) ` +
        `VALUES ('wz-1', '${antwortId}', 'lesen', '{"pfad":"a.txt"}', 'a.txt', 'fertig', '${ergebnis}', '2026-01-01T00:00:00.000Z', 9),` +
        // A call still waiting for approval, without a text position: it comes last.
        ` ('wz-2', '${antwortId}', 'shell', '{}', 'make', 'wartet', NULL, '2026-01-01T00:00:01.000Z', NULL);`,
    );
    await seite.reload();
    const antwort = seite.locator(`.nachricht.ki[data-id="${antwortId}"]`);
    await antwort.locator('[data-werkzeug="wz-1"]').waitFor();
    assert.deepEqual(await inhaltFolge(antwort), ['text', 'werkzeug:wz-1', 'text', 'werkzeug:wz-2']);
    assert.deepEqual(await antwort.locator('[data-text-teil]').allTextContents(), ['Ich lese.', ' Fertig: ä.']);
    assert.equal(await antwort.locator('[data-werkzeug="wz-2"] [data-freigabe]').count(), 1, 'the waiting call asks for approval');
    assert.equal(await antwort.locator('[data-werkzeug="wz-1"] [data-freigabe]').count(), 0);
    assert.equal(await antwort.locator('[data-denken]').textContent(), 'Überlegung');
    const pre = antwort.locator('[data-werkzeug="wz-1"] .werkzeug-ergebnis pre');
    assert.ok((await pre.textContent()).endsWith(' …'), 'the history carries the shortened result');
    await antwort.locator('[data-werkzeug="wz-1"] .werkzeug-ergebnis summary').click();
    await seite.waitForFunction(() => document.querySelector('[data-werkzeug="wz-1"] .werkzeug-ergebnis pre').textContent.endsWith('ENDE-ü'));
    assert.equal(await pre.textContent(), ergebnis);
  });

  test('a long history loads in pages: older messages come in above, in order', async () => {
    const id = await neuerChat();
    sql(
      `INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) ` +
        `WITH RECURSIVE z(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM z WHERE i < 70) ` +
        `SELECT 'alt-' || i, '${id}', 'nutzer', 'Nachricht ' || i, 'fertig', printf('2025-01-01T%02d:%02d:00.000Z', i / 60, i % 60) FROM z;`,
    );
    await seite.reload();
    await seite.locator('[data-id="alt-70"]').waitFor();
    const texte = () => seite.locator('.nachricht.nutzer .text').allTextContents();
    const erste = await texte();
    assert.equal(erste.length, 60);
    assert.equal(erste[0], 'Nachricht 11');
    assert.equal(erste.at(-1), 'Nachricht 70');
    await seite.locator('[data-aeltere]').click();
    await seite.locator('[data-id="alt-1"]').waitFor();
    assert.deepEqual(await texte(), Array.from({ length: 70 }, (_, i) => `Nachricht ${i + 1}`));
    await seite.locator('[data-aeltere]').waitFor({ state: 'hidden' });
  });

  test('on a narrow screen the list and the chat take turns', async () => {
    await seite.setViewportSize({ width: 390, height: 780 });
    try {
      // The chat of the last test is open and covers the list.
      const id = await seite.evaluate(() => decodeURIComponent(location.hash.slice('#chat='.length)));
      await seite.locator('[data-eingabe]').waitFor({ state: 'visible' });
      assert.equal(await seite.locator('.seitenleiste').isVisible(), false, 'the open chat covers the list');
      await foto('11-schmal-chat');
      await seite.locator('[data-zurueck]').click();
      await seite.locator('.seitenleiste').waitFor({ state: 'visible' });
      assert.equal(await seite.locator('[data-chat]').isVisible(), false);
      await foto('12-schmal-liste');
      // A new chat opens in place of the list.
      const neu = await neuerChat();
      assert.notEqual(neu, id);
      assert.equal(await seite.locator('.seitenleiste').isVisible(), false);
      await seite.locator('[data-zurueck]').click();
      await seite.locator(`[data-chat-id="${id}"] .chat-knopf`).click();
      await seite.locator('[data-eingabe]').waitFor({ state: 'visible' });
      assert.equal(await seite.locator('.seitenleiste').isVisible(), false);
      assert.equal(await seite.evaluate(() => decodeURIComponent(location.hash.slice('#chat='.length))), id);
    } finally {
      await seite.setViewportSize({ width: 1200, height: 800 });
    }
    assert.equal(await seite.locator('[data-zurueck]').isVisible(), false, 'no back button beside the list');
  });

  test('a streamed answer shows thinking, text and tool calls with results as they arrive', async () => {
    const id = await neuerChat();
    const lauf = drehbuchAnlegen(id);
    await seite.locator('[data-eingabe]').fill('Wie viele Zeilen hat notizen.txt?');
    await seite.locator('[data-senden]').click();
    const strom = await lauf.gepostet;
    assert.deepEqual(lauf.koerper.nachrichten, { text: 'Wie viele Zeilen hat notizen.txt?', anhaenge: [] });
    assert.equal(lauf.kopf.nachrichten['x-zelta'], '1');
    const antwort = seite.locator('.nachricht.ki').last();

    strom.teil({ art: 'denken', t: 'Erst die Datei lesen, ' });
    strom.teil({ art: 'denken', t: 'dann zählen.' });
    strom.teil({ art: 'text', t: 'Ich lese ' });
    // The first pieces are on the page while the answer is still running.
    await antwort.locator('[data-text-teil]', { hasText: 'Ich lese' }).waitFor();
    assert.equal(await antwort.getAttribute('data-zustand'), 'laeuft');
    assert.ok(await seite.locator('[data-stopp]').isVisible(), 'stop button while running');
    assert.equal(await antwort.locator('[data-denken]').textContent(), 'Erst die Datei lesen, dann zählen.');

    strom.teil({ art: 'text', t: 'die Datei.' });
    strom.teil({ art: 'werkzeug', id: 'w1', name: 'lesen', kurz: 'notizen.txt', zustand: 'laeuft', ergebnis: null, args: { pfad: 'notizen.txt' }, dauer_ms: null, zeichen: null, text_pos: 19 });
    await antwort.locator('[data-werkzeug="w1"][data-zustand="laeuft"]').waitFor();
    strom.teil({ art: 'werkzeug', id: 'w1', name: 'lesen', kurz: 'notizen.txt', zustand: 'fertig', ergebnis: 'eins\nzwei\ndrei', args: { pfad: 'notizen.txt' }, dauer_ms: 4, zeichen: 14, text_pos: 19 });
    strom.teil({ art: 'text', t: '\n\nDie Datei hat <b>drei</b> Zeilen.' });
    strom.ende({ art: 'ende', nachricht: 'antwort-1', zustand: 'fertig' });

    await seite.locator('.nachricht.ki[data-id="antwort-1"][data-zustand="fertig"]').waitFor();
    await seite.locator('[data-stopp]').waitFor({ state: 'hidden' });
    // Markup in model text stays text.
    // The tool call stands where it was made, between the two text parts.
    assert.deepEqual(await inhaltFolge(antwort), ['text', 'werkzeug:w1', 'text']);
    assert.deepEqual(await antwort.locator('[data-text-teil]').allTextContents(), ['Ich lese die Datei.', 'Die Datei hat <b>drei</b> Zeilen.']);
    assert.equal(await antwort.locator('b').count(), 0);
    const werkzeug = antwort.locator('[data-werkzeug="w1"]');
    assert.equal(await werkzeug.count(), 1, 'one card per tool call, updated in place');
    assert.equal(await werkzeug.getAttribute('data-zustand'), 'fertig');
    assert.equal(await werkzeug.locator('.werkzeug-name').textContent(), 'lesen');
    assert.equal(await werkzeug.locator('.werkzeug-ergebnis pre').textContent(), 'eins\nzwei\ndrei');
    await werkzeug.locator('.werkzeug-ergebnis summary').click();
    await foto('06-antwort-mit-werkzeug');
  });

  test('the stop button stops a running answer', async () => {
    const id = await neuerChat();
    const lauf = drehbuchAnlegen(id, {
      stopp: (strom) => strom.ende({ art: 'ende', zustand: 'abgebrochen' }),
    });
    await seite.locator('[data-eingabe]').fill('Erzähl eine lange Geschichte.');
    await seite.locator('[data-eingabe]').press('Enter');
    const strom = await lauf.gepostet;
    strom.teil({ art: 'text', t: 'Es war einmal' });
    const antwort = seite.locator('.nachricht.ki').last();
    await antwort.locator('[data-text-teil]', { hasText: 'Es war einmal' }).waitFor();
    await foto('07-antwort-laeuft');
    await seite.locator('[data-stopp]').click();
    await seite.locator('.nachricht.ki[data-zustand="abgebrochen"]').waitFor();
    assert.equal(lauf.kopf.stopp['x-zelta'], '1');
    assert.equal(await antwort.locator('[data-fehler]').textContent(), 'Abgebrochen');
    assert.equal(await antwortText(antwort), 'Es war einmal');
    await seite.locator('[data-stopp]').waitFor({ state: 'hidden' });
  });

  test('approvals and follow-ups while an answer runs', async () => {
    const id = await neuerChat();
    const lauf = drehbuchAnlegen(id, {
      freigabe: (strom, koerper) => {
        strom.teil({ art: 'werkzeug', id: koerper.aufruf_id, name: 'shell', kurz: 'rm -r alt/', zustand: koerper.erlauben ? 'fertig' : 'abgelehnt', ergebnis: koerper.erlauben ? '' : 'abgelehnt', args: {}, dauer_ms: 3, zeichen: 0, text_pos: 27 });
      },
      nachschub: (strom) => strom.teil({ art: 'nachschub', anzahl: 1 }),
    });
    await seite.locator('[data-eingabe]').fill('Räum den Ordner auf.');
    await seite.locator('[data-senden]').click();
    const strom = await lauf.gepostet;
    strom.teil({ art: 'text', t: 'Ich brauche deine Freigabe.' });
    strom.teil({ art: 'werkzeug', id: 'w9', name: 'shell', kurz: 'rm -r alt/', zustand: 'wartet', ergebnis: null, args: { befehl: 'rm -r alt/' }, dauer_ms: null, zeichen: null, text_pos: 27 });
    const karte = seite.locator('[data-werkzeug="w9"]');
    await karte.locator('[data-freigabe]').waitFor();
    await foto('08-freigabe');
    await karte.locator('[data-freigabe-grund]').fill('nur alt/');
    await karte.locator('[data-freigabe-ja]').click();
    await karte.locator('[data-freigabe]').waitFor({ state: 'detached' });
    assert.deepEqual(lauf.koerper.freigabe, { aufruf_id: 'w9', erlauben: true, immer: false, grund: 'nur alt/' });
    await seite.locator('[data-werkzeug="w9"][data-zustand="fertig"]').waitFor();

    // A message typed while the answer runs goes to the running answer, not into a new one.
    await seite.locator('[data-eingabe]').fill('Aber lass die Bilder da.');
    await seite.locator('[data-senden]').click();
    await seite.locator('[data-nachschub]').waitFor();
    assert.deepEqual(lauf.koerper.nachschub, { text: 'Aber lass die Bilder da.', anhaenge: [] });
    assert.equal(lauf.zahl.nachrichten, 1, 'no second posting while the answer runs');
    assert.equal(await seite.locator('[data-eingabe]').inputValue(), '');
    strom.teil({ art: 'text', t: ' Erledigt.' });
    strom.ende({ art: 'ende', zustand: 'fertig' });
    await seite.locator('.nachricht.ki[data-zustand="fertig"]').waitFor();
    assert.equal(await antwortText(seite.locator('.nachricht.ki')), 'Ich brauche deine Freigabe. Erledigt.');
  });

  test('a failed answer shows the reason; a refused message goes back into the input', async () => {
    const id = await neuerChat();
    const lauf = drehbuchAnlegen(id);
    await seite.locator('[data-eingabe]').fill('Noch eine Frage');
    await seite.locator('[data-senden]').click();
    const strom = await lauf.gepostet;
    strom.teil({ art: 'text', t: 'Teil' });
    strom.ende({ art: 'ende', zustand: 'fehler', fehler: 'Das Modell ist gerade überlastet.' });
    const antwort = seite.locator('.nachricht.ki[data-zustand="fehler"]');
    await antwort.waitFor();
    assert.equal(await antwort.locator('[data-fehler]').textContent(), 'Das Modell ist gerade überlastet.');
    assert.equal(await antwortText(antwort), 'Teil');

    lauf.ablehnen = { status: 409, fehler: 'chat_laeuft', meldung: 'In diesem Chat läuft schon eine Antwort.' };
    const vorher = await seite.locator('.nachricht.ki').count();
    await seite.locator('[data-eingabe]').fill('Abgelehnt');
    await seite.locator('[data-senden]').click();
    await seite.locator('[data-meldung]', { hasText: 'In diesem Chat läuft schon eine Antwort.' }).waitFor();
    assert.equal(await seite.locator('[data-eingabe]').inputValue(), 'Abgelehnt');
    assert.equal(await seite.locator('.nachricht.ki').count(), vorher);
    await seite.locator('[data-eingabe]').fill('');
  });

  test('a stream that closes without an end part makes the page read the history again', async () => {
    const id = await neuerChat();
    // One exchange stored by the real server before the script takes over this chat.
    assert.equal((await api('POST', `/api/v1/chats/${id}/nachrichten`, { text: 'Gespeichert' })).status, 200);
    const lauf = drehbuchAnlegen(id);
    await seite.locator('[data-eingabe]').fill('Nicht gespeichert');
    await seite.locator('[data-senden]').click();
    const strom = await lauf.gepostet;
    strom.teil({ art: 'text', t: 'Teil' });
    await seite.locator('[data-text-teil]', { hasText: 'Teil' }).waitFor();
    strom.teil({ art: 'neu_verbinden' });
    strom.schliessen();
    // The view now shows what the server holds: the stored exchange, not the unfinished part.
    await seite.locator('.nachricht.nutzer .text', { hasText: 'Gespeichert' }).waitFor();
    await seite.locator('[data-text-teil]', { hasText: 'Teil' }).waitFor({ state: 'detached' });
    assert.deepEqual(await seite.locator('.nachricht.nutzer .text').allTextContents(), ['Gespeichert']);
    await seite.locator('[data-stopp]').waitFor({ state: 'hidden' });
  });

  test('attachments are uploaded as raw bytes and sent with the message', async () => {
    const id = await neuerChat();
    const lauf = drehbuchAnlegen(id, {
      anhang: (name, bytes) => ({ pfad: `anhaenge/${name}`, datei: name, name, art: 'text/plain', groesse: bytes.length }),
    });
    await seite.locator('[data-datei-wahl]').setInputFiles({ name: 'liste.txt', mimeType: 'text/plain', buffer: Buffer.from('Milch\nBrot\n') });
    await seite.locator('[data-anhang="liste.txt"]:not([data-laedt])').waitFor();
    assert.equal(lauf.anhang.name, 'liste.txt');
    assert.equal(lauf.anhang.bytes.toString(), 'Milch\nBrot\n');
    assert.equal(lauf.anhang.kopf['content-type'], 'text/plain');
    await seite.locator('[data-eingabe]').fill('Was steht drauf?');
    await seite.locator('[data-senden]').click();
    const strom = await lauf.gepostet;
    assert.deepEqual(lauf.koerper.nachrichten, {
      text: 'Was steht drauf?',
      anhaenge: [{ pfad: 'anhaenge/liste.txt', name: 'liste.txt', art: 'text/plain', groesse: 11 }],
    });
    strom.ende({ art: 'ende', zustand: 'fertig' });
    assert.equal(await seite.locator('.nachricht.nutzer .anhang-chip').last().textContent(), 'liste.txt');
    assert.equal(await seite.locator('[data-anhaenge] [data-anhang]').count(), 0, 'attachments leave the input bar once sent');
  });

  test('a live answer from the real server streams into the page and can be stopped', async () => {
    const id = await neuerChat();
    await seite.locator('[data-eingabe]').fill('Erzähl eine lange Geschichte.');
    await seite.locator('[data-eingabe]').press('Enter');
    const antwort = seite.locator('.nachricht.ki').last();
    // Several pieces have arrived while the answer still runs.
    await seite.waitForFunction(() => ([...document.querySelectorAll('.nachricht.ki [data-text-teil]')].pop()?.textContent || '').includes('Satz 3.'), null, { timeout: 30000 });
    assert.equal(await antwort.getAttribute('data-zustand'), 'laeuft');
    await seite.locator('[data-stopp]').waitFor({ state: 'visible' });
    await foto('09-live-antwort-server');
    await seite.locator('[data-stopp]').click();
    await seite.waitForFunction(() => [...document.querySelectorAll('.nachricht.ki')].pop().dataset.zustand === 'abgebrochen', null, { timeout: 10000 });
    await seite.locator('[data-stopp]').waitFor({ state: 'hidden' });
    // The first message became the chat's title, in the list and in the header.
    await seite.waitForFunction(() => document.querySelector('[data-chat-titel]').textContent === 'Erzähl eine lange Geschichte.');
    const gespeichert = sql(`SELECT zustand || '|' || fehler FROM nachrichten WHERE chat_id='${id}' AND rolle='ki'`);
    assert.equal(gespeichert, 'abgebrochen|Vom Nutzer gestoppt');
    const text = sql(`SELECT text FROM nachrichten WHERE chat_id='${id}' AND rolle='ki'`);
    assert.match(text, /^Es war einmal Satz 1\. /);
    // The provider got the question as the last user message, under the system text.
    const letzte = anbieterAnfragen.at(-1);
    assert.equal(letzte.model, 'qwen-test');
    assert.equal(letzte.messages[0].role, 'system');
    assert.match(JSON.stringify(letzte.messages.at(-1)), /Erzähl eine lange Geschichte\./);
    await foto('09-live-antwort-gestoppt');
  });

  test('events of the event stream reach the open page', async () => {
    const id = await neuerChat();
    await seite.waitForFunction(() => document.getElementById('app').dataset.verbunden === '1');
    // An answer that another device started in this chat streams in here too.
    busSenden({ art: 'chat_lauf', chat: id, nachricht: 'fremd-1', teil: { art: 'text', t: 'Vom Handy ' } });
    const fremd = seite.locator('.nachricht.ki[data-id="fremd-1"]');
    await fremd.waitFor();
    await seite.locator('[data-stopp]').waitFor({ state: 'visible' });
    // Parts of another chat's answer stay out of this view.
    busSenden({ art: 'chat_lauf', chat: 'anderer-chat', nachricht: 'fremd-2', teil: { art: 'text', t: 'falsch' } });
    busSenden({ art: 'chat_lauf', chat: id, nachricht: 'fremd-1', teil: { art: 'text', t: 'gestartet.' } });
    await fremd.locator('[data-text-teil]', { hasText: 'gestartet.' }).waitFor();
    assert.equal(await antwortText(fremd), 'Vom Handy gestartet.');
    assert.equal(await seite.locator('.nachricht.ki[data-id="fremd-2"]').count(), 0);

    // An approval question for this chat.
    busSenden({ art: 'freigabe', id: 'wf-1', name: 'shell', kurz: 'ls -la', chat: id });
    await seite.locator('[data-werkzeug="wf-1"] [data-freigabe]').waitFor();
    busSenden({ art: 'chat_lauf', chat: id, nachricht: 'fremd-1', teil: { art: 'ende', zustand: 'fertig' } });
    await seite.locator('.nachricht.ki[data-id="fremd-1"][data-zustand="fertig"]').waitFor();
    await seite.locator('[data-stopp]').waitFor({ state: 'hidden' });

    // "chats" makes the list load again.
    assert.equal((await api('PATCH', `/api/v1/chats/${id}`, { titel: 'Von anderswo umbenannt' })).status, 200);
    busSenden({ art: 'chats', chat: id });
    await seite.locator(`[data-chat-id="${id}"] .chat-eintrag-titel`, { hasText: 'Von anderswo umbenannt' }).waitFor();

    // A language change made elsewhere switches this page.
    busSenden({ art: 'sprache', sprache: 'en' });
    await seite.locator('[data-neu]', { hasText: 'New chat' }).waitFor();
    busSenden({ art: 'sprache', sprache: 'de' });
    await seite.locator('[data-neu]', { hasText: 'Neuer Chat' }).waitFor();
  });

  test('language and theme switch the page and are stored at the account', async () => {
    await seite.locator('[data-sprache]').selectOption('en');
    await seite.locator('[data-neu]', { hasText: 'New chat' }).waitFor();
    assert.equal(await seite.evaluate(() => document.documentElement.lang), 'en');
    const aenderung = gesendet.filter((g) => g.methode === 'PATCH' && g.pfad === '/api/v1/ich').pop();
    assert.deepEqual(JSON.parse(aenderung.koerper), { sprache: 'en' });
    await seite.locator('[data-thema]').click();
    await seite.waitForFunction(() => document.documentElement.dataset.theme === 'hell');
    assert.equal(await seite.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(246, 247, 249)');
    assert.deepEqual(JSON.parse(gesendet.filter((g) => g.methode === 'PATCH' && g.pfad === '/api/v1/ich').pop().koerper), { thema: 'hell' });
    await seite.locator('[data-meldung]').evaluate((e) => (e.hidden = true)).catch(() => {});
    await foto('10-englisch-hell');
    // The account holds the choice: after a reload the page comes back in English and light.
    await seite.reload();
    await seite.locator('[data-neu]', { hasText: 'New chat' }).waitFor();
    const { konto } = (await api('GET', '/api/v1/ich')).json;
    assert.equal(konto.sprache, 'en');
    assert.equal(konto.thema, 'hell');
    assert.equal(await seite.evaluate(() => document.documentElement.dataset.theme), 'hell');
  });

  test('sign-out ends the session and shows the sign-in form', async () => {
    await seite.locator('[data-abmelden]').click();
    await seite.locator('[data-anmeldung]').waitFor();
    assert.equal((await api('GET', '/api/v1/ich')).status, 401);
    await seite.reload();
    await seite.locator('[data-anmeldung]').waitFor();
  });
});
