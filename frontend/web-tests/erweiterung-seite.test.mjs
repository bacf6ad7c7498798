// The settings section of the browser extension in Debian's Chromium, driven by playwright-core,
// against two real zelta-servers on loopback: one of the server kind, whose section offers the
// packed extension and the Windows app for download, and one of the desktop kind, whose section
// shows the state of the app-local extension, writes its folder and starts a browser. The extension
// there is played by a small WebSocket client of this file that speaks the extension's first frames.
//
// Usage: node erweiterung-seite.test.mjs <path of zelta-server>
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { bibliothekenKopieren } from './bibliotheken.mjs';
import { rufen, warten, werkzeugeLaden } from './pruefwerkzeug.mjs';

const { serverPfad, programm: CHROMIUM, chromium } = await werkzeugeLaden();
bibliothekenKopieren();

const EMAIL = 'ada@example.org';
const PASSWORT = 'geheim-und-lang-genug';
const arbeit = mkdtempSync(join(tmpdir(), 'zelta-erw-seite-'));
let browser;

// One zelta-server on a port of its own choosing, with the first main user set up.
async function serverStarten(name, extra) {
  const ordner = join(arbeit, name);
  mkdirSync(ordner);
  const umgebung = {
    PATH: process.env.PATH,
    HOME: ordner,
    ZELTA_DB: join(ordner, 'zelta.db'),
    ZELTA_CLOUD: 'aus',
    ZELTA_ARBEIT: join(ordner, 'arbeit'),
    ZELTA_APP_ORDNER: join(ordner, 'app'),
    ...extra,
  };
  const e = spawnSync(serverPfad, ['einrichten', EMAIL, 'Ada'], { env: { ...umgebung, ZELTA_PASSWORT: PASSWORT }, encoding: 'utf8' });
  assert.equal(e.status, 0, `einrichten: ${e.stdout}${e.stderr}`);
  const prozess = spawn(serverPfad, [], { env: { ...umgebung, ZELTA_ADRESSE: '127.0.0.1:0' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let ausgabe = '';
  prozess.stderr.on('data', (d) => (ausgabe += d));
  const port = await new Promise((gut, schlecht) => {
    prozess.stdout.on('data', (d) => {
      ausgabe += d;
      const m = /laeuft auf http:\/\/127\.0\.0\.1:(\d+)/.exec(ausgabe);
      if (m) gut(Number(m[1]));
    });
    prozess.on('exit', () => schlecht(new Error(`Server beendet: ${ausgabe}`)));
  });
  return { prozess, port, basis: `http://127.0.0.1:${port}`, ordner };
}

// Opens an extension link as the extension does (its origin, the token in the query): the app-local
// one, or with `weg` "pc-erweiterung" the account's; gives the socket once the server upgraded it.
function linkOeffnen(port, token, { weg = 'erweiterung', id = 'abcdefghijklmnopabcdefghijklmnop' } = {}) {
  return new Promise((gut, schlecht) => {
    const r = request({
      host: '127.0.0.1',
      port,
      path: `/api/v1/${weg}/ws?token=${encodeURIComponent(token)}`,
      headers: {
        connection: 'Upgrade',
        upgrade: 'websocket',
        'sec-websocket-version': '13',
        'sec-websocket-key': randomBytes(16).toString('base64'),
        origin: `chrome-extension://${id}`,
      },
    });
    r.on('upgrade', (_a, socket) => gut(socket));
    r.on('response', (a) => schlecht(new Error(`kein Upgrade: ${a.statusCode}`)));
    r.on('error', schlecht);
    r.end();
  });
}

// One masked text frame, as a client must send it.
function textSenden(socket, text) {
  const nutz = Buffer.from(text);
  assert.ok(nutz.length < 126);
  const maske = randomBytes(4);
  const rahmen = Buffer.concat([Buffer.from([0x81, 0x80 | nutz.length]), maske, Buffer.from(nutz.map((b, i) => b ^ maske[i % 4]))]);
  socket.write(rahmen);
}

async function anmelden(basis) {
  const kontext = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'de-DE', acceptDownloads: true });
  const seite = await kontext.newPage();
  await seite.goto(basis);
  await seite.locator('[data-email]').fill(EMAIL);
  await seite.locator('[data-passwort]').fill(PASSWORT);
  await seite.locator('[data-anmelden]').click();
  await seite.locator('[data-neu]').waitFor();
  await seite.locator('[data-einstellungen]').click();
  await seite.locator('#einst-erweiterung [data-erw-stand]').waitFor();
  return { kontext, seite };
}

const zustandText = (seite) => seite.locator('#einst-erweiterung [data-erw-zustand]').textContent();
const standWort = (seite) => seite.locator('#einst-erweiterung [data-erw-stand]').getAttribute('data-erw-stand');

before(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--headless=new', '--no-sandbox'] });
});

after(async () => {
  await browser?.close();
  rmSync(arbeit, { recursive: true, force: true });
});

