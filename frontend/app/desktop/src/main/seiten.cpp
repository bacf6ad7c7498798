#include "main/seiten.hpp"

#include "tokens_css.hpp"

#include <nlohmann/json.hpp>

namespace desktop::main {

namespace {

constexpr std::string_view FEHLER_STIL = R"css(
body { margin: 0; background: var(--a-grund); color: var(--a-text); font-family: var(--a-schrift);
  min-height: 100vh; display: flex; align-items: center; justify-content: center; }
main { max-width: var(--a-karte-breite); padding: var(--a-abstand-6); display: flex; flex-direction: column;
  gap: var(--a-abstand-4); }
h1 { font-size: var(--a-groesse-5); margin: 0; }
p { color: var(--a-text-leise); margin: 0; }
button { padding: var(--a-abstand-2) var(--a-abstand-4); border-radius: var(--a-radius-m); border: none;
  background: var(--a-akzent); color: var(--a-text-auf-akzent); font-size: var(--a-groesse-2); cursor: pointer; }
)css";

// Polls the chat move of the server and shows its progress in a bar at the bottom of the page.
constexpr std::string_view UMZUG_SKRIPT = R"js(
(function () {
  if (window.__zeltaUmzug) return;
  window.__zeltaUmzug = 1;
  var en = (navigator.language || '').slice(0, 2) === 'en';
  var T = en ? { laeuft: 'Moving your previous app chats to this PC', fertig: 'Your previous app chats are now on this PC.',
                 fehler: 'Moving your chats failed', nochmal: 'Retry' }
             : { laeuft: 'Deine bisherigen App-Chats ziehen auf diesen PC', fertig: 'Deine bisherigen App-Chats sind jetzt auf diesem PC.',
                 fehler: 'Umzug deiner Chats fehlgeschlagen', nochmal: 'Wiederholen' };
  var leiste = null, text = null, knopf = null;
  function bauen() {
    if (leiste) return;
    leiste = document.createElement('div');
    leiste.setAttribute('data-umzug', '');
    leiste.setAttribute('role', 'status');
    leiste.style.cssText = 'position:fixed;left:var(--a-abstand-4);right:var(--a-abstand-4);bottom:var(--a-abstand-4);' +
      'z-index:2147483647;padding:var(--a-abstand-3) var(--a-abstand-4);border-radius:var(--a-radius-m);' +
      'background:var(--a-flaeche-2);box-shadow:var(--a-schatten-2);font-size:var(--a-groesse-2);' +
      'display:flex;gap:var(--a-abstand-3);align-items:center;';
    text = document.createElement('span');
    text.style.flex = '1';
    knopf = document.createElement('button');
    knopf.textContent = T.nochmal;
    knopf.style.display = 'none';
    knopf.addEventListener('click', function () {
      knopf.style.display = 'none';
      fetch('/api/v1/umzug/wiederholen', { method: 'POST', credentials: 'same-origin', headers: { 'x-zelta': '1' } })
        .catch(function () {}).then(function () { setTimeout(fragen, 500); });
    });
    leiste.appendChild(text);
    leiste.appendChild(knopf);
    (document.body || document.documentElement).appendChild(leiste);
  }
  function zeigen(inhalt, farbe) { bauen(); text.textContent = inhalt; leiste.style.color = farbe; }
  function fragen() {
    fetch('/api/v1/umzug/stand', { credentials: 'same-origin' }).then(function (a) {
      if (!a.ok) throw new Error('status');
      return a.json();
    }).then(function (s) {
      var z = s && s.zustand;
      if (z === 'keiner') { if (leiste) { leiste.remove(); leiste = null; } return; }
      if (z === 'fertig') {
        if (leiste) { zeigen(T.fertig, 'var(--a-gut)'); var l = leiste; setTimeout(function () { l.remove(); }, 4000); leiste = null; }
        return;
      }
      if (z === 'fehler') {
        zeigen(T.fehler + (s.fehler ? ' (' + s.fehler + ')' : '') + '.', 'var(--a-fehler)');
        knopf.style.display = '';
        return;
      }
      zeigen(T.laeuft + ' … ' + (s.prozent || 0) + ' %', 'var(--a-text)');
      setTimeout(fragen, 2000);
    }).catch(function () { setTimeout(fragen, 5000); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', fragen); else fragen();
})();
)js";

// Only the main world's handler "ipc" exists for the page; the approval dialog posts through its own.
constexpr std::string_view IPC_BRUECKE = R"js(
window.ipc = { postMessage: function (m) { window.webkit.messageHandlers.ipc.postMessage(String(m)); } };
)js";

constexpr std::string_view FREIGABE_STIL = R"css(
[data-freigabe] { position: fixed; inset: 0; z-index: 2147483647; display: flex; align-items: center;
  justify-content: center; padding: var(--a-abstand-4); background: var(--a-schleier); font-family: var(--a-schrift);
  font-size: var(--a-groesse-3); line-height: var(--a-zeile); color: var(--a-text); }
[data-freigabe] * { box-sizing: border-box; }
[data-freigabe] .freigabe-karte { width: min(100%, var(--a-chat-breite)); max-height: 100%; display: flex;
  flex-direction: column; gap: var(--a-abstand-3); padding: var(--a-abstand-5); background: var(--a-flaeche);
  border: var(--a-linie-dicke) solid var(--a-linie); border-radius: var(--a-radius-l); box-shadow: var(--a-schatten-2); }
[data-freigabe] .freigabe-marke { align-self: flex-start; padding: var(--a-abstand-1) var(--a-abstand-3);
  border-radius: var(--a-radius-rund); background: var(--a-akzent-weich); color: var(--a-akzent);
  font-size: var(--a-groesse-1); font-weight: var(--a-gewicht-fett); }
[data-freigabe][data-zustand="erlaubt"] .freigabe-marke, [data-freigabe][data-zustand="immer"] .freigabe-marke {
  background: var(--a-gut-weich); color: var(--a-gut); }
[data-freigabe][data-zustand="abgelehnt"] .freigabe-marke { background: var(--a-fehler-weich); color: var(--a-fehler); }
[data-freigabe][data-zustand="zeit"] .freigabe-marke { background: var(--a-warn-weich); color: var(--a-warn); }
[data-freigabe] .freigabe-titel { margin: 0; font-weight: var(--a-gewicht-fett); font-size: var(--a-groesse-4);
  font-family: var(--a-schrift-anzeige); }
[data-freigabe] .freigabe-befehl { margin: 0; padding: var(--a-abstand-3) var(--a-abstand-4); max-height: 40vh;
  overflow: auto; white-space: pre-wrap; word-break: break-all; overflow-wrap: anywhere; background: var(--a-grund);
  border: var(--a-linie-dicke) solid var(--a-linie); border-radius: var(--a-radius-m);
  font-weight: var(--a-gewicht-normal); font-size: var(--a-groesse-2); font-family: var(--a-schrift-mono); color: var(--a-text); }
[data-freigabe] .freigabe-hinweis { margin: 0; color: var(--a-text-leise); font-size: var(--a-groesse-2); }
[data-freigabe] .freigabe-knoepfe { display: flex; flex-wrap: wrap; justify-content: flex-end; gap: var(--a-abstand-2); }
[data-freigabe]:not([data-zustand="offen"]) .freigabe-knoepfe { display: none; }
[data-freigabe] button { height: var(--a-feld-hoehe); padding: 0 var(--a-abstand-5); border-radius: var(--a-radius-rund);
  border: var(--a-linie-dicke) solid transparent; background: var(--a-text); color: var(--a-grund);
  font-weight: var(--a-gewicht-fett); cursor: pointer;
  transition: opacity var(--a-dauer-kurz) var(--a-kurve), transform var(--a-dauer-kurz) var(--a-kurve); }
[data-freigabe] button:hover { opacity: 0.88; }
[data-freigabe] button:active { transform: scale(0.98); }
[data-freigabe] button:focus-visible { outline: var(--a-fokus-dicke) solid var(--a-akzent); outline-offset: var(--a-fokus-dicke); }
[data-freigabe] button[data-freigabe-nein] { background: transparent; color: var(--a-text); border-color: var(--a-linie); }
[data-freigabe] button[data-freigabe-nein]:hover { background: var(--a-flaeche-2); opacity: 1; }
[data-freigabe] button[data-freigabe-immer] { background: var(--a-akzent); color: var(--a-grund); }
)css";

constexpr std::string_view FREIGABE_SKRIPT = R"js(
window.zeltaFreigabe = function (z) {
  var TOKENS = __TOKENS__, CSS = __CSS__;
  var ordner = z.art === 'ordner';
  var senden = function (m) { window.webkit.messageHandlers.freigabe.postMessage(m); };
  var texte = ordner ? {
    offen: ['Zustimmung nötig', 'Zelta möchte Dateien in diesem Ordner lesen', ''],
    erlaubt: ['Erlaubt', 'Du hast den Ordner für dieses Mal erlaubt', 'Die Dateien in diesem Ordner dürfen für kurze Zeit gelesen werden.'],
    immer: ['Immer erlaubt', 'Du hast den Ordner dauerhaft erlaubt', 'Gespeichert. Du kannst die Freigabe unter Einstellungen widerrufen.'],
    abgelehnt: ['Abgelehnt', 'Du hast den Zugriff abgelehnt', 'Es wurde nichts gelesen.'],
    zeit: ['Zeit abgelaufen', 'Keine Antwort rechtzeitig', 'Ohne Antwort gilt der Zugriff als abgelehnt. Es wurde nichts gelesen.']
  } : {
    offen: ['Zustimmung nötig', 'Der Server möchte diesen Befehl auf deinem PC ausführen', ''],
    erlaubt: ['Erlaubt', 'Du hast den Befehl erlaubt', 'Der Befehl läuft jetzt auf deinem PC.'],
    abgelehnt: ['Abgelehnt', 'Du hast den Befehl abgelehnt', 'Der Befehl wurde nicht ausgeführt.'],
    zeit: ['Zeit abgelaufen', 'Keine Antwort rechtzeitig', 'Ohne Antwort gilt der Befehl als abgelehnt. Er wurde nicht ausgeführt.']
  };
  var t = texte[z.zustand] || [texte.offen[0], texte.offen[1], ''];
  if (!document.querySelector('style[data-freigabe-stil]')) {
    var stil = document.createElement('style');
    stil.setAttribute('data-freigabe-stil', '');
    var eigen = getComputedStyle(document.documentElement).getPropertyValue('--a-grund').replace(/\s/g, '');
    stil.textContent = (eigen ? '' : TOKENS) + CSS;
    (document.head || document.documentElement).appendChild(stil);
  }
  Array.prototype.forEach.call(document.querySelectorAll('[data-freigabe]'), function (e) {
    if (e.getAttribute('data-id') !== z.id) e.remove();
  });
  var d = document.querySelector('[data-freigabe]');
  if (!d) {
    d = document.createElement('div');
    d.setAttribute('data-freigabe', '');
    d.setAttribute('data-id', z.id);
    d.setAttribute('data-art', ordner ? 'ordner' : 'befehl');
    d.setAttribute('role', 'alertdialog');
    d.setAttribute('aria-modal', 'true');
    d.setAttribute('aria-labelledby', 'freigabe-titel');
    d.setAttribute('aria-describedby', 'freigabe-befehl');
    var karte = document.createElement('div');
    karte.className = 'freigabe-karte';
    var teil = function (tag, klasse, attr, id) {
      var e = document.createElement(tag);
      e.className = klasse;
      e.setAttribute(attr, '');
      if (id) e.id = id;
      karte.appendChild(e);
      return e;
    };
    teil('span', 'freigabe-marke', 'data-freigabe-marke');
    teil('h2', 'freigabe-titel', 'data-freigabe-titel', 'freigabe-titel');
    teil('pre', 'freigabe-befehl', 'data-freigabe-befehl', 'freigabe-befehl').textContent = z.befehl;
    teil('p', 'freigabe-hinweis', 'data-freigabe-hinweis');
    var reihe = teil('div', 'freigabe-knoepfe', 'data-freigabe-knoepfe');
    var knoepfe = [['Ablehnen', 'data-freigabe-nein', 'nein'], [ordner ? 'Dieses Mal erlauben' : 'Erlauben', 'data-freigabe-ja', 'ja']];
    if (ordner) knoepfe.push(['Immer erlauben', 'data-freigabe-immer', 'immer']);
    var liste = knoepfe.map(function (k) {
      var b = document.createElement('button');
      b.type = 'button';
      b.textContent = k[0];
      b.setAttribute(k[1], '');
      b.addEventListener('click', function (e) { if (e.isTrusted) senden('frage:' + z.id + ':' + k[2]); });
      reihe.appendChild(b);
      return b;
    });
    d.addEventListener('keydown', function (e) {
      if (e.key === 'Escape') { if (e.isTrusted) senden('frage:' + z.id + ':nein'); e.preventDefault(); return; }
      if (e.key === 'Tab') {
        e.preventDefault();
        var i = liste.indexOf(document.activeElement);
        var n = liste.length;
        liste[((i < 0 ? 0 : i) + (e.shiftKey ? n - 1 : 1)) % n].focus();
      }
    });
    d.appendChild(karte);
    (document.body || document.documentElement).appendChild(d);
    liste[0].focus();
  }
  d.setAttribute('data-zustand', z.zustand);
  d.querySelector('[data-freigabe-marke]').textContent = t[0];
  d.querySelector('[data-freigabe-titel]').textContent = t[1];
  var hinweis = d.querySelector('[data-freigabe-hinweis]');
  if (window.__zeltaFreigabeUhr) { clearInterval(window.__zeltaFreigabeUhr); window.__zeltaFreigabeUhr = null; }
  if (z.zustand === 'offen') {
    var ende = Date.now() + z.rest * 1000;
    var vorne = ordner ? '„Dieses Mal“ gilt 10 Minuten für diesen Ordner und darunter. Ohne Antwort wird in '
                       : 'Gilt nur dieses eine Mal. Ohne Antwort wird in ';
    var zeigen = function () { hinweis.textContent = vorne + Math.max(0, Math.ceil((ende - Date.now()) / 1000)) + ' s abgelehnt.'; };
    zeigen();
    window.__zeltaFreigabeUhr = setInterval(zeigen, 1000);
  } else {
    hinweis.textContent = t[2];
    setTimeout(function () { if (d.isConnected) d.remove(); }, 2500);
  }
};
)js";

