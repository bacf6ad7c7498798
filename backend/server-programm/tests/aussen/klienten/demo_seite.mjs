// Opens a public demo page in Debian's Chromium: node demo_seite.mjs <url>. Chromium resolves
// demo.localhost to the loopback address itself. Prints {titel, text, thema, speicher, demo}.
import { chromium } from 'playwright-core';

const [adresse] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.ZELTA_CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const seite = await browser.newPage();
  const fehler = [];
  seite.on('pageerror', (e) => fehler.push(String(e)));
  const antwort = await seite.goto(adresse, { timeout: 30000 });
  await seite.waitForFunction(() => document.body && document.body.dataset.fertig === '1', null,
                              { timeout: 15000 });
  const wert = await seite.evaluate(() => ({
    titel: document.title,
    text: document.body.innerText.trim(),
    thema: document.documentElement.getAttribute('data-theme'),
    demo: !!(window.zelta && window.zelta.demo),
  }));
  console.log(JSON.stringify({ status: antwort.status(), fehler, ...wert }));
} finally {
  await browser.close();
}
