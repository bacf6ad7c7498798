// Artefact pages in Debian's Chromium, driven by playwright-core, against a real zelta-server on
// loopback: the sign-in carry-over from the app's host to the pages host on both host pairs
// (Chromium resolves every name under "localhost" itself), and a sandboxed page that renders its
// files through signed links and reaches its own data only through the frame's bridge.
//
// Usage: node artefakt-seiten.test.mjs <path of zelta-server>
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { rufen, warten, werkzeugeLaden } from './pruefwerkzeug.mjs';

const { serverPfad, programm: CHROMIUM, chromium } = await werkzeugeLaden();

const EMAIL = 'ada@example.org';
const PASSWORT = 'geheim-und-lang-genug';
const arbeit = mkdtempSync(join(tmpdir(), 'zelta-artefakte-'));
const DB = join(arbeit, 'zelta.db');
const umgebung = {
  PATH: process.env.PATH,
  HOME: arbeit,
  ZELTA_DB: DB,
  ZELTA_ART: 'lokal',
  ZELTA_CLOUD: 'aus',
  ZELTA_ARBEIT: join(arbeit, 'arbeit'),
  ZELTA_ARTEFAKTE: join(arbeit, 'artefakte'),
  // No engine runs here: its address is a port nobody listens on.
  ZELTA_ENGINE_ADRESSE: 'http://127.0.0.1:9',
};
let browser;
let server;
let port;

function sql(befehl) {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', DB, befehl], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr || r.error}`);
  return r.stdout.trim();
}

// A page folder published with the server's command line.
function veroeffentlichen(name, dateien) {
  const ordner = join(arbeit, 'quelle', name);
  mkdirSync(ordner, { recursive: true });
  for (const [datei, text] of Object.entries(dateien)) writeFileSync(join(ordner, datei), text);
  const r = spawnSync(serverPfad, ['artefakt', 'veroeffentlichen', name, ordner, `Titel ${name}`], {
    env: { ...umgebung, ZELTA_KONTO: sql('SELECT id FROM konten LIMIT 1') },
    encoding: 'utf8',
  });
  assert.equal(r.status, 0, `veroeffentlichen ${name}: ${r.stdout}${r.stderr}`);
}