describe('auf einem Server', () => {
  let server;
  let updates;
  before(async () => {
    updates = join(arbeit, 'updates');
    mkdirSync(join(updates, 'windows', '0.3.20'), { recursive: true });
    writeFileSync(join(updates, 'windows', 'aktuell.json'), JSON.stringify({ version: '0.3.20', datei: 'zelta-os.exe' }));
    writeFileSync(join(updates, 'windows', '0.3.20', 'Zelta-OS-Setup-0.3.20.exe'), randomBytes(4321));
    server = await serverStarten('cloud', { ZELTA_ART: 'cloud', ZELTA_UPDATES: updates });
  });
  after(() => server?.prozess.kill('SIGKILL'));

  test('das Paket und die App stehen mit Name, Größe und Version zum Herunterladen; ohne App fehlt ihr Eintrag', async () => {
    const info = JSON.parse((await rufen(server.port, 'GET', '/api/v1/pc-erweiterung/info')).text);
    const { kontext, seite } = await anmelden(server.basis);
    let link;
    try {
      const abschnitt = seite.locator('#einst-erweiterung');
      // The state is the account's: without desktop app and without a link of its own it needs the app.
      assert.equal(await standWort(seite), 'app_noetig');
      assert.equal(await zustandText(seite), 'Zelta-App auf dem PC nicht verbunden');
      const k = await kontext.request.post(`${server.basis}/api/v1/pc-erweiterung/koppeln`, { headers: { 'x-zelta': '1', 'content-type': 'application/json' }, data: '{"geraet":"Laptop"}' });
      assert.equal(k.status(), 200, await k.text());
      link = await linkOeffnen(server.port, (await k.json()).token, { weg: 'pc-erweiterung', id: info.id });
      textSenden(link, JSON.stringify({ typ: 'hallo', browser: 'Edge', version: '1.2.2', geraet: 'Laptop' }));
      assert.ok(await warten(async () => {
        await abschnitt.locator('[data-erw-pruefen]').click();
        return (await zustandText(seite)) === 'Verbunden · Edge 1.2.2';
      }, 10000), 'verbunden über das Konto');

      await abschnitt.locator('[data-erw-paket]').waitFor();
      // Nothing of the desktop's install steps on a server.
      assert.equal(await abschnitt.locator('[data-erw-vorbereiten], [data-erw-oeffnen], [data-erw-ordner]').count(), 0);
      const paket = abschnitt.locator('[data-erw-paket]');
      const laden = paket.locator('a');
      assert.equal(await laden.getAttribute('href'), '/api/v1/pc-erweiterung/zelta-pc-zugriff.zip');
      assert.equal(await laden.textContent(), 'zelta-pc-zugriff.zip herunterladen');
      assert.equal(await paket.locator('[data-groesse]').getAttribute('data-groesse'), String(info.groesse));
      const kb = (info.groesse / 1000).toLocaleString('de', { maximumFractionDigits: 1 });
      assert.equal(await paket.locator('[data-groesse]').textContent(), `Version 1.2.2 · ${kb} kB`);
      const [download] = await Promise.all([seite.waitForEvent('download'), laden.click()]);
      assert.equal(download.suggestedFilename(), 'zelta-pc-zugriff.zip');
      const pfad = await download.path();
      assert.equal(statSync(pfad).size, info.groesse);
      assert.equal(readFileSync(pfad).subarray(0, 4).toString('latin1'), 'PK\u0003\u0004');

      const app = abschnitt.locator('[data-erw-app]');
      assert.equal(await app.locator('a').getAttribute('href'), '/api/v1/app/windows/setup.exe');
      assert.equal(await app.locator('a').textContent(), 'Zelta-OS-Setup-0.3.20.exe herunterladen');
      assert.equal(await app.locator('[data-groesse]').textContent(), 'Version 0.3.20 · 4,3 kB');
      const [appLaden] = await Promise.all([seite.waitForEvent('download'), app.locator('a').click()]);
      assert.equal(statSync(await appLaden.path()).size, 4321);

      // Without a current app the server answers {"version":null}: the section offers no app.
      rmSync(join(updates, 'windows', 'aktuell.json'));
      await abschnitt.locator('[data-erw-pruefen]').click();
      await abschnitt.locator('[data-erw-app]').waitFor({ state: 'detached' });
      await abschnitt.locator('[data-erw-paket]').waitFor();
    } finally {
      link?.destroy();
      await kontext.close();
    }
  });
});