std::string ersetzt(std::string text, std::string_view platzhalter, const std::string& wert) {
    const size_t stelle = text.find(platzhalter);
    if (stelle != std::string::npos)
        text.replace(stelle, platzhalter.size(), wert);
    return text;
}

} // namespace

std::string zeichen_ersetzen(std::string_view text, char zeichen, std::string_view ersatz) {
    std::string aus;
    aus.reserve(text.size());
    for (char c : text) {
        if (c == zeichen)
            aus += ersatz;
        else
            aus += c;
    }
    return aus;
}

std::string fehlerseite(std::string_view fehler) {
    const std::string text = zeichen_ersetzen(zeichen_ersetzen(fehler, '&', "&amp;"), '<', "&lt;");
    std::string seite =
        "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Zelta OS</title><style>";
    seite += TOKENS_CSS;
    seite += "</style><style>";
    seite += FEHLER_STIL;
    seite += "</style></head><body><main data-lokal-fehler><h1>Zelta OS startet nicht</h1>"
             "<p>Der App-Server auf diesem PC antwortet nicht: ";
    seite += text;
    seite += "</p><button type=\"button\" onclick=\"window.ipc.postMessage('lokal-neu')\">Erneut "
             "versuchen</button>"
             "</main></body></html>";
    return seite;
}

std::string startskript(const nlohmann::json& huelle) {
    std::string skript =
        "window.ZELTA_HUELLE = " + huelle.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
        ";";
    skript += IPC_BRUECKE;
    skript += UMZUG_SKRIPT;
    return skript;
}

std::string freigabe_skript(std::string_view id, std::string_view befehl, std::string_view art,
                            std::string_view zustand, int64_t rest) {
    const nlohmann::json z = {
        {"id", id}, {"befehl", befehl}, {"art", art}, {"zustand", zustand}, {"rest", rest}};
    std::string skript =
        ersetzt(std::string(FREIGABE_SKRIPT), "__TOKENS__", nlohmann::json(TOKENS_CSS).dump());
    skript = ersetzt(std::move(skript), "__CSS__", nlohmann::json(std::string(FREIGABE_STIL)).dump());
    return skript + "\nwindow.zeltaFreigabe(" +
           z.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

} // namespace desktop::main
