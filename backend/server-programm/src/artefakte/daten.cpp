// The document store of an artefact: named collections of JSON documents written by everyone who
// may use it, members only over their own documents, with caps on number and size.
#include "artefakte/artefakte.hpp"

#include <variant>

#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace artefakte {

using json = nlohmann::json;

namespace {

constexpr int64_t EINTRAG_BYTES_MAX = 262144;
constexpr int64_t EINTRAEGE_MAX = 10000;
constexpr int64_t BYTES_MAX = 64 * 1048576;
constexpr int64_t DU_EINTRAEGE_MAX = 1000;
constexpr int64_t DU_BYTES_MAX = 16 * 1048576;

[[noreturn]] void db_fehler(const SQLite::Exception& e) {
    throw lib::datenbank_fehler(e.what(), e.getErrorCode());
}

bool sammlung_gueltig(std::string_view s) {
    if (s.empty() || s.size() > 64)
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

json als_json(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::exception&) {
        return nullptr;
    }
}

// One row of sammlung, doc_id, wert, email, geaendert_at.
json daten_zeile(SQLite::Statement& s) {
    return json{{"at", s.getColumn(4).getString()},
                {"id", s.getColumn(1).getString()},
                {"sammlung", s.getColumn(0).getString()},
                {"von", s.getColumn(3).isNull() ? json(nullptr) : json(s.getColumn(3).getString())},
                {"wert", als_json(s.getColumn(2).getString())}};
}

std::pair<int64_t, int64_t> zaehlen(db::Datenbank::Sperre& db, const std::string& id,
                                    const std::optional<std::string>& konto) {
    auto& s =
        konto
            ? db.sql("SELECT COUNT(*), COALESCE(SUM(LENGTH(wert)),0) FROM artefakt_daten WHERE "
                     "artefakt_id=?1 AND konto_id=?2")
            : db.sql(
                  "SELECT COUNT(*), COALESCE(SUM(LENGTH(wert)),0) FROM artefakt_daten WHERE artefakt_id=?1");
    s.bind(1, id);
    if (konto)
        s.bind(2, *konto);
    s.executeStep();
    std::pair<int64_t, int64_t> aus{s.getColumn(0).getInt64(), s.getColumn(1).getInt64()};
    s.reset();
    return aus;
}

std::optional<std::string> letzter_schreiber(db::Datenbank::Sperre& db, const std::string& id,
                                             const std::string& sammlung, const std::string& doc) {
    auto& s =
        db.sql("SELECT konto_id FROM artefakt_daten WHERE artefakt_id=?1 AND sammlung=?2 AND doc_id=?3");
    s.bind(1, id);
    s.bind(2, sammlung);
    s.bind(3, doc);
    std::optional<std::string> aus;
    if (s.executeStep())
        aus = s.getColumn(0).getString();
    s.reset();
    return aus;
}

// Inserts the document; an existing one gets the new value, writer and time.
void dokument_schreiben(db::Datenbank::Sperre& db, const std::string& artefakt_id,
                        const std::string& sammlung, const std::string& doc, const std::string& text,
                        const std::string& konto, const std::string& at) {
    auto& s =
        db.sql("INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(artefakt_id, sammlung, doc_id) DO UPDATE SET "
               "wert=excluded.wert, konto_id=excluded.konto_id, geaendert_at=excluded.geaendert_at");
    s.bind(1, artefakt_id);
    s.bind(2, sammlung);
    s.bind(3, doc);
    s.bind(4, text);
    s.bind(5, konto);
    s.bind(6, at);
    s.exec();
}

void eigener_eintrag(const std::optional<std::string>& schreiber, bool besitzer, const std::string& konto) {
    if (!besitzer && schreiber && *schreiber != konto)
        throw lib::Fehler(403, "nicht_dein_eintrag", "Diesen Eintrag hat jemand anderes angelegt.");
}

http::Antwort dokument_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& name = anfrage.param("name");
    const std::string& sammlung = anfrage.param("sammlung");
    const std::string& doc = anfrage.param("doc");
    const json wert = http::json_koerper(anfrage);
    if (!sammlung_gueltig(sammlung) || doc.empty() || doc.size() > 128)
        throw lib::Fehler(400, "name_ungueltig", "Sammlung oder Kennung ungültig.");
    const std::string text = wert.dump();
    if (static_cast<int64_t>(text.size()) > EINTRAG_BYTES_MAX)
        throw lib::Fehler(400, "zu_gross", "Höchstens 256 KB je Eintrag.");
    const std::string at = lib::jetzt_text();
    const bool frage =
        sammlung == "ki-fragen" && wert.is_object() && wert.contains("status") && wert["status"] == "offen";
    {
        auto db = zustand.db();
        const Artefakt a = artefakt_laden(db, name, wer);
        const bool besitzer = darf_verwalten(a, wer.konto);
        try {
            const auto schreiber = letzter_schreiber(db, a.id, sammlung, doc);
            eigener_eintrag(schreiber, besitzer, wer.konto.id);
            if (!schreiber) {
                const auto [n, bytes] = zaehlen(db, a.id, std::nullopt);
                if (n >= EINTRAEGE_MAX || bytes + static_cast<int64_t>(text.size()) > BYTES_MAX)
                    throw lib::Fehler(400, "zu_viele_daten",
                                      "Diese Seite hat keinen Platz mehr für neue Einträge.");
                if (!besitzer) {
                    const auto [dn, dbytes] = zaehlen(db, a.id, wer.konto.id);
                    if (dn >= DU_EINTRAEGE_MAX || dbytes + static_cast<int64_t>(text.size()) > DU_BYTES_MAX)
                        throw lib::Fehler(400, "zu_viele_daten",
                                          "Du hast auf dieser Seite schon zu viele Einträge angelegt.");
                }
            }
            if (frage) {
                const std::string minute = "ki-fragen:" + a.id + ":" + wer.konto.id;
                const std::string tag = minute + ":tag";
                const bool erlaubt = (besitzer || versuche_zaehlen(tag, std::chrono::seconds(86400)) < 30) &&
                                     versuch_erlaubt(minute, besitzer ? 10 : 3, std::chrono::seconds(60));
                if (!erlaubt)
                    throw lib::Fehler(429, "zu_viele_fragen",
                                      "Zu viele KI-Fragen in kurzer Zeit. Bitte kurz warten.");
                versuch_merken(tag);
            }
            dokument_schreiben(db, a.id, sammlung, doc, text, wer.konto.id, at);
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
        verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.id, "artefakt_daten",
                                   a.name + "/" + sammlung + "/" + doc, std::nullopt);
        ereignisse::senden(zustand, a.konto_id,
                           json{{"art", "artefakt_daten"}, {"name", a.name}, {"sammlung", sammlung}});
    }
    if (frage)
        fragen_beantworten(zustand, name, doc);
    return http::Antwort::json(json{{"at", at}, {"id", doc}, {"wert", wert}});
}

