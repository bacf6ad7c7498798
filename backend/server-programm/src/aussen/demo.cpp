// Public demo pages: putting a frozen page version online for 1 to 7 days, taking it down, the
// sweep of demos that ran out, the routes of the web interface and the agent tools.
#include "aussen/aussen.hpp"

#include "artefakte/artefakte.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "ergebnisse/ergebnisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <ctime>
#include <iostream>
#include <system_error>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace demo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr uint64_t TAGE_MAX = 7;
constexpr const char* DEMO_SPALTEN = "id, nr, von, erstellt_at, bis_unix, ende_at, ende_grund";

struct DemoSeite {
    std::string id;
    int64_t nr = 0;
    std::string von, erstellt_at;
    int64_t bis_unix = 0;
    std::optional<std::string> ende_at, ende_grund;
};

DemoSeite demo_zeile(SQLite::Statement& s) {
    auto opt = [&](int i) {
        return s.getColumn(i).isNull() ? std::nullopt
                                       : std::optional<std::string>(s.getColumn(i).getString());
    };
    return {s.getColumn(0).getString(),
            s.getColumn(1).getInt64(),
            s.getColumn(2).getString(),
            s.getColumn(3).getString(),
            s.getColumn(4).getInt64(),
            opt(5),
            opt(6)};
}

std::optional<DemoSeite> offene_demo_lesen(SQLite::Database& v, const std::string& artefakt_id) {
    SQLite::Statement s(
        v, fmt::format("SELECT {} FROM demo_seiten WHERE artefakt_id=?1 AND ende_at IS NULL", DEMO_SPALTEN));
    s.bind(1, artefakt_id);
    if (!s.executeStep())
        return std::nullopt;
    return demo_zeile(s);
}

std::optional<artefakte::Artefakt> artefakt_suchen(SQLite::Database& v, const std::string& name) {
    SQLite::Statement s(v, artefakte::ARTEFAKT_SQL);
    return artefakte::artefakt_abfragen(s, name);
}

int64_t jetzt_unix() {
    return static_cast<int64_t>(std::time(nullptr));
}

void weg(const fs::path& ordner) {
    std::error_code f;
    fs::remove_all(ordner, f);
}

// What the first lock of a creation found: the page and the version to copy.
struct Vorlage {
    artefakte::Artefakt seite;
    int64_t nr = 0;
};

Vorlage vorlage_pruefen(SQLite::Database& v, const std::string& name, std::optional<int64_t> fassung,
                        int64_t jetzt) {
    std::optional<artefakte::Artefakt> a;
    try {
        a = artefakt_suchen(v, name);
    } catch (const SQLite::Exception& e) {
        throw lib::Fehler(500, "intern", e.what());
    }
    if (!a)
        throw lib::Fehler(404, "nicht_gefunden", "Seite nicht gefunden.");
    if (a->art != "seite")
        throw lib::fehler_ungueltig("keine_seite", "Nur Seiten lassen sich live stellen.");
    const int64_t nr = fassung.value_or(a->fassung);
    if (nr < 1 || nr > a->fassung)
        throw lib::fehler_ungueltig("fassung_ungueltig", "Diese Fassung gibt es nicht.");
    try {
        if (auto offen = offene_demo_lesen(v, a->id); offen && offen->bis_unix > jetzt)
            throw lib::Fehler(409, "schon_live", "Die Seite ist schon live. Erst herunternehmen.");
    } catch (const SQLite::Exception&) {
    }
    return {std::move(*a), nr};
}

} // namespace

std::string zeit_text(int64_t s) {
    return lib::zeit_text_aus_ms(s * 1000).substr(0, 19) + "Z";
}

