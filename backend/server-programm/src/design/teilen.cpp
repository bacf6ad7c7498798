// Sharing a draft as an artefact page: the framing page with its comment panel, the click script of
// the screen documents, the share request, and the way the page's comments come back.
#include "design/inhalt.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "artefakte/artefakte.hpp"
#include "ereignisse/ereignisse.hpp"
#include "ergebnisse/ergebnisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace design {

namespace {

constexpr std::string_view SEITEN_REGELN[] = {
    "body { margin: 0; font-family: var(--a-schrift); background: var(--a-grund); color: var(--a-text); }",
    "main { display: grid; grid-template-columns: 1fr minmax(var(--a-feld-min), var(--a-schublade-breite)); "
    "gap: var(--a-abstand-5); padding: var(--a-abstand-5); }",
    "figure { margin: 0 0 var(--a-abstand-5); } figcaption { color: var(--a-text-leise); margin-bottom: "
    "var(--a-abstand-2); }",
    "iframe { width: 100%; height: var(--a-geraet-tablet-b); border: var(--a-linie-dicke) solid "
    "var(--a-linie); border-radius: var(--a-radius-m); background: var(--a-grund); }",
    "aside { background: var(--a-flaeche); border-radius: var(--a-radius-l); padding: var(--a-abstand-4); "
    "align-self: start; }",
    "textarea, select { width: 100%; box-sizing: border-box; font: inherit; padding: var(--a-abstand-2); "
    "border: var(--a-linie-dicke) solid var(--a-linie); border-radius: var(--a-radius-s); background: "
    "var(--a-grund); color: var(--a-text); margin-bottom: var(--a-abstand-2); }",
    "button { font: inherit; background: var(--a-akzent); color: var(--a-text-auf-akzent); border: none; "
    "border-radius: var(--a-radius-rund); padding: var(--a-abstand-2) var(--a-abstand-4); cursor: pointer; }",
    ".k { border-top: var(--a-linie-dicke) solid var(--a-linie); padding: var(--a-abstand-2) 0; } .leise { "
    "color: var(--a-text-leise); font-size: var(--a-groesse-1); }",
    ".fehler { color: var(--a-fehler); }",
    "@media (max-width: 760px) { main { grid-template-columns: 1fr; } }",
};

// Inside the page's sandbox the screens are documents of another origin: clicks arrive as frame
// messages then, and only from the page's own frames.
constexpr std::string_view SEITEN_SKRIPT = R"JS((function () {
  var k = zelta.daten.sammlung("kommentare");
  var gewaehlt = "";
  var wahl = document.querySelector("[data-k-bildschirm]");
  var anzeige = document.querySelector("[data-gewaehlt]");
  var rahmen = Array.prototype.slice.call(document.querySelectorAll("iframe"));
  function waehlen(f, a, tag) {
    gewaehlt = a == null ? "" : String(a);
    var figur = f.closest("figure");
    if (figur) wahl.value = figur.getAttribute("data-bildschirm");
    anzeige.textContent = "Gewählt: " + (tag == null ? "" : String(tag)) + " (" + gewaehlt + ")";
  }
  rahmen.forEach(function (f) {
    f.addEventListener("load", function () {
      var d;
      try { d = f.contentDocument; } catch (e) { return; }
      if (!d) return;
      d.addEventListener("click", function (ev) {
        var t = ev.target && ev.target.closest ? ev.target.closest("[data-a]") : null;
        if (!t) return;
        ev.preventDefault();
        waehlen(f, t.getAttribute("data-a"), t.tagName.toLowerCase());
      });
    });
  });
  window.addEventListener("message", function (ev) {
    var d = ev.data;
    if (!d || d.zelta !== "entwurf-ziel") return;
    for (var i = 0; i < rahmen.length; i++)
      if (rahmen[i].contentWindow === ev.source) { waehlen(rahmen[i], d.a, d.tag); return; }
  });
  var liste = document.querySelector("[data-k-liste]");
  function text(w) { return w == null ? "" : String(w); }
  function zeigen(s) {
    var docs = (s && s.docs) || [];
    while (liste.firstChild) liste.removeChild(liste.firstChild);
    if (!docs.length) {
      var p = document.createElement("p");
      p.className = "leise";
      p.textContent = "Noch keine Kommentare.";
      liste.appendChild(p);
      return;
    }
    docs.forEach(function (d) {
      var w = d.wert && typeof d.wert === "object" ? d.wert : {};
      var k = document.createElement("div");
      k.className = "k";
      k.setAttribute("data-kommentar", text(d.id));
      var t = document.createElement("div");
      t.textContent = text(w.text);
      var u = document.createElement("div");
      u.className = "leise";
      u.textContent = text(d.von) + " · " + text(w.bildschirm);
      k.appendChild(t);
      k.appendChild(u);
      liste.appendChild(k);
    });
  }
  k.beobachten(zeigen);
  var form = document.querySelector("[data-kommentar-form]");
  var feld = form.querySelector("[data-k-text]");
  var knopf = form.querySelector("[data-k-senden]");
  var fehler = form.querySelector("[data-k-fehler]");
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    fehler.hidden = true;
    var t = feld.value.trim();
    if (!t) {
      fehler.textContent = "Bitte einen Kommentar eingeben.";
      fehler.hidden = false;
      return;
    }
    knopf.disabled = true;
    knopf.textContent = "Sendet …";
    function fertig() { knopf.disabled = false; knopf.textContent = "Kommentieren"; }
    var id = Date.now().toString(36) + Math.random().toString(36).substring(2, 6);
    k.setzen(id, { text: t, bildschirm: wahl.value, element: gewaehlt }).then(function () {
      feld.value = "";
      fertig();
    }, function (e) {
      fehler.textContent = e && e.message ? e.message : String(e);
      fehler.hidden = false;
      fertig();
    });
  });
})();
)JS";

