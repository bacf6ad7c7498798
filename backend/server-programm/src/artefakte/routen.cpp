// The artefact API: list, detail and deletion of whole artefacts, their shares, and the route table.
#include "artefakte/artefakte.hpp"

#include <atomic>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace artefakte {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

[[noreturn]] void db_fehler(const SQLite::Exception& e) {
    throw lib::datenbank_fehler(e.what(), e.getErrorCode());
}

// The list in one statement: access, the plan counts and the order are the database's work.
constexpr const char* LISTE_SQL =
    "SELECT a.name, a.geaendert_at, a.beschreibung, a.konto_id, a.fassung, a.gruppe, a.titel, "
    "EXISTS (SELECT 1 FROM artefakt_daten WHERE artefakt_id=a.id AND sammlung='plan' AND doc_id='kopf'), "
    "(SELECT COUNT(*) FROM artefakt_daten WHERE artefakt_id=a.id AND sammlung='schritte'), "
    "(SELECT COUNT(*) FROM artefakt_daten WHERE artefakt_id=a.id AND sammlung='schritte' AND "
    "json_extract(wert,'$.status')='fertig') FROM artefakte a WHERE ?1 OR a.konto_id=?2 OR EXISTS "
    "(SELECT 1 FROM artefakt_freigaben f WHERE f.artefakt_id=a.id AND f.konto_id=?2) "
    "ORDER BY a.geaendert_at DESC";

http::Antwort artefakte_auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<std::string> praefix;
    for (auto& [k, w] : http::abfrage_paare(anfrage.abfrage))
        if (k == "praefix" && !praefix)
            praefix = std::move(w);
    json liste = json::array();
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql(LISTE_SQL);
            s.bind(1, wer.konto.rolle == "staff" && wer.konto.hauptnutzer ? 1 : 0);
            s.bind(2, wer.konto.id);
            while (s.executeStep()) {
                std::string name = s.getColumn(0).getString();
                if (praefix && !name.starts_with(*praefix))
                    continue;
                const std::string at = s.getColumn(1).getString();
                liste.push_back(
                    json{{"at", at},
                         {"beschreibung", s.getColumn(2).getString()},
                         {"eigen", s.getColumn(3).getString() == wer.konto.id},
                         {"fassung", s.getColumn(4).getInt64()},
                         {"geaendert_at", at},
                         {"gruppe", s.getColumn(5).getString()},
                         {"name", std::move(name)},
                         {"plan", s.getColumn(7).getInt() ? json{{"fertig", s.getColumn(9).getInt64()},
                                                                 {"gesamt", s.getColumn(8).getInt64()}}
                                                          : json(nullptr)},
                         {"titel", s.getColumn(6).getString()}});
            }
            s.reset();
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
    }
    return http::Antwort::json(json{{"artefakte", std::move(liste)}});
}

http::Antwort artefakt_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& name = anfrage.param("name");
    json aus;
    {
        auto db = zustand.db();
        const Artefakt a = artefakt_laden(db, name, wer);
        const bool verwalten = darf_verwalten(a, wer.konto);
        json fassungen = json::array();
        try {
            auto& s = db.sql(
                "SELECT f.nr, f.notiz, f.dateien, f.groesse, f.erstellt_at, COALESCE(f.herkunft, ''), "
                "c.titel, r.auftrag FROM artefakt_fassungen f "
                "LEFT JOIN chats c ON c.id = f.chat_id AND c.konto_id = ?2 LEFT JOIN rollen_laeufe r ON "
                "r.id = f.rollenlauf_id AND r.konto_id = ?2 "
                "WHERE f.artefakt_id=?1 ORDER BY f.nr DESC");
            s.bind(1, a.id);
            s.bind(2, a.konto_id);
            while (s.executeStep())
                fassungen.push_back(fassung_eintrag(s, wer.konto.sprache, verwalten));
            s.reset();
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
        aus = json{{"darf_teilen", verwalten},
                   {"fassung", a.fassung},
                   {"fassungen", std::move(fassungen)},
                   {"name", a.name},
                   {"titel", a.titel}};
    }
    return http::Antwort::json(aus);
}

http::Antwort artefakt_entfernen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& name = anfrage.param("name");
    {
        auto db = zustand.db();
        const Artefakt a = artefakt_laden(db, name, wer);
        if (!darf_verwalten(a, wer.konto))
            throw lib::Fehler(403, "verboten", "Löschen darf nur der Eigentümer oder Staff.");
    }
    if (auto fehler = artefakt_loeschen(zustand, name))
        throw lib::Fehler(500, "intern", *fehler);
    return http::Antwort::json(json{{"ok", true}});
}

// ---------------------------------------------------------------- shares

json freigaben_antwort(db::Datenbank::Sperre& db, const Artefakt& a) {
    return json{{"freigaben", freigaben_lesen(db, a)}};
}

http::Antwort freigaben_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& name = anfrage.param("name");
    json aus;
    {
        auto db = zustand.db();
        const Artefakt a = teilen_pruefen(db, name, wer);
        aus = freigaben_antwort(db, a);
    }
    return http::Antwort::json(aus);
}

