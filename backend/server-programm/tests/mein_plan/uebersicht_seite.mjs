// Opens the overview of the pages host in Debian's Chromium: node uebersicht_seite.mjs <url> <token>
// <klienten folder>. Prints what the page drew before and after choosing 30 days.
import { createRequire } from 'node:module';

const [adresse, token, klienten] = process.argv.slice(2);
const { chromium } = createRequire(klienten + '/')('playwright-core');
const browser = await chromium.launch({
  executablePath: process.env.ZELTA_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const kontext = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await kontext.addCookies([{ name: 'zelta_sitzung', value: token, url: adresse }]);
  const seite = await kontext.newPage();
  const fehler = [];
  seite.on('pageerror', (e) => fehler.push(String(e)));
  const abrufe = [];
  seite.on('request', (r) => { if (r.url().includes('/_zelta/uebersicht.json')) abrufe.push(r.url()); });
  const antwort = await seite.goto(adresse, { timeout: 30000 });
  await seite.waitForFunction(() => document.querySelectorAll('[data-karte]').length > 0, null, { timeout: 15000 });
  const lage = () => seite.evaluate(() => {
    const gitter = document.querySelector('[data-projekte]');
    const karten = [...gitter.querySelectorAll('[data-karte]')];
    const reihen = {};
    for (const k of karten) reihen[k.offsetTop] = (reihen[k.offsetTop] || 0) + 1;
    return {
      karten: karten.length,
      namen: karten.map((k) => k.querySelector('.kopf a').textContent),
      spalten: getComputedStyle(gitter).gridTemplateColumns.split(' ').length,
      reihen: Object.keys(reihen).sort((a, b) => a - b).map((k) => reihen[k]),
      zellen: document.querySelectorAll('[data-hitze] span').length,
      kacheln: [...document.querySelectorAll('[data-zahlen] .titel')].map((e) => e.textContent),
      fragen: [...document.querySelectorAll('[data-wartet] li')].map((e) => e.textContent),
      adresse: location.pathname + location.search,
      gedrueckt: document.querySelector('[data-tage="30"]').getAttribute('aria-pressed'),
      stand: document.querySelector('[data-stand]').textContent,
      meldung: document.querySelector('[data-meldung]').textContent,
    };
  });
  const vorher = await lage();
  const neu = seite.waitForResponse((r) => r.url().includes('/_zelta/uebersicht.json?tage=30'));
  await seite.click('[data-tage="30"]');
  const neuAntwort = await neu;
  await seite.waitForFunction(() => document.querySelectorAll('[data-hitze] span').length === 30, null,
                              { timeout: 15000 });
  const nachher = await lage();
  console.log(JSON.stringify({ status: antwort.status(), datenStatus: neuAntwort.status(), fehler, abrufe,
                               vorher, nachher }));
} finally {
  await browser.close();
}
