// Computed styles of page documents in Debian's Chromium (playwright-core from the web tests' lock
// file), offline: each page is loaded from its file and every probe is a CSS value put on a fresh
// element (or an existing element's selector) whose computed property is read back.
//
// Usage: node stil.mjs <web-tests folder> <job.json>
//   job: [{"datei": "...", "proben": [{"stil": "padding: var(--a-abstand-1)", "eigenschaft":
//          "padding-top"} | {"selektor": "button", "eigenschaft": "background-color"}]}]
// Prints the JSON array of the read values, one array per page.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [webTests, auftragDatei] = process.argv.slice(2);
const require = createRequire(join(webTests, 'package.json'));
const { chromium } = require('playwright-core');
const CHROMIUM = process.env.ZELTA_CHROMIUM || '/usr/bin/chromium';

const auftrag = JSON.parse(readFileSync(auftragDatei, 'utf8'));
const browser = await chromium.launch({
  executablePath: CHROMIUM,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND'],
});
const ergebnis = [];
try {
  const seite = await browser.newPage();
  for (const s of auftrag) {
    await seite.goto(pathToFileURL(s.datei).href);
    ergebnis.push(await seite.evaluate((proben) => proben.map((p) => {
      let el;
      if (p.selektor) {
        el = document.querySelector(p.selektor);
        if (!el) return null;
      } else {
        el = document.createElement('div');
        el.setAttribute('style', p.stil);
        document.body.appendChild(el);
      }
      return getComputedStyle(el).getPropertyValue(p.eigenschaft);
    }), s.proben));
  }
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(ergebnis));
