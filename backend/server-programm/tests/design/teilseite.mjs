// A shared draft page in Debian's Chromium (playwright-core from the web tests' lock file), opened by
// an account the page is shared with: one click on an element of the first screen, then one comment
// through the page's form. Chromium resolves af.localhost to the loopback address itself.
//
// Usage: node teilseite.mjs <web-tests folder> <page address> <session token> <comment text>
// Prints {nachrichten, gewaehlt, bildschirm, liste, fehler}: the frame messages the page received,
// the choice line, the form's screen, the texts of the comment list after storing.
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [webTests, adresse, token, kommentar] = process.argv.slice(2);
const require = createRequire(join(webTests, 'package.json'));
const { chromium } = require('playwright-core');

const browser = await chromium.launch({
  executablePath: process.env.ZELTA_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu'],
});
try {
  const kontext = await browser.newContext();
  await kontext.addCookies([{ name: 'zelta_sitzung', value: token, domain: 'af.localhost', path: '/' }]);
  const seite = await kontext.newPage();
  const fehler = [];
  seite.on('pageerror', (e) => fehler.push(String(e)));
  await seite.goto(adresse, { timeout: 30000 });

  const finden = async (pruefen) => {
    for (let i = 0; i < 300; i++) {
      for (const f of seite.frames()) {
        try {
          if (await pruefen(f)) return f;
        } catch (e) { /* a frame still loading */ }
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('Rahmen nicht gefunden: ' + seite.frames().map((f) => f.url()).join(' '));
  };
  // The share page is the frame with the screens' figures (the frame page around it has a form of
  // its own).
  const teil = await finden((f) => f.evaluate(() => !!document.querySelector('figure[data-bildschirm]')));
  await teil.evaluate(() => {
    window.__ziele = [];
    window.addEventListener('message', (ev) => {
      if (ev.data && ev.data.zelta === 'entwurf-ziel') window.__ziele.push(ev.data);
    });
  });
  const bildschirm = await finden((f) => f.url().includes('/b-details.html') &&
    f.evaluate(() => document.readyState === 'complete' && !!document.querySelector('button[data-a]')));
  await bildschirm.click('button[data-a]');
  await teil.waitForFunction(() => window.__ziele.length > 0, null, { timeout: 15000 });
  await teil.waitForFunction(() => document.querySelector('[data-gewaehlt]').textContent.startsWith('Gewählt'),
                             null, { timeout: 15000 });
  await teil.waitForFunction(() => document.querySelector('[data-k-liste]').textContent.includes('Noch keine'),
                             null, { timeout: 15000 });
  await teil.fill('[data-k-text]', kommentar);
  await teil.click('[data-k-senden]');
  await teil.waitForFunction(() => document.querySelectorAll('[data-k-liste] .k').length > 0, null,
                             { timeout: 15000 });
  const wert = await teil.evaluate(() => ({
    nachrichten: window.__ziele,
    gewaehlt: document.querySelector('[data-gewaehlt]').textContent,
    bildschirm: document.querySelector('[data-k-bildschirm]').value,
    liste: Array.from(document.querySelectorAll('[data-k-liste] .k')).map((k) => ({
      id: k.getAttribute('data-kommentar'),
      text: k.children[0].textContent,
      unter: k.children[1].textContent,
    })),
    textfeld: document.querySelector('[data-k-text]').value,
  }));
  console.log(JSON.stringify({ ...wert, fehler }));
} finally {
  await browser.close();
}