http::Antwort freigabe_hinzufuegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& name = anfrage.param("name");
    const json koerper = http::json_koerper(anfrage);
    const std::string email = lib::trimmen_unicode(lib::text_feld(lib::json_objekt(koerper), "email"));
    if (email.find('@') == std::string::npos)
        throw lib::Fehler(400, "email_ungueltig", "Bitte eine E-Mail-Adresse eingeben.");
    json aus;
    {
        auto db = zustand.db();
        const Artefakt a = teilen_pruefen(db, name, wer);
        std::string konto;
        try {
            auto& s = db.sql("SELECT id FROM konten WHERE email_norm=lower(?1)");
            s.bind(1, email);
            const bool da = s.executeStep();
            if (da)
                konto = s.getColumn(0).getString();
            s.reset();
            if (!da)
                throw lib::Fehler(404, "konto_unbekannt", "Kein Konto mit " + email + " im OS.");
            auto& e =
                db.sql("INSERT OR IGNORE INTO artefakt_freigaben(artefakt_id, konto_id) VALUES (?1, ?2)");
            e.bind(1, a.id);
            e.bind(2, konto);
            e.exec();
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
        verwaltung::protokollieren(db.verbindung(), wer.konto.id, konto, "artefakt_freigabe", a.name,
                                   std::nullopt);
        aus = freigaben_antwort(db, a);
    }
    return http::Antwort::json(aus);
}

http::Antwort freigabe_entfernen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& name = anfrage.param("name");
    const std::string& email = anfrage.param("email");
    json aus;
    {
        auto db = zustand.db();
        const Artefakt a = teilen_pruefen(db, name, wer);
        try {
            auto& s = db.sql("DELETE FROM artefakt_freigaben WHERE artefakt_id=?1 AND konto_id IN "
                             "(SELECT id FROM konten WHERE email_norm=lower(?2))");
            s.bind(1, a.id);
            s.bind(2, email);
            s.exec();
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
        verwaltung::protokollieren(db.verbindung(), wer.konto.id, std::nullopt, "artefakt_freigabe_weg",
                                   a.name + "/" + email, std::nullopt);
        aus = freigaben_antwort(db, a);
    }
    return http::Antwort::json(aus);
}

} // namespace

fs::path artefakt_ordner(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().artefakte.value_or(fs::path("artefakte"));
}

Artefakt teilen_pruefen(db::Datenbank::Sperre& db, const std::string& name, const sitzung::Angemeldet& wer) {
    Artefakt a = artefakt_laden(db, name, wer);
    if (!darf_verwalten(a, wer.konto))
        throw lib::Fehler(403, "verboten", "Teilen darf nur der Eigentümer oder Staff.");
    return a;
}

std::vector<std::string> freigaben_lesen(db::Datenbank::Sperre& db, const Artefakt& a) {
    std::vector<std::string> aus;
    try {
        auto& s = db.sql("SELECT k.email FROM artefakt_freigaben f JOIN konten k ON k.id=f.konto_id "
                         "WHERE f.artefakt_id=?1 ORDER BY k.email");
        s.bind(1, a.id);
        while (s.executeStep())
            aus.push_back(s.getColumn(0).getString());
        s.reset();
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    return aus;
}

namespace {
std::atomic<DemoEnde> demo_ende{nullptr};
} // namespace

void demo_ende_setzen(DemoEnde ende) {
    demo_ende.store(ende);
}

std::optional<std::string> artefakt_loeschen(ereignisse::ServerZustand& zustand, const std::string& name) {
    if (!name_gueltig(name))
        return "Name ungueltig";
    std::optional<Artefakt> a;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql(ARTEFAKT_SQL);
            a = artefakt_abfragen(s, name);
            s.reset();
            if (!a)
                return "Artefakt nicht gefunden";
            if (auto ende = demo_ende.load())
                ende(zustand, db.verbindung(), a->id, a->konto_id);
            auto& d = db.sql("DELETE FROM artefakte WHERE id=?1");
            d.bind(1, a->id);
            d.exec();
        } catch (const SQLite::Exception& e) {
            return std::string(e.what());
        }
    }
    // The folder goes after the row, without the lock: nothing can reach the files without it.
    const fs::path ordner = artefakt_ordner(zustand) / name;
    std::error_code fehler;
    if (fs::symlink_status(ordner, fehler).type() != fs::file_type::not_found && !fehler) {
        fs::remove_all(ordner, fehler);
        if (fehler)
            return fehler.message();
    }
    auto db = zustand.db();
    verwaltung::protokollieren(db.verbindung(), std::nullopt, a->konto_id, "artefakt_geloescht", name,
                               std::nullopt);
    return std::nullopt;
}

http::Router router() {
    http::Router r;
    r.route("GET", "/api/v1/artefakte", artefakte_auflisten);
    r.route("GET", "/api/v1/artefakte/anmelden", anmelden);
    r.route("GET", "/api/v1/artefakte/{name}", artefakt_zeigen);
    r.route("DELETE", "/api/v1/artefakte/{name}", artefakt_entfernen, {.blockierend = true});
    r.route("GET", "/api/v1/artefakte/{name}/freigaben", freigaben_liste);
    r.route("POST", "/api/v1/artefakte/{name}/freigaben", freigabe_hinzufuegen);
    r.route("DELETE", "/api/v1/artefakte/{name}/freigaben/{email}", freigabe_entfernen);
    daten_routen(r);
    r.route("GET", "/api/v1/engine-status", engine_status, {.blockierend = true});
    return r;
}

} // namespace artefakte
