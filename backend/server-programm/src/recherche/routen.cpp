// The HTTP side of research runs: list, start, read, stop, delete and export; the direct search and
// the search settings.
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "buero/buero.hpp"
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "recherche/intern.hpp"
#include "workflows/workflows.hpp"
#include "zugang/zugang.hpp"

using nlohmann::json;

namespace recherche {

namespace {

constexpr const char* BRAVE_BASIS = "https://api.search.brave.com";

std::optional<std::string> lesen(SQLite::Database& v, const std::string& schluessel) {
    try {
        return db::einstellung_lesen(v, schluessel);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool leer(const std::optional<std::string>& w) {
    return !w || lib::trimmen_unicode(*w).empty();
}

// Digits with at most one leading "+", up to 4294967295; else none.
std::optional<uint32_t> takt_zahl(std::string_view t) {
    if (auto n = lib::dezimal_lesen(t); n && *n <= UINT32_MAX)
        return static_cast<uint32_t>(*n);
    return std::nullopt;
}

void stuecke_anhaengen(std::vector<std::string>& aus, std::string_view text) {
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t e = text.find_first_of(", ", pos);
        auto stueck = lib::trimmen_unicode(text.substr(pos, e == std::string_view::npos ? e : e - pos));
        if (!stueck.empty())
            aus.push_back(std::move(stueck));
        if (e == std::string_view::npos)
            break;
        pos = e + 1;
    }
}

json ansicht(const ereignisse::ServerZustand& zustand) {
    auto db = zustand.db();
    auto& v = db.verbindung();
    const auto brave = lesen(v, "suche.brave_schluessel");
    const auto searxng = lesen(v, "suche.searxng");
    const auto takt = lesen(v, "suche.takt_je_minute");
    json reihenfolge = json::array();
    for (const auto& d : such_einstellungen(zustand, v).dienste)
        reihenfolge.push_back(d.name);
    reihenfolge.push_back("duckduckgo");
    return {{"brave", !leer(brave)},
            {"searxng", leer(searxng) ? json(nullptr) : json(*searxng)},
            {"takt_je_minute", takt ? takt_zahl(*takt).value_or(30) : 30},
            {"reihenfolge", reihenfolge}};
}

std::optional<std::string> text_oder_null(const json& j, const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw lib::TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: Feld „{}“: Text erwartet.", k));
    return it->get<std::string>();
}

http::Antwort einstellungen_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    return http::Antwort::json(ansicht(zustand));
}

http::Antwort einstellungen_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    const auto brave = text_oder_null(j, "brave_schluessel");
    const auto searxng = text_oder_null(j, "searxng");
    std::optional<uint32_t> takt;
    if (auto it = j.find("takt_je_minute"); it != j.end() && !it->is_null()) {
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „takt_je_minute“: Zahl erwartet.");
        if (it->get<uint64_t>() > UINT32_MAX)
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „takt_je_minute“: Zahl zu groß.");
        takt = static_cast<uint32_t>(it->get<uint64_t>());
    }
    if (a.konto.rolle != "staff")
        throw lib::Fehler(403, "nur_staff", "Nur Staff stellt die Suche ein.");
    {
        auto db = zustand.db();
        try {
            if (brave) {
                const std::string k = lib::trimmen_unicode(*brave);
                db::einstellung_setzen(db.verbindung(), "suche.brave_schluessel",
                                       k.empty() ? std::string()
                                                 : geheim::versiegeln(*zustand.schluessel, k));
            }
            if (searxng) {
                const std::string s = lib::trimmen_unicode(*searxng);
                if (!s.empty() && !s.starts_with("http://") && !s.starts_with("https://"))
                    throw lib::Fehler(400, "adresse",
                                      "SearXNG-Adresse muss mit http:// oder https:// beginnen.");
                db::einstellung_setzen(db.verbindung(), "suche.searxng", s);
            }
            if (takt)
                db::einstellung_setzen(db.verbindung(), "suche.takt_je_minute",
                                       std::to_string(std::min<uint32_t>(*takt, 10000)));
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    return http::Antwort::json(ansicht(zustand));
}

http::Antwort suche_direkt(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    const std::string frage = lib::text_feld(j, "frage");
    auto u = workflows::suche_vorbereiten(zustand, a.konto.id);
    // A linked server asks here through its own "cloud" service: asking on would let two linked
    // servers ask each other in a circle.
    std::erase_if(u.such_anbieter, [](const auto& d) { return d.name == "cloud"; });
    auto r = werkzeuge::netz::web_suchen(u, frage);
    if (auto* fehler = std::get_if<std::string>(&r))
        throw lib::Fehler(502, "suche_fehlgeschlagen", *fehler);
    const auto& e = std::get<werkzeuge::netz::SuchErgebnis>(r);
    json treffer = json::array();
    for (const auto& t : e.treffer)
        treffer.push_back(json::array({t.titel, t.url, t.auszug}));
    return http::Antwort::json({{"anbieter", e.anbieter}, {"treffer", treffer}});
}

// ---------------------------------------------------------------- research runs

http::Antwort auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    json liste = json::array();
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT id, frage, dauer, zustand, schritt, erstellt_at, json_array_length(quellen) FROM "
                   "recherchen WHERE konto_id=?1 ORDER BY erstellt_at DESC LIMIT 50");
        s.bind(1, a.konto.id);
        while (s.executeStep())
            liste.push_back({{"id", s.getColumn(0).getString()},
                             {"frage", s.getColumn(1).getString()},
                             {"dauer", s.getColumn(2).getString()},
                             {"zustand", s.getColumn(3).getString()},
                             {"schritt", s.getColumn(4).getString()},
                             {"erstellt_at", s.getColumn(5).getString()},
                             {"quellen", s.getColumn(6).getInt64()}});
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"recherchen", liste}});
}

