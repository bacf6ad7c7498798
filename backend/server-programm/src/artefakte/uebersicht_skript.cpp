// The live view of the overview page: draws window.UEB and asks /_zelta/uebersicht.json again every
// 30 seconds. Every value reaches the page as a text node.
#include "artefakte/artefakte.hpp"

namespace artefakte {

std::string_view uebersicht_skript() {
    static constexpr std::string_view SKRIPT = R"JS((function () {
  "use strict";
  var daten = window.UEB || {};
  var suche = new URLSearchParams(location.search);
  var tage = Number(suche.get("tage"));
  if (!isFinite(tage) || tage === 0 || !suche.get("tage")) tage = 7;
  var letzter = Date.now(), holt = false, groesse = null;
  var $ = function (s) { return document.querySelector(s); };
  var tip = $("[data-tip]");
  var SVG = "http://www.w3.org/2000/svg";

  function el(tag, klasse, text) {
    var e = document.createElement(tag);
    if (klasse) e.className = klasse;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }
  function svg(tag, attr) {
    var e = document.createElementNS(SVG, tag);
    for (var k in attr) e.setAttribute(k, String(attr[k]));
    return e;
  }
  function leeren(e) { while (e.firstChild) e.removeChild(e.firstChild); return e; }
  function zahl(n) { return typeof n === "number" && isFinite(n) ? n.toLocaleString("de-DE") : "–"; }
  function kompakt(n) {
    if (typeof n !== "number" || !isFinite(n)) return "–";
    return new Intl.NumberFormat("de-DE", { notation: "compact", maximumFractionDigits: 1 }).format(n);
  }
  function datum(t) {
    if (typeof t !== "string" || !t) return "–";
    var d = t.length === 10 ? new Date(t + "T12:00:00") : new Date(t);
    if (isNaN(d.getTime())) return "–";
    return String(d.getDate()).padStart(2, "0") + "." + String(d.getMonth() + 1).padStart(2, "0") + ".";
  }
  function alter(t) {
    if (typeof t !== "string" || !t) return "–";
    var ms = new Date(t).getTime();
    if (isNaN(ms)) return "–";
    var m = Math.round((Date.now() - ms) / 60000);
    if (m < 1) return "gerade eben";
    if (m < 60) return "vor " + m + " min";
    if (m < 1440) return "vor " + Math.round(m / 60) + " h";
    return "vor " + Math.round(m / 1440) + " Tagen";
  }
  function liste(x) { return Array.isArray(x) ? x : []; }
  function hoechst(werte) { var m = 1; liste(werte).forEach(function (v) { if (typeof v === "number" && v > m) m = v; }); return m; }

  function tipp(e, text) {
    e.addEventListener("mousemove", function (ev) {
      tip.textContent = typeof text === "function" ? text(ev) : text;
      tip.hidden = false;
      var x = ev.clientX + 12, y = ev.clientY + 12;
      var r = tip.getBoundingClientRect();
      x = Math.max(8, Math.min(x, innerWidth - r.width - 8));
      y = Math.max(8, Math.min(y, innerHeight - r.height - 8));
      tip.style.left = x + "px"; tip.style.top = y + "px";
    });
    e.addEventListener("mouseleave", function () { tip.hidden = true; });
  }

  function linie(werte) {
    var s = svg("svg", { viewBox: "0 0 100 30", preserveAspectRatio: "none", "class": "verlauf" });
    var w = liste(werte), m = hoechst(w);
    if (w.length) {
      var p = w.map(function (v, i) {
        return (w.length === 1 ? 50 : (i * 100) / (w.length - 1)).toFixed(2) + "," + (30 - (28 * (Number(v) || 0)) / m).toFixed(2);
      });
      s.appendChild(svg("polyline", { points: p.join(" "), "class": "linie" }));
    }
    return s;
  }

  function kachel(titel, wert, reihe, teil) {
    var k = el("div", "kachel");
    k.appendChild(el("div", "titel klein", titel));
    k.appendChild(el("div", "zahl", wert));
    if (reihe) k.appendChild(linie(reihe));
    if (teil) {
      k.appendChild(el("div", "klein zeile", "OS " + kompakt(teil.os) + " · VS Code " + kompakt(teil.vscode)));
      k.appendChild(el("div", "klein zeile", "Ausgabe " + kompakt(teil.ausgabe) + " · Cache " + kompakt(teil.cache)));
    }
    return k;
  }

  function zahlen() {
    var z = daten.kennzahlen || {}, a = daten.aktivitaet || {};
    var f = leeren($("[data-zahlen]"));
    f.appendChild(kachel("Projekte", zahl(z.projekte)));
    f.appendChild(kachel("Läuft jetzt", zahl(z.laeuft)));
    f.appendChild(kachel("Schritte heute erledigt", zahl(z.schritte_heute), a.schritte));
    f.appendChild(kachel("Tokens heute", kompakt(z.tokens_heute), a.tokens, z.tokens_teil_heute || {}));
    f.appendChild(kachel("Antworten heute", zahl(z.antworten_heute), a.antworten));
    f.appendChild(kachel("Tokens " + (daten.zeitraum === undefined ? "–" : daten.zeitraum) + " Tage",
                         kompakt(z.tokens_zeitraum), null, z.tokens_teil_zeitraum || {}));
  }

  function paneele() {
    var fragen = liste(daten.fragen);
    $("[data-wartet-zahl]").textContent = zahl(typeof daten.fragen_zahl === "number" ? daten.fragen_zahl : fragen.length);
    var w = leeren($("[data-wartet]"));
    if (!fragen.length) w.appendChild(el("li", "", "Nichts offen."));
    fragen.forEach(function (q) {
      var li = el("li");
      li.appendChild(el("b", "", q.von || "Manager"));
      li.appendChild(document.createTextNode(" · " + alter(q.ts)));
      li.title = q.text || "";
      w.appendChild(li);
    });
    var ab = liste(daten.abnahme);
    $("[data-abnahme-zahl]").textContent = zahl(ab.length);
    var l = leeren($("[data-abnahme]"));
    if (!ab.length) l.appendChild(el("li", "", "Keine Abnahme offen."));
    ab.forEach(function (d) {
      var li = el("li"), a = el("a", "", d.titel || d.name);
      a.href = "/" + encodeURIComponent(d.name || "") + "/";
      li.appendChild(a);
      li.appendChild(document.createTextNode(" · " + alter(d.at)));
      l.appendChild(li);
    });
    var akt = daten.aktivitaet || {}, an = liste(akt.antworten), m = hoechst(an), summe = 0;
    an.forEach(function (v) { summe += Number(v) || 0; });
    $("[data-hitze-text]").textContent = zahl(summe) + " Antworten";
    var h = leeren($("[data-hitze]"));
    liste(daten.tage).forEach(function (t, i) {
      var v = Number(an[i]) || 0, c = el("span");
      c.style.opacity = String(0.25 + (0.75 * v) / m);
      if (v) c.dataset.aktiv = "1";
      tipp(c, datum(t) + "\n" + zahl(v) + " Antworten · " + kompakt(liste(akt.tokens)[i]) + " Tokens · " +
              zahl(liste(akt.schritte)[i]) + " Schritte");
      h.appendChild(c);
    });
  }

  function ring(prozent) {
    var s = svg("svg", { viewBox: "0 0 64 64", width: 56, height: 56, "class": "ring", role: "img",
                         "aria-label": typeof prozent === "number" ? zahl(prozent) + " % fertig" : "kein Plan" });
    var u = 2 * Math.PI * 26;
    s.appendChild(svg("circle", { cx: 32, cy: 32, r: 26, "class": "grund" }));
    var w = svg("circle", { cx: 32, cy: 32, r: 26, "class": "wert", transform: "rotate(-90 32 32)" });
    w.setAttribute("stroke-dasharray", u.toFixed(2));
    w.setAttribute("stroke-dashoffset", (u * (1 - Math.max(0, Math.min(100, Number(prozent) || 0)) / 100)).toFixed(2));
    s.appendChild(w);
    var t = svg("text", { x: 32, y: 36, "text-anchor": "middle", "font-size": 14, fill: "currentColor" });
    t.textContent = typeof prozent === "number" ? Math.round(prozent) + "%" : "–";
    s.appendChild(t);
    return s;
  }

  function kurzliste(titel, eintraege, leer) {
    var d = el("div");
    d.appendChild(el("div", "klein", titel));
    var u = el("ul");
    if (!eintraege.length) u.appendChild(el("li", "", leer));
    eintraege.forEach(function (e) { u.appendChild(el("li", e.klasse || "", e.text)); });
    d.appendChild(u);
    return d;
  }

  function verlauf(p) {
    var n = liste(daten.tage).length || 1, tk = liste(p.tokens), st = liste(p.schritte);
    var mt = hoechst(tk), ms = hoechst(st);
    var s = svg("svg", { viewBox: "0 0 100 40", preserveAspectRatio: "none", "class": "verlauf" });
    var x = function (i) { return n === 1 ? 50 : (i * 100) / (n - 1); };
    var y = function (v) { return 40 - (38 * (Number(v) || 0)) / mt; };
    var punkte = [];
    for (var i = 0; i < n; i++) punkte.push(x(i).toFixed(2) + "," + y(tk[i]).toFixed(2));
    s.appendChild(svg("polygon", { points: "0,40 " + punkte.join(" ") + " 100,40", "class": "flaeche" }));
    s.appendChild(svg("polyline", { points: punkte.join(" "), "class": "linie" }));
    var slot = 100 / n;
    for (var j = 0; j < n; j++) {
      var hoehe = (40 * 0.45 * (Number(st[j]) || 0)) / ms;
      if (hoehe > 0) s.appendChild(svg("rect", { x: (j * slot + 0.3 * slot).toFixed(2), y: (40 - hoehe).toFixed(2),
                                                 width: (0.4 * slot).toFixed(2), height: hoehe.toFixed(2) }));
    }
    var zeiger = svg("line", { x1: 0, x2: 0, y1: 0, y2: 40, stroke: "currentColor", "stroke-width": 0.3, visibility: "hidden" });
    s.appendChild(zeiger);
    tipp(s, function (ev) {
      var r = s.getBoundingClientRect();
      var i = Math.max(0, Math.min(n - 1, Math.round(((ev.clientX - r.left) / Math.max(1, r.width)) * (n - 1))));
      zeiger.setAttribute("x1", x(i)); zeiger.setAttribute("x2", x(i)); zeiger.setAttribute("visibility", "visible");
      return datum(liste(daten.tage)[i]) + "\nTokens: " + zahl(tk[i]) + "\nAntworten: " + zahl(liste(p.antworten)[i]) +
             "\nSchritte erledigt: " + zahl(st[i]);
    });
    s.addEventListener("mouseleave", function () { zeiger.setAttribute("visibility", "hidden"); });
    return s;
  }

  function karte(p) {
    var sp = p.standpunkt || {}, git = p.git || {}, lauf = liste(p.laeuft);
    var ziel = p.seite && p.seite.name ? "/" + encodeURIComponent(p.seite.name) + "/" : "/_mein-plan/#p-" + encodeURIComponent(p.id || "");
    var k = el("article", "karte");
    k.tabIndex = 0;
    k.dataset.karte = "1";
    k.addEventListener("click", function (ev) { if (!ev.target.closest("a")) location.href = ziel; });
    k.addEventListener("keydown", function (ev) { if (ev.key === "Enter" && !ev.target.closest("a")) location.href = ziel; });
    var kopf = el("div", "kopf");
    kopf.appendChild(ring(typeof sp.prozent === "number" ? sp.prozent : typeof p.anteil === "number" ? p.anteil : null));
    var name = el("a", "", p.name);
    name.href = ziel;
    kopf.appendChild(name);
    k.appendChild(kopf);
    var chips = el("div", "chips");
    var chip = function (text, hover) { var c = el("span", "chip", text); if (hover) tipp(c, hover); chips.appendChild(c); };
    if (lauf.length) chip(lauf.length + " läuft", lauf.map(function (l) { return l.titel || "–"; }).join("\n"));
    if (git.zahl) chip(git.zahl + " Commits / 1 h", liste(git.neueste).map(function (c) { return c.repo + " " + c.commit + " " + c.titel; }).join("\n"));
    if (!lauf.length && !git.zahl) chip("ruhig");
    if (sp.gesamt) chip(sp.fertig + " von " + sp.gesamt + " Schritten");
    if (sp.blockiert) chip(sp.blockiert + " blockiert");
    k.appendChild(chips);
    k.appendChild(el("div", "zeile", "Stand: " + (p.stand || "–") + (p.stand_at ? " · " + datum(String(p.stand_at).slice(0, 10)) : "")));
    if (typeof p.anteil === "number") {
      var b = el("div", "balken"), f = el("span");
      f.style.width = Math.max(0, Math.min(100, p.anteil)) + "%";
      b.appendChild(f);
      k.appendChild(b);
    }
    if (sp.ziel !== undefined && sp.ziel !== null) k.appendChild(el("div", "zeile", "Ziel: " + (typeof sp.ziel === "string" ? sp.ziel : JSON.stringify(sp.ziel))));
    var gerade = [], gesehen = {};
    var dazu = function (text, klasse) {
      if (gerade.length >= 3 || !text || gesehen[text]) return;
      gesehen[text] = 1; gerade.push({ text: text, klasse: klasse });
    };
    if (sp.aktuell) dazu(String(sp.aktuell.titel), "laeuft");
    lauf.slice(0, 2).forEach(function (l) { dazu(l.titel, "laeuft"); });
    liste(git.neueste).forEach(function (c) { dazu("Git " + c.repo + ": " + c.titel, ""); });
    k.appendChild(kurzliste("Gerade", gerade, "Nichts in Arbeit."));
    var weiter = sp.naechster ? [{ text: String(sp.naechster.titel), klasse: "" }] : [];
    k.appendChild(kurzliste("Als Nächstes", weiter, "–"));
    var offen = liste(sp.offen).slice(0, 3).map(function (s) { return { text: String(s.titel), klasse: s.status === "blockiert" ? "blockiert" : "" }; });
    k.appendChild(kurzliste("Offen (" + zahl(sp.offen_zahl) + ")", offen, "Nichts offen."));
    var leiste = liste(sp.zeitleiste).filter(function (s) { return typeof s.zeit === "string"; });
    if (leiste.length) {
      var zeiten = leiste.map(function (s) { return new Date(s.zeit).getTime(); });
      var a = Math.min.apply(null, zeiten), z = Math.max.apply(null, zeiten);
      var ls = svg("svg", { viewBox: "0 0 100 6", preserveAspectRatio: "none", "class": "verlauf", style: "height:1rem" });
      ls.appendChild(svg("line", { x1: 0, x2: 100, y1: 3, y2: 3, stroke: "currentColor", "stroke-width": 0.3 }));
      leiste.forEach(function (s, i) {
        var px = z > a ? ((zeiten[i] - a) / (z - a)) * 100 : 50;
        var c = svg("circle", { cx: px.toFixed(2), cy: 3, r: 1.5, fill: "currentColor" });
        tipp(c, datum(s.zeit) + " · " + (s.bereich || "–") + " · " + (s.titel || "–"));
        ls.appendChild(c);
      });
      k.appendChild(ls);
      k.appendChild(el("div", "klein", "Zeitleiste " + datum(leiste[0].zeit) + " – " + datum(leiste[leiste.length - 1].zeit)));
    }
    liste(p.kinder).forEach(function (c) {
      var z = el("div", "zeile klein");
      z.appendChild(el("b", "", c.name));
      z.appendChild(document.createTextNode(" " + (typeof c.prozent === "number" ? zahl(c.prozent) + " % · " : "") + (c.stand || "–") +
                                            (c.aktuell && c.aktuell.titel ? " · gerade: " + c.aktuell.titel : "")));
      k.appendChild(z);
    });
    k.appendChild(verlauf(p));
    k.appendChild(el("div", "klein", "Tokens je Tag · Schritte erledigt"));
    var fuss = el("div", "klein zeile");
    fuss.appendChild(document.createTextNode("Zuletzt geändert " + alter(p.zuletzt) + " "));
    var link = el("a", "", p.seite && p.seite.name ? "Wo stehen wir →" : "Mein Plan →");
    link.href = ziel;
    fuss.appendChild(link);
    k.appendChild(fuss);
    return k;
  }

  function spalten() {
    var g = $("[data-projekte]"), n = g.querySelectorAll("[data-karte]").length;
    g.style.gridTemplateColumns = "";
    var c0 = getComputedStyle(g).gridTemplateColumns.split(" ").filter(Boolean).length;
    if (n < 2 || c0 < 2) return;
    var c = Math.ceil(n / Math.ceil(n / c0));
    g.style.gridTemplateColumns = "repeat(" + c + ", minmax(0, 1fr))";
  }

  function zeichnen() {
    zahlen();
    paneele();
    var g = leeren($("[data-projekte]")), pr = liste(daten.projekte);
    if (!pr.length) g.appendChild(el("p", "klein", "Noch keine Projekte."));
    pr.forEach(function (p) { g.appendChild(karte(p)); });
    spalten();
    stand();
  }

  function stand() {
    var s = Math.round((Date.now() - letzter) / 1000);
    $("[data-stand]").textContent = "live · aktualisiert " + (s < 5 ? "gerade" : "vor " + s + " s");
  }

  function holen() {
    if (holt) return;
    holt = true;
    var puls = $("[data-puls]");
    fetch("/_zelta/uebersicht.json?tage=" + tage, { headers: { "x-zelta": "1", accept: "application/json" }, credentials: "same-origin" })
      .then(function (r) { if (!r.ok) throw new Error("HTTP " + r.status); return r.json(); })
      .then(function (d) {
        daten = d || {};
        letzter = Date.now();
        $("[data-meldung]").textContent = "";
        puls.classList.remove("aus"); puls.classList.remove("laeuft"); void puls.offsetWidth; puls.classList.add("laeuft");
        zeichnen();
      })
      .catch(function (e) {
        puls.classList.add("aus");
        $("[data-meldung]").textContent = "Daten nicht geladen (" + (e && e.message ? e.message : String(e)) + ") – nächster Versuch in 30 s.";
      })
      .then(function () { holt = false; });
  }

  function knoepfe() {
    document.querySelectorAll("[data-zeitraum] button").forEach(function (b) {
      b.setAttribute("aria-pressed", Number(b.dataset.tage) === tage ? "true" : "false");
    });
  }
  document.querySelectorAll("[data-zeitraum] button").forEach(function (b) {
    b.addEventListener("click", function () {
      tage = Number(b.dataset.tage);
      knoepfe();
      history.replaceState(null, "", tage === 7 ? "/" : "/?tage=" + tage);
      holen();
    });
  });
  addEventListener("resize", function () { clearTimeout(groesse); groesse = setTimeout(spalten, 150); });
  document.addEventListener("visibilitychange", function () {
    if (!document.hidden && Date.now() - letzter > 30000) holen();
  });
  setInterval(function () { if (!document.hidden) holen(); }, 30000);
  setInterval(stand, 5000);
  knoepfe();
  zeichnen();
  if (tage !== 7) holen();
})();
)JS";
    return SKRIPT;
}

} // namespace artefakte