json demo_anlegen(const ereignisse::ServerZustand& zustand, const std::string& name, uint64_t tage,
                  std::optional<int64_t> fassung, const std::string& wer, const std::string& von,
                  int64_t jetzt) {
    if (tage < 1 || tage > TAGE_MAX)
        throw lib::fehler_ungueltig("tage_ungueltig", "Dauer: 1 bis 7 Tage.");
    Vorlage vor;
    {
        auto db = zustand.db();
        vor = vorlage_pruefen(db.verbindung(), name, fassung, jetzt);
    }
    const fs::path quelle = artefakte::artefakt_ordner(zustand) / vor.seite.name / std::to_string(vor.nr);
    std::error_code f;
    if (!fs::is_regular_file(quelle / "index.html", f))
        throw lib::Fehler(404, "fassung_fehlt", "Die Dateien dieser Fassung fehlen.");
    const std::string id = lib::zufall_kennung(6);
    const fs::path ordner = demo_ordner(zustand);
    // The copy is made beside its place, without the lock, and moved in under it; the hidden name
    // keeps it out of every lookup until then.
    const fs::path neu = ordner / (".neu-" + id);
    uint64_t dateien = 0, bytes = 0;
    if (auto fehler = ergebnisse::ordner_kopieren(quelle, neu, dateien, bytes)) {
        weg(neu);
        throw lib::Fehler(500, "kopie_fehler", fmt::format("Kopie nicht angelegt: {}", *fehler));
    }
    auto db = zustand.db();
    auto& v = db.verbindung();
    try {
        vor = vorlage_pruefen(v, name, fassung, jetzt);
    } catch (...) {
        weg(neu);
        throw;
    }
    abgelaufene_beenden(zustand, v, jetzt);
    const fs::path ziel = ordner / id;
    fs::rename(neu, ziel, f);
    if (f) {
        weg(neu);
        throw lib::Fehler(500, "kopie_fehler", fmt::format("Kopie nicht angelegt: {}", f.message()));
    }
    const int64_t bis = jetzt + static_cast<int64_t>(tage) * 86400;
    const std::string erstellt = zeit_text(jetzt), bis_text = zeit_text(bis);
    try {
        SQLite::Statement s(
            v, "INSERT INTO demo_seiten(id, artefakt_id, name, nr, konto_id, wer, von, erstellt_at, "
               "bis_at, bis_unix) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        s.bind(1, id);
        s.bind(2, vor.seite.id);
        s.bind(3, vor.seite.name);
        s.bind(4, vor.nr);
        s.bind(5, vor.seite.konto_id);
        s.bind(6, wer);
        s.bind(7, von);
        s.bind(8, erstellt);
        s.bind(9, bis_text);
        s.bind(10, bis);
        s.exec();
    } catch (const SQLite::Exception& e) {
        weg(ziel);
        throw lib::Fehler(409, "schon_live", fmt::format("Nicht live gestellt: {}", e.what()));
    }
    verwaltung::protokollieren(v, vor.seite.konto_id, wer, "demo_live",
                               fmt::format("{}@{} {} bis {} ({})", vor.seite.name, vor.nr, id, bis_text, von),
                               std::nullopt);
    return {{"id", id}, {"nr", vor.nr}, {"bis", bis_text}, {"von", von}, {"erstellt", erstellt}};
}

std::variant<std::string, std::monostate, std::pair<int, std::string>>
herunternehmen(const ereignisse::ServerZustand& zustand, const std::string& name, const std::string& wer) {
    using E = std::variant<std::string, std::monostate, std::pair<int, std::string>>;
    auto db = zustand.db();
    auto& v = db.verbindung();
    try {
        auto a = artefakt_suchen(v, name);
        if (!a)
            return E(std::in_place_index<2>, 404, "Seite nicht gefunden.");
        auto offen = offene_demo_lesen(v, a->id);
        if (!offen)
            return E(std::in_place_index<1>);
        demo_beenden(zustand, v, offen->id, a->konto_id, wer, "heruntergenommen",
                     fmt::format("{} {}", a->name, offen->id));
        return E(std::in_place_index<0>, offen->id);
    } catch (const SQLite::Exception& e) {
        return E(std::in_place_index<2>, 500, e.what());
    }
}

size_t abgelaufene_beenden(const ereignisse::ServerZustand& zustand, SQLite::Database& v, int64_t jetzt) {
    struct Ende {
        std::string id, konto, name;
        bool geloescht;
    };
    std::vector<Ende> enden;
    try {
        SQLite::Statement s(
            v, "SELECT d.id, d.konto_id, d.name, a.id IS NULL FROM demo_seiten d LEFT JOIN artefakte a "
               "ON a.id=d.artefakt_id WHERE d.ende_at IS NULL AND (d.bis_unix <= ?1 OR a.id IS NULL)");
        s.bind(1, jetzt);
        while (s.executeStep())
            enden.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                             s.getColumn(2).getString(), s.getColumn(3).getInt() != 0});
    } catch (const std::exception&) {
        enden.clear();
    }
    for (const auto& e : enden)
        demo_beenden(zustand, v, e.id, e.konto, "zeitgeber", e.geloescht ? "geloescht" : "abgelaufen",
                     fmt::format("{} {}", e.name, e.id));
    std::error_code f;
    const auto jetzt_datei = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(demo_ordner(zustand), f), ende; !f && it != ende; it.increment(f)) {
        const std::string name = it->path().filename().string();
        std::error_code g;
        const auto zeit = it->last_write_time(g);
        if (g)
            continue;
        const auto alter = jetzt_datei - zeit;
        if (alter >= fs::file_time_type::duration::zero() && alter < std::chrono::seconds(120))
            continue;
        try {
            SQLite::Statement s(v, "SELECT 1 FROM demo_seiten WHERE id=?1 AND ende_at IS NULL");
            s.bind(1, name);
            if (s.executeStep())
                continue;
        } catch (const std::exception&) {
            continue;
        }
        fs::remove_all(it->path(), g);
    }
    return enden.size();
}

