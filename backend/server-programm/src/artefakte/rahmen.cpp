// The frame page around every page version: top bar, panels, and the content iframe, in the
// frame's own origin or in the browser sandbox.
#include "artefakte/artefakte.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "sprache/sprache.hpp"
#include "zugang/zugang.hpp"

namespace artefakte {

namespace {

// The frame's script fills the version line, runs the five panels against the JSON API and, for a
// sandboxed page, answers its bridge requests with the frame's session.
constexpr std::string_view RAHMEN = R"HTML(<!doctype html>
<html lang="{{LANG}}" data-theme="{{THEMA}}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{TITEL}}</title>
<link rel="stylesheet" href="/design-tokens/tokens.css">
<style>
html,body{margin:0;height:100%}
body{display:flex;flex-direction:column;overflow:hidden;background:var(--a-grund);color:var(--a-text);font-family:var(--a-schrift)}
.kopf{display:flex;align-items:center;gap:var(--a-abstand-2);height:var(--a-feld-hoehe);padding:0 var(--a-abstand-3);background:var(--a-flaeche);border-bottom:1px solid var(--a-linie);flex:none}
.kopf>a{display:flex}
.titel{flex:1;min-width:0;display:flex;align-items:baseline;gap:var(--a-abstand-2)}
.titel b{font-size:var(--a-groesse-3);white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.titel small{color:var(--a-text-leise)}
.knoepfe{display:flex;gap:var(--a-abstand-1)}
.knopf{border-radius:var(--a-radius-rund);height:var(--a-titel-hoehe);background:transparent;border:1px solid var(--a-linie);color:inherit;padding:0 var(--a-abstand-3);display:inline-flex;align-items:center;text-decoration:none;cursor:pointer;font:inherit}
.knopf:hover{background:var(--a-flaeche-2)}
.knopf.haupt{background:var(--a-akzent);color:var(--a-text-auf-akzent)}
.knopf.live{color:var(--a-gut);border-color:var(--a-gut)}
.knopf.mehr{display:none}
.tafel{position:fixed;top:calc(var(--a-feld-hoehe) + var(--a-abstand-2));right:var(--a-abstand-3);width:var(--a-karte-breite);max-width:calc(100vw - var(--a-abstand-5));max-height:calc(100vh - var(--a-feld-hoehe) - var(--a-abstand-4));overflow:auto;background:var(--a-flaeche);border-radius:var(--a-radius-m);box-shadow:var(--a-schatten-2);padding:var(--a-abstand-3);z-index:2}
.tafel.breit{width:calc(2 * var(--a-karte-breite))}
.tafel ul{list-style:none;margin:0;padding:0}
.tafel li{padding:var(--a-abstand-1) 0;border-bottom:1px solid var(--a-linie)}
.tafel li.jetzt{font-weight:bold}
.meldung.gut{background:var(--a-gut-weich);color:var(--a-gut)}
.meldung.fehler{background:var(--a-fehler-weich);color:var(--a-fehler)}
.vgl{display:grid;grid-template-columns:1fr 1fr}
.vgl .weg{background:var(--a-fehler-weich);color:var(--a-fehler)}
.vgl .neu{background:var(--a-gut-weich);color:var(--a-gut)}
.vgl .falte{grid-column:1 / span 2;text-align:center;color:var(--a-text-leise)}
iframe#inhalt{flex:1;width:100%;border:0;background:var(--a-grund)}
@media (max-width:600px){.titel small{display:none}.knopf.mehr{display:inline-flex}.knoepfe{display:none;position:fixed;top:var(--a-feld-hoehe);right:0;flex-direction:column;background:var(--a-flaeche);padding:var(--a-abstand-2);z-index:3}.knoepfe.offen{display:flex}.tafel{left:var(--a-abstand-3);right:var(--a-abstand-3);width:auto}}
</style>
</head>
<body data-name="{{NAME}}" data-nr="{{NR}}" data-aktuell="{{AKTUELL}}" data-darf-teilen="{{TEILEN}}" data-darf-live="{{LIVE}}" data-fremd="{{FREMD}}">
<header class="kopf" data-kopfleiste>
<a href="/" target="_top" title="Übersicht" aria-label="Übersicht">{{LOGO}}</a>
<div class="titel"><b data-titel>{{TITEL}}</b><small data-fassung-text data-at="{{AT}}"></small></div>
<button class="knopf mehr" data-mehr aria-label="{{T:rahmen.mehr}}" aria-expanded="false">⋯</button>
<nav class="knoepfe" data-knoepfe>
<button class="knopf" data-fassungen>{{T:rahmen.fassungen}}</button>
<button class="knopf" data-kommentare>{{T:rahmen.kommentare}}</button>
<button class="knopf" data-ki>{{T:rahmen.ki}}</button>
<button class="knopf" data-teilen hidden>{{T:rahmen.teilen}}</button>
<button class="knopf" data-demo hidden>{{T:rahmen.demo}}</button>
<a class="knopf" data-herunterladen href="/{{NAME}}/@{{NR}}/_herunterladen" download="{{NAME}}-fassung-{{NR}}.html">{{T:rahmen.herunterladen}}</a>
<a class="knopf haupt" data-os href="{{OS}}" target="_top">{{T:rahmen.im_os}}</a>
</nav>
</header>
<section class="tafel breit" data-tafel="fassungen" hidden><h3>{{T:rahmen.fassungen}}</h3>
<ul data-fassungen-liste><li>{{T:allg.laedt}}</li></ul>
<p class="leise">{{T:rahmen.vergleichen}}</p>
<div data-vergleich-wahl>{{T:rahmen.vergleich_von}} <select data-vergleich-a></select> {{T:rahmen.vergleich_nach}} <select data-vergleich-b></select> <button class="knopf" data-vergleich-los>{{T:rahmen.vergleich_los}}</button></div>
<p class="meldung" data-vergleich-meldung hidden></p>
<div class="vgl" data-vergleich-ergebnis hidden></div>
</section>
<section class="tafel" data-tafel="teilen" hidden><h3>{{T:rahmen.teilen}}</h3>
<p class="leise">{{T:rahmen.teilen_unter}}</p>
<ul data-freigaben-liste></ul>
<form data-teilen-form><input type="email" required data-teilen-email placeholder="{{T:rahmen.email_platz}}"> <button class="knopf haupt" data-teilen-senden>{{T:rahmen.freigeben}}</button></form>
<p class="meldung" data-teilen-meldung hidden></p>
</section>
<section class="tafel" data-tafel="demo" hidden><h3>{{T:rahmen.demo_titel}}</h3>
<p class="leise" data-demo-hinweis>{{T:rahmen.demo_hinweis}}</p>
<p class="meldung" data-demo-meldung hidden></p>
<div data-demo-live hidden><p data-demo-stand></p><a data-demo-link target="_blank" rel="noopener noreferrer"></a> <button class="knopf" data-demo-weg>{{T:rahmen.demo_weg}}</button></div>
<form data-demo-form hidden><label for="demo-tage">{{T:rahmen.demo_dauer}}</label> <select id="demo-tage" data-demo-tage></select> <button class="knopf haupt" data-demo-los>{{T:rahmen.demo_los}}</button></form>
</section>
<section class="tafel" data-tafel="kommentare" hidden><h3>{{T:rahmen.kommentare}}</h3>
<ul data-kommentare-liste></ul>
<form data-kommentar-form><textarea required maxlength="2000" data-kommentar-text placeholder="{{T:rahmen.kommentar_platz}}"></textarea> <button class="knopf haupt" data-kommentar-senden>{{T:rahmen.kommentar_senden}}</button></form>
<p class="meldung" data-kommentar-meldung hidden></p>
</section>
<section class="tafel" data-tafel="ki" hidden><h3>{{T:rahmen.ki}}</h3>
<p class="leise">{{T:rahmen.ki_hinweis}}</p>
<p class="leise" data-ki-grenzen></p><p class="leise" data-daten-grenzen></p>
<ul data-ki-liste></ul>
<form data-ki-form><textarea required maxlength="2000" data-ki-text placeholder="{{T:rahmen.ki_platz}}"></textarea> <button class="knopf haupt" data-ki-senden>{{T:rahmen.ki_fragen}}</button></form>
<p class="meldung" data-ki-meldung hidden></p>
</section>
<iframe id="inhalt" data-inhalt title="{{TITEL}}" src="{{INHALT}}" sandbox="{{RECHTE}}"></iframe>
<script>
const T = {{TJSON:rahmen.}}, L = "{{LANG}}";
window.zeltaSprache = L; window.zeltaTexte = {{TJSON:abnahme.}};
(function () {
  "use strict";
  const $ = (s) => document.querySelector(s);
  const b = document.body;
  const name = b.dataset.name, nr = Number(b.dataset.nr), aktuell = Number(b.dataset.aktuell);
  const fremd = b.dataset.fremd === "1", teilen = b.dataset.darfTeilen === "1", live = b.dataset.darfLive === "1";
  const n = encodeURIComponent(name), eigen = "/api/v1/artefakte/" + n;
  const rahmen = $("[data-inhalt]");
  const schreibKopf = { "content-type": "application/json", "x-zelta": "1" };
  function tx(k, w) {
    const t = Object.prototype.hasOwnProperty.call(T, k) ? T[k] : k;
    return t.replace(/\{([A-Za-z0-9_]+)\}/g, (_, x) => (w && w[x] !== undefined ? String(w[x]) : ""));
  }
  function formen(at, jahr) {
    const d = new Date(at);
    if (!at || isNaN(d.getTime())) return "";
    const o = { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" };
    if (jahr) o.year = "numeric";
    return d.toLocaleString(L === "en" ? "en-GB" : "de-DE", o).replace(",", "");
  }
  const zeit = (at) => formen(at, false), datum = (at) => formen(at, true);
  function el(tag, attr, ...kinder) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attr || {})) {
      if (k === "text") e.textContent = v; else if (k === "class") e.className = v; else e.setAttribute(k, v);
    }
    for (const k of kinder) if (k !== null && k !== undefined) e.append(k);
    return e;
  }
  function melden(e, text, art) {
    e.textContent = text || "";
    e.hidden = !text;
    e.className = "meldung" + (art ? " " + art : "");
  }
  function antwort(r) {
    return r.text().then((t) => {
      let j = {};
      try { j = JSON.parse(t); } catch (e) { j = {}; }
      if (!j || typeof j !== "object") j = {};
      if (r.status < 200 || r.status > 299) {
        const f = new Error(j.meldung || tx("fehler_status", { status: r.status }));
        f.code = j.kennung || j.fehler;
        throw f;
      }
      return j;
    });
  }
  function holen(pfad, methode, koerper) {
    const o = { method: methode || "GET", credentials: "same-origin" };
    if (o.method !== "GET") { o.headers = schreibKopf; if (koerper !== undefined) o.body = JSON.stringify(koerper); }
    return fetch(pfad, o).then(antwort);
  }
  // Version line.
  const zeile = $("[data-fassung-text]");
  let vtext = tx("fassung", { nr: nr });
  if (nr < aktuell) vtext += " " + tx("alt");
  if (zeile.dataset.at) vtext += " · " + zeit(zeile.dataset.at);
  zeile.textContent = vtext;
  // Menu and panels.
  const knoepfe = $("[data-knoepfe]"), mehr = $("[data-mehr]");
  mehr.addEventListener("click", () => {
    const auf = knoepfe.classList.toggle("offen");
    mehr.setAttribute("aria-expanded", auf ? "true" : "false");
  });
  function tafel(w) {
    let geoeffnet = false;
    document.querySelectorAll("[data-tafel]").forEach((t) => {
      const zeigen = t.dataset.tafel === w && t.hidden;
      t.hidden = !zeigen;
      if (zeigen) geoeffnet = true;
    });
    knoepfe.classList.remove("offen");
    return geoeffnet;
  }
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape") { tafel(null); return; }
    if (ev.key !== "ArrowLeft" && ev.key !== "ArrowRight") return;
    const a = document.activeElement;
    if (a && (a.tagName === "INPUT" || a.tagName === "TEXTAREA")) return;
    try {
      if (fremd) rahmen.contentWindow.postMessage({ zelta: "taste", key: ev.key }, "*");
      else rahmen.contentDocument.dispatchEvent(new KeyboardEvent("keydown", { key: ev.key, bubbles: true }));
    } catch (e) {}
  });
  // Versions and comparison.
  const fliste = $("[data-fassungen-liste]"), wahl = $("[data-vergleich-wahl]");
  const selA = $("[data-vergleich-a]"), selB = $("[data-vergleich-b]"), los = $("[data-vergleich-los]");
  const vmeldung = $("[data-vergleich-meldung]"), verg = $("[data-vergleich-ergebnis]");
  function vergleichFuellen(fs) {
    selA.textContent = ""; selB.textContent = "";
    for (const f of fs) {
      selA.append(el("option", { value: f.nr, text: tx("fassung", { nr: f.nr }) }));
      selB.append(el("option", { value: f.nr, text: tx("fassung", { nr: f.nr }) }));
    }
    selB.value = String(nr);
    const aelter = fs.find((f) => f.nr < nr);
    selA.value = String(aelter ? aelter.nr : nr);
    wahl.hidden = fs.length < 2;
  }
  $("[data-fassungen]").addEventListener("click", () => {
    if (!tafel("fassungen")) return;
    holen(eigen).then((j) => {
      fliste.textContent = "";
      const fs = j.fassungen || [];
      for (const f of fs) {
        let t = tx("fassung", { nr: f.nr }) + " · " + zeit(f.at);
        if (f.herkunft) t += " · " + f.herkunft;
        if (f.notiz) t += " · " + f.notiz;
        if (f.nr === j.fassung) t += " " + tx("aktuell");
        const ziel = "/" + name + "/@" + f.nr + "/";
        fliste.append(el("li", { "data-fassung": f.nr, class: f.nr === nr ? "jetzt" : "" }, t, " ",
          f.nr === nr ? el("span", { class: "leise", text: tx("offen") }) : el("a", { href: ziel, text: tx("oeffnen") }),
          " ", el("a", { href: ziel, target: "_blank", rel: "noopener", text: tx("daneben") })));
      }
      if (!fs.length) fliste.append(el("li", { text: tx("keine_fassungen") }));
      vergleichFuellen(fs);
    }, (e) => { fliste.textContent = ""; fliste.append(el("li", { text: tx("fassungen_fehler", { grund: e.message }) })); });
  });
  los.addEventListener("click", () => {
    vmeldung.hidden = true; verg.hidden = true; los.disabled = true;
    fetch(eigen + "/vergleich?a=" + encodeURIComponent(selA.value) + "&b=" + encodeURIComponent(selB.value),
      { credentials: "same-origin" }).then((r) => r.text().then((t) => {
      let j = {};
      try { j = JSON.parse(t) || {}; } catch (e) { j = {}; }
      if (r.status < 200 || r.status > 299) throw new Error(j.meldung || String(r.status));
      return j;
    })).then((j) => {
      $("[data-tafel=fassungen]").classList.add("breit");
      const plus = j.plus || 0, minus = j.minus || 0;
      if (plus + minus) melden(vmeldung, tx("vergleich_summe", { plus: plus, minus: minus }));
      else melden(vmeldung, tx("vergleich_keine"), "gut");
      verg.textContent = "";
      const zs = j.zeilen || [], zeigen = [];
      for (let i = 0; i < zs.length;) {
        if (zs[i].art !== "=") { zeigen.push(zs[i++]); continue; }
        let k = i;
        while (k < zs.length && zs[k].art === "=") k++;
        const lauf = zs.slice(i, k);
        if (lauf.length > 6) zeigen.push(...lauf.slice(0, 2), { falte: lauf.length - 4 }, ...lauf.slice(-2));
        else zeigen.push(...lauf);
        i = k;
      }
      for (const z of zeigen) {
        if (z.falte) verg.append(el("div", { class: "falte", text: tx("vergleich_gleich", { n: z.falte }) }));
        else if (z.art === "=") verg.append(el("div", { text: z.text }), el("div", { text: z.text }));
        else if (z.art === "-") verg.append(el("div", { class: "weg", text: z.text }), el("div"));
        else verg.append(el("div"), el("div", { class: "neu", text: z.text }));
      }
      verg.hidden = false;
    }).catch((e) => melden(vmeldung, tx("vergleich_fehler", { grund: e.message }), "fehler"))
      .finally(() => { los.disabled = false; });
  });
  // Limits.
  const kig = $("[data-ki-grenzen]"), dag = $("[data-daten-grenzen]");
  function grenzenLaden() {
    holen(eigen + "/grenzen").then((j) => {
      const ki = j.ki, d = j.daten;
      kig.textContent = tx("grenzen_ki", { n: ki.pro_minute, tag: ki.pro_tag ? tx("grenzen_tag", { t: ki.pro_tag }) : "",
        tokens: ki.tagesgrenze_tokens });
      dag.textContent = tx("grenzen_daten", { n: d.eintraege, max: d.eintraege_max, mb: (d.bytes / 1048576).toFixed(1),
        mbmax: (d.bytes_max / 1048576).toFixed(1), dn: d.du_eintraege,
        dmax: d.du_eintraege_max ? " / " + d.du_eintraege_max : "", kb: Math.round(d.eintrag_bytes_max / 1024) });
    }).catch(() => { kig.textContent = ""; dag.textContent = ""; });
  }
  // Shares.
  const frl = $("[data-freigaben-liste]"), tm = $("[data-teilen-meldung]");
  const tform = $("[data-teilen-form]"), temail = $("[data-teilen-email]"), tsenden = $("[data-teilen-senden]");
  function liste(fs) {
    frl.textContent = "";
    for (const email of fs) {
      const weg = el("button", { class: "knopf", "data-entfernen": "", type: "button", text: tx("entfernen") });
      weg.addEventListener("click", () => entfernen(email));
      frl.append(el("li", { "data-freigabe": email }, email, " ", weg));
    }
    if (!fs.length) frl.append(el("li", { class: "leise", "data-leer": "", text: tx("niemand") }));
  }
  function entfernen(email) {
    melden(tm, tx("entfernt_laeuft"));
    holen(eigen + "/freigaben/" + encodeURIComponent(email), "DELETE").then((j) => {
      liste(j.freigaben || []); melden(tm, tx("entfernt", { email: email }), "gut");
    }, (e) => melden(tm, e.message, "fehler"));
  }
  if (teilen) {
    $("[data-teilen]").hidden = false;
    $("[data-teilen]").addEventListener("click", () => {
      if (!tafel("teilen")) return;
      melden(tm, "");
      holen(eigen + "/freigaben").then((j) => liste(j.freigaben || []),
        (e) => { frl.textContent = ""; melden(tm, tx("freigaben_fehler", { grund: e.message }), "fehler"); });
    });
    tform.addEventListener("submit", (ev) => {
      ev.preventDefault();
      const email = temail.value.trim();
      tsenden.disabled = true;
      melden(tm, tx("freigeben_laeuft"));
      holen(eigen + "/freigaben", "POST", { email: email }).then((j) => {
        liste(j.freigaben || []); melden(tm, tx("freigegeben", { email: email }), "gut"); temail.value = "";
      }, (e) => melden(tm, e.code === "konto_unbekannt" ? tx("konto_unbekannt", { email: email }) : e.message, "fehler"))
        .finally(() => { tsenden.disabled = false; });
    });
  }
  // Comments and questions live in the page's own collections.
  function neueId() { return Date.now().toString(36) + Math.random().toString(36).slice(2, 6); }
  function dliste(s) {
    return holen(eigen + "/daten?sammlung=" + encodeURIComponent(s)).then((j) =>
      (j.daten || []).slice().sort((a, c) => (String(a.at) < String(c.at) ? -1 : String(a.at) > String(c.at) ? 1 : 0)));
  }
  function dsetzen(s, wert) {
    return holen(eigen + "/daten/" + encodeURIComponent(s) + "/" + encodeURIComponent(neueId()), "PUT", wert);
  }
  const kl = $("[data-kommentare-liste]"), km = $("[data-kommentar-meldung]");
  const kform = $("[data-kommentar-form]"), ktext = $("[data-kommentar-text]"), ksenden = $("[data-kommentar-senden]");
  function kommentareLaden() {
    dliste("kommentare").then((ds) => {
      kl.textContent = "";
      for (const d of ds) {
        const w = d.wert || {};
        kl.append(el("li", { "data-kommentar": d.id }, (d.von ? d.von + ": " : "") + (w.text || ""), " ",
          el("span", { class: "leise", text: zeit(d.at) })));
      }
      if (!ds.length) kl.append(el("li", { class: "leise", text: tx("kommentar_leer") }));
    }, (e) => { kl.textContent = ""; kl.append(el("li", { text: tx("kommentar_fehler", { grund: e.message }) })); });
  }
  $("[data-kommentare]").addEventListener("click", () => {
    if (!tafel("kommentare")) return;
    melden(km, ""); kommentareLaden();
  });
  kform.addEventListener("submit", (ev) => {
    ev.preventDefault();
    ksenden.disabled = true;
    melden(km, tx("kommentar_senden") + " …");
    dsetzen("kommentare", { text: ktext.value.trim() }).then(() => { ktext.value = ""; melden(km, ""); kommentareLaden(); },
      (e) => melden(km, tx("kommentar_nicht_gespeichert", { grund: e.message }), "fehler"))
      .finally(() => { ksenden.disabled = false; });
  });
  const kil = $("[data-ki-liste]"), kim = $("[data-ki-meldung]"), kitafel = $("[data-tafel=ki]");
  const kiform = $("[data-ki-form]"), kitext = $("[data-ki-text]"), kisenden = $("[data-ki-senden]");
  let kiUhr = null;
  function kiLaden() {
    dliste("ki-fragen").then((ds) => {
      if (kiUhr) { clearTimeout(kiUhr); kiUhr = null; }
      kil.textContent = "";
      let offen = false;
      for (const d of ds) {
        const w = d.wert || {};
        const wartet = w.status === "offen" || w.status === "laeuft";
        if (wartet) offen = true;
        kil.append(el("li", { "data-ki-frage": d.id, "data-status": w.status || "" },
          (w.text || "") + " → " + (wartet ? tx("ki_laeuft") : (w.antwort || ""))));
      }
      if (!ds.length) kil.append(el("li", { class: "leise", text: tx("ki_leer") }));
      if (offen && !kitafel.hidden) kiUhr = setTimeout(kiLaden, 1500);
    }, (e) => { kil.textContent = ""; kil.append(el("li", { text: tx("ki_liste_fehler", { grund: e.message }) })); });
  }
  $("[data-ki]").addEventListener("click", () => {
    if (!tafel("ki")) return;
    melden(kim, ""); kiLaden(); grenzenLaden();
  });
  kiform.addEventListener("submit", (ev) => {
    ev.preventDefault();
    kisenden.disabled = true;
    melden(kim, tx("ki_laeuft"));
    dsetzen("ki-fragen", { text: kitext.value.trim(), status: "offen" }).then(() => { kitext.value = ""; melden(kim, ""); kiLaden(); },
      (e) => melden(kim, tx("ki_fehler", { grund: e.message }), "fehler"))
      .finally(() => { kisenden.disabled = false; });
  });
  // Public demo.
  if (live) {
    const dk = $("[data-demo]"), dm = $("[data-demo-meldung]"), dl = $("[data-demo-live]"), df = $("[data-demo-form]");
    const dtage = $("[data-demo-tage]"), dlos = $("[data-demo-los]"), dweg = $("[data-demo-weg]");
    dk.hidden = false;
    const dladen = () => holen(eigen + "/demo");
    const zeigen = (j) => {
      const max = j.max_tage || 7;
      if (!dtage.options.length)
        for (let i = 1; i <= max; i++) dtage.append(el("option", { value: i, text: tx(i === 1 ? "demo_tag" : "demo_tage", { n: i }) }));
      dtage.value = String(max);
      if (j.live) {
        dk.classList.add("live"); dk.textContent = tx("demo_live_kurz", { bis: datum(j.live.bis) });
        $("[data-demo-stand]").textContent = tx("demo_ist_live", { nr: j.live.nr, bis: datum(j.live.bis) });
        const a = $("[data-demo-link]"); a.href = j.live.url; a.textContent = j.live.url;
        dl.hidden = false; df.hidden = true; melden(dm, "");
      } else {
        dk.classList.remove("live"); dk.textContent = tx("demo");
        dl.hidden = true; df.hidden = false;
        const z = j.zuletzt;
        melden(dm, !z ? tx("demo_nie") : tx(z.grund === "abgelaufen" ? "demo_abgelaufen" : "demo_heruntergenommen",
          { am: datum(z.ende), nr: z.nr }));
      }
    };
    dladen().then((j) => { if (j.live) { dk.classList.add("live"); dk.textContent = tx("demo_live_kurz", { bis: datum(j.live.bis) }); } }, () => {});
    dk.addEventListener("click", () => {
      if (!tafel("demo")) return;
      melden(dm, tx("demo_laedt")); dl.hidden = true; df.hidden = true;
      dladen().then(zeigen, (e) => melden(dm, tx("demo_laden_fehler", { grund: e.message }), "fehler"));
    });
    df.addEventListener("submit", (ev) => {
      ev.preventDefault();
      dlos.disabled = true; dtage.disabled = true;
      melden(dm, tx("demo_laeuft"));
      holen(eigen + "/demo", "POST", { tage: Number(dtage.value), nr: nr }).then((j) => {
        zeigen(j); melden(dm, tx("demo_fertig", { bis: datum(j.live && j.live.bis) }), "gut");
      }, (e) => melden(dm, tx("demo_fehler", { grund: e.message }), "fehler"))
        .finally(() => { dlos.disabled = false; dtage.disabled = false; });
    });
    dweg.addEventListener("click", () => {
      dweg.disabled = true;
      melden(dm, tx("demo_weg_laeuft"));
      holen(eigen + "/demo", "DELETE").then((j) => { zeigen(j); melden(dm, tx("demo_weg_fertig"), "gut"); },
        (e) => melden(dm, tx("demo_weg_fehler", { grund: e.message }), "fehler"))
        .finally(() => { dweg.disabled = false; });
    });
  }
  // The frame's end of the bridge: a sandboxed page reaches only its own data, with this session.
  function erlaubt(pfad, m) {
    if (pfad === "/api/v1/engine-status") return m === "GET";
    if (pfad === eigen + "/daten" || pfad.indexOf(eigen + "/daten/") === 0) return m === "GET" || m === "PUT" || m === "DELETE";
    return m === "GET" && (pfad === eigen || pfad === eigen + "/grenzen" || pfad === eigen + "/vergleich");
  }
  if (fremd) {
    const ziel = () => rahmen.contentWindow;
    window.addEventListener("message", (ev) => {
      const d = ev.data;
      if (ev.source !== ziel() || !d || typeof d !== "object") return;
      const senden = (x) => { try { ziel().postMessage(x, "*"); } catch (e) {} };
      if (d.zelta === "bruecke-hallo") { senden({ zelta: "bruecke-bereit" }); return; }
      if (d.zelta !== "bruecke") return;
      const fertig = (x) => senden(Object.assign({ zelta: "bruecke-antwort", id: d.id }, x));
      let u;
      try { u = new URL(d.pfad === undefined || d.pfad === null ? "" : String(d.pfad), location.origin); }
      catch (e) { fertig({ status: 400, typ: "application/json", text: "{}" }); return; }
      const m = d.methode ? String(d.methode).toUpperCase() : "GET";
      if (u.origin !== location.origin || !erlaubt(u.pathname, m)) {
        fertig({ status: 403, typ: "application/json", text: JSON.stringify({ fehler: "sandkasten", meldung: tx("sandkasten_verboten") }) });
        return;
      }
      const o = { method: m, credentials: "same-origin", headers: { "x-zelta": "1" } };
      if (m !== "GET" && m !== "HEAD" && d.koerper !== undefined && d.koerper !== null) {
        o.headers["content-type"] = d.typ || "application/json";
        o.body = String(d.koerper);
      }
      fetch(u.pathname + u.search, o).then((r) => r.text().then((t) =>
        fertig({ status: r.status, typ: r.headers.get("content-type") || "", text: t })))
        .catch((e) => fertig({ status: 0, fehler: String(e && e.message || e) }));
    });
    try { ziel().postMessage({ zelta: "bruecke-bereit" }, "*"); } catch (e) {}
  }
})();
</script>
</body>
</html>
)HTML";

} // namespace

