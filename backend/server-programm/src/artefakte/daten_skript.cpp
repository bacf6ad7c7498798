// The script every served page gets: the page's document store, and inside the sandbox the bridge
// through the frame page.
#include "artefakte/artefakte.hpp"

namespace artefakte {

std::string_view daten_skript() {
    static constexpr std::string_view SKRIPT = R"JS((function () {
  "use strict";
  var name = location.pathname.split("/")[1] || "";
  var basis = "/api/v1/artefakte/" + encodeURIComponent(name) + "/daten";
  var schreibKopf = { "content-type": "application/json", "x-zelta": "1" };
  var beobachter = {};
  var sandkasten = false;
  try { sandkasten = self.origin === "null"; } catch (e) { sandkasten = true; }
  var rahmen = window.parent && window.parent !== window ? window.parent : null;
  var rahmenUrsprung = location.protocol + "//" + location.host;
  var bereit = false, schlange = [], naechsteId = 1, offen = {};
  var echtesFetch = window.fetch ? window.fetch.bind(window) : null;

  function posten(nachricht) {
    try { rahmen.postMessage(nachricht, rahmenUrsprung); } catch (e) {}
  }
  if (sandkasten) {
    if (rahmen) posten({ zelta: "bruecke-hallo" });
    window.addEventListener("message", function (ev) {
      if (!rahmen || ev.source !== rahmen) return;
      var d = ev.data;
      if (!d || typeof d !== "object") return;
      if (d.zelta === "bruecke-bereit") {
        if (bereit) return;
        bereit = true;
        var alt = schlange; schlange = [];
        alt.forEach(posten);
      } else if (d.zelta === "bruecke-antwort" && offen[d.id]) {
        var fertig = offen[d.id]; delete offen[d.id]; fertig(d);
      } else if (d.zelta === "taste" && typeof d.key === "string") {
        document.dispatchEvent(new KeyboardEvent("keydown", { key: d.key, bubbles: true }));
      }
    });
    var ueberBruecke = function (adresse) {
      try {
        var u = new URL(adresse, location.href);
        return u.host === location.host && (u.pathname === "/api/v1/artefakte" ||
          u.pathname.indexOf("/api/v1/artefakte/") === 0 || u.pathname === "/api/v1/engine-status");
      } catch (e) { return false; }
    };
    window.fetch = function (eingabe, optionen) {
      var adresse = typeof eingabe === "string" ? eingabe : (eingabe && eingabe.url) || String(eingabe);
      if (!ueberBruecke(adresse)) return echtesFetch(eingabe, optionen);
      if (!rahmen) return Promise.reject(new TypeError("ZELTA: Daten dieser Seite gibt es nur im Rahmen auf af." + location.host.replace(/^af\./, "")));
      optionen = optionen || {};
      var istAnfrage = typeof Request !== "undefined" && eingabe instanceof Request;
      var methode = String(optionen.method || (istAnfrage ? eingabe.method : "") || "GET").toUpperCase();
      var kopf = new Headers(optionen.headers || (istAnfrage ? eingabe.headers : undefined));
      var typ = kopf.get("content-type") || "";
      var koerperHolen = optionen.body !== undefined ? Promise.resolve(optionen.body)
        : (istAnfrage && methode !== "GET" && methode !== "HEAD" ? eingabe.text() : Promise.resolve(null));
      return koerperHolen.then(function (koerper) {
        if (koerper !== null && koerper !== undefined && typeof koerper !== "string") koerper = String(koerper);
        var u = new URL(adresse, location.href);
        var id = naechsteId++;
        return new Promise(function (erfuellen) {
          var uhr = setTimeout(function () {
            if (offen[id]) { delete offen[id]; erfuellen({ status: 0, fehler: "Rahmen antwortet nicht" }); }
          }, 30000);
          offen[id] = function (d) { clearTimeout(uhr); erfuellen(d); };
          var n = { zelta: "bruecke", id: id, methode: methode, pfad: u.pathname + u.search, typ: typ,
                    koerper: koerper === undefined ? null : koerper };
          if (bereit) posten(n); else schlange.push(n);
        });
      }).then(function (d) {
        if (!d || !d.status) throw new TypeError((d && d.fehler) || "Netzwerkfehler");
        var ohne = d.status === 204 || d.status === 205 || d.status === 304;
        return new Response(ohne ? null : d.text, { status: d.status, headers: { "content-type": d.typ || "application/json" } });
      });
    };
    ["localStorage", "sessionStorage"].forEach(function (art) {
      try { void window[art]; } catch (e) {
        var werte = {};
        var speicher = {
          getItem: function (k) { return Object.prototype.hasOwnProperty.call(werte, k) ? werte[k] : null; },
          setItem: function (k, w) { werte[k] = String(w); },
          removeItem: function (k) { delete werte[k]; },
          clear: function () { werte = {}; },
          key: function (i) { var k = Object.keys(werte); return i < k.length ? k[i] : null; },
          get length() { return Object.keys(werte).length; }
        };
        try { Object.defineProperty(window, art, { value: speicher, configurable: true }); } catch (e2) {}
      }
    });
    try { void document.cookie; } catch (e) {
      try { Object.defineProperty(document, "cookie", { get: function () { return ""; }, set: function () {}, configurable: true }); } catch (e2) {}
    }
  }

  function alle(s) {
    return fetch(basis + "?sammlung=" + encodeURIComponent(s), { credentials: "same-origin" }).then(function (r) {
      if (r.status < 200 || r.status > 299) throw new Error("Daten nicht lesbar (" + r.status + ")");
      return r.json();
    }).then(function (j) {
      return (j.daten || []).map(function (d) { return { id: d.id, wert: d.wert, von: d.von, at: d.at }; });
    });
  }
  function melden(s) {
    var menge = beobachter[s];
    if (!menge || !menge.size) return;
    alle(s).then(function (docs) {
      var bild = { docs: docs.map(function (d) {
        return { id: d.id, data: function () { return d.wert; }, wert: d.wert, von: d.von, at: d.at };
      }) };
      menge.forEach(function (fn) { try { fn(bild); } catch (e) { console.error(e); } });
    }, function () {});
  }
  function adresse(s, id) { return basis + "/" + encodeURIComponent(s) + "/" + encodeURIComponent(id); }
  function setzen(s, id, wert) {
    return fetch(adresse(s, id), { method: "PUT", credentials: "same-origin", headers: schreibKopf, body: JSON.stringify(wert) })
      .then(function (r) {
        if (!r.ok) return r.json().then(function (j) { throw new Error("Nicht gespeichert: " + j.meldung); },
          function () { throw new Error("Nicht gespeichert: " + r.status); });
        return r.json().then(function (j) { melden(s); return j; });
      });
  }
  function loeschen(s, id) {
    return fetch(adresse(s, id), { method: "DELETE", credentials: "same-origin", headers: schreibKopf }).then(function (r) {
      if (!r.ok) throw new Error("Nicht gelöscht (" + r.status + ")");
      melden(s);
    });
  }
  function beobachten(s, fn) {
    (beobachter[s] = beobachter[s] || new Set()).add(fn);
    melden(s);
    return function () { beobachter[s].delete(fn); };
  }
  function sammlung(s) {
    return {
      alle: function () { return alle(s); },
      setzen: function (id, wert) { return setzen(s, id, wert); },
      loeschen: function (id) { return loeschen(s, id); },
      beobachten: function (fn) { return beobachten(s, fn); }
    };
  }
  var db = {
    collection: function (s) {
      return {
        onSnapshot: function (fn) { return beobachten(s, fn); },
        get: function () { return alle(s).then(function (docs) {
          return { docs: docs.map(function (d) { return { id: d.id, data: function () { return d.wert; } }; }) };
        }); }
      };
    },
    doc: function (pfad) {
      var teile = String(pfad).split("/"), s = teile[0], id = teile[1];
      return {
        set: function (wert) { return setzen(s, id, wert); },
        delete: function () { return loeschen(s, id); },
        get: function () { return alle(s).then(function (docs) {
          var d = docs.find(function (x) { return x.id === id; });
          return { exists: !!d, id: id, data: function () { return d ? d.wert : undefined; } };
        }); }
      };
    }
  };
  setInterval(function () {
    if (document.visibilityState === "visible") Object.keys(beobachter).forEach(melden);
  }, 10000);
  window.zelta = Object.assign(window.zelta || {}, { daten: { sammlung: sammlung }, db: db });
  window.claude = window.claude || {};
  if (!window.claude.use) window.claude.use = function (was) { return Promise.resolve(was === "db" ? db : null); };
})();
)JS";
    return SKRIPT;
}

} // namespace artefakte