size_t ablauf_pruefen(const ereignisse::ServerZustand& zustand, int64_t jetzt) {
    auto db = zustand.db();
    return abgelaufene_beenden(zustand, db.verbindung(), jetzt);
}

void ablauf_schleife(const ereignisse::ServerZustand& zustand, std::stop_token stopp) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stopp.stop_requested()) {
        size_t n = 0;
        try {
            n = ablauf_pruefen(zustand, jetzt_unix());
        } catch (const std::exception&) {
        }
        if (n > 0)
            std::cerr << fmt::format("demo: {} oeffentliche Seite(n) abgelaufen und heruntergenommen\n", n);
        std::unique_lock sperre(m);
        cv.wait_for(sperre, stopp, std::chrono::seconds(30), [] { return false; });
    }
}

std::string oeffentliche_adresse(const std::optional<std::string>& host, const std::string& schema) {
    if (auto a = lib::umgebung_lesen("ZELTA_DEMO_ADRESSE")) {
        std::string t = lib::trimmen_unicode(*a);
        while (!t.empty() && t.back() == '/')
            t.pop_back();
        if (!t.empty())
            return t;
    }
    if (host) {
        std::string h = lib::trimmen_unicode(*host);
        if (!h.empty()) {
            if (h.size() > 3 && h.compare(0, 3, "os.") == 0)
                h.erase(0, 3);
            return fmt::format("{}://demo.{}", schema, h);
        }
    }
    return "https://demo.zelta.app";
}

// ---------------------------------------------------------------- routes

namespace {

std::string adresse_der_anfrage(const http::Anfrage& anfrage, const ereignisse::ServerZustand& zustand) {
    const std::string* host = anfrage.kopf("host");
    std::optional<std::string> h;
    if (host && lib::sichtbar(*host))
        h = *host;
    return oeffentliche_adresse(h, zustand.konfig().https ? "https" : "http");
}

json demo_json(const DemoSeite& d, const std::string& basis) {
    return {{"id", d.id},
            {"url", fmt::format("{}/{}/", basis, d.id)},
            {"nr", d.nr},
            {"von", d.von},
            {"erstellt", d.erstellt_at},
            {"bis", zeit_text(d.bis_unix)},
            {"ende", d.ende_at ? json(*d.ende_at) : json(nullptr)},
            {"grund", d.ende_grund ? json(*d.ende_grund) : json(nullptr)}};
}

json stand_json(SQLite::Database& v, const artefakte::Artefakt& a, bool darf, const std::string& basis) {
    json live = nullptr, zuletzt = nullptr;
    auto offen = offene_demo_lesen(v, a.id);
    if (offen && jetzt_unix() >= offen->bis_unix) {
        offen->ende_at = zeit_text(offen->bis_unix);
        offen->ende_grund = "abgelaufen";
        zuletzt = demo_json(*offen, basis);
    } else {
        if (offen)
            live = demo_json(*offen, basis);
        SQLite::Statement s(
            v, fmt::format("SELECT {} FROM demo_seiten WHERE artefakt_id=?1 AND ende_at IS NOT NULL "
                           "ORDER BY ende_at DESC, rowid DESC LIMIT 1",
                           DEMO_SPALTEN));
        s.bind(1, a.id);
        if (s.executeStep())
            zuletzt = demo_json(demo_zeile(s), basis);
    }
    return {
        {"darf", darf}, {"max_tage", TAGE_MAX}, {"fassung", a.fassung}, {"live", live}, {"zuletzt", zuletzt}};
}

// The page as the caller may see it, and its status object, under one hold of the lock.
http::Antwort stand_antwort(const ereignisse::ServerZustand& zustand, const http::Anfrage& anfrage,
                            const sitzung::Angemeldet& wer, std::optional<bool> darf, uint16_t status) {
    auto db = zustand.db();
    const auto a = artefakte::artefakt_laden(db, anfrage.param("name"), wer);
    try {
        const bool d = darf.value_or(a.konto_id == wer.konto.id && a.art == "seite");
        return http::Antwort::json(stand_json(db.verbindung(), a, d, adresse_der_anfrage(anfrage, zustand)),
                                   status);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

http::Antwort stand_abrufen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    return stand_antwort(zustand, anfrage, wer, std::nullopt, 200);
}

http::Antwort live_stellen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json k = lib::record_lesen(http::json_koerper(anfrage), {"tage", "nr"}, 0);
    const auto tage = lib::zahl_feld_opt(k, "tage");
    const auto nr = lib::zahl_feld_opt(k, "nr");
    {
        auto db = zustand.db();
        const auto a = artefakte::artefakt_laden(db, anfrage.param("name"), wer);
        if (a.konto_id != wer.konto.id || a.art != "seite")
            throw lib::Fehler(403, "nicht_eigentuemer", "Live stellen darf nur der Eigentümer der Seite.");
    }
    const int64_t t = tage.value_or(static_cast<int64_t>(TAGE_MAX));
    demo_anlegen(zustand, anfrage.param("name"), t < 0 ? 0 : static_cast<uint64_t>(t), nr, wer.konto.id,
                 "nutzer", jetzt_unix());
    return stand_antwort(zustand, anfrage, wer, true, 201);
}

http::Antwort herunternehmen_anfrage(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    {
        auto db = zustand.db();
        const auto a = artefakte::artefakt_laden(db, anfrage.param("name"), wer);
        const bool owner = wer.konto.rolle == "staff" && wer.konto.hauptnutzer;
        if (a.konto_id != wer.konto.id && !owner)
            throw lib::Fehler(403, "nicht_eigentuemer",
                              "Herunternehmen darf nur der Eigentümer der Seite oder der Owner.");
    }
    auto e = herunternehmen(zustand, anfrage.param("name"), wer.konto.id);
    if (auto* f = std::get_if<2>(&e))
        throw lib::Fehler(500, "intern", f->second);
    if (e.index() == 1)
        throw lib::Fehler(404, "nicht_live", "Die Seite ist nicht live.");
    return stand_antwort(zustand, anfrage, wer, std::nullopt, 200);
}

} // namespace