void platzhalter_ersetzen(std::string& text, std::string_view platz, std::string_view wert) {
    for (size_t p = text.find(platz); p != std::string::npos; p = text.find(platz, p + wert.size()))
        text.replace(p, platz.size(), wert);
}

http::Antwort seiten_antwort(std::string seite) {
    http::Antwort antwort = http::Antwort::text(200, std::move(seite));
    antwort.kopf_setzen("content-type", "text/html; charset=utf-8");
    antwort.kopf_setzen("cache-control", "no-cache");
    antwort.kopf_setzen("x-frame-options", "SAMEORIGIN");
    antwort.kopf_setzen("x-content-type-options", "nosniff");
    return antwort;
}

const std::string& logo_svg() {
    static const std::string LOGO =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"28\" height=\"28\" viewBox=\"0 0 32 32\" "
        "aria-hidden=\"true\"><rect width=\"32\" height=\"32\" rx=\"8\" fill=\"#15181b\"/><path d=\"M9 "
        "9h14v3L13.5 "
        "20H23v3H9v-3l9.5-8H9z\" fill=\"#8cc4ec\"/></svg>\n";
    return LOGO;
}

bool fassung_fremd(db::Datenbank::Sperre& db, const std::string& artefakt_id, int64_t nr, bool lokal) {
    try {
        auto& s = db.sql("SELECT herkunft, chat_id FROM artefakt_fassungen WHERE artefakt_id=?1 AND nr=?2");
        s.bind(1, artefakt_id);
        s.bind(2, nr);
        if (!s.executeStep() || s.getColumn(0).isNull())
            return true;
        const std::string herkunft = lib::trimmen_unicode(s.getColumn(0).getString());
        const bool chat =
            !s.getColumn(1).isNull() && !lib::trimmen_unicode(s.getColumn(1).getString()).empty();
        s.reset();
        if (herkunft == "stand")
            return false;
        // In the cloud, agents of many accounts reach the command line: their pages stay sandboxed.
        return !(herkunft == "befehl" && !chat && lokal);
    } catch (const std::exception&) {
        return true;
    }
}

