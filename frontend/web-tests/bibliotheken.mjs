// Copies the page's libraries from the pinned npm packages (package-lock.json of this folder) into
// the served web folder, so the page loads nothing from outside. Run by scripts/setup and by the
// browser test before it starts; the copies are not kept in git.
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const hier = dirname(fileURLToPath(import.meta.url));
const module = join(hier, 'node_modules');
const ziel = join(hier, '..', 'web', 'lib');

// Served name, file in the package, licence file in the package.
const DATEIEN = [
  ['marked.js', 'marked/lib/marked.esm.js', 'marked/LICENSE'],
  ['purify.js', 'dompurify/dist/purify.es.mjs', 'dompurify/LICENSE'],
  ['highlight.js', '@highlightjs/cdn-assets/es/highlight.min.js', '@highlightjs/cdn-assets/LICENSE'],
  ['qrcode.js', 'qrcode-generator/dist/qrcode.mjs', 'qrcode-generator/package.json'],
];

export function bibliothekenKopieren() {
  mkdirSync(ziel, { recursive: true });
  for (const [name, quelle, lizenz] of DATEIEN) {
    const pfad = join(module, quelle);
    if (!existsSync(pfad)) throw new Error(`${pfad} fehlt – in ${hier} "npm ci" ausführen`);
    // Without the source map comment the browser asks for no map file the folder does not hold.
    const text = readFileSync(pfad, 'utf8').replace(/\n\/\/# sourceMappingURL=\S+\s*$/, '\n');
    const alt = existsSync(join(ziel, name)) ? readFileSync(join(ziel, name), 'utf8') : null;
    if (alt !== text) writeFileSync(join(ziel, name), text);
    // qrcode-generator ships no licence file; its package names the MIT licence.
    if (lizenz.endsWith('package.json')) {
      const p = JSON.parse(readFileSync(join(module, lizenz), 'utf8'));
      writeFileSync(join(ziel, `${name}.LICENSE.txt`), `${p.name} ${p.version}: ${p.license} licence\n`);
    } else if (existsSync(join(module, lizenz))) copyFileSync(join(module, lizenz), join(ziel, `${name}.LICENSE.txt`));
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) bibliothekenKopieren();
