// The browser extension "Zelta PC-Zugriff" in Debian's Chromium, driven by playwright-core: a real
// zelta-server of the desktop kind writes the unpacked extension, the browser loads exactly that
// folder, the extension links by itself, and its popup shows its texts in the browser's language.
//
// Usage: node erweiterung.test.mjs <path of zelta-server>
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { rufen as rufenAn, warten, werkzeugeLaden } from './pruefwerkzeug.mjs';

const { serverPfad, programm: CHROMIUM, chromium } = await werkzeugeLaden();

const EMAIL = 'ada@example.org';
const PASSWORT = 'geheim-und-lang-genug';
const arbeit = mkdtempSync(join(tmpdir(), 'zelta-erweiterung-'));
const umgebung = {
  PATH: process.env.PATH,
  HOME: arbeit,
  ZELTA_DB: join(arbeit, 'zelta.db'),
  ZELTA_ART: 'lokal',
  ZELTA_CLOUD: 'aus',
  ZELTA_ARBEIT: join(arbeit, 'arbeit'),
  ZELTA_APP_ORDNER: join(arbeit, 'app'),
  // This machine may be a virtual machine; for the test it is the user's own PC.
  ZELTA_GERAET_FREMD_TEST: 'nein',
};
let server;
let port;
let cookie;

const rufen = (...a) => rufenAn(port, ...a);

before(async () => {
  const e = spawnSync(serverPfad, ['einrichten', EMAIL, 'Ada'], { env: { ...umgebung, ZELTA_PASSWORT: PASSWORT }, encoding: 'utf8' });
  assert.equal(e.status, 0, `einrichten: ${e.stdout}${e.stderr}`);
  server = spawn(serverPfad, [], { env: { ...umgebung, ZELTA_ADRESSE: '127.0.0.1:0' }, stdio: ['ignore', 'pipe', 'pipe'] });
  let ausgabe = '';
  port = await new Promise((gut, schlecht) => {
    server.stdout.on('data', (d) => {
      ausgabe += d;
      const m = /laeuft auf http:\/\/127\.0\.0\.1:(\d+)/.exec(ausgabe);
      if (m) gut(Number(m[1]));
    });
    server.on('exit', () => schlecht(new Error(`Server beendet: ${ausgabe}`)));
  });
  const a = await rufen('POST', '/api/v1/anmeldung', { 'content-type': 'application/json', host: `127.0.0.1:${port}` },
    JSON.stringify({ email: EMAIL, passwort: PASSWORT }));
  assert.equal(a.status, 200, a.text);
  cookie = [].concat(a.kopf['set-cookie'] || []).map((c) => c.split(';')[0]).join('; ');
});

after(() => {
  server?.kill('SIGKILL');
  rmSync(arbeit, { recursive: true, force: true });
});

test('die vorbereitete Erweiterung verbindet sich und ihr Popup spricht die Sprache des Browsers', async () => {
  const v = await rufen('POST', '/api/v1/browser-erweiterung/vorbereiten',
    { cookie, 'x-zelta': '1', host: `localhost:${port}` });
  assert.equal(v.status, 200, v.text);
  const { ordner, zustand } = JSON.parse(v.text);
  assert.equal(zustand, 'wird_installiert');

  for (const [locale, knopf, titel] of [
    ['de-DE', 'Neu verbinden', /^Verbunden mit /],
    ['en-US', 'Reconnect', /^Connected to /],
    ['fr-FR', 'Neu verbinden', /^Verbunden mit /],
  ]) {
    const profil = mkdtempSync(join(arbeit, 'profil-'));
    const ctx = await chromium.launchPersistentContext(profil, {
      executablePath: CHROMIUM, headless: false, locale,
      args: ['--headless=new', '--no-sandbox', `--disable-extensions-except=${ordner}`, `--load-extension=${ordner}`],
    });
    try {
      const status = await warten(async () => {
        const s = JSON.parse((await rufen('GET', '/api/v1/browser-erweiterung/status', { cookie })).text);
        // Linked, and its hello (which follows the link at once) taken in.
        return s.zustand === 'verbunden' && s.version ? s : null;
      }, 30000);
      assert.ok(status, 'die Erweiterung verbindet sich nicht');
      assert.equal(status.version, '1.2.2');
      assert.equal(status.browser, 'Chrome');
      const [worker] = ctx.serviceWorkers().length ? ctx.serviceWorkers() : [await ctx.waitForEvent('serviceworker')];
      const id = new URL(worker.url()).host;
      const seite = await ctx.newPage();
      await seite.goto(`chrome-extension://${id}/popup.html`);
      await warten(async () => titel.test(await seite.locator('#text').textContent()), 10000);
      assert.equal(await seite.locator('#neu').textContent(), knopf, locale);
      assert.match(await seite.locator('#text').textContent(), titel, locale);
      assert.equal(await seite.locator('#geraete li').count(), 1);
    } finally {
      await ctx.close();
    }
    await warten(async () => JSON.parse((await rufen('GET', '/api/v1/browser-erweiterung/status', { cookie })).text).zustand !== 'verbunden', 10000);
  }
});
