// The toolbar popup: shows the background script's state, asked for every 1.5 s, and reconnects.
const WEBDIENST = "https://cloud.zelta-os.de";
let texte = {};
let letzter = null;
let neuLaeuft = false;
let kurz = "";
let kurzUhr = null;

function t(schluessel, werte) {
  const text = Object.prototype.hasOwnProperty.call(texte, schluessel) ? texte[schluessel] : schluessel;
  return text.replace(/\{(\w+)\}/g, (_, name) => (werte && werte[name] !== undefined && werte[name] !== null ? String(werte[name]) : ""));
}

function hat(schluessel) {
  return Object.prototype.hasOwnProperty.call(texte, schluessel);
}

async function texteLaden() {
  const sprache = ((chrome.i18n && chrome.i18n.getUILanguage()) || document.documentElement.lang || "de").toLowerCase();
  const wahl = sprache.startsWith("en") ? "en" : "de";
  try {
    texte = await (await fetch(chrome.runtime.getURL(wahl + ".json"))).json();
  } catch (e) {
    texte = {};
  }
  document.documentElement.lang = wahl;
  for (const el of document.querySelectorAll("[data-text]")) el.textContent = t(el.dataset.text);
}

function zeichnen(s) {
  if (!s) return;
  const verbunden = s.zustand === "verbunden";
  document.getElementById("punkt").dataset.zustand = s.zustand;
  document.getElementById("status").dataset.zustand = s.zustand;
  let text;
  if (verbunden && s.modus === "konto")
    text = s.konto && s.geraet ? t("verbunden_konto_geraet", s) : s.konto ? t("verbunden_konto", s) : t("verbunden_konto_ohne");
  else if (verbunden)
    text = s.geraet ? t("verbunden_geraet", s) : t("verbunden_app");
  else if (s.zustand === "konto_noetig")
    text = s.grund === "fremdes_geraet"
      ? t("konto_noetig_fremd", { geraet: s.app_geraet || t("dieses_geraet") })
      : t("konto_noetig_app_fehlt");
  else
    text = hat("zustand_" + s.zustand) ? t("zustand_" + s.zustand) : s.zustand;
  document.getElementById("text").textContent = text;

  const weg = document.getElementById("weg");
  weg.hidden = !verbunden;
  weg.textContent = verbunden ? t(s.modus === "konto" ? "weg_konto" : "weg_app", s) : "";

  const bereich = document.getElementById("geraete");
  const liste = document.getElementById("liste");
  liste.textContent = "";
  let geraete = null;
  if (verbunden && s.modus === "konto") geraete = s.geraete || [];
  else if (verbunden && s.geraet) geraete = [{ name: s.geraet, haupt: false }];
  bereich.hidden = geraete === null;
  if (geraete !== null) {
    document.getElementById("geraete-titel").textContent = t(s.modus === "konto" ? "geraete_konto" : "geraete_app");
    if (!geraete.length) {
      const li = document.createElement("li");
      li.className = "leer";
      li.textContent = t("geraete_leer");
      liste.appendChild(li);
    }
    for (const g of geraete) {
      const li = document.createElement("li");
      li.textContent = g.name;
      if (g.haupt) {
        const mark = document.createElement("span");
        mark.className = "haupt";
        mark.textContent = t("haupt_pc");
        li.appendChild(mark);
      }
      liste.appendChild(li);
    }
  }

  const haupt = document.getElementById("haupt");
  const noetig = ["app_noetig", "app_alt", "konto_noetig"].includes(s.zustand);
  haupt.hidden = !noetig;
  haupt.textContent = t(s.zustand === "konto_noetig" ? "knopf_anmelden" : "knopf_app_holen");
  haupt.dataset.ziel = s.seite ? s.seite + (s.zustand === "konto_noetig" ? "/" : "/app") : "";

  const neu = document.getElementById("neu");
  neu.disabled = neuLaeuft;
  neu.textContent = t(neuLaeuft ? "knopf_neu_laeuft" : "knopf_neu");

  let hinweis = "";
  if (s.fehler) hinweis = t(s.fehler, { zusatz: s.fehler_zusatz });
  else if (kurz) hinweis = t(kurz);
  else if (s.zustand === "konto_noetig")
    hinweis = t(s.grund === "fremdes_geraet" ? "hinweis_konto_noetig_fremd" : "hinweis_konto_noetig_app_fehlt");
  else if (hat("hinweis_" + s.zustand)) hinweis = t("hinweis_" + s.zustand);
  document.getElementById("hinweis").textContent = hinweis;
}

async function fragen() {
  try {
    const s = await chrome.runtime.sendMessage({ typ: "status" });
    if (s) { letzter = s; zeichnen(s); }
  } catch (e) { /* the last drawing stays */ }
}

document.getElementById("neu").addEventListener("click", async () => {
  if (neuLaeuft) return;
  neuLaeuft = true;
  kurz = "";
  if (letzter) zeichnen(Object.assign({}, letzter, { zustand: "verbindet", fehler: "", fehler_zusatz: "" }));
  try { await chrome.runtime.sendMessage({ typ: "neu_verbinden" }); } catch (e) { /* asked again below */ }
  const beginn = Date.now();
  await fragen();
  while (letzter && letzter.zustand === "verbindet" && Date.now() - beginn < 15000) {
    await new Promise((r) => setTimeout(r, 300));
    await fragen();
  }
  neuLaeuft = false;
  kurz = letzter && letzter.zustand === "verbunden" ? "neu_ok" : "";
  zeichnen(letzter);
  if (kurzUhr) clearTimeout(kurzUhr);
  kurzUhr = setTimeout(() => { kurz = ""; zeichnen(letzter); }, 4000);
});

document.getElementById("haupt").addEventListener("click", () => {
  const ziel = document.getElementById("haupt").dataset.ziel || WEBDIENST + "/app";
  chrome.tabs.create({ url: ziel });
});

texteLaden().then(() => {
  fragen();
  setInterval(fragen, 1500);
});
