// Runtime agents: the agent view, the checks of creation and change, the four agent routes.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "laufzeit/routen.hpp"
#include "lib/lib.hpp"

#include <cmath>
#include <limits>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

using nlohmann::json;
using Sperre = db::Datenbank::Sperre;

const char* const AGENT_SPALTEN = "a.id, a.art, a.name, a.eltern_id, a.projekt_id, a.chat_id, a.auftrag, "
                                  "a.pausiert, c.anbieter, c.modell, a.zweig_je_lauf, a.budget";

json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? json(nullptr) : json(spalte.getString());
}

std::string text_pflicht(const SQLite::Column& spalte) {
    if (spalte.isNull())
        throw SQLite::Exception(fmt::format("Spalte {} ist NULL", spalte.getName()));
    return spalte.getString();
}

namespace {

// Name rule of creation and change: trimmed, then its first 60 characters.
std::string name_bilden(const std::string& roh) {
    return lib::zeichen_anfang(lib::trimmen_unicode(roh), 60);
}

bool agent_name_belegt(Sperre& db, const std::string& konto_id, const std::string& name,
                       const std::optional<std::string>& projekt_id, const std::string& ausser_id = "") {
    auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM agenten WHERE konto_id=?1 AND name=?2 AND "
                     "COALESCE(projekt_id,'')=COALESCE(?3,'') AND id<>?4)");
    s.bind(1, konto_id);
    s.bind(2, name);
    db::binden(s, 3, projekt_id);
    s.bind(4, ausser_id);
    return s.executeStep() && s.getColumn(0).getInt() != 0;
}

void projekt_des_kontos_pruefen(Sperre& db, const std::string& konto_id, const std::string& projekt_id) {
    auto& s = db.sql("SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2");
    s.bind(1, projekt_id);
    s.bind(2, konto_id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
}

const char* const MODELL_FEHLER = "Bitte Anbieter und Modell wählen.";
const char* const ANBIETER_FEHLER = "Dieser Anbieter ist für dein Konto nicht wählbar.";
const char* const NAME_VERGEBEN = "Diesen Namen gibt es schon.";

bool anbieter_bekannt(const std::string& anbieter) {
    const auto& liste = anbieter_liste();
    return std::find(liste.begin(), liste.end(), anbieter) != liste.end();
}

void stand_senden(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}});
}

} // namespace

const std::vector<std::string>& anbieter_liste() {
    static const std::vector<std::string> liste{"claude",     "openai", "xai",        "gemini",
                                                "openrouter", "engine", "duvavazudi", "lokal"};
    return liste;
}

json agent_json_lesen(SQLite::Statement& z) {
    json budget = nullptr;
    if (!z.getColumn(11).isNull())
        budget = json::parse(z.getColumn(11).getString(), nullptr, false);
    if (budget.is_discarded())
        budget = nullptr;
    return {{"id", text_pflicht(z.getColumn(0))},
            {"art", text_pflicht(z.getColumn(1))},
            {"name", text_pflicht(z.getColumn(2))},
            {"eltern_id", text_oder_null(z.getColumn(3))},
            {"projekt_id", text_oder_null(z.getColumn(4))},
            {"chat_id", text_pflicht(z.getColumn(5))},
            {"auftrag", text_pflicht(z.getColumn(6))},
            {"pausiert", z.getColumn(7).getInt64() == 1},
            {"anbieter", text_pflicht(z.getColumn(8))},
            {"modell", text_pflicht(z.getColumn(9))},
            {"zweig_je_lauf", z.getColumn(10).getInt64() == 1},
            {"budget", std::move(budget)}};
}