http::Antwort starten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    const std::string frage_roh = lib::text_feld(j, "frage");
    const std::string anbieter = lib::text_feld(j, "anbieter");
    const std::string modell = lib::text_feld(j, "modell");
    const auto dauer_roh = lib::text_feld_opt(j, "dauer");
    const std::string frage = lib::trimmen_unicode(frage_roh);
    if (frage.empty())
        throw lib::Fehler(400, "frage_fehlt", "Bitte eine Frage eingeben.");
    const std::string dauer = dauer_roh && *dauer_roh == "gruendlich" ? "gruendlich" : "schnell";
    modelle::ModellZugang zugang;
    {
        auto db = zustand.db();
        zugang = chats::modell_zugang_waehlen(zustand, db, a.konto.id, anbieter, std::nullopt).zugang;
    }
    const std::string id = lib::zufall_kennung(8);
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO recherchen(id, konto_id, frage, dauer, anbieter, modell, erstellt_at) VALUES "
                   "(?1,?2,?3,?4,?5,?6,?7)");
        s.bind(1, id);
        s.bind(2, a.konto.id);
        s.bind(3, frage);
        s.bind(4, dauer);
        s.bind(5, anbieter);
        s.bind(6, modell);
        s.bind(7, lib::jetzt_text());
        s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    auto signal = std::make_shared<Stoppsignal>();
    laufend_eintragen(id, signal);
    std::thread(lauf, LaufStart{std::move(zugang), a.konto.id, a.konto.sprache, id, modell, frage, dauer,
                                zustand, std::move(signal)})
        .detach();
    return http::Antwort::json({{"id", id}, {"zustand", "laeuft"}}, 201);
}

json laden(ereignisse::ServerZustand& zustand, const std::string& id, const std::string& konto) {
    auto db = zustand.db();
    return recherche_laden(db.verbindung(), id, konto);
}

http::Antwort abrufen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    json r = laden(zustand, anfrage.param("id"), a.konto.id);
    if (auto it = r.find("artefakt"); it != r.end() && it->is_string())
        r["artefakt_url"] = buero::oeffentliche_adresse(zustand, anfrage, it->get<std::string>());
    return http::Antwort::json(r);
}

http::Antwort stoppen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    laden(zustand, id, a.konto.id);
    if (!laufend_stoppen(id))
        throw lib::Fehler(409, "recherche_vorbei", "Diese Recherche läuft nicht mehr.");
    return http::Antwort::json({{"ok", true}});
}

http::Antwort loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    laden(zustand, id, a.konto.id);
    laufend_entfernen(id, true);
    try {
        auto db = zustand.db();
        auto& s = db.sql("DELETE FROM recherchen WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, a.konto.id);
        s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"ok", true}});
}

