// The plan page in Debian's Chromium against the real server: what it draws from the embedded
// start data, the first board graph next to the time series the page itself asks for, the period
// switch rewriting the address, and a 401 answer reloading the page. Prints one JSON line.
//
// Usage: node plan_seite.mjs <port> <session token> <folder with the pinned playwright-core>
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [port, token, pakete] = process.argv.slice(2);
const { chromium } = createRequire(join(pakete, 'package.json'))('playwright-core');
const browser = await chromium.launch({ executablePath: process.env.ZELTA_CHROMIUM || '/usr/bin/chromium',
                                        args: ['--headless=new', '--no-sandbox', '--disable-gpu'] });
try {
  const kontext = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  await kontext.addCookies([{ name: 'zelta_sitzung', value: token, domain: 'af.zelta.localhost', path: '/' }]);
  const seite = await kontext.newPage();
  const fehler = [];
  seite.on('pageerror', (e) => fehler.push(String(e)));
  await seite.goto(`http://af.zelta.localhost:${port}/_mein-plan/`);
  await seite.waitForSelector('[data-graph="g1"] svg rect[data-tag]', { timeout: 30000 });
  const aus = await seite.evaluate(async () => {
    const zr = await fetch('/api/v1/artefakte/_os/zeitreihe?zeitraum=7&gruppe=projekt&mass=tokens',
                           { headers: { 'x-zelta': '1' }, credentials: 'same-origin' }).then((a) => a.json());
    const g1 = document.querySelector('[data-graph="g1"]');
    return {
      kacheln: document.querySelectorAll('[data-zahlen] .kachel').length,
      tokens_kachel: document.querySelector('[data-zahlen] .kachel b').textContent,
      projekte: [...document.querySelectorAll('[data-projekte] [data-projekt]')].map((e) => e.dataset.projekt),
      jetzt: document.querySelectorAll('[data-jetzt] [data-jetzt-art]').length,
      g1_tage: [...g1.querySelectorAll('rect[data-tag]')].map((e) => e.dataset.tag),
      g1_reihen: [...g1.querySelectorAll('[data-legende] button')].map((e) => e.dataset.reihe),
      zr_tage: zr.tage,
      zr_reihen: zr.reihen.filter((r) => r.wert.some((w) => w.neu + w.cache + w.aus > 0)).map((r) => r.id),
      markup: document.querySelectorAll('[data-ohne] b').length,
      ohne_chat: document.querySelector('[data-ohne] [data-chat] b')?.textContent ?? null,
    };
  });
  await seite.click('[data-zeitraum] button[data-wert="30"]');
  await seite.waitForFunction(() => location.search === '?zeitraum=30');
  aus.adresse = await seite.evaluate(() => location.pathname + location.search);
  await seite.waitForSelector('[data-zeitraum] button[data-wert="30"][aria-pressed="true"]');
  await seite.evaluate(() => { window.vorDemNeuladen = true; });
  await seite.route('**/api/v1/artefakte/_os/start?*', (r) => r.fulfill({ status: 401, contentType: 'application/json',
    body: '{"fehler":"nicht_angemeldet","meldung":"Bitte anmelden."}' }));
  const geladen = seite.waitForEvent('load');
  await seite.click('[data-zeitraum] button[data-wert="heute"]');
  await geladen;
  aus.neu_geladen = await seite.evaluate(() => window.vorDemNeuladen === undefined);
  aus.fehler = fehler;
  console.log(JSON.stringify(aus));
} finally {
  await browser.close();
}