http::Antwort dokument_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& doc = anfrage.param("doc");
    std::optional<std::string> text;
    {
        auto db = zustand.db();
        const Artefakt a = artefakt_laden(db, anfrage.param("name"), wer);
        try {
            auto& s =
                db.sql("SELECT wert FROM artefakt_daten WHERE artefakt_id=?1 AND sammlung=?2 AND doc_id=?3");
            s.bind(1, a.id);
            s.bind(2, anfrage.param("sammlung"));
            s.bind(3, doc);
            if (s.executeStep())
                text = s.getColumn(0).getString();
            s.reset();
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
    }
    if (!text)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json(json{{"id", doc}, {"wert", als_json(*text)}});
}

http::Antwort daten_auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<std::string> sammlung;
    for (auto& [k, w] : http::abfrage_paare(anfrage.abfrage))
        if (k == "sammlung" && !sammlung)
            sammlung = std::move(w);
    json daten = json::array();
    {
        auto db = zustand.db();
        const Artefakt a = artefakt_laden(db, anfrage.param("name"), wer);
        try {
            auto& s =
                db.sql("SELECT d.sammlung, d.doc_id, d.wert, k.email, d.geaendert_at FROM artefakt_daten d "
                       "LEFT JOIN konten k ON k.id=d.konto_id WHERE d.artefakt_id=?1 AND (?2 IS NULL OR "
                       "d.sammlung=?2) ORDER BY d.sammlung, d.doc_id");
            s.bind(1, a.id);
            if (sammlung)
                s.bind(2, *sammlung);
            else
                s.bind(2);
            while (s.executeStep())
                daten.push_back(daten_zeile(s));
            s.reset();
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
    }
    return http::Antwort::json(json{{"daten", std::move(daten)}});
}

http::Antwort dokument_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& sammlung = anfrage.param("sammlung");
    const std::string& doc = anfrage.param("doc");
    {
        auto db = zustand.db();
        const Artefakt a = artefakt_laden(db, anfrage.param("name"), wer);
        try {
            const bool besitzer = darf_verwalten(a, wer.konto);
            if (!besitzer)
                eigener_eintrag(letzter_schreiber(db, a.id, sammlung, doc), false, wer.konto.id);
            auto& s = db.sql("DELETE FROM artefakt_daten WHERE artefakt_id=?1 AND sammlung=?2 AND doc_id=?3");
            s.bind(1, a.id);
            s.bind(2, sammlung);
            s.bind(3, doc);
            s.exec();
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
    }
    return http::Antwort::json(json{{"ok", true}});
}