// One line: the framing page reads same-origin clicks itself; across origins only a message gets out.
constexpr std::string_view KLICK_SKRIPT =
    "<script>document.addEventListener(\"click\",function(e){var t=e.target&&e.target.closest?"
    "e.target.closest(\"[data-a]\"):null;if(!t||window.parent===window)return;try{if(window.parent."
    "document)return;}catch(x){}e.preventDefault();window.parent.postMessage({zelta:\"entwurf-ziel\",a:t."
    "getAttribute(\"data-a\"),tag:t.tagName.toLowerCase()},\"*\");});</script>";

// Written whole or not at all; a screen that cannot be written is missing from the page.
bool schreiben(const fs::path& p, std::string_view inhalt) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f)
        return false;
    const bool gut = std::fwrite(inhalt.data(), 1, inhalt.size(), f) == inhalt.size();
    return std::fclose(f) == 0 && gut;
}

// The share folder, private to this process (0700) and gone on every way out of the request.
struct TeilOrdner {
    fs::path pfad;
    TeilOrdner() {
        std::error_code ec;
        const fs::path basis = fs::temp_directory_path(ec);
        if (ec)
            throw lib::Fehler(500, "intern", ec.message());
        std::string muster = (basis / "zelta-entwurf-XXXXXX").string();
        if (!::mkdtemp(muster.data()))
            throw lib::Fehler(500, "intern", std::strerror(errno));
        pfad = muster;
    }
    ~TeilOrdner() {
        std::error_code ec;
        fs::remove_all(pfad, ec);
    }
    TeilOrdner(const TeilOrdner&) = delete;
    TeilOrdner& operator=(const TeilOrdner&) = delete;
};

const std::string* text_feld(const json& j, const char* name) {
    if (!j.is_object())
        return nullptr;
    const auto e = j.find(name);
    return e != j.end() && e->is_string() ? &e->get_ref<const std::string&>() : nullptr;
}