http::Antwort exportieren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const std::string& format = anfrage.param("format");
    json r = laden(zustand, id, a.konto.id);
    auto b = r.is_object() ? r.find("bericht") : r.end();
    if (!r.is_object() || b == r.end() || !b->is_string())
        throw lib::Fehler(409, "kein_bericht", "Noch kein Bericht.");
    const std::string& bericht = b->get_ref<const std::string&>();
    auto f = r.find("frage");
    const std::string titel =
        titel_kuerzen(f != r.end() && f->is_string() ? f->get<std::string>() : "Recherche");
    const auto quellen = quellen_eintraege(r.value("quellen", json::array()));
    http::Antwort antwort;
    std::string typ;
    if (format == "md") {
        antwort.koerper = bericht + "\n\n## Quellen\n";
        for (const auto& q : quellen)
            antwort.koerper += fmt::format("[{}] {} – {}\n", q.nr, q.titel, q.url);
        typ = "text/markdown; charset=utf-8";
    } else if (format == "html") {
        antwort.koerper = buero::exportieren::html_erstellen(titel, bericht, quellen);
        typ = "text/html; charset=utf-8";
    } else if (format == "docx") {
        antwort.koerper = buero::exportieren::docx_erstellen(titel, bericht, quellen);
        typ = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    } else if (format == "pdf") {
        antwort.koerper = buero::pdf_aus_text(titel, bericht, quellen);
        typ = "application/pdf";
    } else {
        throw lib::Fehler(400, "format", "Format: md, html, docx oder pdf.");
    }
    antwort.kopf_setzen("content-type", typ);
    antwort.kopf_setzen("content-disposition",
                        fmt::format("attachment; filename=\"recherche-{}.{}\"", id, format));
    return antwort;
}

} // namespace

SuchEinstellungen such_einstellungen(const ereignisse::ServerZustand& zustand, SQLite::Database& v) {
    return such_einstellungen_lesen(v, zustand.schluessel.get());
}

SuchEinstellungen such_einstellungen_lesen(SQLite::Database& v,
                                           const std::array<unsigned char, 32>* schluessel) {
    SuchEinstellungen e;
    if (auto s = lesen(v, "suche.brave_schluessel"); !leer(s) && schluessel)
        if (auto k = geheim::oeffnen(*schluessel, *s); k && !k->empty()) {
            auto basis = lesen(v, "suche.brave_basis");
            e.dienste.push_back({"brave", leer(basis) ? std::string(BRAVE_BASIS) : *basis, std::move(*k)});
        }
    if (auto s = lesen(v, "suche.searxng"); !leer(s))
        e.dienste.push_back({"searxng", *s, std::nullopt});
    if (auto s = lesen(v, "suche.takt_je_minute"))
        e.takt_je_minute = takt_zahl(lib::trimmen_unicode(*s)).value_or(30);
    if (auto s = lesen(v, "werkzeuge.netz_ausnahmen"); !leer(s))
        stuecke_anhaengen(e.netz_ausnahmen, *s);
    if (auto s = lib::umgebung_lesen("ZELTA_NETZ_AUSNAHMEN"))
        stuecke_anhaengen(e.netz_ausnahmen, *s);
    if (auto s = lesen(v, "browser.programm"); !leer(s))
        e.browser_programm = *s;
    else if (auto s = lib::umgebung_lesen("ZELTA_BROWSER_PROGRAMM"); s && !s->empty())
        e.browser_programm = *s;
    e.zwischenspeicher = true;
    return e;
}

void such_einstellungen_eintragen() {
    werkzeuge::such_einstellungen_leser_setzen(such_einstellungen_lesen);
}

http::Router router() {
    http::Router r;
    const http::RoutenOptionen warten{.blockierend = true};
    r.route("GET", "/api/v1/recherchen", auflisten, warten);
    r.route("POST", "/api/v1/recherchen", starten, warten);
    r.route("GET", "/api/v1/recherchen/{id}", abrufen, warten);
    r.route("DELETE", "/api/v1/recherchen/{id}", loeschen, warten);
    r.route("POST", "/api/v1/recherchen/{id}/stopp", stoppen, warten);
    r.route("GET", "/api/v1/recherchen/{id}/export/{format}", exportieren, warten);
    r.route("POST", "/api/v1/suche", suche_direkt, warten);
    r.route("GET", "/api/v1/suche/einstellungen", einstellungen_lesen, warten);
    r.route("PUT", "/api/v1/suche/einstellungen", einstellungen_setzen, warten);
    return r;
}

} // namespace recherche