http::Antwort grenzen_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json aus;
    {
        auto db = zustand.db();
        const Artefakt a = artefakt_laden(db, anfrage.param("name"), wer);
        const bool besitzer = darf_verwalten(a, wer.konto);
        try {
            const auto [n, bytes] = zaehlen(db, a.id, std::nullopt);
            const auto [dn, dbytes] = zaehlen(db, a.id, wer.konto.id);
            int64_t tokens = 200000;
            if (auto t = db::einstellung_lesen(db.verbindung(), "artefakt.ki_tagesgrenze"))
                tokens = ganzzahl_lesen(*t).value_or(200000);
            aus = json{{"daten",
                        {{"bytes", bytes},
                         {"bytes_max", BYTES_MAX},
                         {"du_bytes", dbytes},
                         {"du_bytes_max", besitzer ? json(nullptr) : json(DU_BYTES_MAX)},
                         {"du_eintraege", dn},
                         {"du_eintraege_max", besitzer ? json(nullptr) : json(DU_EINTRAEGE_MAX)},
                         {"eintrag_bytes_max", EINTRAG_BYTES_MAX},
                         {"eintraege", n},
                         {"eintraege_max", EINTRAEGE_MAX}}},
                       {"ki",
                        {{"pro_minute", besitzer ? 10 : 3},
                         {"pro_tag", besitzer ? json(nullptr) : json(30)},
                         {"tagesgrenze_tokens", tokens}}},
                       {"name", a.name},
                       {"rolle", besitzer ? "besitzer" : "mitglied"}};
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
    }
    return http::Antwort::json(aus);
}

} // namespace

json daten_zeilen(SQLite::Statement& s) {
    json daten = json::array();
    try {
        while (s.executeStep()) {
            try {
                daten.push_back(daten_zeile(s));
            } catch (const SQLite::Exception&) {
                // An unreadable row is left out.
            }
        }
    } catch (const SQLite::Exception&) {
        // A failing step ends the list with the rows read so far.
    }
    return daten;
}

std::variant<json, std::string> daten_json(db::Datenbank& datenbank, const std::string& name) {
    auto db = datenbank.sperren();
    try {
        auto gefunden = artefakt_nach_name(db, name);
        if (auto* fehler = std::get_if<std::string>(&gefunden))
            return std::move(*fehler);
        const Artefakt* art = &std::get<Artefakt>(gefunden);
        auto& s = db.sql(
            "SELECT d.sammlung, d.doc_id, d.wert, k.email, d.geaendert_at FROM artefakt_daten d "
            "LEFT JOIN konten k ON k.id=d.konto_id WHERE d.artefakt_id=?1 ORDER BY d.sammlung, d.doc_id");
        s.bind(1, art->id);
        json daten = daten_zeilen(s);
        s.reset();
        return json{{"daten", std::move(daten)}, {"fassung", art->fassung}, {"name", art->name}};
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
}

std::optional<std::string> daten_setzen(db::Datenbank& datenbank, const std::string& name,
                                        const std::string& sammlung, const std::string& doc,
                                        const std::string& json_text) {
    if (!sammlung_gueltig(sammlung) || doc.empty() || doc.size() > 128)
        return std::string("Sammlung oder Kennung ungueltig");
    json wert;
    try {
        wert = json::parse(json_text);
    } catch (const json::exception& e) {
        return std::string("kein JSON: ") + e.what();
    }
    auto db = datenbank.sperren();
    try {
        auto gefunden = artefakt_nach_name(db, name);
        if (auto* fehler = std::get_if<std::string>(&gefunden))
            return std::move(*fehler);
        const Artefakt* art = &std::get<Artefakt>(gefunden);
        // Written under the owner: the command line speaks for whoever holds the database.
        dokument_schreiben(db, art->id, sammlung, doc, wert.dump(), art->konto_id, lib::jetzt_text());
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::vector<std::string> namen_mit_praefix(SQLite::Statement& s, std::string_view praefix) {
    std::vector<std::string> aus;
    while (s.executeStep()) {
        if (!s.getColumn(0).isText())
            continue;
        std::string name = s.getColumn(0).getString();
        if (name.starts_with(praefix))
            aus.push_back(std::move(name));
    }
    return aus;
}

void daten_routen(http::Router& r) {
    r.route("GET", "/api/v1/artefakte/{name}/daten", daten_auflisten);
    vergleich_routen(r);
    r.route("GET", "/api/v1/artefakte/{name}/grenzen", grenzen_lesen);
    r.route("PUT", "/api/v1/artefakte/{name}/daten/{sammlung}/{doc}", dokument_setzen);
    r.route("DELETE", "/api/v1/artefakte/{name}/daten/{sammlung}/{doc}", dokument_loeschen);
    r.route("GET", "/api/v1/artefakte/{name}/daten/{sammlung}/{doc}", dokument_lesen);
}

} // namespace artefakte
