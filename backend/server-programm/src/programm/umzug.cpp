// Move of desktop-app chats from the cloud server into the local server of the app. The cloud serves
// counts and pages of an account's rows; the local server pulls them page by page, records every
// row's cloud key so a second pass changes nothing, and proves completeness with the counts.
#include "programm/programm.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace umzug {

namespace {

using nlohmann::json;

constexpr int64_t SEITE = 400;
constexpr auto CLOUD_GRENZE = std::chrono::seconds(60);
// A page of 400 rows with long texts stays far below this; more is no answer of ours.
constexpr size_t ANTWORT_MAX = 256u * 1024 * 1024;

const std::string APP_AUSWAHL =
    "SELECT c.id FROM chats c WHERE c.konto_id=?1 AND (c.herkunft='app' OR (c.herkunft IS NULL AND EXISTS "
    "(SELECT 1 FROM nachrichten n WHERE n.chat_id=c.id AND n.ort IN ('pc','geraet'))))";

const std::vector<Tabelle> TABELLEN = {
    {"projekte", "konto_id=?1", "id"},
    {"agenten", "konto_id=?1", "id"},
    {"chats", "id IN ({APP})", "id"},
    {"nachrichten", "chat_id IN ({APP})", "id"},
    {"werkzeug_aufrufe", "nachricht_id IN (SELECT id FROM nachrichten WHERE chat_id IN ({APP}))", "id"},
    {"modell_runden", "chat_id IN ({APP})", "CAST(id AS TEXT)"},
    {"verdichtungen", "chat_id IN ({APP})", "id"},
    {"chat_aufgaben", "chat_id IN ({APP})", "id"},
    {"artefakte", "konto_id=?1 OR id IN (SELECT artefakt_id FROM artefakt_daten WHERE konto_id=?1)", "id"},
    {"artefakt_daten", "konto_id=?1", "artefakt_id||'/'||sammlung||'/'||doc_id"},
    {"gedaechtnis", "konto_id=?1", "id"},
};

std::string filter_von(const Tabelle& tabelle) {
    std::string filter = tabelle.filter;
    for (size_t stelle; (stelle = filter.find("{APP}")) != std::string::npos;)
        filter.replace(stelle, 5, APP_AUSWAHL);
    return filter;
}

bool ist_cloud(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().art == "cloud";
}

bool zieht(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().art == "lokal" && zustand.konfig().cloud && !zustand.konfig().cloud->empty();
}

// --- progress of the pulling side, in memory only -------------------------------------------

struct Fortschritt {
    std::string zustand; // "laedt", "fertig", "fehler" or empty
    std::optional<std::string> fehler;
    int64_t geladen = 0;
    int64_t gesamt = 0;
};

std::mutex fortschritt_mutex;
std::unordered_map<std::string, Fortschritt>& fortschritte() {
    static std::unordered_map<std::string, Fortschritt> karte;
    return karte;
}

void geladen_setzen(const std::string& konto, int64_t geladen, std::optional<int64_t> gesamt = std::nullopt) {
    std::lock_guard sperre(fortschritt_mutex);
    auto& f = fortschritte()[konto];
    f.geladen = geladen;
    if (gesamt)
        f.gesamt = *gesamt;
}

void ende_setzen(const std::string& konto, const std::optional<std::string>& fehler) {
    std::lock_guard sperre(fortschritt_mutex);
    auto& f = fortschritte()[konto];
    if (fehler) {
        f.zustand = "fehler";
        f.fehler = *fehler;
    } else {
        f.zustand = "fertig";
    }
}

// --- the wire values -----------------------------------------------------------------------

json zeile_json(SQLite::Statement& abfrage, int ab_spalte) {
    json zeile = json::object();
    for (int i = ab_spalte; i < abfrage.getColumnCount(); ++i) {
        SQLite::Column wert = abfrage.getColumn(i);
        json& ziel = zeile[abfrage.getColumnName(i)];
        switch (wert.getType()) {
        case SQLITE_INTEGER:
            ziel = wert.getInt64();
            break;
        case SQLITE_FLOAT: {
            double d = wert.getDouble();
            ziel = std::isfinite(d) ? json(d) : json(nullptr);
            break;
        }
        case SQLITE_TEXT:
            ziel = wert.getString();
            break;
        case SQLITE_BLOB:
            ziel = json{{"$blob", lib::hex(std::string_view(static_cast<const char*>(wert.getBlob()),
                                                            static_cast<size_t>(wert.getBytes())))}};
            break;
        default:
            ziel = nullptr;
        }
    }
    return zeile;
}

std::string kompakt(const json& wert) {
    return wert.dump(-1, ' ', false, json::error_handler_t::replace);
}

json zaehl_eintrag(std::vector<std::string>& schluessel) {
    std::sort(schluessel.begin(), schluessel.end());
    std::string verbunden;
    for (size_t i = 0; i < schluessel.size(); ++i) {
        if (i)
            verbunden += '\n';
        verbunden += schluessel[i];
    }
    return json{{"anzahl", schluessel.size()}, {"sha", lib::sha256_hex(verbunden)}};
}

// The text of a member as the key is formed from it.
std::string mitglied_text(const json& zeile, const char* name) {
    auto it = zeile.find(name);
    if (it == zeile.end())
        return {};
    return it->is_string() ? it->get<std::string>() : kompakt(*it);
}

void wert_binden(SQLite::Statement& s, int stelle, const json& wert) {
    switch (wert.type()) {
    case json::value_t::null:
        s.bind(stelle);
        return;
    case json::value_t::boolean:
        s.bind(stelle, wert.get<bool>() ? 1 : 0);
        return;
    case json::value_t::number_integer:
        s.bind(stelle, wert.get<int64_t>());
        return;
    case json::value_t::number_unsigned: {
        uint64_t u = wert.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            s.bind(stelle, static_cast<int64_t>(u));
        else
            s.bind(stelle, static_cast<double>(u));
        return;
    }
    case json::value_t::number_float:
        s.bind(stelle, wert.get<double>());
        return;
    case json::value_t::string:
        s.bind(stelle, wert.get_ref<const std::string&>());
        return;
    case json::value_t::object: {
        auto blob = wert.find("$blob");
        if (blob != wert.end() && blob->is_string()) {
            const auto& hex = blob->get_ref<const std::string&>();
            bool gut = hex.size() % 2 == 0;
            std::string bytes;
            for (size_t i = 0; gut && i < hex.size(); i += 2) {
                int hoch = lib::hex_wert(hex[i]), tief = lib::hex_wert(hex[i + 1]);
                gut = hoch >= 0 && tief >= 0;
                bytes += static_cast<char>(hoch * 16 + tief);
            }
            if (gut) {
                s.bind(stelle, bytes.data(), static_cast<int>(bytes.size()));
                return;
            }
        }
        s.bind(stelle, kompakt(wert));
        return;
    }
    default:
        s.bind(stelle, kompakt(wert));
    }
}

int64_t zahl_oder_null(const json& wert) {
    if (wert.is_number_integer())
        return wert.get<int64_t>();
    if (wert.is_number_unsigned() && wert.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(wert.get<uint64_t>());
    return 0;
}

std::optional<int64_t> weiter_lesen(const json& seite) {
    auto it = seite.find("weiter");
    if (it == seite.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(it->get<uint64_t>());
    return std::nullopt;
}

// --- requests to the cloud -----------------------------------------------------------------

modelle::HttpHolen cloud_senden(const std::string& adresse, const std::string& methode,
                                const std::string& pfad, const std::string& token, std::string koerper = {}) {
    modelle::HttpAnfrage a;
    a.methode = methode;
    a.url = adresse + pfad;
    a.kopf.emplace_back("authorization", "Bearer " + token);
    if (methode == "POST")
        a.kopf.emplace_back("content-type", "application/json");
    a.koerper = std::move(koerper);
    return modelle::http_holen(a, CLOUD_GRENZE, ANTWORT_MAX);
}

int64_t schluessel_zaehlen(ereignisse::ServerZustand& zustand, const std::string& konto) {
    try {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "SELECT COUNT(*) FROM umzug_schluessel WHERE konto_id=?1");
        s.bind(1, konto);
        return s.executeStep() ? s.getColumn(0).getInt64() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

// One pass; nullopt when the cloud accepted the counts, "409" for another pass, else the text.
std::optional<std::string> durchgang(ereignisse::ServerZustand& zustand, const std::string& konto,
                                     const std::string& adresse, const std::string& token) {
    auto zaehlung = cloud_holen(adresse, "/api/v1/umzug/zaehlung", token);
    if (!zaehlung.wert)
        return zaehlung.fehler;
    geladen_setzen(konto, schluessel_zaehlen(zustand, konto), gesamt_zaehlen(*zaehlung.wert));
    for (const auto& tabelle : TABELLEN) {
        const std::string cursor_name = "umzug.cursor." + konto + "." + tabelle.name;
        int64_t nach = 0;
        {
            auto db = zustand.db();
            auto wert = db::einstellung_lesen(db.verbindung(), cursor_name);
            if (wert)
                nach = lib::ganzzahl_lesen(*wert).value_or(0);
        }
        for (;;) {
            auto seite = cloud_holen(
                adresse, fmt::format("/api/v1/umzug/seite?tabelle={}&nach={}", tabelle.name, nach), token);
            if (!seite.wert)
                return seite.fehler;
            const json& s = *seite.wert;
            std::string zeilen = "[]", sha;
            if (s.is_object()) {
                if (auto it = s.find("zeilen"); it != s.end() && it->is_string())
                    zeilen = it->get<std::string>();
                if (auto it = s.find("sha"); it != s.end() && it->is_string())
                    sha = it->get<std::string>();
            }
            std::variant<int64_t, std::string> eingespielt;
            {
                auto db = zustand.db();
                eingespielt = seite_einspielen(db.verbindung(), konto, tabelle.name, zeilen, sha);
            }
            if (const auto* fehler = std::get_if<std::string>(&eingespielt))
                return *fehler;
            geladen_setzen(konto, schluessel_zaehlen(zustand, konto));
            auto weiter = s.is_object() ? weiter_lesen(s) : std::nullopt;
            if (!weiter || std::get<int64_t>(eingespielt) < 1)
                break;
            try {
                auto db = zustand.db();
                db::einstellung_setzen(db.verbindung(), cursor_name, std::to_string(*weiter));
            } catch (const std::exception&) {
            }
            nach = *weiter;
        }
    }
    json lokal;
    try {
        auto db = zustand.db();
        lokal = zaehlung_lokal(db.verbindung(), konto);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    auto fertig =
        cloud_senden(adresse, "POST", "/api/v1/umzug/fertig", token, kompakt(json{{"zaehlung", lokal}}));
    if (fertig.ausgang == modelle::HttpHolen::Ausgang::netz_fehler || fertig.status == 0)
        return std::string("Cloud nicht erreichbar.");
    if (fertig.status >= 200 && fertig.status <= 299) {
        try {
            auto db = zustand.db();
            db::einstellung_setzen(db.verbindung(), "umzug.fertig." + konto, lib::jetzt_text());
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }
    if (fertig.status == 409)
        return std::string("409");
    return fmt::format("Cloud antwortet mit {}.", fertig.status);
}

} // namespace

const std::vector<Tabelle>& tabellen() {
    return TABELLEN;
}

const Tabelle* tabelle_finden(std::string_view name) {
    for (const auto& t : TABELLEN)
        if (t.name == name)
            return &t;
    return nullptr;
}

nlohmann::json zaehlung_bilden(SQLite::Database& verbindung, const std::string& konto) {
    json zaehlung = json::object();
    for (const auto& tabelle : TABELLEN) {
        SQLite::Statement s(verbindung, fmt::format("SELECT {} FROM {} WHERE ({})", tabelle.schluessel,
                                                    tabelle.name, filter_von(tabelle)));
        if (s.getBindParameterCount() != 1)
            throw std::runtime_error("Zählabfrage von " + tabelle.name + " hat nicht genau einen Parameter");
        s.bind(1, konto);
        std::vector<std::string> schluessel;
        while (s.executeStep()) {
            SQLite::Column wert = s.getColumn(0);
            if (!wert.isText())
                throw std::runtime_error("Schlüssel von " + tabelle.name + " ist kein Text");
            schluessel.push_back(wert.getString());
        }
        zaehlung[tabelle.name] = zaehl_eintrag(schluessel);
    }
    return zaehlung;
}

nlohmann::json zaehlung_lokal(SQLite::Database& verbindung, const std::string& konto) {
    json zaehlung = json::object();
    SQLite::Statement s(verbindung,
                        "SELECT schluessel FROM umzug_schluessel WHERE konto_id=?1 AND tabelle=?2");
    for (const auto& tabelle : TABELLEN) {
        s.reset();
        s.bind(1, konto);
        s.bind(2, tabelle.name);
        std::vector<std::string> schluessel;
        while (s.executeStep())
            schluessel.push_back(s.getColumn(0).getString());
        zaehlung[tabelle.name] = zaehl_eintrag(schluessel);
    }
    return zaehlung;
}

int64_t gesamt_zaehlen(const nlohmann::json& zaehlung) {
    int64_t summe = 0;
    for (const auto& tabelle : TABELLEN) {
        if (!zaehlung.is_object())
            break;
        auto it = zaehlung.find(tabelle.name);
        if (it != zaehlung.end() && it->is_object())
            if (auto anzahl = it->find("anzahl"); anzahl != it->end())
                summe += zahl_oder_null(*anzahl);
    }
    return summe;
}

nlohmann::json seite_lesen(SQLite::Database& verbindung, const std::string& konto, const std::string& name,
                           int64_t nach, int64_t groesse) {
    const Tabelle* tabelle = tabelle_finden(name);
    if (!tabelle)
        throw lib::Fehler(400, "tabelle_unbekannt", "Unbekannte Tabelle.");
    SQLite::Statement s(verbindung,
                        fmt::format("SELECT rowid, * FROM {} WHERE ({}) AND rowid > ?2 ORDER BY rowid "
                                    "LIMIT ?3",
                                    tabelle->name, filter_von(*tabelle)));
    s.bind(1, konto);
    s.bind(2, nach);
    s.bind(3, groesse);
    json zeilen = json::array();
    int64_t letzte = 0;
    while (s.executeStep()) {
        letzte = s.getColumn(0).getInt64();
        zeilen.push_back(zeile_json(s, 1));
    }
    std::string text = kompakt(zeilen);
    const int64_t anzahl = static_cast<int64_t>(zeilen.size());
    json seite{{"tabelle", name}, {"sha", lib::sha256_hex(text)}, {"anzahl", anzahl}};
    seite["zeilen"] = std::move(text);
    seite["weiter"] = anzahl == groesse ? json(letzte) : json(nullptr);
    return seite;
}

int64_t abschliessen(SQLite::Database& verbindung, const std::string& konto, const nlohmann::json& gemeldet) {
    json frisch = zaehlung_bilden(verbindung, konto);
    if (frisch != gemeldet)
        throw lib::Fehler(409, "umzug_ungleich", "Zählung oder Prüfsumme stimmt nicht überein.");
    const std::string jetzt = lib::jetzt_text();
    SQLite::Statement markieren(verbindung,
                                "UPDATE chats SET umgezogen_at=?2 WHERE umgezogen_at IS NULL AND id IN (" +
                                    APP_AUSWAHL + ")");
    markieren.bind(1, konto);
    markieren.bind(2, jetzt);
    const int64_t markiert = markieren.exec();
    json zahlen = json::object();
    int64_t summe = 0;
    for (auto& [name, eintrag] : frisch.items()) {
        int64_t anzahl = eintrag["anzahl"].get<int64_t>();
        zahlen[name] = anzahl;
        summe += anzahl;
    }
    SQLite::Statement stand(
        verbindung, "INSERT INTO umzug_stand(konto_id, zahlen, zeilen, gestartet_at, fertig_at) VALUES "
                    "(?1,?2,?3,?4,?4) ON CONFLICT(konto_id) DO UPDATE SET zahlen=excluded.zahlen, "
                    "zeilen=excluded.zeilen, fertig_at=excluded.fertig_at");
    stand.bind(1, konto);
    stand.bind(2, kompakt(zahlen));
    stand.bind(3, summe);
    stand.bind(4, jetzt);
    stand.exec();
    return markiert;
}

std::variant<int64_t, std::string> seite_einspielen(SQLite::Database& verbindung, const std::string& konto,
                                                    const std::string& name, const std::string& zeilen,
                                                    const std::string& sha) {
    if (lib::sha256_hex(zeilen) != sha)
        return std::string("Prüfsumme einer Seite stimmt nicht.");
    const Tabelle* tabelle = tabelle_finden(name);
    if (!tabelle)
        return std::string("Unbekannte Tabelle.");
    json liste = json::parse(zeilen, nullptr, false);
    bool lesbar = liste.is_array();
    for (size_t i = 0; lesbar && i < liste.size(); ++i)
        lesbar = liste[i].is_object();
    if (!lesbar)
        return std::string("Seite nicht lesbar.");
    std::vector<std::string> spalten;
    try {
        SQLite::Statement info(verbindung, "PRAGMA table_info(" + tabelle->name + ")");
        while (info.executeStep())
            spalten.push_back(info.getColumn(1).getString());
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    try {
        verbindung.exec("PRAGMA foreign_keys=OFF; BEGIN;");
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    std::optional<std::string> fehler;
    try {
        zeilen_einfuegen(verbindung, konto, *tabelle, liste, spalten);
    } catch (const std::exception& e) {
        fehler = e.what();
    }
    try {
        verbindung.exec(fehler ? "ROLLBACK; PRAGMA foreign_keys=ON;" : "COMMIT; PRAGMA foreign_keys=ON;");
    } catch (const std::exception& e) {
        // A failed COMMIT leaves the transaction open: it must not swallow later statements.
        if (!sqlite3_get_autocommit(verbindung.getHandle()))
            try {
                verbindung.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
        try {
            verbindung.exec("PRAGMA foreign_keys=ON");
        } catch (const std::exception&) {
        }
        return std::string(e.what());
    }
    if (fehler)
        return *fehler;
    return static_cast<int64_t>(liste.size());
}

void zeilen_einfuegen(SQLite::Database& verbindung, const std::string& konto, const Tabelle& tabelle,
                      const nlohmann::json& zeilen, const std::vector<std::string>& spalten) {
    SQLite::Statement merken(
        verbindung,
        "INSERT OR IGNORE INTO umzug_schluessel(konto_id, tabelle, schluessel) VALUES (?1,?2,?3)");
    const bool daten = tabelle.name == "artefakt_daten";
    for (const auto& zeile : zeilen) {
        std::string schluessel = daten ? mitglied_text(zeile, "artefakt_id") + "/" +
                                             mitglied_text(zeile, "sammlung") + "/" +
                                             mitglied_text(zeile, "doc_id")
                                       : mitglied_text(zeile, "id");
        merken.reset();
        merken.bind(1, konto);
        merken.bind(2, tabelle.name);
        merken.bind(3, schluessel);
        if (merken.exec() == 0)
            continue;
        std::vector<std::pair<const std::string*, const json*>> werte;
        for (const auto& spalte : spalten) {
            auto it = zeile.find(spalte);
            if (it == zeile.end())
                continue;
            if (tabelle.name == "modell_runden" && spalte == "id")
                continue;
            werte.emplace_back(&spalte, &*it);
        }
        // Only a row that is already there (same key or unique value) is skipped; "OR IGNORE" would
        // also drop a row that breaks NOT NULL or CHECK, and the move would count it as taken over.
        std::string sql = "INSERT INTO " + tabelle.name + "(";
        std::string platzhalter;
        for (size_t i = 0; i < werte.size(); ++i) {
            sql += (i ? "," : "") + *werte[i].first;
            platzhalter += (i ? ",?" : "?") + std::to_string(i + 1);
        }
        sql += ") VALUES (" + platzhalter + ") ON CONFLICT DO NOTHING";
        SQLite::Statement einfuegen(verbindung, sql);
        for (size_t i = 0; i < werte.size(); ++i) {
            const int stelle = static_cast<int>(i + 1);
            const std::string& spalte = *werte[i].first;
            if (spalte == "konto_id")
                einfuegen.bind(stelle, konto);
            else if (tabelle.name == "chats" && spalte == "umgezogen_at")
                einfuegen.bind(stelle);
            else
                wert_binden(einfuegen, stelle, *werte[i].second);
        }
        einfuegen.exec();
    }
}

CloudHolen cloud_holen(const std::string& adresse, const std::string& pfad, const std::string& token) {
    auto h = cloud_senden(adresse, "GET", pfad, token);
    if (h.ausgang == modelle::HttpHolen::Ausgang::netz_fehler || h.status == 0)
        return {std::nullopt, "Cloud nicht erreichbar."};
    if (h.status < 200 || h.status > 299)
        return {std::nullopt, fmt::format("Cloud antwortet mit {}.", h.status)};
    if (h.ausgang != modelle::HttpHolen::Ausgang::fertig)
        return {std::nullopt, h.fehler.empty() ? std::string("Antwort der Cloud nicht lesbar.") : h.fehler};
    json wert = json::parse(h.koerper, nullptr, false);
    if (wert.is_discarded())
        return {std::nullopt, "Antwort der Cloud nicht lesbar."};
    return {std::move(wert), {}};
}

void laden(ereignisse::ServerZustand zustand, const std::string& konto) {
    std::optional<std::string> fehler;
    try {
        const auto& adresse = zustand.konfig().cloud;
        std::optional<std::string> token;
        if (!adresse || adresse->empty()) {
            fehler = "Keine Cloud eingestellt.";
        } else {
            {
                auto db = zustand.db();
                if (auto versiegelt = db::einstellung_lesen(db.verbindung(), "cloud.sitzung." + konto))
                    token = geheim::oeffnen(*zustand.schluessel, *versiegelt);
            }
            if (!token)
                fehler = "Nicht bei der Cloud angemeldet.";
            else if (!cloud_konto::adresse_erlaubt(*adresse))
                fehler = "Cloud nicht erreichbar."; // never a session token in the clear over the network
        }
        for (int pass = 1; !fehler && pass <= 2; ++pass) {
            auto ausgang = durchgang(zustand, konto, *adresse, *token);
            if (!ausgang)
                break;
            if (*ausgang != "409")
                fehler = *ausgang;
            else if (pass == 2)
                fehler = "Zählung oder Prüfsumme stimmt nach zwei Durchgängen nicht überein.";
        }
    } catch (const std::exception& e) {
        fehler = e.what();
    }
    ende_setzen(konto, fehler);
}

void starten(ereignisse::ServerZustand& zustand, const std::string& konto) {
    if (!zieht(zustand))
        return;
    bool fertig = false;
    try {
        auto db = zustand.db();
        fertig = db::einstellung_lesen(db.verbindung(), "umzug.fertig." + konto).has_value();
    } catch (const std::exception&) {
    }
    {
        std::lock_guard sperre(fortschritt_mutex);
        auto& f = fortschritte()[konto];
        if (fertig) {
            f.zustand = "fertig";
            return;
        }
        if (f.zustand == "laedt")
            return;
        f = Fortschritt{"laedt", std::nullopt, 0, 0};
    }
    lib::im_hintergrund([zustand, konto]() { laden(zustand, konto); });
}

http::Router routen() {
    http::Router router;
    router.route(
        "GET", "/api/v1/umzug/zaehlung", [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
            auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
            if (!ist_cloud(zustand))
                throw lib::fehler_nicht_gefunden();
            auto db = zustand.db();
            SQLite::Statement start(
                db.verbindung(),
                "INSERT INTO umzug_stand(konto_id, gestartet_at) VALUES (?1,?2) ON CONFLICT(konto_id) "
                "DO UPDATE SET gestartet_at=COALESCE(gestartet_at, excluded.gestartet_at)");
            start.bind(1, wer.konto.id);
            start.bind(2, lib::jetzt_text());
            start.exec();
            return http::Antwort::json(zaehlung_bilden(db.verbindung(), wer.konto.id));
        });
    router.route(
        "GET", "/api/v1/umzug/seite", [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
            auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
            std::optional<std::string> tabelle;
            int64_t nach = 0;
            for (auto& [name, wert] : http::abfrage_paare(anfrage.abfrage)) {
                if (name == "tabelle") {
                    tabelle = std::move(wert);
                } else if (name == "nach") {
                    auto zahl = lib::ganzzahl_lesen(wert);
                    if (!zahl)
                        throw lib::TextFehler(400, "Ungültige Abfrage: „nach“ muss eine ganze Zahl sein.");
                    nach = *zahl;
                }
            }
            if (!tabelle)
                throw lib::TextFehler(400, "Ungültige Abfrage: „tabelle“ fehlt.");
            if (!ist_cloud(zustand))
                throw lib::fehler_nicht_gefunden();
            auto db = zustand.db();
            return http::Antwort::json(seite_lesen(db.verbindung(), wer.konto.id, *tabelle, nach, SEITE));
        });
    router.route("POST", "/api/v1/umzug/fertig",
                 [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                     auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
                     json koerper = http::json_koerper(anfrage);
                     json gemeldet = nullptr;
                     if (koerper.is_object())
                         if (auto it = koerper.find("zaehlung"); it != koerper.end())
                             gemeldet = *it;
                     if (!ist_cloud(zustand))
                         throw lib::fehler_nicht_gefunden();
                     auto db = zustand.db();
                     int64_t markiert = abschliessen(db.verbindung(), wer.konto.id, gemeldet);
                     return http::Antwort::json({{"ok", true}, {"chats_nur_lesen", markiert}});
                 });
    router.route("GET", "/api/v1/umzug/stand",
                 [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                     auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
                     if (!zieht(zustand))
                         return http::Antwort::json({{"zustand", "keiner"}});
                     bool da = false;
                     {
                         std::lock_guard sperre(fortschritt_mutex);
                         da = fortschritte().count(wer.konto.id) > 0;
                     }
                     if (!da)
                         starten(zustand, wer.konto.id);
                     Fortschritt f;
                     {
                         std::lock_guard sperre(fortschritt_mutex);
                         if (auto it = fortschritte().find(wer.konto.id); it != fortschritte().end())
                             f = it->second;
                     }
                     const std::string text = f.zustand.empty() ? "laedt" : f.zustand;
                     int64_t prozent = 0;
                     if (text == "fertig")
                         prozent = 100;
                     else if (f.gesamt >= 1)
                         prozent = std::min<int64_t>(99, f.geladen * 100 / f.gesamt);
                     return http::Antwort::json({{"zustand", text},
                                                 {"prozent", prozent},
                                                 {"fehler", f.fehler ? json(*f.fehler) : json(nullptr)}});
                 });
    router.route("POST", "/api/v1/umzug/wiederholen",
                 [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                     auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
                     {
                         std::lock_guard sperre(fortschritt_mutex);
                         fortschritte()[wer.konto.id] = Fortschritt{};
                     }
                     starten(zustand, wer.konto.id);
                     return http::Antwort::json({{"ok", true}});
                 });
    return router;
}

} // namespace umzug