describe('auf dem Desktop', () => {
  let server;
  let programme;
  before(async () => {
    // The browsers "installed" on this PC: a chromium and an xdg-open that write down how they were
    // started, so the test sees the server start them.
    programme = join(arbeit, 'programme');
    mkdirSync(programme);
    for (const name of ['chromium', 'xdg-open']) {
      writeFileSync(join(programme, name), `#!/bin/sh\nprintf '%s\\n' "$@" > "${join(programme, `${name}.aufruf`)}"\n`);
      chmodSync(join(programme, name), 0o755);
    }
    server = await serverStarten('desktop', { ZELTA_ART: 'lokal', ZELTA_GERAET_FREMD_TEST: 'nein', ZELTA_BROWSER_ORDNER: programme });
  });
  after(() => server?.prozess.kill('SIGKILL'));

  test('Zustand verbunden, Fehler mit Text, dann vorbereiten und öffnen zeigen den Ordner', async () => {
    const { kontext, seite } = await anmelden(server.basis);
    const abschnitt = seite.locator('#einst-erweiterung');
    let link;
    try {
      assert.equal(await standWort(seite), 'nicht_installiert');
      assert.equal(await zustandText(seite), 'Nicht installiert');
      // Downloads belong to the server kind.
      assert.equal(await abschnitt.locator('[data-erw-paket], [data-erw-app]').count(), 0);

      // The extension pairs and links, and says who it is.
      const id = JSON.parse((await rufen(server.port, 'GET', '/api/v1/pc-erweiterung/info')).text).id;
      const k = await rufen(server.port, 'POST', '/api/v1/erweiterung/koppeln', { host: `127.0.0.1:${server.port}`, origin: `chrome-extension://${id}` });
      assert.equal(k.status, 200, k.text);
      link = await linkOeffnen(server.port, JSON.parse(k.text).token);
      textSenden(link, JSON.stringify({ typ: 'hallo', browser: 'Chrome', version: '1.2.2', geraet: 'Büro-PC' }));
      assert.ok(await warten(async () => {
        await abschnitt.locator('[data-erw-pruefen]').click();
        return (await zustandText(seite)) === 'Verbunden · Chrome 1.2.2';
      }, 10000), 'verbunden');
      assert.equal(await abschnitt.locator('.zustand.gut').count(), 1);
      link.destroy();
      assert.ok(await warten(async () => {
        await abschnitt.locator('[data-erw-pruefen]').click();
        return (await standWort(seite)) === 'getrennt';
      }, 10000), 'getrennt');

      // An old install with a wrong token: the state is an error with the server's text.
      (await linkOeffnen(server.port, 'falsch')).destroy();
      await abschnitt.locator('[data-erw-pruefen]').click();
      await abschnitt.locator('[data-erw-fehler]').waitFor();
      assert.equal(await zustandText(seite), 'Fehler');
      assert.equal(await abschnitt.locator('[data-erw-fehler]').textContent(), 'Die Erweiterung hat einen falschen Token (alte Installation). Bitte neu installieren.');

      // Preparing clears the error; the extension has linked before, so it counts as disconnected.
      const { ordner } = await (await kontext.request.get(`${server.basis}/api/v1/browser-erweiterung/status`)).json();
      assert.ok(ordner);
      await abschnitt.locator('[data-erw-vorbereiten]').click();
      await abschnitt.locator('[data-erw-meldung]:not([hidden])').waitFor();
      assert.equal(await standWort(seite), 'getrennt');
      assert.equal(await zustandText(seite), 'Getrennt');
      assert.equal(await abschnitt.locator('[data-erw-fehler]').count(), 0);
      assert.equal(await abschnitt.locator('[data-erw-ordner]').textContent(), ordner);
      assert.equal(await abschnitt.locator('[data-erw-meldung]').textContent(), 'Der Ordner ist bereit. Lade ihn auf der Erweiterungsseite des Browsers als entpackte Erweiterung.');
      assert.match(readFileSync(join(ordner, 'konfig.js'), 'utf8').split('\n')[1], new RegExp(`adresse: "127\\.0\\.0\\.1:${server.port}"`));

      // The one browser found gets its button; it starts that browser on its extensions page and
      // shows the folder.
      assert.deepEqual(await abschnitt.locator('[data-erw-oeffnen]').evaluateAll((k) => k.map((e) => [e.dataset.erwOeffnen, e.textContent])), [['chromium', 'In Chromium öffnen']]);
      await abschnitt.locator('[data-erw-oeffnen="chromium"]').click();
      await abschnitt.locator('[data-erw-meldung]', { hasText: 'Chromium zeigt seine Erweiterungsseite.' }).waitFor();
      const aufruf = (name) => readFileSync(join(programme, `${name}.aufruf`), 'utf8');
      assert.ok(await warten(() => existsSync(join(programme, 'chromium.aufruf')) && existsSync(join(programme, 'xdg-open.aufruf')), 5000), 'Browser gestartet');
      assert.ok(await warten(() => aufruf('chromium') && aufruf('xdg-open'), 5000), 'Aufrufe geschrieben');
      assert.equal(aufruf('chromium'), 'chrome://extensions/\n');
      assert.equal(aufruf('xdg-open'), `${ordner}\n`);

      // A refusal of the server lands in the section's line: the browser is gone from the PC.
      rmSync(join(programme, 'chromium'));
      await abschnitt.locator('[data-erw-oeffnen="chromium"]').click();
      await abschnitt.locator('[data-erw-meldung].fehler-text', { hasText: 'Dieser Browser ist auf diesem PC nicht gefunden.' }).waitFor();
      await abschnitt.locator('[data-erw-pruefen]').click();
      await abschnitt.locator('[data-erw-kein-browser]').waitFor();
      assert.equal(await abschnitt.locator('[data-erw-oeffnen]').count(), 0);
    } finally {
      link?.destroy();
      await kontext.close();
    }
  });
});