http::Antwort entwurf_teilen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    const http::Kopfzeilen kopf = kopf_kopie(anfrage);
    const std::string id = anfrage.param("id");
    const json k = koerper_lesen(anfrage, {{"email", Art::text, Pflicht::optional}});

    Entwurf e;
    json inhalt, eigen;
    {
        auto db = zustand.lesen();
        e = entwurf_lesen(db, id, a.konto.id);
        inhalt = variante_lesen(db, id, e.version);
        eigen = design_werte_lesen(db, e.projekt_id);
    }
    const json leer;
    const json regler = inhalt.is_object() && inhalt.contains("regler") && inhalt["regler"].is_array()
                            ? inhalt["regler"]
                            : json::array();
    const json& werte = inhalt.is_object() && inhalt.contains("werte") ? inhalt["werte"] : leer;
    const std::string name = "entwurf-" + id;
    const std::string titel = "Entwurf: " + e.titel;

    std::variant<int64_t, std::string> veroeffentlicht;
    {
        TeilOrdner ordner;
        std::vector<std::pair<std::string, std::string>> liste;
        if (inhalt.is_object() && inhalt.contains("bildschirme") && inhalt["bildschirme"].is_array())
            for (const auto& b : inhalt["bildschirme"]) {
                const std::string* bid = text_feld(b, "id");
                std::string kennung = bid ? *bid : "b";
                // The id becomes a file name and an attribute unescaped: only the id form may pass.
                if (!kennung_gueltig(kennung))
                    continue;
                const std::string* bname = text_feld(b, "name");
                const std::string* html = text_feld(b, "html");
                std::string doc = klickskript_einfuegen(seite_html(eigen, regler, werte, bname ? *bname : "",
                                                                   html ? std::string_view(*html) : ""));
                schreiben(ordner.pfad / ("b-" + kennung + ".html"), doc);
                liste.emplace_back(std::move(kennung), bname ? *bname : "");
            }
        schreiben(ordner.pfad / "index.html", teilseite_html(titel, liste));
        const ergebnisse::Herkunft herkunft{
            "entwurf",    a.konto.id,   e.projekt_id.empty() ? std::nullopt : std::optional(e.projekt_id),
            std::nullopt, std::nullopt, std::nullopt,
            std::nullopt};
        veroeffentlicht = ergebnisse::fassung_veroeffentlichen(zustand, name, ordner.pfad, titel,
                                                               std::nullopt, std::nullopt, herkunft,
                                                               fmt::format("Entwurf Version {}", e.version));
    }
    if (const auto* f = std::get_if<std::string>(&veroeffentlicht))
        throw lib::Fehler(500, "artefakt", *f);
    {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE entwuerfe SET artefakt=?1 WHERE id=?2");
        s.bind(1, name);
        s.bind(2, id);
        s.exec();
    }
    if (const auto email = k.contains("email") ? lib::trimmen_unicode(k["email"].get<std::string>()) : "";
        !email.empty())
        if (auto f = artefakte::freigabe_setzen(*zustand.datenbank, name, email, true))
            throw lib::Fehler(404, "konto_unbekannt", *f);
    json ansicht = entwurf_antwort(zustand, a.konto.id, id, kopf);
    json freigaben = json::array();
    {
        auto db = zustand.lesen();
        auto& s =
            db.sql("SELECT k.email FROM artefakt_freigaben f JOIN artefakte a ON a.id=f.artefakt_id JOIN "
                   "konten k ON k.id=f.konto_id WHERE a.name=?1 ORDER BY k.email");
        s.bind(1, name);
        while (s.executeStep())
            freigaben.push_back(s.getColumn(0).getString());
    }
    ansicht["freigaben"] = std::move(freigaben);
    return http::Antwort::json(ansicht);
}

} // namespace