bool ist_fremd(ereignisse::ServerZustand& zustand, const Artefakt& a, int64_t nr,
               const sitzung::Konto& konto) {
    if (konto.id != a.konto_id)
        return true;
    auto db = zustand.lesen();
    return fassung_fremd(db, a.id, nr, zustand.konfig().art == "lokal");
}

http::Antwort rahmen_seite(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                           const Artefakt& a, int64_t nr, std::string_view haupt_host,
                           std::string_view schema) {
    const bool fremd = ist_fremd(zustand, a, nr, wer.konto);
    std::string at;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("SELECT erstellt_at FROM artefakt_fassungen WHERE artefakt_id=?1 AND nr=?2");
            s.bind(1, a.id);
            s.bind(2, nr);
            if (s.executeStep())
                at = s.getColumn(0).getString();
            s.reset();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    const std::string nr_text = std::to_string(nr);
    const std::string inhalt =
        fremd ? "/" + a.name + "/@" + nr_text + "/_s/" + sandkasten_zeichen(zustand, a.name, nr, wer) + "/"
              : "/" + a.name + "/@" + nr_text + "/_inhalt/";
    std::string seite(RAHMEN);
    platzhalter_ersetzen(seite, "{{INHALT}}", inhalt);
    platzhalter_ersetzen(
        seite, "{{RECHTE}}",
        fremd ? "allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox allow-downloads"
              : "allow-scripts allow-same-origin allow-forms allow-popups allow-downloads");
    platzhalter_ersetzen(seite, "{{FREMD}}", fremd ? "1" : "0");
    platzhalter_ersetzen(seite, "{{THEMA}}", wer.konto.thema == "hell" ? "hell" : "dunkel");
    platzhalter_ersetzen(seite, "{{TITEL}}", lib::html_maskieren(a.titel));
    platzhalter_ersetzen(seite, "{{NAME}}", a.name);
    platzhalter_ersetzen(seite, "{{NR}}", nr_text);
    platzhalter_ersetzen(seite, "{{AKTUELL}}", std::to_string(a.fassung));
    platzhalter_ersetzen(seite, "{{AT}}", lib::html_maskieren(at));
    platzhalter_ersetzen(seite, "{{TEILEN}}", darf_verwalten(a, wer.konto) ? "1" : "0");
    platzhalter_ersetzen(seite, "{{LIVE}}", wer.konto.id == a.konto_id && a.art == "seite" ? "1" : "0");
    platzhalter_ersetzen(seite, "{{OS}}",
                         lib::html_maskieren(std::string(schema) + "://" + std::string(haupt_host) + "/"));
    platzhalter_ersetzen(seite, "{{LOGO}}", logo_svg());
    seite = sprache::texte_einsetzen(wer.konto.sprache, std::move(seite));
    return seiten_antwort(std::move(seite));
}

} // namespace artefakte
