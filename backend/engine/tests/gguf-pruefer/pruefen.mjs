// Reads every test model that kern-testmodelle writes with an independent GGUF reader and compares
// metadata and tensor table with the engine reader's view written beside each model.
// Aufruf: node pruefen.mjs <pfad zu kern-testmodelle>
import { gguf } from "@huggingface/gguf";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const programm = process.argv[2];
if (!programm) {
  console.error("Aufruf: node pruefen.mjs <kern-testmodelle>");
  process.exit(2);
}
const ordner = mkdtempSync(join(tmpdir(), "kern-gguf-pruefer-"));
let fehler = 0;
const melden = (datei, text) => {
  console.error(`${datei}: ${text}`);
  fehler++;
};

try {
  execFileSync(programm, [ordner], { stdio: "inherit" });
  const modelle = readdirSync(ordner).filter((n) => n.endsWith(".gguf"));
  if (modelle.length === 0) melden(ordner, "keine Modelle geschrieben");
  for (const name of modelle) {
    const erwartet = JSON.parse(readFileSync(join(ordner, name.replace(/\.gguf$/, ".json")), "utf8"));
    const { typedMetadata, tensorInfos } = await gguf(join(ordner, name), {
      allowLocalFile: true,
      typedMetadata: true,
    });
    const kopf = new Set(["version", "tensor_count", "kv_count"]);
    const schluessel = Object.keys(typedMetadata).filter((k) => !kopf.has(k)).sort();
    const eigene = Object.keys(erwartet.meta).sort();
    if (JSON.stringify(schluessel) !== JSON.stringify(eigene))
      melden(name, `Schluessel verschieden: ${schluessel.length} gegen ${eigene.length}`);
    for (const k of eigene) {
      const e = erwartet.meta[k];
      const w = typedMetadata[k];
      if (!w) continue;
      if (w.type !== e.typ) melden(name, `${k}: Typ ${w.type} statt ${e.typ}`);
      if (e.typ === 8) {
        if (w.value !== e.text) melden(name, `${k}: Text verschieden`);
      } else if (e.typ === 9) {
        if (w.value.length !== e.zahl) melden(name, `${k}: ${w.value.length} Elemente statt ${e.zahl}`);
        e.liste.forEach((x, i) => {
          if (Number(w.value[i]) !== x) melden(name, `${k}[${i}]: ${w.value[i]} statt ${x}`);
        });
      } else {
        const v = typeof w.value === "boolean" ? Number(w.value) : Number(w.value);
        if (v !== e.zahl) melden(name, `${k}: ${w.value} statt ${e.zahl}`);
      }
    }
    const tensoren = [...tensorInfos].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    if (tensoren.length !== erwartet.tensoren.length)
      melden(name, `${tensoren.length} Tensoren statt ${erwartet.tensoren.length}`);
    erwartet.tensoren.forEach((e, i) => {
      const t = tensoren[i];
      if (!t) return;
      const dims = t.shape.map(Number);
      if (t.name !== e.name || t.dtype !== e.typ || Number(t.offset) !== e.offset ||
          JSON.stringify(dims) !== JSON.stringify(e.dims))
        melden(name, `Tensor ${e.name} verschieden: ${t.name} ${t.dtype} ${t.offset} [${dims}]`);
    });
    console.log(`${name}: ${eigene.length} Metadaten, ${tensoren.length} Tensoren geprueft`);
  }
} finally {
  rmSync(ordner, { recursive: true, force: true });
}
process.exit(fehler === 0 ? 0 : 1);