std::string teilseite_html(std::string_view titel,
                           const std::vector<std::pair<std::string, std::string>>& bildschirme) {
    std::string s;
    s.reserve(TOKENS_CSS.size() + SEITEN_SKRIPT.size() + 2048 + bildschirme.size() * 256);
    s += "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>";
    s += lib::html_maskieren(titel);
    s += "</title>\n<style>";
    s += TOKENS_CSS;
    s += '\n';
    for (std::string_view r : SEITEN_REGELN) {
        s += r;
        s += '\n';
    }
    s += "</style></head><body><main><section>";
    for (const auto& [id, name] : bildschirme) {
        const std::string n = lib::html_maskieren(name);
        s += fmt::format(
            "<figure data-bildschirm=\"{0}\"><figcaption>{1}</figcaption><iframe src=\"b-{0}.html\" "
            "title=\"{1}\"></iframe></figure>",
            id, n);
    }
    s += "</section>\n<aside><h2>Kommentare</h2><p class=\"leise\" data-gewaehlt>Element im Entwurf "
         "anklicken, "
         "dann schreiben.</p>\n<form data-kommentar-form><select name=\"bildschirm\" data-k-bildschirm>";
    for (const auto& [id, name] : bildschirme)
        s += fmt::format("<option value=\"{}\">{}</option>", id, lib::html_maskieren(name));
    s += "</select><textarea name=\"text\" rows=\"3\" data-k-text "
         "placeholder=\"Kommentar\"></textarea><button "
         "type=\"submit\" data-k-senden>Kommentieren</button><p class=\"fehler\" data-k-fehler "
         "hidden></p></form>\n"
         "<div data-k-liste><p class=\"leise\">Lädt …</p></div></aside></main>\n<script>\n";
    s += SEITEN_SKRIPT;
    s += "</script></body></html>";
    return s;
}

std::string klickskript_einfuegen(std::string html) {
    const size_t p = html.rfind("</body>");
    if (p == std::string::npos)
        html += KLICK_SKRIPT;
    else
        html.insert(p, KLICK_SKRIPT);
    return html;
}

void seitenkommentare_uebernehmen(db::Datenbank& datenbank, const std::string& entwurf_id,
                                  const std::string& artefakt) {
    struct Kommentar {
        std::string id, bildschirm, element, text, von, at;
    };
    std::vector<Kommentar> neu;
    // Every view of a shared draft asks: the read connection finds what is new, so that the writer
    // is taken only when there is something to take over. The fixed ids keep two views from storing
    // one comment twice.
    try {
        auto db = datenbank.lesen();
        auto& s =
            db.sql("SELECT d.doc_id, d.wert, k.email, d.geaendert_at FROM artefakt_daten d JOIN artefakte a "
                   "ON a.id=d.artefakt_id LEFT JOIN konten k ON k.id=d.konto_id WHERE a.name=?1 AND "
                   "d.sammlung='kommentare' AND NOT EXISTS (SELECT 1 FROM entwurf_kommentare c WHERE "
                   "c.id='af-'||d.doc_id)");
        s.bind(1, artefakt);
        while (s.executeStep()) {
            const json w = lib::json_fremd_lesen(s.getColumn(1).getString());
            const std::string* roh = text_feld(w, "text");
            std::string text = roh ? lib::zeichen_anfang(*roh, 2000) : std::string();
            if (lib::trimmen_unicode(text).empty())
                continue;
            const std::string* bildschirm = text_feld(w, "bildschirm");
            const std::string* element = text_feld(w, "element");
            neu.push_back({"af-" + s.getColumn(0).getString(), bildschirm ? *bildschirm : "",
                           element ? *element : "", std::move(text),
                           db::optional_text(s.getColumn(2)).value_or(""), s.getColumn(3).getString()});
        }
    } catch (const SQLite::Exception&) {
        return;
    }
    if (neu.empty())
        return;
    try {
        auto db = datenbank.sperren();
        db::Transaktion t(*db);
        for (const Kommentar& k : neu) {
            try {
                auto& s =
                    db.sql("INSERT OR IGNORE INTO entwurf_kommentare(id, entwurf_id, bildschirm, element, "
                           "text, von, quelle, erstellt_at) VALUES (?1,?2,?3,?4,?5,?6,'af',?7)");
                s.bind(1, k.id);
                s.bind(2, entwurf_id);
                s.bind(3, k.bildschirm);
                s.bind(4, k.element);
                s.bind(5, k.text);
                s.bind(6, k.von);
                s.bind(7, k.at);
                s.exec();
            } catch (const SQLite::Exception&) {
                // One comment that cannot be stored keeps none of the others out.
            }
        }
        t.commit();
    } catch (const SQLite::Exception&) {
        // The view is built in any case; the comments come over at the next one.
    }
}

http::Router teilen_routen() {
    http::Router r;
    // Publishing writes and copies the page files.
    r.route("POST", "/api/v1/design/entwuerfe/{id}/teilen", entwurf_teilen, routen_optionen(true));
    return r;
}

} // namespace design