http::Router router() {
    http::Router r;
    // Putting online copies a page version; taking down removes the copy.
    r.route("GET", "/api/v1/artefakte/{name}/demo", stand_abrufen);
    r.route("POST", "/api/v1/artefakte/{name}/demo", live_stellen, {.blockierend = true});
    r.route("DELETE", "/api/v1/artefakte/{name}/demo", herunternehmen_anfrage, {.blockierend = true});
    return r;
}

// ---------------------------------------------------------------- agent tools

std::pair<bool, std::string> demo_werkzeug(const ereignisse::ServerZustand& zustand,
                                           const std::optional<std::string>& konto_id,
                                           const std::string& werkzeug, const json& argumente) {
    if (!konto_id || konto_id->empty())
        return {true, "Dieser Lauf hat kein Konto."};
    const auto name = lib::text_getrimmt(argumente, "name");
    if (!name)
        return {true, "name (Name der Seite) fehlt"};
    {
        auto db = zustand.db();
        try {
            auto a = artefakt_suchen(db.verbindung(), *name);
            if (!a || a->konto_id != *konto_id)
                return {true, fmt::format("Seite {} gibt es in deinem Konto nicht.", *name)};
            if (a->art != "seite")
                return {true, "Nur Seiten lassen sich live stellen."};
        } catch (const SQLite::Exception& e) {
            return {true, e.what()};
        }
    }
    const std::string basis = oeffentliche_adresse(std::nullopt, "https");
    if (werkzeug == "artefakt_herunternehmen") {
        auto e = herunternehmen(zustand, *name, *konto_id);
        if (auto* f = std::get_if<2>(&e))
            return {true, f->second};
        if (e.index() == 1)
            return {false, fmt::format("{} war nicht live.", *name)};
        return {false,
                fmt::format("Heruntergenommen: {}/{}/ zeigt nichts mehr. Die Seite bleibt privat im OS.",
                            basis, std::get<0>(e))};
    }
    auto ganz = [&](const char* feld) -> std::optional<int64_t> {
        auto it = argumente.is_object() ? argumente.find(feld) : argumente.end();
        if (it == argumente.end() || !it->is_number_integer())
            return std::nullopt;
        if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return std::nullopt;
        return it->get<int64_t>();
    };
    const int64_t tage = ganz("tage").value_or(static_cast<int64_t>(TAGE_MAX));
    try {
        const json r = demo_anlegen(zustand, *name, tage < 0 ? 0 : static_cast<uint64_t>(tage),
                                    ganz("fassung"), *konto_id, "ki", jetzt_unix());
        std::string bis = r["bis"].get<std::string>();
        std::replace(bis.begin(), bis.end(), 'T', ' ');
        while (!bis.empty() && bis.back() == 'Z')
            bis.pop_back();
        return {
            false,
            fmt::format(
                "Live: {}/{}/ (Fassung {}, öffentlich ohne Anmeldung) bis {} UTC. Danach nimmt das OS sie "
                "von selbst herunter; vorher: artefakt_herunternehmen {{\"name\":\"{}\"}}.",
                basis, r["id"].get<std::string>(), r["nr"].dump(), bis, *name)};
    } catch (const lib::Fehler& f) {
        return {true, f.meldung};
    }
}

} // namespace demo