json agent_laden(Sperre& db, const std::string& konto_id, const std::string& agent_id) {
    static const std::string sql =
        fmt::format("SELECT {} FROM agenten a JOIN chats c ON c.id=a.chat_id WHERE a.id=?1 AND a.konto_id=?2",
                    AGENT_SPALTEN);
    auto& s = db.sql(sql);
    s.bind(1, agent_id);
    s.bind(2, konto_id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
    return agent_json_lesen(s);
}

std::optional<std::string> main_manager_lesen(SQLite::Database& verbindung, const std::string& konto_id) {
    try {
        SQLite::Statement s(
            verbindung,
            "SELECT id FROM agenten WHERE konto_id=?1 AND art='manager' AND projekt_id IS NULL AND "
            "COALESCE(eltern_id,'')='' ORDER BY (name='Main') DESC, erstellt_at, rowid LIMIT 1");
        s.bind(1, konto_id);
        if (s.executeStep())
            return s.getColumn(0).getString();
    } catch (const SQLite::Exception&) {
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> manager_ueber_agent(SQLite::Database& verbindung,
                                                                       const std::string& agent_id) {
    std::string id = agent_id;
    try {
        SQLite::Statement s(verbindung, "SELECT art, eltern_id, chat_id FROM agenten WHERE id=?1");
        for (int i = 0; i < 8; ++i) {
            s.reset();
            s.bind(1, id);
            if (!s.executeStep())
                return std::nullopt;
            const std::string art = s.getColumn(0).getString();
            auto eltern = db::optional_text(s.getColumn(1));
            if (s.getColumn(2).isNull())
                return std::nullopt;
            if (art == "manager")
                return std::pair{id, s.getColumn(2).getString()};
            if (!eltern)
                return std::nullopt;
            id = std::move(*eltern);
        }
    } catch (const SQLite::Exception&) {
    }
    return std::nullopt;
}

namespace {
ChatUnterordnung& unterordnung() {
    static ChatUnterordnung regel;
    return regel;
}
} // namespace

void chat_unterordnung_setzen(ChatUnterordnung regel) {
    unterordnung() = std::move(regel);
}

bool chat_unterordnen(SQLite::Database& verbindung, const std::string& chat_id) {
    const auto& regel = unterordnung();
    return regel && regel(verbindung, chat_id);
}

std::string agent_zustand(SQLite::Database& v, const std::string& agent_id, bool pausiert,
                          const std::string& jetzt) {
    bool offen = false, braucht = false, laeuft = false;
    try {
        SQLite::Statement s(v, "SELECT zustand FROM aufgaben WHERE agent_id=?1 AND "
                               "zustand IN ('laeuft','braucht_dich','wartet')");
        s.bind(1, agent_id);
        while (s.executeStep()) {
            offen = true;
            const std::string z = s.getColumn(0).getString();
            braucht = braucht || z == "braucht_dich";
            laeuft = laeuft || z == "laeuft";
        }
    } catch (const SQLite::Exception&) {
        offen = braucht = laeuft = false;
    }
    if (braucht)
        return "braucht_dich";
    if (laeuft)
        return "arbeitet";
    const auto ja = [&](const char* sql, const std::optional<std::string>& zweiter) {
        try {
            SQLite::Statement s(v, sql);
            s.bind(1, agent_id);
            if (zweiter)
                s.bind(2, *zweiter);
            return s.executeStep() && s.getColumn(0).getInt() != 0;
        } catch (const SQLite::Exception&) {
            return false;
        }
    };
    if (ja("SELECT EXISTS(SELECT 1 FROM rollen_laeufe r WHERE r.zustand='laeuft' AND (r.agent_id=?1 OR "
           "r.agent_id IN (SELECT h.id FROM agenten h WHERE h.eltern_id=?1)))",
           std::nullopt))
        return "arbeitet";
    if (offen)
        return "wartet";
    const auto ms = lib::rfc3339_ms(jetzt);
    const std::string grenze = lib::zeit_text_aus_ms((ms ? *ms : lib::jetzt_ms()) - 600'000);
    if (ja("SELECT EXISTS(SELECT 1 FROM nachrichten n JOIN agenten a ON a.chat_id=n.chat_id WHERE a.id=?1 "
           "AND "
           "n.meldung_von LIKE 'schritt:%' AND n.ts >= ?2)",
           grenze))
        return "arbeitet";
    if (pausiert)
        return "pausiert";
    try {
        SQLite::Statement s(v,
                            "SELECT zustand FROM aufgaben WHERE agent_id=?1 ORDER BY erstellt_at DESC, rowid "
                            "DESC LIMIT 1");
        s.bind(1, agent_id);
        if (s.executeStep()) {
            const std::string z = s.getColumn(0).getString();
            if (z == "fehler" || z == "fertig")
                return z;
        }
    } catch (const SQLite::Exception&) {
    }
    return "bereit";
}

std::optional<std::string> budget_pruefen(const json& wert) {
    if (wert.is_null())
        return std::nullopt;
    if (!wert.is_object())
        throw lib::fehler_ungueltig("budget_ungueltig", "Budget: {tokens, sekunden}.");
    json ergebnis = json::object();
    // nlohmann's object keeps its keys in byte order, which is the order of the walk.
    for (const auto& [schluessel, w] : wert.items()) {
        if (schluessel != "sekunden" && schluessel != "tokens")
            throw lib::fehler_ungueltig(
                "budget_ungueltig", fmt::format("Unbekanntes Budget „{}“ (tokens, sekunden).", schluessel));
        if (w.is_null())
            continue;
        const std::string fehler = fmt::format("Budget {}: Zahl größer 0.", schluessel);
        if (!w.is_number())
            throw lib::fehler_ungueltig("budget_ungueltig", fehler);
        const double zahl = w.get<double>();
        // A fraction below 1 would store 0: a limit that ends every task at once is refused too.
        if (!(zahl >= 1.0))
            throw lib::fehler_ungueltig("budget_ungueltig", fehler);
        const double grenze = static_cast<double>(std::numeric_limits<int64_t>::max());
        ergebnis[schluessel] =
            zahl >= grenze ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(std::trunc(zahl));
    }
    if (ergebnis.empty())
        return std::nullopt;
    return ergebnis.dump();
}

bool lokaler_aufruf(const ereignisse::ServerZustand& zustand, const http::Anfrage& anfrage) {
    if (zustand.konfig().art != "lokal")
        return false;
    if (anfrage.kopf("x-forwarded-for"))
        return false;
    // Only a request that reached us over loopback counts; a forged Host alone is not enough.
    if (anfrage.peer != "127.0.0.1" && anfrage.peer != "::1" && anfrage.peer != "::ffff:127.0.0.1")
        return false;
    const std::string* host = anfrage.kopf("host");
    if (!host)
        return false;
    std::string_view h = *host;
    for (std::string_view name : {"127.0.0.1", "localhost"}) {
        if (h == name)
            return true;
        if (h.size() > name.size() + 1 && h.substr(0, name.size()) == name && h[name.size()] == ':') {
            const auto port = h.substr(name.size() + 1);
            if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return true;
        }
    }
    return false;
}

bool anbieter_erlaubt(Sperre& db, const Dienste& dienste, const Kennung& wer, const std::string& anbieter) {
    if (anbieter == "engine")
        return wer.hauptnutzer || (dienste.engine_erlaubt && dienste.engine_erlaubt(db, wer.konto_id));
    return anbieter_bekannt(anbieter);
}

std::optional<std::pair<std::string, std::string>> vorgabe_modell_waehlen(ereignisse::ServerZustand& zustand,
                                                                          Sperre& db, const Dienste& dienste,
                                                                          const Kennung& wer) {
    const auto paar_ok = [&](const std::string& a, const std::string& m) {
        return dienste.paar_gueltig && dienste.paar_gueltig(a, m);
    };
    if (auto wert = db::einstellung_lesen(db.verbindung(), "manager.vorgabe")) {
        const std::string v = lib::trimmen_unicode(*wert);
        if (const auto strich = v.find('/'); strich != std::string::npos) {
            std::string a = lib::trimmen_unicode(v.substr(0, strich));
            std::string m = lib::trimmen_unicode(v.substr(strich + 1));
            if (anbieter_erlaubt(db, dienste, wer, a) && paar_ok(a, m))
                return std::pair{a, m};
        }
    }
    std::vector<std::string> kandidaten;
    for (const auto& a : anbieter_liste())
        if (a != "lokal" && anbieter_erlaubt(db, dienste, wer, a))
            kandidaten.push_back(a);
    const auto erstes = [&](const std::string& a) -> std::optional<std::string> {
        if (!dienste.erstes_modell)
            return std::nullopt;
        return dienste.erstes_modell(db, a);
    };
    for (const auto& a : kandidaten)
        if (dienste.zugang_da && dienste.zugang_da(zustand, db, wer.konto_id, a))
            if (auto m = erstes(a))
                return std::pair{a, *m};
    for (const auto& a : kandidaten)
        if (auto m = erstes(a))
            return std::pair{a, *m};
    return std::nullopt;
}

// ---------------------------------------------------------------- routes

// POST /api/v1/laufzeit/agenten
http::Antwort agent_anlegen(const Dienste& dienste, http::Anfrage& anfrage,
                            ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const json koerper = lib::json_objekt(http::json_koerper(anfrage));
    const std::string art = lib::text_feld(koerper, "art");
    const std::string name = name_bilden(lib::text_feld(koerper, "name"));
    const auto anbieter_roh = lib::text_feld_opt(koerper, "anbieter");
    const auto modell_roh = lib::text_feld_opt(koerper, "modell");
    const auto eltern_roh = lib::text_feld_opt(koerper, "eltern_id");
    const auto projekt_roh = lib::text_feld_opt(koerper, "projekt_id");
    const std::string auftrag = lib::trimmen_unicode(lib::text_feld_opt(koerper, "auftrag").value_or(""));
    const bool zweig = lib::wahr_feld_opt(koerper, "zweig_je_lauf").value_or(false);
    const json budget_wert = koerper.contains("budget") ? koerper.at("budget") : json(nullptr);

    if (name.empty())
        throw lib::fehler_ungueltig("name_ungueltig", "Bitte einen Namen angeben.");
    if (art != "manager" && art != "helfer")
        throw lib::fehler_ungueltig("art_ungueltig", "Art: manager oder helfer.");

    json ansicht;
    {
        auto db = zustand.db();
        std::string anbieter = lib::trimmen_unicode(anbieter_roh.value_or(""));
        std::string modell = lib::trimmen_unicode(modell_roh.value_or(""));
        if (anbieter.empty() != modell.empty())
            throw lib::fehler_ungueltig("modell_ungueltig", MODELL_FEHLER);
        if (anbieter.empty()) {
            auto wahl = vorgabe_modell_waehlen(zustand, db, dienste, wer);
            if (!wahl)
                throw lib::fehler_ungueltig("kein_modell", "Für dein Konto ist gerade kein Modell nutzbar.");
            std::tie(anbieter, modell) = *wahl;
        }
        if (!anbieter_bekannt(anbieter))
            throw lib::fehler_ungueltig("modell_ungueltig", MODELL_FEHLER);
        if (!anbieter_erlaubt(db, dienste, wer, anbieter))
            throw lib::fehler_ungueltig("anbieter_nicht_erlaubt", ANBIETER_FEHLER);
        std::optional<std::string> eltern;
        if (art == "helfer") {
            if (!eltern_roh || eltern_roh->empty())
                throw lib::fehler_ungueltig("eltern_fehlt", "Bitte den Manager des Helfers wählen.");
            const json manager = agent_laden(db, wer.konto_id, *eltern_roh);
            if (manager.at("art") != "manager")
                throw lib::fehler_ungueltig("eltern_ungueltig", "Ein Helfer hängt an einem Manager.");
            eltern = *eltern_roh;
        }
        std::optional<std::string> projekt;
        if (projekt_roh && !projekt_roh->empty()) {
            projekt_des_kontos_pruefen(db, wer.konto_id, *projekt_roh);
            projekt = *projekt_roh;
        }
        if (art == "manager")
            eltern = main_manager_lesen(db.verbindung(), wer.konto_id);
        if (zweig && !projekt)
            throw lib::fehler_ungueltig("zweig_ohne_projekt", "Eigener Zweig je Lauf geht nur mit Projekt.");
        if (agent_name_belegt(db, wer.konto_id, name, projekt))
            throw lib::Fehler(409, "name_vergeben", NAME_VERGEBEN);
        const auto budget = budget_pruefen(budget_wert);

        const std::string agent_id = lib::zufall_kennung(10);
        const std::string chat_id = lib::zufall_kennung(10);
        const std::string jetzt = lib::jetzt_text();
        // Chat, agent and the chat's place in the tree stand or fall together.
        db::Transaktion t(db.verbindung());
        {
            auto& s =
                db.sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                       "geaendert_at, modus, agent_id, projekt_id) VALUES (?1,?2,?3,?4,?5,0,?6,?6,"
                       "'automatisch',?7,?8)");
            s.bind(1, chat_id);
            s.bind(2, wer.konto_id);
            s.bind(3, name);
            s.bind(4, anbieter);
            s.bind(5, modell);
            s.bind(6, jetzt);
            s.bind(7, agent_id);
            db::binden(s, 8, projekt);
            s.exec();
        }
        {
            auto& s = db.sql(
                "INSERT INTO agenten(id, konto_id, art, name, eltern_id, projekt_id, chat_id, auftrag, "
                "erstellt_at, zweig_je_lauf, budget) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
            s.bind(1, agent_id);
            s.bind(2, wer.konto_id);
            s.bind(3, art);
            s.bind(4, name);
            db::binden(s, 5, eltern);
            db::binden(s, 6, projekt);
            s.bind(7, chat_id);
            s.bind(8, auftrag);
            s.bind(9, jetzt);
            s.bind(10, zweig ? 1 : 0);
            db::binden(s, 11, budget);
            s.exec();
        }
        if (art == "manager") {
            auto& s = db.sql("UPDATE chats SET manager_id=?1 WHERE id=?2");
            s.bind(1, agent_id);
            s.bind(2, chat_id);
            s.exec();
        } else {
            helfer_chat_unterordnen(db, chat_id, *eltern);
        }
        t.commit();
        ansicht = agent_laden(db, wer.konto_id, agent_id);
    }
    stand_senden(zustand, wer.konto_id);
    return http::Antwort::json(ansicht, 201);
}

// PATCH /api/v1/laufzeit/agenten/{id}
http::Antwort agent_aendern(const Dienste& dienste, http::Anfrage& anfrage,
                            ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const std::string id = anfrage.param("id");
    const json koerper = lib::json_objekt(http::json_koerper(anfrage));
    const auto name_roh = lib::text_feld_opt(koerper, "name");
    const auto anbieter = lib::text_feld_opt(koerper, "anbieter");
    const auto modell = lib::text_feld_opt(koerper, "modell");
    const auto auftrag = lib::text_feld_opt(koerper, "auftrag");
    const auto projekt_roh = lib::text_feld_opt(koerper, "projekt_id");
    const auto pausiert = lib::wahr_feld_opt(koerper, "pausiert");
    const auto zweig = lib::wahr_feld_opt(koerper, "zweig_je_lauf");
    const bool mit_budget = koerper.contains("budget") && !koerper.at("budget").is_null();

    json ansicht;
    {
        auto db = zustand.db();
        const json vorher = agent_laden(db, wer.konto_id, id);
        const std::string chat_id = vorher.at("chat_id");
        // Every given member is checked before anything is written.
        std::optional<std::string> name;
        if (name_roh) {
            if (auto n = name_bilden(*name_roh); !n.empty())
                name = std::move(n);
        }
        std::optional<std::optional<std::string>> projekt;
        if (projekt_roh) {
            if (projekt_roh->empty()) {
                projekt.emplace(std::nullopt);
            } else {
                projekt_des_kontos_pruefen(db, wer.konto_id, *projekt_roh);
                projekt.emplace(*projekt_roh);
            }
        }
        std::optional<std::optional<std::string>> budget;
        if (mit_budget)
            budget.emplace(budget_pruefen(koerper.at("budget")));
        std::optional<std::pair<std::string, std::string>> modellwahl;
        if (anbieter || modell) {
            std::string a = anbieter.value_or(vorher.at("anbieter").get<std::string>());
            std::string m = lib::trimmen_unicode(modell.value_or(vorher.at("modell").get<std::string>()));
            if (!anbieter_bekannt(a) || m.empty())
                throw lib::fehler_ungueltig("modell_ungueltig", MODELL_FEHLER);
            if (!anbieter_erlaubt(db, dienste, wer, a))
                throw lib::fehler_ungueltig("anbieter_nicht_erlaubt", ANBIETER_FEHLER);
            modellwahl.emplace(std::move(a), std::move(m));
        }
        if (name || projekt) {
            const std::string neuer_name = name.value_or(vorher.at("name").get<std::string>());
            std::optional<std::string> neues_projekt =
                projekt ? *projekt
                        : (vorher.at("projekt_id").is_null()
                               ? std::nullopt
                               : std::optional<std::string>(vorher.at("projekt_id").get<std::string>()));
            if (agent_name_belegt(db, wer.konto_id, neuer_name, neues_projekt, id))
                throw lib::Fehler(409, "name_vergeben", NAME_VERGEBEN);
        }

        db::Transaktion t(db.verbindung());
        const auto aendern = [&](const std::string& sql, auto&& binden) {
            auto& s = db.sql(sql);
            binden(s);
            s.exec();
        };
        if (name) {
            aendern("UPDATE agenten SET name=?1 WHERE id=?2", [&](SQLite::Statement& s) {
                s.bind(1, *name);
                s.bind(2, id);
            });
            aendern("UPDATE chats SET titel=?1 WHERE id=?2", [&](SQLite::Statement& s) {
                s.bind(1, *name);
                s.bind(2, chat_id);
            });
        }
        if (auftrag)
            aendern("UPDATE agenten SET auftrag=?1 WHERE id=?2", [&](SQLite::Statement& s) {
                s.bind(1, lib::trimmen_unicode(*auftrag));
                s.bind(2, id);
            });
        if (projekt) {
            aendern("UPDATE agenten SET projekt_id=?1 WHERE id=?2", [&](SQLite::Statement& s) {
                db::binden(s, 1, *projekt);
                s.bind(2, id);
            });
            aendern("UPDATE chats SET projekt_id=?1 WHERE id=?2", [&](SQLite::Statement& s) {
                db::binden(s, 1, *projekt);
                s.bind(2, chat_id);
            });
        }
        if (pausiert)
            aendern("UPDATE agenten SET pausiert=?1 WHERE id=?2", [&](SQLite::Statement& s) {
                s.bind(1, *pausiert ? 1 : 0);
                s.bind(2, id);
            });
        if (zweig)
            aendern("UPDATE agenten SET zweig_je_lauf=?1 WHERE id=?2", [&](SQLite::Statement& s) {
                s.bind(1, *zweig ? 1 : 0);
                s.bind(2, id);
            });
        if (budget)
            aendern("UPDATE agenten SET budget=?1 WHERE id=?2", [&](SQLite::Statement& s) {
                db::binden(s, 1, *budget);
                s.bind(2, id);
            });
        if (modellwahl)
            aendern("UPDATE chats SET anbieter=?1, modell=?2 WHERE id=?3", [&](SQLite::Statement& s) {
                s.bind(1, modellwahl->first);
                s.bind(2, modellwahl->second);
                s.bind(3, chat_id);
            });
        t.commit();
        ansicht = agent_laden(db, wer.konto_id, id);
    }
    stand_senden(zustand, wer.konto_id);
    return http::Antwort::json(ansicht);
}

// GET /api/v1/laufzeit/agenten
http::Antwort agenten_auflisten(const Dienste& dienste, http::Anfrage& anfrage,
                                ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    static const std::string sql = fmt::format(
        "SELECT {} FROM agenten a JOIN chats c ON c.id=a.chat_id WHERE a.konto_id=?1 ORDER BY a.art, a.name",
        AGENT_SPALTEN);
    json liste = json::array();
    {
        auto db = zustand.db();
        auto& s = db.sql(sql);
        s.bind(1, wer.konto_id);
        while (s.executeStep())
            liste.push_back(agent_json_lesen(s));
        const auto main = main_manager_lesen(db.verbindung(), wer.konto_id);
        const std::string jetzt = lib::jetzt_text();
        for (auto& a : liste) {
            const std::string aid = a.at("id");
            a["zustand"] = agent_zustand(db.verbindung(), aid, a.at("pausiert").get<bool>(), jetzt);
            a["main"] = main && *main == aid;
        }
    }
    return http::Antwort::json({{"agenten", std::move(liste)}});
}

// DELETE /api/v1/laufzeit/agenten/{id}
http::Antwort agent_loeschen(const Dienste& dienste, http::Anfrage& anfrage,
                             ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const std::string id = anfrage.param("id");
    std::vector<std::string> chats;
    {
        auto db = zustand.db();
        const json ansicht = agent_laden(db, wer.konto_id, id);
        chats.push_back(ansicht.at("chat_id"));
        // Every agent the cascade removes, at any depth: their answers stop before the rows go.
        auto& s =
            db.sql("WITH RECURSIVE baum(id) AS (SELECT ?1 UNION SELECT a.id FROM agenten a JOIN baum b ON "
                   "a.eltern_id=b.id) SELECT a.chat_id FROM agenten a JOIN baum b ON a.id=b.id");
        s.bind(1, id);
        while (s.executeStep()) {
            std::string c = s.getColumn(0).getString();
            if (std::find(chats.begin(), chats.end(), c) == chats.end())
                chats.push_back(std::move(c));
        }
    }
    for (const auto& chat : chats)
        antwort_abbrechen(zustand, chat, STOPP_GRUND);
    {
        auto db = zustand.db();
        db::Transaktion t(db.verbindung());
        for (const auto& chat : chats) {
            auto& s = db.sql("DELETE FROM chats WHERE id=?1 AND konto_id=?2");
            s.bind(1, chat);
            s.bind(2, wer.konto_id);
            s.exec();
        }
        auto& s = db.sql("DELETE FROM agenten WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, wer.konto_id);
        s.exec();
        t.commit();
    }
    stand_senden(zustand, wer.konto_id);
    return http::Antwort::json({{"ok", true}});
}

} // namespace laufzeit
