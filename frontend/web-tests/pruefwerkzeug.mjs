// What the browser tests of the extension share: the check that the server, Debian's Chromium and
// playwright-core are there (skipped on a developer's machine without them, failed in CI), one raw
// HTTP request with exactly the given headers, and a wait for a condition.
import { existsSync } from 'node:fs';
import { request } from 'node:http';

const SKIP = process.env.CI ? 1 : 77;

// The path of zelta-server from the command line, the Chromium program and playwright's chromium;
// ends the process when one of them is missing.
export async function werkzeugeLaden() {
  const [serverPfad] = process.argv.slice(2);
  const programm = process.env.ZELTA_CHROMIUM || '/usr/bin/chromium';
  if (!serverPfad || !existsSync(serverPfad)) {
    console.error(`zelta-server nicht gefunden: ${serverPfad ?? '(kein Pfad angegeben)'}`);
    process.exit(2);
  }
  if (!existsSync(programm)) {
    console.log(`ÜBERSPRUNGEN: kein Chromium unter ${programm}`);
    process.exit(SKIP);
  }
  try {
    const { chromium } = await import('playwright-core');
    return { serverPfad, programm, chromium };
  } catch {
    console.log('ÜBERSPRUNGEN: playwright-core fehlt – "npm ci" ausführen');
    process.exit(SKIP);
  }
}

// One request to the server on 127.0.0.1 with exactly these headers (Host included).
export function rufen(port, methode, pfad, kopf = {}, koerper = '') {
  return new Promise((gut, schlecht) => {
    const r = request({ host: '127.0.0.1', port, method: methode, path: pfad, headers: kopf }, (a) => {
      let text = '';
      a.setEncoding('utf8');
      a.on('data', (d) => (text += d));
      a.on('end', () => gut({ status: a.statusCode, kopf: a.headers, text }));
    });
    r.on('error', schlecht);
    r.end(koerper);
  });
}

// Asks the condition every 100 ms until it gives a true value or the time is up; gives its last value.
export async function warten(bedingung, ms) {
  const ende = Date.now() + ms;
  for (;;) {
    const wert = await bedingung();
    if (wert || Date.now() > ende) return wert;
    await new Promise((r) => setTimeout(r, 100));
  }
}