before(async () => {
  const e = spawnSync(serverPfad, ['einrichten', EMAIL, 'Ada'], { env: { ...umgebung, ZELTA_PASSWORT: PASSWORT }, encoding: 'utf8' });
  assert.equal(e.status, 0, `einrichten: ${e.stdout}${e.stderr}`);
  veroeffentlichen('eigen', { 'index.html': '<!doctype html><html><head><title>Eigen</title></head><body><p id="text">Eigene Seite</p></body></html>' });
  veroeffentlichen('eigen', { 'index.html': '<!doctype html><html><head><title>Eigen</title></head><body><p id="text">Eigene Seite, neu</p></body></html>' });
  veroeffentlichen('fremd', {
    'index.html':
      '<!doctype html><html><head><link rel="stylesheet" href="style.css"></head><body><p id="text">Abgeschottet</p>' +
      '<p id="daten">…</p><p id="liste">…</p><p id="motor">…</p><script src="seite.js"></script></body></html>',
    'style.css': '#text{color:rgb(1, 2, 3)}',
    'seite.js':
      'const s = window.zelta.daten.sammlung("tabelle");\n' +
      's.setzen("neu", { y: 2 }).then(() => s.alle()).then((d) => {\n' +
      '  document.getElementById("daten").textContent = JSON.stringify(d.map((x) => [x.id, x.wert]));\n' +
      '}, (f) => { document.getElementById("daten").textContent = "Fehler " + f.message; });\n' +
      'fetch("/api/v1/artefakte").then((r) => r.json().then((j) => { document.getElementById("liste").textContent = r.status + " " + j.fehler; }));\n' +
      'fetch("/api/v1/engine-status").then((r) => { document.getElementById("motor").textContent = String(r.status); });\n',
  });
  // A version a tool wrote runs in the browser sandbox, with a document of the page already there.
  sql("UPDATE artefakt_fassungen SET herkunft='werkzeug' WHERE artefakt_id=(SELECT id FROM artefakte WHERE name='fremd')");
  sql("INSERT INTO artefakt_daten SELECT id, 'tabelle', 'alt', '{\"x\":1}', konto_id, 't' FROM artefakte WHERE name='fremd'");
  server = spawn(serverPfad, [], { env: { ...umgebung, ZELTA_ADRESSE: '127.0.0.1:0' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let ausgabe = '';
  server.stderr.on('data', (d) => (ausgabe += d));
  port = await new Promise((gut, schlecht) => {
    server.stdout.on('data', (d) => {
      ausgabe += d;
      const m = /laeuft auf http:\/\/127\.0\.0\.1:(\d+)/.exec(ausgabe);
      if (m) gut(Number(m[1]));
    });
    server.on('exit', () => schlecht(new Error(`Server beendet: ${ausgabe}`)));
  });
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--headless=new', '--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  server?.kill('SIGKILL');
  rmSync(arbeit, { recursive: true, force: true });
});

// Opens the page on the pages host without a session, signs in on the app's host and follows the
// carry-over; gives the context, the page and every carry-over address the browser went through.
async function ueberAnmeldung(app, ziel) {
  const kontext = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE' });
  const seite = await kontext.newPage();
  const codes = [];
  seite.on('request', (r) => {
    if (r.url().includes('/_zelta/anmelden?code=')) codes.push(r.url());
  });
  await seite.goto(`http://af.${app}:${port}${ziel}`);
  assert.equal(new URL(seite.url()).host, `${app}:${port}`, 'without a session the page sends the browser to the app to sign in');
  assert.equal(new URL(seite.url()).searchParams.get('weiter'), `http://af.${app}:${port}${ziel}`);
  await seite.locator('[data-email]').fill(EMAIL);
  await seite.locator('[data-passwort]').fill(PASSWORT);
  await seite.locator('[data-anmelden]').click();
  await seite.waitForURL(`http://af.${app}:${port}${ziel}`);
  return { kontext, seite, codes };
}

describe('Anmeldung auf dem Seitenhost', () => {
  for (const app of ['zelta.localhost', 'localhost']) {
    test(`${app}: die Seite öffnet sich auf af.${app}, kein Cookie mit Domain, ein verbrauchter Code gilt nicht`, async () => {
      const { kontext, seite, codes } = await ueberAnmeldung(app, '/eigen/');
      try {
        await seite.frameLocator('[data-inhalt]').locator('#text').waitFor();
        assert.equal(await seite.frameLocator('[data-inhalt]').locator('#text').textContent(), 'Eigene Seite, neu');
        assert.equal(await seite.locator('body').getAttribute('data-fremd'), '0');
        const cookies = await kontext.cookies();
        assert.ok(cookies.some((c) => c.domain === `af.${app}`), JSON.stringify(cookies));
        for (const c of cookies) assert.ok(!c.domain.startsWith('.'), `cookie with a Domain: ${JSON.stringify(c)}`);
        assert.equal(codes.length, 1, codes.join(' '));
        // The code was spent on the way: a second use, in this browser or elsewhere, is refused.
        const nochmal = await seite.goto(codes[0]);
        assert.equal(nochmal.status(), 400);
        assert.equal((await nochmal.json()).fehler, 'code_ungueltig');
        const u = new URL(codes[0]);
        const fremd = await rufen(port, 'GET', u.pathname + u.search, { host: u.host });
        assert.equal(fremd.status, 400);
        assert.equal(fremd.kopf['set-cookie'], undefined);
      } finally {
        await kontext.close();
      }
    });
  }
});

describe('Rahmen', () => {
  test('Fassungen: Liste, Auswahl und Vergleich der alten mit der gezeigten Fassung', async () => {
    const { kontext, seite } = await ueberAnmeldung('zelta.localhost', '/eigen/@1/');
    try {
      assert.match(await seite.locator('[data-fassung-text]').textContent(), /^Fassung 1 \(alt\) · \d\d\.\d\d\. \d\d:\d\d$/);
      await seite.locator('[data-fassungen]').click();
      await seite.locator('[data-fassungen-liste] li[data-fassung="1"]').waitFor();
      assert.equal(await seite.locator('[data-fassungen-liste] li').count(), 2);
      assert.match(await seite.locator('li[data-fassung="2"]').textContent(), /^Fassung 2 · .* \(aktuell\) öffnen daneben$/);
      assert.equal(await seite.locator('li.jetzt').getAttribute('data-fassung'), '1');
      // Shown is the older version, so "to" is 1 and "from" the next older one: none, so 1 as well.
      assert.equal(await seite.locator('[data-vergleich-b]').inputValue(), '1');
      await seite.locator('[data-vergleich-a]').selectOption('2');
      await seite.locator('[data-vergleich-los]').click();
      await seite.locator('[data-vergleich-ergebnis]:not([hidden])').waitFor();
      assert.equal(await seite.locator('[data-vergleich-meldung]').textContent(), '1 Zeilen neu, 1 Zeilen weg');
      assert.match(await seite.locator('[data-vergleich-ergebnis] .weg').textContent(), /Eigene Seite, neu/);
      assert.match(await seite.locator('[data-vergleich-ergebnis] .neu').textContent(), /Eigene Seite</);
      // The button of the open panel closes it.
      await seite.locator('[data-fassungen]').click();
      assert.equal(await seite.locator('[data-tafel="fassungen"]').isHidden(), true);
    } finally {
      await kontext.close();
    }
  });
});

describe('Abgeschottete Seite', () => {
  test('rendert über signierte Links und liest und schreibt ihre Daten nur durch den Rahmen', async () => {
    const { kontext, seite } = await ueberAnmeldung('zelta.localhost', '/fremd/');
    try {
      assert.equal(await seite.locator('body').getAttribute('data-fremd'), '1');
      const rechte = await seite.locator('[data-inhalt]').getAttribute('sandbox');
      assert.ok(!rechte.split(' ').includes('allow-same-origin'), rechte);
      assert.match(await seite.locator('[data-inhalt]').getAttribute('src'), /^\/fremd\/@1\/_s\/\d+\.[0-9a-f]{32}\.[hd]\/$/);
      const inhalt = seite.frameLocator('[data-inhalt]');
      assert.equal(await inhalt.locator('#text').evaluate((e) => getComputedStyle(e).color), 'rgb(1, 2, 3)');
      assert.ok(
        await warten(async () => (await inhalt.locator('#daten').textContent()) !== '…', 10000),
        'the page got no answer through the bridge',
      );
      assert.equal(await inhalt.locator('#daten').textContent(), '[["alt",{"x":1}],["neu",{"y":2}]]');
      assert.equal(sql("SELECT wert FROM artefakt_daten WHERE doc_id='neu'"), '{"y":2}');
      // The list of all artefacts is not the page's own: the frame refuses it.
      await warten(async () => (await inhalt.locator('#liste').textContent()) !== '…', 10000);
      assert.equal(await inhalt.locator('#liste').textContent(), '403 sandkasten');
      // The engine status passes and answers as it does for a signed-in tab.
      await warten(async () => (await inhalt.locator('#motor').textContent()) !== '…', 10000);
      const tab = await seite.evaluate(() => fetch('/api/v1/engine-status').then((r) => r.status));
      assert.equal(await inhalt.locator('#motor').textContent(), String(tab));
      assert.equal(tab, 503);
      // The sandboxed page itself has no cookie of the pages host.
      assert.equal(await inhalt.locator('body').evaluate(() => document.cookie), '');
    } finally {
      await kontext.close();
    }
  });
});
