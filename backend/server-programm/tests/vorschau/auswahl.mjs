// The element picker of a preview page in Debian's Chromium: the page sits in a frame of a parent
// page, as in the web interface; the parent switches the picker on, the element is clicked, and the
// message the page sends up is printed as one JSON line, with what a fetch of a root path gave.
//
// Usage: node auswahl.mjs <preview address> <folder with the pinned playwright-core>
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [adresse, pakete] = process.argv.slice(2);
const { chromium } = createRequire(join(pakete, 'package.json'))('playwright-core');
const browser = await chromium.launch({ executablePath: process.env.ZELTA_CHROMIUM || '/usr/bin/chromium',
                                        args: ['--headless=new', '--no-sandbox', '--disable-gpu'] });
try {
  const seite = await browser.newPage();
  await seite.setContent(`<iframe id="f" src="${adresse}" style="width:900px;height:600px"></iframe>`);
  const rahmen = await (await seite.waitForSelector('#f')).contentFrame();
  await rahmen.waitForSelector('#ziel');
  const geholt = await rahmen.evaluate(() => fetch('/app.js').then((a) => a.text()));
  const nachricht = seite.evaluate(() => new Promise((gut) => {
    window.addEventListener('message', (e) => { if (e.data && e.data.zelta === 'element') gut(e.data); });
  }));
  await seite.evaluate(() => document.getElementById('f').contentWindow.postMessage({ zelta: 'markieren', an: true }, '*'));
  await rahmen.hover('#ziel');
  await rahmen.click('#ziel');
  console.log(JSON.stringify({ nachricht: await nachricht, geholt }));
} finally {
  await browser.close();
}
