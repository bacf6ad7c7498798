(function () {
  "use strict";

  // ------------------------------------------------------------ pure calculations (also a module)

  function schritt(roh) {
    if (!(roh > 0) || !isFinite(roh)) return 1;
    var p = Math.pow(10, Math.floor(Math.log10(roh)));
    var f = roh / p;
    var g = f <= 1 ? 1 : f <= 2 ? 2 : f <= 2.5 ? 2.5 : f <= 5 ? 5 : 10;
    return g * p;
  }

  function teilung(max, schritte) {
    var n = schritte || 4;
    if (!(max > 0)) return { oben: 1, ticks: [0, 1], schritt: 1 };
    var s = Math.max(1, schritt(max / n));
    var oben = s * Math.ceil(max / s - 1e-9);
    var ticks = [];
    for (var t = 0; t <= oben + s / 2; t += s) ticks.push(Math.round(t * 1000) / 1000);
    return { oben: oben, ticks: ticks, schritt: s };
  }

  function skala(von, bis, px0, px1) {
    var breite = bis - von || 1;
    return function (w) { return px0 + ((w - von) / breite) * (px1 - px0); };
  }

  function logSkala(von, bis, px0, px1) {
    var a = Math.log10(von > 0 ? von : 1);
    var b = Math.log10(Math.max(bis, (von > 0 ? von : 1) * 10));
    return function (w) {
      var l = w > 0 ? Math.max(Math.log10(w), a) : a;
      return px0 + ((l - a) / (b - a)) * (px1 - px0);
    };
  }

  function logTicks(min, max) {
    var aus = [];
    for (var e = -3; e <= 15; e++) {
      var t = Math.pow(10, e);
      if (t >= min * 0.999 && t <= max * 1.001) aus.push(t);
    }
    return aus;
  }

  function dauerTicks(min, max) {
    return [1000, 10000, 60000, 600000, 3600000, 36000000, 86400000].filter(function (t) {
      return t >= min * 0.999 && t <= max * 1.001;
    });
  }

  function logBereich(werte) {
    var pos = werte.filter(function (w) { return w > 0 && isFinite(w); });
    if (!pos.length) return [1, 10];
    var lo = Math.pow(10, Math.floor(Math.log10(Math.min.apply(null, pos))));
    var hi = Math.pow(10, Math.ceil(Math.log10(Math.max.apply(null, pos))));
    return [lo, Math.max(hi, lo * 10)];
  }

  // Per day the visible series bottom up with their edges, the day sums and the largest sum.
  function stapeln(reihen, sichtbar) {
    var tage = reihen.length ? reihen[0].werte.length : 0;
    var stapel = [], summen = [], max = 0;
    for (var i = 0; i < tage; i++) {
      var unten = 0, teile = [];
      reihen.forEach(function (r) {
        if (sichtbar && !sichtbar(r.id)) return;
        var w = r.werte[i];
        w = w > 0 ? w : 0;
        teile.push({ id: r.id, unten: unten, oben: unten + w, wert: w });
        unten += w;
      });
      stapel.push(teile);
      summen.push(unten);
      if (unten > max) max = unten;
    }
    return { stapel: stapel, summen: summen, max: max };
  }

  // The first n series keep places r1…rn; the rest are summed per day as "_weitere".
  function falten(reihen, n, name) {
    var aus = reihen.slice(0, n).map(function (r, i) { return Object.assign({}, r, { platz: "r" + (i + 1) }); });
    var rest = reihen.slice(n);
    if (!rest.length) return aus;
    var tage = rest[0].werte.length, werte = [], versch = [];
    for (var i = 0; i < tage; i++) {
      var s = 0, v = 0;
      rest.forEach(function (r) { s += r.werte[i] || 0; v += (r.versch && r.versch[i]) || 0; });
      werte.push(s);
      versch.push(v);
    }
    if (werte.some(function (w) { return w > 0; }))
      aus.push({ id: "_weitere", platz: "rw", name: name, werte: werte, versch: versch,
                 namen: rest.map(function (r) { return r.name; }) });
    return aus;
  }

  function zeitleiste(dauern, breite, minimum) {
    var n = dauern.length;
    if (!n) return [];
    var d = dauern.map(function (x) { return x > 0 ? x : 0; });
    var summe = d.reduce(function (a, b) { return a + b; }, 0);
    var rest = breite - minimum * n;
    var x = 0;
    return d.map(function (w) {
      var b = rest > 0 && summe > 0 ? minimum + (rest * w) / summe : breite / n;
      var e = { x: x, breite: b };
      x += b;
      return e;
    });
  }

  function ort(sprache) { return sprache === "en" ? "en-US" : "de-DE"; }

  function zahlKurz(n, sprache) {
    var a = Math.abs(n);
    if (a < 10000) return new Intl.NumberFormat(ort(sprache), { maximumFractionDigits: a < 10 && n % 1 ? 1 : 0 }).format(n);
    var eine = (a < 100000) || (a >= 1e6 && a < 1e7) || (a >= 1e9 && a < 1e10);
    return new Intl.NumberFormat(ort(sprache), { notation: "compact", maximumFractionDigits: eine ? 1 : 0 }).format(n);
  }

  function zahlGenau(n, sprache) {
    return new Intl.NumberFormat(ort(sprache), { maximumFractionDigits: Math.abs(n) < 10 ? 1 : 0 }).format(n);
  }

  function dauerText(ms, sprache) {
    var s = ms / 1000;
    var f = new Intl.NumberFormat(ort(sprache), { maximumFractionDigits: 1 });
    if (s < 10) return f.format(s) + " s";
    if (s < 60) return Math.round(s) + " s";
    var min = Math.round(s / 60);
    if (min < 60) return min + " min";
    var h = Math.floor(s / 3600), m = Math.round((s - h * 3600) / 60);
    if (m === 60) { h += 1; m = 0; }
    if (h < 24) return h + " h" + (m ? " " + m + " min" : "");
    var tg = Math.floor(h / 24);
    return tg + (sprache === "en" ? " d" : " Tg") + (h % 24 ? " " + (h % 24) + " h" : "");
  }

  function prozent(teil, ganz, sprache) {
    if (!ganz) return "0 %";
    var p = (teil / ganz) * 100;
    return new Intl.NumberFormat(ort(sprache), { maximumFractionDigits: p > 0 && p < 1 ? 1 : 0 }).format(p) + " %";
  }

  function bytes(n, sprache) {
    var f = new Intl.NumberFormat(ort(sprache), { maximumFractionDigits: 1 });
    if (n < 1024) return f.format(n) + " B";
    if (n < 1048576) return f.format(n / 1024) + " KB";
    return f.format(n / 1048576) + " MB";
  }

  var rechnen = { schritt: schritt, teilung: teilung, skala: skala, logSkala: logSkala, logTicks: logTicks,
                  dauerTicks: dauerTicks, logBereich: logBereich, stapeln: stapeln, falten: falten,
                  zeitleiste: zeitleiste, zahlKurz: zahlKurz, zahlGenau: zahlGenau, dauerText: dauerText,
                  prozent: prozent, bytes: bytes };

  if (typeof window === "undefined" || !window.document || !window.MP) {
    if (typeof module !== "undefined" && module.exports) module.exports = rechnen;
    return;
  }

  // ------------------------------------------------------------ the page

  var MP = window.MP;
  var sprache = document.documentElement.lang === "en" ? "en" : "de";
  var $ = function (sel) { return document.querySelector(sel); };

  // Builds an element; strings among the children become text nodes, never markup.
  function el(tag, attr, kinder) {
    var e = tag.indexOf("svg:") === 0 ? document.createElementNS("http://www.w3.org/2000/svg", tag.slice(4))
                                      : document.createElement(tag);
    Object.keys(attr || {}).forEach(function (k) {
      var w = attr[k];
      if (w === null || w === undefined || w === false) return;
      if (k === "onclick") e.addEventListener("click", w);
      else e.setAttribute(k, w === true ? "" : String(w));
    });
    (kinder || []).forEach(function (k) {
      if (k === null || k === undefined || k === false) return;
      e.appendChild(typeof k === "object" ? k : document.createTextNode(String(k)));
    });
    return e;
  }
  function leeren(e) { while (e.firstChild) e.removeChild(e.firstChild); return e; }

  function text(tabelle, schluessel, werte) {
    var t = tabelle[schluessel];
    if (werte && typeof werte.n === "number" && tabelle[schluessel + "_eins"] !== undefined &&
        new Intl.PluralRules(ort(sprache)).select(werte.n) === "one")
      t = tabelle[schluessel + "_eins"];
    if (typeof t !== "string") return schluessel;
    return t.replace(/\{(\w+)\}/g, function (m, k) { return werte && werte[k] !== undefined ? String(werte[k]) : m; });
  }
  function t(k, w) { return text(MP.t || {}, k, w); }
  function b(k, w) { return text(MP.b || {}, k, w); }

  var fehlerSeite = !!(MP.daten && MP.daten.fehler);
  var zustand = {
    daten: MP.daten, sicht: "konto", konto: null, zeitraum: "7", offen: {},
    board: { gruppe: "projekt", mass: "tokens", aus: {}, ergAus: {}, zr: null, laeufe: null, versch: null,
             modelle: null, fehler: {} },
    stand: new Date(), standFehler: false, laedt: false, abdruck: JSON.stringify(MP.daten)
  };
  (function anfang() {
    var d = MP.daten || {};
    if (fehlerSeite) {
      var q = new URLSearchParams(location.search);
      var alle = q.get("alle");
      if (alle === "1" || alle === "true" || alle === "ja") zustand.sicht = "alle";
      else if (q.get("konto")) zustand.konto = q.get("konto");
      var z = q.get("zeitraum");
      if (z === "heute" || z === "7" || z === "30") zustand.zeitraum = z;
      return;
    }
    if (d.sicht && d.sicht.art === "alle") zustand.sicht = "alle";
    else if (d.sicht && d.sicht.konto && d.ich && d.sicht.konto.email !== d.ich.email) zustand.konto = d.sicht.konto.id;
    if (d.zeitraum && d.zeitraum.art) zustand.zeitraum = d.zeitraum.art;
  })();

  function abfrage(eigene) {
    var q = new URLSearchParams();
    q.set("zeitraum", zustand.zeitraum);
    if (zustand.sicht === "alle") q.set("alle", "1");
    else if (zustand.konto) q.set("konto", zustand.konto);
    Object.keys(eigene || {}).forEach(function (k) {
      if (eigene[k] !== "" && eigene[k] !== null && eigene[k] !== undefined) q.set(k, eigene[k]);
    });
    return q.toString();
  }

  function hole(pfad, eigene) {
    return fetch("/api/v1/artefakte/_os/" + pfad + "?" + abfrage(eigene), {
      method: "GET", credentials: "same-origin", cache: "no-store",
      headers: { "x-zelta": "1", accept: "application/json" }
    }).then(function (a) {
      if (a.status === 401) { location.reload(); throw { status: 401, meldung: t("abgemeldet") }; }
      if (!a.ok) return a.json().catch(function () { return {}; }).then(function (k) {
        throw { status: a.status, meldung: k.meldung || k.text || "HTTP " + a.status };
      });
      return a.json();
    }, function () { throw { status: 0, meldung: t("netz_fehler") }; });
  }

  function adresseMerken() {
    var q = new URLSearchParams();
    if (zustand.zeitraum !== "7") q.set("zeitraum", zustand.zeitraum);
    if (zustand.sicht === "alle") q.set("alle", "1");
    else if (zustand.konto) q.set("konto", zustand.konto);
    var s = q.toString();
    history.replaceState(null, "", "/_mein-plan/" + (s ? "?" + s : "") + location.hash);
  }

  // ------------------------------------------------------------ tooltip

  var tip = $("[data-tip]");
  function tipZeigen(x, y, zeilen) {
    leeren(tip);
    zeilen.forEach(function (z, i) { if (i) tip.appendChild(el("br")); tip.appendChild(document.createTextNode(z)); });
    tip.hidden = false;
    var r = tip.getBoundingClientRect();
    var links = x + 12 + r.width > innerWidth - 8 ? x - 12 - r.width : x + 12;
    var oben = y + 12 + r.height > innerHeight - 8 ? y - 12 - r.height : y + 12;
    tip.style.left = Math.max(8, links) + "px";
    tip.style.top = Math.max(8, oben) + "px";
  }
  function tipWeg() { tip.hidden = true; }
  function tipAn(e, zeilen, aktion) {
    e.setAttribute("tabindex", "0");
    e.addEventListener("pointerenter", function (ev) { tipZeigen(ev.clientX, ev.clientY, zeilen); });
    e.addEventListener("pointerleave", tipWeg);
    e.addEventListener("focus", function () {
      var r = e.getBoundingClientRect();
      tipZeigen(r.left + r.width / 2, r.top + r.height / 2, zeilen);
    });
    e.addEventListener("blur", tipWeg);
    e.addEventListener("keydown", function (ev) {
      if (ev.key === "Escape") tipWeg();
      if ((ev.key === "Enter" || ev.key === " ") && aktion) { ev.preventDefault(); aktion(); }
    });
    if (aktion) e.addEventListener("click", aktion);
  }

  // ------------------------------------------------------------ drawing the page

  function tokens(z) { return (z.neu || 0) + (z.cache || 0) + (z.aus || 0); }

  function summeAll(d) {
    var s = { neu: 0, cache: 0, aus: 0, dauer: 0, vt: 0, vd: 0, l: { gesamt: 0, ok: 0, fehler: 0, gestoppt: 0, abgebrochen: 0 } };
    var alle = (d.projekte || []).filter(function (p) { return !p.eltern_id; }).map(function (p) { return p.zahlen; });
    if (d.ohne_projekt) alle.push(d.ohne_projekt.zahlen);
    alle.forEach(function (z) {
      if (!z) return;
      s.neu += z.neu; s.cache += z.cache; s.aus += z.aus; s.dauer += z.dauer_ms;
      s.vt += z.verschwendet.tokens; s.vd += z.verschwendet.dauer_ms;
      Object.keys(s.l).forEach(function (k) { s.l[k] += (z.laeufe && z.laeufe[k]) || 0; });
    });
    return s;
  }

  function kachel(titel, wert, unter) {
    return el("div", { class: "kachel" }, [el("span", { class: "leise" }, [titel]), el("b", {}, [wert]),
                                          el("span", { class: "leise" }, [unter])]);
  }

  function zahlenZeichnen(d) {
    var s = summeAll(d), tok = s.neu + s.cache + s.aus;
    var z = leeren($("[data-zahlen]"));
    z.appendChild(kachel(t("kz_tokens"), zahlKurz(tok, sprache), t("kz_tokens_unter",
      { neu: zahlKurz(s.neu, sprache), cache: zahlKurz(s.cache, sprache), aus: zahlKurz(s.aus, sprache) })));
    z.appendChild(kachel(t("kz_zeit"), dauerText(s.dauer, sprache), t("kz_zeit_unter", { anteil: prozent(s.vd, s.dauer, sprache) })));
    z.appendChild(kachel(t("kz_laeufe"), zahlKurz(s.l.gesamt, sprache), t("kz_laeufe_unter", s.l)));
    z.appendChild(kachel(t("kz_verschwendet"), zahlKurz(s.vt, sprache), t("kz_verschwendet_unter",
      { anteil: prozent(s.vt, tok, sprache), zeit: dauerText(s.vd, sprache) })));
  }

  function zeitKurz(iso) {
    var d = new Date(iso);
    if (isNaN(d)) return String(iso || "");
    var heute = new Date().toDateString() === d.toDateString();
    return d.toLocaleString(ort(sprache), heute ? { hour: "2-digit", minute: "2-digit" }
                                                 : { day: "numeric", month: "numeric", hour: "2-digit", minute: "2-digit" });
  }

  function jetztZeichnen(d) {
    var c = leeren($("[data-jetzt]"));
    if (!d.jetzt || !d.jetzt.length) { c.appendChild(el("p", { class: "leise" }, [t("jetzt_leer")])); return; }
    d.jetzt.forEach(function (j) {
      var titel = j.art === "arbeitsstil" || j.art === "antwort"
        ? el("button", { type: "button", onclick: function (ev) { laufOeffnen(j.art, j.id, ev.currentTarget); } }, [j.titel || t("ohne_titel")])
        : el("span", {}, [j.titel || t("ohne_titel")]);
      c.appendChild(el("div", { class: "eintrag", "data-jetzt-art": j.art }, [
        el("span", { "data-puls": true }), " ",
        el("span", { class: "leise" }, [j.projekt ? j.projekt.name : t("ohne_projekt_kurz")]), " ", titel, " ",
        el("span", { class: "pille" }, [t("jetzt_art_" + j.art)]), " ",
        j.wer ? String(typeof j.wer === "string" ? j.wer : JSON.stringify(j.wer)) : "", j.modell ? " · " + j.modell : "",
        j.nutzer ? " · " + (j.nutzer.email || "") : "", " · ", t("jetzt_seit", { zeit: zeitKurz(j.seit) }),
        typeof j.tokens === "number" ? " · " + t("zahl_tokens", { n: zahlKurz(j.tokens, sprache) }) : ""]));
    });
  }

  function hatInhalt(p) {
    return !!(p.plan || (p.zahlen && (p.zahlen.antworten || p.zahlen.laeufe.gesamt)) || (p.ergebnis && p.ergebnis.length));
  }

  function spur(tage) {
    var w = Math.round(0.7 * mass("--a-eintrag-min", 180)), h = mass("--a-diagramm-hoehe-klein", 28);
    if (!tage || tage.length < 2 || !tage.some(function (x) { return x.tokens > 0; }))
      return el("span", { style: "display:inline-block;width:" + w + "px" });
    var max = Math.max.apply(null, tage.map(function (x) { return x.tokens; })) || 1;
    var band = w / tage.length;
    var svg = el("svg:svg", { width: w, height: h, role: "img", "aria-label": t("spur_aria") });
    tage.forEach(function (x, i) {
      var hoehe = (x.tokens / max) * h;
      var versch = Math.min(hoehe, (x.verschwendet.tokens / max) * h);
      var r = el("svg:rect", { x: i * band + 1, y: h - hoehe, width: Math.max(1, band - 2), height: hoehe - versch, fill: "var(--a-akzent, #4a90d9)" });
      svg.appendChild(r);
      if (versch > 0) svg.appendChild(el("svg:rect", { x: i * band + 1, y: h - hoehe, width: Math.max(1, band - 2), height: Math.max(1, versch), fill: "var(--a-schlecht, #d9534f)" }));
      var treffer = el("svg:rect", { x: i * band, y: 0, width: band, height: h, fill: "transparent" });
      tipAn(treffer, [x.tag, t("zahl_tokens", { n: zahlGenau(x.tokens, sprache) }), b("verschwendet") + ": " + zahlGenau(x.verschwendet.tokens, sprache), dauerText(x.dauer_ms, sprache)]);
      svg.appendChild(treffer);
    });
    return svg;
  }

  function projektZeile(p, liste) {
    var kinder = liste.filter(function (k) { return k.eltern_id === p.id; });
    var z = p.zahlen, voll = hatInhalt(p);
    var kopf = [el("b", {}, [p.name])];
    if (p.nutzer) kopf.push(el("span", { class: "leise" }, [p.nutzer.email || ""]));
    if (kinder.length) kopf.push(el("span", { class: "leise" }, [t("mit_kindern", { namen: kinder.map(function (k) { return k.name; }).join(", ") })]));
    if (p.plan) {
      kopf.push(el("span", {}, [t("plan_fortschritt", { n: p.plan.gesamt, fertig: p.plan.fertig, gesamt: p.plan.gesamt })]));
      if (p.plan.naechste && p.plan.naechste[0]) kopf.push(el("span", { class: "leise" }, [t("plan_naechster", { titel: String(p.plan.naechste[0].titel || "") })]));
    }
    if (voll) {
      kopf.push(el("span", {}, [t("zahl_tokens", { n: zahlKurz(tokens(z), sprache) })]));
      kopf.push(el("span", {}, [dauerText(z.dauer_ms, sprache)]));
      kopf.push(el("span", {}, [zahlKurz(z.laeufe.gesamt, sprache) + " " + t(z.laeufe.gesamt === 1 ? "einheit_laeufe_eins" : "einheit_laeufe")]));
      if (z.verschwendet.tokens) kopf.push(el("span", {}, [zahlKurz(z.verschwendet.tokens, sprache) + " " + t("einheit_verschwendet")]));
    } else {
      kopf.push(el("span", { class: "leise" }, [(p.plan ? "" : t("plan_keiner") + " · ") + t("still")]));
    }
    var details = el("details", { class: "zeile", id: "p-" + p.id, "data-projekt": p.id, open: zustand.offen[p.id] || false },
                     [el("summary", {}, kopf.concat([voll ? spur(p.tage) : spur(null)]))]);
    var inhalt = el("div", { class: "liste" });
    details.appendChild(inhalt);
    details.addEventListener("toggle", function () {
      zustand.offen[p.id] = details.open;
      if (details.open && !inhalt.firstChild) detailsZeichnen(p, kinder, inhalt, liste);
    });
    if (details.open) detailsZeichnen(p, kinder, inhalt, liste);
    return details;
  }

  function detailsZeichnen(p, kinder, inhalt, liste) {
    if (p.plan) {
      var plan = el("div", {}, [el("h4", {}, [t("plan_titel") + ": " + (p.plan.titel || p.plan.name)])]);
      if (p.plan.ziel) plan.appendChild(el("p", {}, [t("plan_ziel") + ": " + String(p.plan.ziel)]));
      if (!p.plan.schritte || !p.plan.schritte.length) plan.appendChild(el("p", { class: "leise" }, [t("plan_ohne_schritte")]));
      ["laeuft", "offen", "blockiert", "fertig"].forEach(function (st) {
        var teil = (p.plan.schritte || []).filter(function (s) { return s.status === st; });
        if (!teil.length) return;
        var g = el(st === "fertig" ? "details" : "div", {}, [el(st === "fertig" ? "summary" : "h5", {}, [t("gruppe_" + st) + " (" + teil.length + ")"])]);
        teil.forEach(function (s) { g.appendChild(el("div", {}, [String(s.titel || ""), s.von ? " · " + String(s.von) : ""])); });
        plan.appendChild(g);
      });
      (Array.isArray(p.plan.links) ? p.plan.links : []).forEach(function (l) {
        try {
          var u = new URL(l.ziel || l.url, location.href);
          if (u.protocol === "http:" || u.protocol === "https:") plan.appendChild(el("a", { class: "knopf", href: u.href }, [String(l.titel || u.href)]));
        } catch (e) { /* a target that is no address is not shown */ }
      });
      inhalt.appendChild(plan);
    }
    var erg = p.ergebnis || [];
    var teilE = el("div", {}, [el("h4", {}, [t("ergebnisse_titel")])]);
    if (!erg.length) teilE.appendChild(el("p", { class: "leise" }, [t("ergebnisse_leer")]));
    erg.forEach(function (e) { teilE.appendChild(ergebnisZeile(e)); });
    inhalt.appendChild(teilE);
    kinder.forEach(function (k) { inhalt.appendChild(el("div", { class: "kachel" }, [el("h4", {}, [k.name]), el("span", {}, [t("zahl_tokens", { n: zahlKurz(tokens(k.zahlen), sprache) })])])); });
    var laeufe = el("div", {}, [el("h4", {}, [t("laeufe_titel")]), el("p", { class: "leise" }, [t("laedt")])]);
    inhalt.appendChild(laeufe);
    hole("laeufe", { projekt: p.id, limit: 6, sort: "start" }).then(function (l) {
      leeren(laeufe).appendChild(el("h4", {}, [t("laeufe_titel")]));
      if (!l.laeufe.length) laeufe.appendChild(el("p", { class: "leise" }, [t("laeufe_leer")]));
      l.laeufe.forEach(function (r) {
        laeufe.appendChild(el("button", { type: "button", class: "eintrag", onclick: function (ev) { laufOeffnen(r.art, r.id, ev.currentTarget); } },
          [el("span", { class: "pille" }, [t("ergebnis_" + r.ergebnis)]), " ", r.titel || t("ohne_titel"), r.wer ? " · " + r.wer : "",
           " · " + t("zahl_tokens", { n: zahlKurz(r.tokens, sprache) }), " · " + dauerText(r.dauer_ms, sprache)]));
      });
      if (l.gesamt > l.laeufe.length) laeufe.appendChild(el("p", { class: "leise" }, [t("laeufe_mehr", { n: l.gesamt - l.laeufe.length })]));
    }, function (f) { leeren(laeufe).appendChild(fehlerKasten(f, function () { leeren(inhalt); detailsZeichnen(p, kinder, inhalt, liste); })); });
  }

  function ergebnisZeile(e) {
    var art = e.art === "datei" ? "art_datei" : e.art === "plan" ? "art_plan" : "art_seite";
    var herkunft = [];
    if (e.herkunft) herkunft.push(t("herkunft_" + e.herkunft));
    if (e.lauf_titel) herkunft.push(t("aus_lauf", { titel: e.lauf_titel }));
    else if (e.chat_titel) herkunft.push(t("aus_chat", { titel: e.chat_titel }));
    return el("div", { class: "eintrag", "data-ergebnis": e.name }, [
      el("span", { class: "pille" }, [t(art)]), " ", el("a", { href: e.link }, [e.titel]),
      e.beschreibung ? el("p", { class: "leise" }, [e.beschreibung]) : null,
      el("p", { class: "leise" }, [herkunft.join(" · "), " · ", t("fassung", { nr: e.fassung }), " · ",
        e.freigaben ? t("geteilt_n", { n: e.freigaben }) : t("ruzuzu"),
        e.art === "datei" && typeof e.groesse === "number" ? " · " + bytes(e.groesse, sprache) : ""]),
      el("a", { class: "knopf", href: e.link }, [t("oeffnen")]), " ",
      e.fassung > 0 ? el("a", { class: "knopf", href: e.download }, [t("herunterladen")]) : null]);
  }

  function projekteZeichnen(d) {
    var liste = d.projekte || [];
    var ids = {};
    liste.forEach(function (p) { ids[p.id] = true; });
    var oben = liste.filter(function (p) { return !(p.eltern_id && ids[p.eltern_id]); });
    var vgl = new Intl.Collator(ort(sprache));
    oben.sort(function (a, c) {
      return (hatInhalt(c) - hatInhalt(a)) || vgl.compare(a.name, c.name) ||
             vgl.compare((a.nutzer && a.nutzer.email) || "", (c.nutzer && c.nutzer.email) || "");
    });
    var projekte = oben.filter(function (p) { return (p.art || "projekt") === "projekt"; });
    var bereiche = oben.filter(function (p) { return (p.art || "projekt") !== "projekt"; });
    bereiche.sort(function (a, c) { return (a.art === "sammel") - (c.art === "sammel"); });
    var c = leeren($("[data-projekte]"));
    if (!liste.length) c.appendChild(el("p", { class: "leise" }, [t("projekte_leer")]));
    projekte.forEach(function (p) { c.appendChild(projektZeile(p, liste)); });
    $("[data-projekte-unter]").textContent = t("projekte_unter", { n: projekte.length, aktiv: projekte.filter(hatInhalt).length });
    var br = leeren($("[data-bereiche]"));
    bereiche.forEach(function (p) { br.appendChild(projektZeile(p, liste)); });
    br.hidden = !bereiche.length;
    $("[data-bereiche-kopf]").hidden = !bereiche.length;
  }

  function ohneZeichnen(d) {
    var o = d.ohne_projekt, block = $("[data-ohne-block]"), c = leeren($("[data-ohne]"));
    var hat = o && (o.zahlen.antworten || o.zahlen.laeufe.gesamt || o.ergebnisse_gesamt);
    block.hidden = !hat;
    if (!hat) return;
    c.appendChild(el("div", {}, [t("zahl_tokens", { n: zahlKurz(tokens(o.zahlen), sprache) }), " · ", dauerText(o.zahlen.dauer_ms, sprache), " ", spur(o.tage)]));
    c.appendChild(el("h4", {}, [t("chats_titel")]));
    if (!o.chats.length) c.appendChild(el("p", { class: "leise" }, [t("chats_leer")]));
    var gezeigt = {};
    o.chats.forEach(function (ch) {
      var eigene = (o.ergebnis || []).filter(function (e) { return e.chat === ch.id; });
      eigene.forEach(function (e) { gezeigt[e.name] = true; });
      var z = el("div", { class: "eintrag", "data-chat": ch.id }, [el("b", {}, [ch.titel || t("ohne_titel")]), " · ", t("zuletzt", { wann: zeitKurz(ch.at) })]);
      if (!eigene.length) z.appendChild(el("p", { class: "leise" }, [t("chat_ohne_ergebnis")]));
      eigene.forEach(function (e) { z.appendChild(ergebnisZeile(e)); });
      c.appendChild(z);
    });
    var rest = (o.ergebnis || []).filter(function (e) { return !gezeigt[e.name]; });
    if (rest.length) {
      c.appendChild(el("h4", {}, [t("weitere_ergebnisse")]));
      rest.forEach(function (e) { c.appendChild(ergebnisZeile(e)); });
    }
  }

  function fehlerKasten(f, nochmal) {
    return el("div", { class: "eintrag", role: "alert" }, [t("fehler", { grund: f.meldung || f.kennung || f.status || t("netz_fehler") }), " ",
      nochmal ? el("button", { type: "button", onclick: nochmal }, [t("erneut")]) : null]);
  }

  function fehlerSeiteZeichnen(d) {
    var m = leeren($("[data-meldung]"));
    var f = d.fehler || {};
    var q = location.search.length > 1;
    var kasten = el("div", { class: "eintrag", role: "alert", "data-fehlerseite": true },
      [f.status === 403 ? t("verboten") : t("fehler", { grund: f.meldung || f.kennung || f.status || t("netz_fehler") }),
       f.zeit ? " · " + t("versuch_um", { zeit: zeitKurz(f.zeit) }) : ""]);
    if (!(f.status >= 400 && f.status < 500 && q)) kasten.appendChild(el("button", { type: "button", onclick: function () { startLaden(false); } }, [t("erneut")]));
    if (q) kasten.appendChild(el("a", { class: "knopf", href: "/_mein-plan/", "data-zur-eigenen": true }, [t("zur_eigenen")]));
    m.appendChild(kasten);
  }

  function standZeichnen() {
    var uhr = zustand.stand.toLocaleTimeString(ort(sprache), { hour: "2-digit", minute: "2-digit", second: "2-digit" });
    $("[data-stand-text]").textContent = t(zustand.standFehler ? "stand_fehler" : "stand", { zeit: uhr });
    $("[data-puls]").hidden = zustand.standFehler;
  }

  function schalterZeichnen() {
    var d = zustand.daten || {};
    var owner = !!(d.ich && d.ich.owner);
    $("[data-steuer]").hidden = fehlerSeite;
    $("[data-sicht]").hidden = !owner || fehlerSeite;
    document.querySelectorAll("[data-sicht] button").forEach(function (k) {
      k.setAttribute("aria-pressed", String(k.dataset.wert === zustand.sicht && !(k.dataset.wert === "konto" && zustand.konto)));
    });
    document.querySelectorAll("[data-zeitraum] button").forEach(function (k) {
      k.setAttribute("aria-pressed", String(k.dataset.wert === zustand.zeitraum));
    });
  }

  function zeichnen() {
    var d = zustand.daten || {};
    schalterZeichnen();
    ["[data-zahlen]", "[data-jetzt-block]", "[data-projekte-block]", "[data-ohne-block]", "[data-board-block]"].forEach(function (s) { $(s).hidden = fehlerSeite; });
    if (fehlerSeite) { fehlerSeiteZeichnen(d); return; }
    leeren($("[data-meldung]"));
    zahlenZeichnen(d);
    jetztZeichnen(d);
    projekteZeichnen(d);
    ohneZeichnen(d);
    standZeichnen();
  }

  function startLaden(leise) {
    if (zustand.laedt) return Promise.resolve();
    zustand.laedt = true;
    var zahlen = $("[data-zahlen]");
    if (!leise) zahlen.setAttribute("data-dim", "1");
    return hole("start").then(function (d) {
      var warFehler = fehlerSeite;
      zustand.stand = new Date();
      zustand.standFehler = false;
      var abdruck = JSON.stringify(d);
      fehlerSeite = false;
      if (!(leise && abdruck === zustand.abdruck && !warFehler)) {
        zustand.daten = d;
        zustand.abdruck = abdruck;
        zeichnen();
      } else {
        standZeichnen();
      }
      if (warFehler) boardLaden();
    }, function (f) {
      zustand.standFehler = true;
      if (fehlerSeite) {
        zustand.daten = { fehler: { status: f.status, meldung: f.meldung, zeit: new Date().toISOString() }, ich: (zustand.daten || {}).ich };
        zeichnen();
      } else {
        standZeichnen();
        if (!leise) leeren($("[data-meldung]")).appendChild(fehlerKasten(f, function () { startLaden(false); }));
      }
    }).then(function () { zustand.laedt = false; zahlen.removeAttribute("data-dim"); });
  }

  function neuLaden() {
    adresseMerken();
    schalterZeichnen();
    zustand.board.aus = {};
    zustand.board.ergAus = {};
    startLaden(false);
    boardLaden();
  }

  document.querySelectorAll("[data-zeitraum] button").forEach(function (k) {
    k.addEventListener("click", function () { zustand.zeitraum = k.dataset.wert; neuLaden(); });
  });
  document.querySelectorAll("[data-sicht] button").forEach(function (k) {
    k.addEventListener("click", function () {
      zustand.sicht = k.dataset.wert;
      zustand.konto = null;
      zustand.board.gruppe = "projekt";
      neuLaden();
    });
  });

  // ------------------------------------------------------------ board

  function mass(name, vorgabe) {
    var w = parseFloat(getComputedStyle(document.documentElement).getPropertyValue(name));
    return isFinite(w) && w > 0 ? w : vorgabe;
  }

  var rahmen = {};
  function boardRahmen() {
    var board = $("[data-board]");
    [["g1", true], ["g2", false], ["g3", false], ["g4", true]].forEach(function (g) {
      var inhalt = el("div", { "data-inhalt": true }, [t("laedt")]);
      var kopf = el("h3", { "data-titel": true }, [b(g[0] + "_titel")]);
      var f = el("div", { class: "diagramm kachel", "data-graph": g[0], style: g[1] ? "grid-column: 1 / -1" : null },
                 [kopf, el("p", { class: "leise" }, [b(g[0] + "_unter")]), el("div", { "data-schalter": true }), inhalt]);
      rahmen[g[0]] = { rahmen: f, inhalt: inhalt, kopf: kopf };
      board.appendChild(f);
    });
  }

  function breite(g) {
    var w = rahmen[g].inhalt.clientWidth || $("[data-board]").clientWidth || 600;
    return Math.max(w, mass("--a-diagramm-punkt-gross", 22) * 10);
  }

  function tabelle(kopf, zeilen) {
    var tab = el("table", {}, [el("tr", {}, kopf.map(function (k) { return el("th", { scope: "col" }, [k]); }))]);
    zeilen.forEach(function (z) {
      tab.appendChild(el("tr", {}, z.map(function (w, i) { return el(i ? "td" : "th", i ? {} : { scope: "row" }, [w]); })));
    });
    return el("details", { "data-tabelle": true }, [el("summary", {}, [b("tabelle")]), tab]);
  }

  function leerText(g, schluessel) { leeren(rahmen[g].inhalt).appendChild(el("p", { class: "leise" }, [b(schluessel || "leer")])); }

  function g1Zeichnen() {
    var zr = zustand.board.zr, g = "g1", c = leeren(rahmen.g1.inhalt), bs = zustand.board;
    rahmen.g1.kopf.textContent = b(bs.mass === "zeit" ? "g1_titel_zeit" : "g1_titel");
    var zeit = bs.mass === "zeit";
    var reihen = (zr.reihen || []).map(function (r) {
      return { id: r.id, name: r.id === "ohne" ? t("ohne_projekt_kurz") : (r.name || r.id),
               werte: r.wert.map(function (w) { return zeit ? w.dauer_ms : w.neu + w.cache + w.aus; }),
               versch: r.wert.map(function (w) { return zeit ? w.verschwendet.dauer_ms : w.verschwendet.tokens; }) };
    }).filter(function (r) { return r.werte.some(function (w) { return w > 0; }); });
    if (!reihen.length) return leerText(g);
    reihen = falten(reihen, 5, b("weitere"));
    var fmt = function (w) { return zeit ? dauerText(w, sprache) : zahlKurz(w, sprache); };
    if (reihen.length >= 2) {
      var legende = el("div", { class: "gruppe", "data-legende": true });
      reihen.forEach(function (r) {
        legende.appendChild(el("button", { type: "button", "aria-pressed": String(!bs.aus[r.id]), "data-reihe": r.id, title: r.namen ? r.namen.join(", ") : null,
          onclick: function () { bs.aus[r.id] = !bs.aus[r.id]; g1Zeichnen(); } }, [r.name]));
      });
      c.appendChild(legende);
    }
    var st = stapeln(reihen, function (id) { return !bs.aus[id]; });
    var teil = teilung(st.max, 4);
    var fs = mass("--a-groesse-1", 12), h = mass("--a-diagramm-hoehe", 220);
    var links = Math.max.apply(null, teil.ticks.map(function (x) { return fmt(x).length * fs * 0.62; })) + mass("--a-abstand-2", 8);
    var oben = fs + mass("--a-abstand-2", 8), unten = fs + mass("--a-abstand-3", 12);
    var w = breite(g), tage = zr.tage || [];
    var band = (w - links) / Math.max(1, tage.length), luecke = mass("--a-diagramm-luecke", 2);
    var bw = Math.max(1, Math.min(mass("--a-diagramm-balken", 24), band * 0.72));
    var y = skala(0, teil.oben, oben + h, oben);
    var svg = el("svg:svg", { width: w, height: oben + h + unten, role: "img", "aria-label": rahmen.g1.kopf.textContent });
    teil.ticks.forEach(function (tk) {
      svg.appendChild(el("svg:line", { x1: links, x2: w, y1: y(tk), y2: y(tk), stroke: "currentColor", "stroke-opacity": tk ? 0.15 : 0.5 }));
      svg.appendChild(el("svg:text", { x: links - 4, y: y(tk) + fs / 3, "text-anchor": "end", "font-size": fs }, [fmt(tk)]));
    });
    var schritt = Math.max(1, Math.ceil((4.2 * fs) / band));
    st.stapel.forEach(function (teile, i) {
      var x = links + i * band + (band - bw) / 2;
      teile.forEach(function (p, k) {
        var r = reihen.filter(function (q) { return q.id === p.id; })[0];
        if (p.wert <= 0) return;
        svg.appendChild(el("svg:rect", { x: x, y: y(p.oben), width: bw, height: Math.max(0, y(p.unten) - y(p.oben) - (k ? luecke / 2 : 0)),
          rx: k === teile.length - 1 ? Math.min(mass("--a-abstand-1", 4), bw / 2) : 0, "data-platz": r.platz, fill: "var(--a-reihe-" + r.platz + ", hsl(" + (reihen.indexOf(r) * 67) + " 60% 55%))" }));
      });
      if (i % schritt === 0 || i === tage.length - 1)
        svg.appendChild(el("svg:text", { x: links + i * band + band / 2, y: oben + h + fs + 2, "text-anchor": "middle", "font-size": fs }, [String(tage[i]).slice(5)]));
      var treffer = el("svg:rect", { x: links + i * band, y: 0, width: band, height: oben + h, fill: "transparent", "data-tag": tage[i] });
      var zeilen = [tage[i]];
      teile.slice().reverse().forEach(function (p) { if (p.wert > 0) zeilen.push(reihen.filter(function (q) { return q.id === p.id; })[0].name + ": " + (zeit ? dauerText(p.wert, sprache) : zahlGenau(p.wert, sprache))); });
      zeilen.push(b("summe") + ": " + (zeit ? dauerText(st.summen[i], sprache) : zahlGenau(st.summen[i], sprache)));
      tipAn(treffer, zeilen);
      svg.appendChild(treffer);
    });
    var spitze = st.summen.indexOf(st.max);
    if (spitze >= 0 && st.max > 0) svg.appendChild(el("svg:text", { x: links + spitze * band + band / 2, y: y(st.max) - 4, "text-anchor": "middle", "font-size": fs }, [fmt(st.max)]));
    c.appendChild(svg);
    c.appendChild(tabelle([b("tag")].concat(reihen.map(function (r) { return r.name; }), [b("summe"), b("verschwendet")]),
      tage.map(function (tag, i) {
        var v = reihen.reduce(function (a, r) { return a + (r.versch[i] || 0); }, 0);
        return [tag].concat(reihen.map(function (r) { return fmt(r.werte[i]); }), [fmt(st.summen[i]), fmt(v)]);
      })));
  }

  function g1Schalter() {
    var s = leeren(rahmen.g1.rahmen.querySelector("[data-schalter]")), bs = zustand.board;
    var gruppen = ["projekt", "modell"].concat(zustand.sicht === "alle" ? ["nutzer"] : []);
    s.appendChild(el("div", { class: "gruppe", role: "group", "aria-label": b("gruppe") }, gruppen.map(function (g) {
      return el("button", { type: "button", "aria-pressed": String(bs.gruppe === g), onclick: function () { bs.gruppe = g; bs.aus = {}; g1Laden(); } }, [b("gruppe_" + g)]);
    })));
    s.appendChild(el("div", { class: "gruppe", role: "group", "aria-label": b("mass") }, ["tokens", "zeit"].map(function (m) {
      return el("button", { type: "button", "aria-pressed": String(bs.mass === m), onclick: function () { bs.mass = m; bs.aus = {}; g1Laden(); } }, [b("mass_" + m)]);
    })));
  }

  function laden(g, versprechen, zeichner) {
    var c = rahmen[g].inhalt;
    if (c.querySelector("svg")) c.setAttribute("data-dim", "1");
    else leeren(c).appendChild(document.createTextNode(t("laedt")));
    return versprechen.then(function () { c.removeAttribute("data-dim"); zeichner(); }, function (f) {
      c.removeAttribute("data-dim");
      leeren(c).appendChild(fehlerKasten(f, function () { boardTeilLaden(g); }));
    });
  }

  function g1Laden() {
    if (zustand.board.gruppe === "nutzer" && zustand.sicht !== "alle") zustand.board.gruppe = "projekt";
    g1Schalter();
    return laden("g1", hole("zeitreihe", { gruppe: zustand.board.gruppe, mass: zustand.board.mass }).then(function (a) { zustand.board.zr = a; }), g1Zeichnen);
  }

  var ergebnisFolge = ["ok", "fehler", "gestoppt", "abgebrochen", "laeuft"];

  function g2Zeichnen() {
    var c = leeren(rahmen.g2.inhalt), bs = zustand.board;
    var laeufe = (bs.laeufe.laeufe || []).filter(function (r) { return r.tokens > 0 || r.dauer_ms > 0; });
    if (!laeufe.length) return leerText("g2");
    var legende = el("div", { class: "gruppe", "data-legende": true });
    ergebnisFolge.forEach(function (e) {
      var n = laeufe.filter(function (r) { return r.ergebnis === e; }).length;
      if (n) legende.appendChild(el("button", { type: "button", "aria-pressed": String(!bs.ergAus[e]), onclick: function () { bs.ergAus[e] = !bs.ergAus[e]; g2Zeichnen(); } }, [t("ergebnis_" + e) + " " + n]));
    });
    c.appendChild(legende);
    var w = breite("g2"), h = mass("--a-diagramm-hoehe", 220), fs = mass("--a-groesse-1", 12), links = fs * 4, unten = fs * 2;
    var bx = logBereich(laeufe.map(function (r) { return r.dauer_ms; })), by = logBereich(laeufe.map(function (r) { return r.tokens; }));
    var x = logSkala(bx[0], bx[1], links, w - 4), y = logSkala(by[0], by[1], h, 4);
    var svg = el("svg:svg", { width: w, height: h + unten, role: "img", "aria-label": b("g2_titel") });
    dauerTicks(bx[0], bx[1]).forEach(function (tk) {
      svg.appendChild(el("svg:line", { x1: x(tk), x2: x(tk), y1: 0, y2: h, stroke: "currentColor", "stroke-opacity": 0.15 }));
      svg.appendChild(el("svg:text", { x: x(tk), y: h + fs + 2, "text-anchor": "middle", "font-size": fs }, [dauerText(tk, sprache)]));
    });
    logTicks(by[0], by[1]).forEach(function (tk, i) {
      svg.appendChild(el("svg:line", { x1: links, x2: w, y1: y(tk), y2: y(tk), stroke: "currentColor", "stroke-opacity": i ? 0.15 : 0.5 }));
      svg.appendChild(el("svg:text", { x: links - 4, y: y(tk) + fs / 3, "text-anchor": "end", "font-size": fs }, [zahlKurz(tk, sprache)]));
    });
    var maxR = Math.max(1, Math.max.apply(null, laeufe.map(function (r) { return r.runden; })));
    var klein = mass("--a-diagramm-punkt", 8) / 2, gross = mass("--a-diagramm-punkt-gross", 22) / 2;
    var runden_ab = (zustand.daten || {}).runden_ab;
    laeufe.slice().sort(function (a, c2) { return c2.runden - a.runden; }).forEach(function (r) {
      if (bs.ergAus[r.ergebnis]) return;
      var radius = klein + (gross - klein) * Math.sqrt(r.runden / maxR);
      var punkt = el("svg:circle", { cx: x(r.dauer_ms), cy: y(r.tokens), r: Math.max(radius, mass("--a-diagramm-ziel", 24) / 2), fill: "var(--a-ergebnis-" + r.ergebnis + ", hsl(" + ergebnisFolge.indexOf(r.ergebnis) * 70 + " 60% 50%))", "fill-opacity": 0.7, "data-lauf": r.id });
      var rundenText = r.runden === 0 && (!runden_ab || r.start_at < runden_ab) ? "–" : String(r.runden);
      tipAn(punkt, [r.titel || t("ohne_titel"), t("zahl_tokens", { n: zahlGenau(r.tokens, sprache) }), dauerText(r.dauer_ms, sprache), b("runden") + ": " + rundenText,
                    t("ergebnis_" + r.ergebnis) + (r.projekt ? " · " + r.projekt.name : "") + (r.nutzer ? " · " + r.nutzer.email : "")],
            function () { laufOeffnen(r.art, r.id, punkt); });
      svg.appendChild(punkt);
    });
    c.appendChild(svg);
    c.appendChild(tabelle([b("lauf"), b("zeit"), t("einheit_tokens"), b("runden"), b("ergebnis")], laeufe.slice(0, 50).map(function (r) {
      return [r.titel || t("ohne_titel"), dauerText(r.dauer_ms, sprache), zahlGenau(r.tokens, sprache), String(r.runden), t("ergebnis_" + r.ergebnis)];
    })));
  }

  function g3Zeichnen() {
    var c = leeren(rahmen.g3.inhalt);
    var laeufe = (zustand.board.versch.laeufe || []).filter(function (r) { return r.verschwendet > 0; }).slice(0, 10);
    if (!laeufe.length) return leerText("g3", "g3_leer");
    var max = Math.max.apply(null, laeufe.map(function (r) { return r.verschwendet; }));
    laeufe.forEach(function (r) {
      var grund = r.ergebnis === "ok" ? b("grund_versuch") : t("ergebnis_" + r.ergebnis);
      var knopf = el("button", { type: "button", class: "eintrag", "data-lauf": r.id, style: "display:block;width:100%;text-align:start" }, [
        r.titel || t("ohne_titel"), " · ", grund, r.projekt ? " · " + r.projekt.name : "", r.nutzer ? " · " + r.nutzer.email : "",
        el("span", { style: "display:block;height:" + mass("--a-abstand-2", 8) + "px;background:var(--a-schlecht, #d9534f);width:" + Math.max(1, (r.verschwendet / max) * 100) + "%" }),
        zahlKurz(r.verschwendet, sprache)]);
      tipAn(knopf, [b("verschwendet") + ": " + zahlGenau(r.verschwendet, sprache), t("zahl_tokens", { n: zahlGenau(r.tokens, sprache) }), dauerText(r.dauer_ms, sprache), grund],
            function () { laufOeffnen(r.art, r.id, knopf); });
      c.appendChild(knopf);
    });
    c.appendChild(tabelle([b("lauf"), b("grund"), b("verschwendet"), t("einheit_tokens"), b("dauer")], laeufe.map(function (r) {
      return [r.titel || t("ohne_titel"), r.ergebnis === "ok" ? b("grund_versuch") : t("ergebnis_" + r.ergebnis), zahlGenau(r.verschwendet, sprache), zahlGenau(r.tokens, sprache), dauerText(r.dauer_ms, sprache)];
    })));
  }

  function g4Zeichnen() {
    var c = leeren(rahmen.g4.inhalt);
    var m = (zustand.board.modelle.modelle || []).filter(function (x) { return tokens(x) > 0 || x.dauer_ms > 0; });
    if (!m.length) return leerText("g4");
    c.appendChild(el("div", { class: "gruppe", "data-legende": true }, [b("neu"), " · ", b("cache"), " · ", b("aus"), " · ", b("zeit")]));
    var maxT = Math.max(1, Math.max.apply(null, m.map(tokens))), maxD = Math.max(1, Math.max.apply(null, m.map(function (x) { return x.dauer_ms; })));
    m.forEach(function (x) {
      var tok = tokens(x), anteil = Math.max(1, (tok / maxT) * 100);
      var balken = el("div", { style: "display:flex;width:" + anteil + "%" }, ["neu", "cache", "aus"].map(function (k, i) {
        return el("span", { style: "height:" + mass("--a-abstand-2", 8) + "px;flex:" + (x[k] || 0) + " 0 0;background:var(--a-reihe-r" + (i + 1) + ", hsl(" + i * 67 + " 60% 55%))" });
      }));
      var zeile = el("div", { class: "eintrag", "data-modell": x.modell || "" }, [(x.modell || "–") + (x.anbieter ? " (" + x.anbieter + ")" : ""), balken, zahlKurz(tok, sprache),
        el("span", { style: "display:block;height:" + mass("--a-abstand-1", 4) + "px;background:var(--a-reihe-rw, gray);width:" + Math.max(1, (x.dauer_ms / maxD) * 100) + "%" }), dauerText(x.dauer_ms, sprache)]);
      tipAn(zeile, [b("neu") + ": " + zahlGenau(x.neu, sprache), b("cache") + ": " + zahlGenau(x.cache, sprache), b("aus") + ": " + zahlGenau(x.aus, sprache),
                    b("summe") + ": " + zahlGenau(tok, sprache), b("zeit") + ": " + dauerText(x.dauer_ms, sprache), b("verschwendet") + ": " + zahlGenau(x.verschwendet.tokens, sprache), b("antworten") + ": " + x.antworten]);
      c.appendChild(zeile);
    });
    c.appendChild(tabelle([b("ergebnis"), b("neu"), b("cache"), b("aus"), b("summe"), b("zeit"), b("verschwendet")], m.map(function (x) {
      return [x.modell || "–", zahlGenau(x.neu, sprache), zahlGenau(x.cache, sprache), zahlGenau(x.aus, sprache), zahlGenau(tokens(x), sprache), dauerText(x.dauer_ms, sprache), zahlGenau(x.verschwendet.tokens, sprache)];
    })));
  }

  function boardTeilLaden(g) {
    if (g === "g1") return g1Laden();
    if (g === "g2" || g === "g3") {
      var beide = Promise.all([hole("laeufe", { sort: "tokens", limit: 300 }), hole("laeufe", { sort: "verschwendet", limit: 10 })])
        .then(function (a) { zustand.board.laeufe = a[0]; zustand.board.versch = a[1]; });
      laden("g3", beide, g3Zeichnen);
      return laden("g2", beide, g2Zeichnen);
    }
    return laden("g4", hole("modelle").then(function (a) { zustand.board.modelle = a; }), g4Zeichnen);
  }

  // A width change of the board redraws the charts from the answers already held.
  var boardBreite = 0, breiteUhr = null;
  if (window.ResizeObserver) new ResizeObserver(function () {
    var w = $("[data-board]").clientWidth;
    if (Math.abs(w - boardBreite) < mass("--a-abstand-2", 8)) return;
    boardBreite = w;
    clearTimeout(breiteUhr);
    breiteUhr = setTimeout(function () {
      var bs = zustand.board;
      if (bs.zr) g1Zeichnen();
      if (bs.laeufe) g2Zeichnen();
      if (bs.versch) g3Zeichnen();
      if (bs.modelle) g4Zeichnen();
    }, mass("--a-dauer-kurz", 120));
  }).observe($("[data-board]"));

  var boardZuletzt = Date.now();
  function boardLaden() {
    boardZuletzt = Date.now();
    boardTeilLaden("g1");
    boardTeilLaden("g2");
    boardTeilLaden("g4");
  }

  // ------------------------------------------------------------ run panel

  var tafel = $("[data-tafel]"), schleier = $("[data-schleier]"), tafelInhalt = $("[data-tafel-inhalt]");
  var tafelNr = 0, opener = null;

  function laufOeffnen(art, id, von) {
    opener = von || document.activeElement;
    var nr = ++tafelNr;
    tafel.hidden = false;
    schleier.hidden = false;
    requestAnimationFrame(function () { tafel.setAttribute("data-offen", "1"); });
    document.body.style.overflow = "hidden";
    $("[data-tafel-zu]").focus();
    leeren(tafelInhalt).appendChild(document.createTextNode(t("laedt")));
    hole("lauf/" + encodeURIComponent(art) + "/" + encodeURIComponent(id)).then(function (l) {
      if (nr === tafelNr) tafelZeichnen(l);
    }, function (f) {
      if (nr === tafelNr) leeren(tafelInhalt).appendChild(fehlerKasten(f, function () { laufOeffnen(art, id, opener); }));
    });
  }

  function tafelZu() {
    var nr = tafelNr;
    tafel.removeAttribute("data-offen");
    tipWeg();
    document.body.style.overflow = "";
    setTimeout(function () { if (nr === tafelNr) { tafel.hidden = true; schleier.hidden = true; } }, mass("--a-dauer-mittel", 220));
    if (opener && document.contains(opener)) opener.focus();
  }
  $("[data-tafel-zu]").addEventListener("click", tafelZu);
  schleier.addEventListener("click", tafelZu);
  document.addEventListener("keydown", function (e) { if (e.key === "Escape" && !tafel.hidden) tafelZu(); });

  function tafelZeichnen(l) {
    var k = l.kopf, c = leeren(tafelInhalt);
    c.appendChild(el("h3", {}, [k.titel || t("ohne_titel")]));
    c.appendChild(el("div", { class: "gruppe" }, [el("span", { class: "pille" }, [t("ergebnis_" + k.ergebnis)]), el("span", { class: "pille" }, [t("jetzt_art_" + k.art)]),
      k.versuch > 1 ? el("span", { class: "pille" }, [b("versuch", { n: k.versuch })]) : null, k.projekt ? el("span", { class: "pille" }, [k.projekt.name]) : null,
      k.nutzer ? el("span", { class: "pille" }, [k.nutzer.email || ""]) : null]));
    var fakten = [[b("wer"), k.wer || "–"], [b("start"), zeitKurz(k.start_at)], [b("dauer"), dauerText(k.dauer_ms || 0, sprache)],
                  [t("einheit_tokens"), zahlGenau(k.tokens, sprache)], [b("neu"), zahlGenau(k.neu || 0, sprache)], [b("cache"), zahlGenau(k.cache || 0, sprache)],
                  [b("aus"), zahlGenau(k.aus || 0, sprache)], [b("verschwendet"), zahlGenau(k.verschwendet, sprache)], [b("runden"), String(k.runden)],
                  [b("werkzeuge"), String(k.werkzeuge) + (k.werkzeug_fehler ? " · " + b("werkzeug_fehler", { n: k.werkzeug_fehler }) : "")]];
    c.appendChild(el("dl", { "data-fakten": true }, [].concat.apply([], fakten.map(function (f) { return [el("dt", {}, [f[0]]), el("dd", {}, [f[1]])]; }))));
    if (k.auftrag && k.auftrag !== k.titel) c.appendChild(el("details", {}, [el("summary", {}, [b("auftrag")]), el("p", { style: "white-space:pre-wrap" }, [k.auftrag])]));
    if (l.schritte && l.schritte.length) {
      c.appendChild(el("h4", {}, [b("schritte")]));
      l.schritte.forEach(function (s) { c.appendChild(el("div", {}, [s.nr + ". " + String(s.titel || ""), " ", el("span", { class: "pille" }, [String(s.zustand || "")])])); });
    }
    c.appendChild(el("h4", {}, [b("antworten") + " (" + l.antworten.length + ")"]));
    if (!l.antworten.length) c.appendChild(el("p", { class: "leise" }, [b("keine_antworten")]));
    var maxRunde = 1;
    l.antworten.forEach(function (a) { a.runden.forEach(function (r) { maxRunde = Math.max(maxRunde, r.neu + r.cache + r.aus); }); });
    var runden_ab = (zustand.daten || {}).runden_ab;
    l.antworten.forEach(function (a) {
      var kopf = a.rolle && (MP.b || {})["rolle_" + a.rolle] ? b("rolle_" + a.rolle) : a.rolle || a.chat_titel || b("antwort");
      var box = el("div", { class: "eintrag", "data-antwort": a.id }, [el("b", {}, [kopf]), " ", el("span", { class: "pille" }, [t("ergebnis_" + a.ergebnis)]), " ",
        (a.modell || "") + " · " + zeitKurz(a.start_at) + " · " + dauerText(a.dauer_ms || 0, sprache) + " · " + t("zahl_tokens", { n: zahlGenau(a.tokens, sprache) })]);
      var w = Math.max((tafelInhalt.clientWidth || 520) - mass("--a-abstand-2", 8), mass("--a-diagramm-punkt-gross", 22) * 10);
      var h = Math.round(0.32 * mass("--a-diagramm-hoehe", 220));
      var liste = el("div", { "data-werkzeuge": true }, [el("p", { class: "leise" }, [b("runde_waehlen")])]);
      if (a.runden.length) {
        var lage = zeitleiste(a.runden.map(function (r) { return r.dauer_ms || 0; }), w, 3 * mass("--a-diagramm-luecke", 2));
        var svg = el("svg:svg", { width: w, height: h, role: "img", "aria-label": b("runden") });
        a.runden.forEach(function (r, i) {
          var tok = r.neu + r.cache + r.aus, hoehe = Math.max(1, (tok / maxRunde) * h);
          var name = b("runde", { n: (typeof r.runde === "number" ? r.runde : i) + 1 }) + (r.schritt ? " " + b("schritt_n", { n: r.schritt + 1 }) : "");
          var balken = el("svg:rect", { x: lage[i].x, y: h - hoehe, width: Math.max(1, lage[i].breite - mass("--a-diagramm-luecke", 2)), height: hoehe, "data-runde": i,
            fill: "var(--a-runde-" + (r.ergebnis || "text") + ", hsl(" + i * 40 + " 50% 55%))" });
          tipAn(balken, [name, b("ergebnis_runde_" + (r.ergebnis || "text")), t("zahl_tokens", { n: zahlGenau(tok, sprache) }), dauerText(r.dauer_ms || 0, sprache)], function () {
            leeren(liste).appendChild(el("h5", {}, [b("runde_werkzeuge", { n: (typeof r.runde === "number" ? r.runde : i) + 1 })]));
            if (!r.werkzeuge.length) liste.appendChild(el("p", { class: "leise" }, [b("keine_werkzeuge")]));
            r.werkzeuge.forEach(function (wz) { liste.appendChild(werkzeugZeile(wz)); });
          });
          svg.appendChild(balken);
        });
        box.appendChild(svg);
        box.appendChild(liste);
        box.appendChild(tabelle([b("runde_spalte"), b("ergebnis"), b("neu"), b("cache"), b("aus"), b("kontext"), b("dauer"), b("werkzeuge")], a.runden.map(function (r, i) {
          return [String((typeof r.runde === "number" ? r.runde : i) + 1), b("ergebnis_runde_" + (r.ergebnis || "text")), zahlGenau(r.neu, sprache), zahlGenau(r.cache, sprache), zahlGenau(r.aus, sprache),
                  typeof r.kontext === "number" ? zahlGenau(r.kontext, sprache) : "–", dauerText(r.dauer_ms || 0, sprache), String(r.werkzeug_zahl)];
        })));
      } else {
        box.appendChild(el("p", { class: "leise" }, [runden_ab && a.start_at < runden_ab ? b("runden_ab", { zeit: zeitKurz(runden_ab) }) : b("runden_keine")]));
        box.appendChild(el("div", { class: "kachel" }, [b("ganze_antwort") + " · " + t("zahl_tokens", { n: zahlGenau(a.tokens, sprache) })]));
      }
      if (a.ohne_runde.length) {
        box.appendChild(el("h5", {}, [b("ohne_runde") + " (" + a.ohne_runde.length + ")"]));
        a.ohne_runde.forEach(function (wz) { box.appendChild(werkzeugZeile(wz)); });
      }
      c.appendChild(box);
    });
  }

  function werkzeugZeile(w) {
    return el("div", { "data-werkzeug": w.name, "data-zustand": w.zustand }, [el("span", { class: "pille" }, [w.name]), " ", w.kurz,
      typeof w.dauer_ms === "number" ? " · " + dauerText(w.dauer_ms, sprache) : ""]);
  }

  // ------------------------------------------------------------ start-up and refresh

  boardRahmen();
  if (location.hash.indexOf("#p-") === 0) zustand.offen[decodeURIComponent(location.hash.slice(3))] = true;
  zeichnen();
  if (location.hash.indexOf("#p-") === 0) {
    var ziel = document.getElementById(decodeURIComponent(location.hash.slice(1)));
    if (ziel) ziel.scrollIntoView({ block: "start" });
  }
  if (!fehlerSeite) boardLaden();

  setInterval(function () {
    if (document.hidden || fehlerSeite) return;
    startLaden(true);
    if (Date.now() - boardZuletzt > 60000 && tafel.hidden && tip.hidden) boardLaden();
  }, 20000);
  document.addEventListener("visibilitychange", function () { if (!document.hidden && !fehlerSeite) startLaden(true); });

  window.zeltaMeinPlan = { zustand: zustand, rechnen: rechnen, laufOeffnen: laufOeffnen };
})();
