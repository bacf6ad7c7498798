#include "laufzeit/zeitplaene.hpp"

#include "ereignisse/ereignisse.hpp"
#include "laufzeit/routen.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <cstdio>

namespace laufzeit {

using nlohmann::json;
using Sperre = db::Datenbank::Sperre;

const char* const ZEITPLAN_SPALTEN =
    "p.id, p.agent_id, p.name, p.text, p.art, p.ausdruck, p.zeitzone, p.verpasst, p.aktiv, p.naechster_at, "
    "p.letzter_at, a.name, p.zweig_je_lauf, p.budget";

namespace {

const char* const DEFAULT_ZONE = "Europe/Berlin";
constexpr int64_t SPAET_MS = 120'000;

std::string ms_text(int64_t ms) {
    return lib::zeit_text_aus_ms(ms);
}

// A member given as null or not at all; anything else must have the type.
bool gegeben(const json& k, const char* name) {
    return k.is_object() && k.contains(name) && !k.at(name).is_null();
}

std::optional<std::string> text_opt(const json& k, const char* name) {
    return lib::text_feld_opt(k, name);
}

json plan_laden(Sperre& db, const std::string& bedingung, const std::string& id,
                const std::optional<std::string>& konto) {
    auto& s = db.sql(fmt::format("SELECT {} FROM zeitplaene p JOIN agenten a ON a.id=p.agent_id WHERE {}",
                                 ZEITPLAN_SPALTEN, bedingung));
    s.bind(1, id);
    if (konto)
        s.bind(2, *konto);
    const bool da = s.executeStep();
    json plan = da ? zeitplan_json(s) : json(nullptr);
    s.reset();
    return plan;
}

} // namespace

int64_t zeitplan_pruefen(const std::string& art, const std::string& ausdruck, const std::string& zeitzone,
                         const std::string& verpasst, int64_t jetzt_ms) {
    if (art != "einmal" && art != "taeglich" && art != "alle" && art != "cron")
        throw lib::fehler_ungueltig("art_ungueltig", "Art: einmal, täglich, alle N Minuten oder Cron.");
    if (!zeitzone_bekannt(zeitzone))
        throw lib::fehler_ungueltig("zeitzone_ungueltig", "Diese Zeitzone gibt es nicht.");
    if (verpasst != "nachholen" && verpasst != "auslassen")
        throw lib::fehler_ungueltig("verpasst_ungueltig", "Verpasste Läufe: nachholen oder auslassen.");
    const auto erste = naechste_zeit_berechnen(art, ausdruck, zeitzone, std::nullopt, jetzt_ms);
    if (!erste)
        throw lib::fehler_ungueltig("ausdruck_ungueltig",
                                    "Diesen Termin verstehe ich nicht (oder er liegt in der Vergangenheit).");
    return *erste;
}

json zeitplan_json(SQLite::Statement& z) {
    json budget = nullptr;
    if (!z.getColumn(13).isNull())
        budget = json::parse(z.getColumn(13).getString(), nullptr, false);
    if (budget.is_discarded())
        budget = nullptr;
    return {{"id", text_pflicht(z.getColumn(0))},
            {"agent_id", text_pflicht(z.getColumn(1))},
            {"name", text_pflicht(z.getColumn(2))},
            {"text", text_pflicht(z.getColumn(3))},
            {"art", text_pflicht(z.getColumn(4))},
            {"ausdruck", text_pflicht(z.getColumn(5))},
            {"zeitzone", text_pflicht(z.getColumn(6))},
            {"verpasst", text_pflicht(z.getColumn(7))},
            {"aktiv", z.getColumn(8).getInt64() == 1},
            {"naechster_at", text_oder_null(z.getColumn(9))},
            {"letzter_at", text_oder_null(z.getColumn(10))},
            {"agent", text_oder_null(z.getColumn(11))},
            {"zweig_je_lauf", z.getColumn(12).getInt64() == 1},
            {"budget", std::move(budget)}};
}

json zeitplan_mit_verlauf(SQLite::Database& verbindung, json plan) {
    const std::string id = plan.contains("id") && plan["id"].is_string() ? plan["id"].get<std::string>() : "";
    std::optional<SQLite::Statement> s;
    try {
        s.emplace(verbindung,
                  fmt::format("SELECT {} FROM aufgaben f JOIN agenten a ON a.id=f.agent_id WHERE "
                              "f.zeitplan_id=?1 ORDER BY f.erstellt_at DESC, f.rowid DESC LIMIT 20",
                              AUFGABE_SPALTEN));
    } catch (const SQLite::Exception&) {
        return plan;
    }
    json verlauf = json::array();
    try {
        s->bind(1, id);
        while (s->executeStep())
            verlauf.push_back(aufgabe_json(*s));
    } catch (const std::exception&) {
        verlauf = json::array();
    }
    plan["letzter_lauf"] = verlauf.empty() ? json(nullptr) : verlauf.front();
    plan["verlauf"] = std::move(verlauf);
    return plan;
}

// ---------------------------------------------------------------- planner job

void faellige_zeitplaene_ausfuehren(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                    int64_t jetzt_ms) {
    struct Faellig {
        std::string id, konto_id, agent_id, text, art, ausdruck, zeitzone, verpasst, naechster_at;
    };
    std::vector<Faellig> liste;
    const std::string jetzt = ms_text(jetzt_ms);
    try {
        auto db = zustand.db();
        const auto not_aus = db::einstellung_lesen(db.verbindung(), "laufzeit.not_aus");
        if (not_aus && *not_aus == "1")
            return;
        auto& s = db.sql("SELECT id, konto_id, agent_id, text, art, ausdruck, zeitzone, verpasst || '|' || "
                         "naechster_at FROM zeitplaene WHERE aktiv=1 AND naechster_at IS NOT NULL AND "
                         "naechster_at <= ?1 AND konto_id NOT IN (SELECT id FROM konten WHERE not_aus=1)");
        s.bind(1, jetzt);
        while (s.executeStep()) {
            Faellig f{s.getColumn(0).getString(),
                      s.getColumn(1).getString(),
                      s.getColumn(2).getString(),
                      s.getColumn(3).getString(),
                      s.getColumn(4).getString(),
                      s.getColumn(5).getString(),
                      s.getColumn(6).getString(),
                      {},
                      {}};
            const std::string rest = s.getColumn(7).getString();
            const size_t strich = rest.find('|');
            f.verpasst = rest.substr(0, strich);
            f.naechster_at = strich == std::string::npos ? std::string() : rest.substr(strich + 1);
            liste.push_back(std::move(f));
        }
        s.reset();
    } catch (const std::exception&) {
        return;
    }
    for (const auto& f : liste) {
        const auto faellig_ms = lib::rfc3339_ms(f.naechster_at);
        if (!faellig_ms)
            continue;
        const auto naechste = naechste_zeit_berechnen(f.art, f.ausdruck, f.zeitzone, *faellig_ms, jetzt_ms);
        const bool darf = jetzt_ms - *faellig_ms <= SPAET_MS || f.verpasst == "nachholen";
        bool offen = false;
        bool fortgeschrieben = false;
        try {
            auto db = zustand.db();
            try {
                auto& o = db.sql("SELECT EXISTS(SELECT 1 FROM aufgaben WHERE zeitplan_id=?1 AND zustand IN "
                                 "('laeuft','braucht_dich','wartet'))");
                o.bind(1, f.id);
                offen = o.executeStep() && o.getColumn(0).getInt() != 0;
                o.reset();
            } catch (const SQLite::Exception&) {
                offen = false;
            }
            auto& u =
                db.sql("UPDATE zeitplaene SET naechster_at=?1, aktiv=CASE WHEN ?1 IS NULL THEN 0 ELSE aktiv "
                       "END WHERE id=?2 AND naechster_at=?3");
            if (naechste)
                u.bind(1, ms_text(*naechste));
            else
                u.bind(1);
            u.bind(2, f.id);
            u.bind(3, f.naechster_at);
            fortgeschrieben = u.exec() == 1;
            u.reset();
        } catch (const std::exception&) {
            continue;
        }
        if (!fortgeschrieben || offen || !darf)
            continue;
        AufgabeNeu neu;
        neu.konto_id = f.konto_id;
        neu.agent_id = f.agent_id;
        neu.text = f.text;
        neu.quelle = "zeitplan";
        neu.zeitplan_id = f.id;
        try {
            aufgabe_anlegen(zustand, dienste, neu);
        } catch (const lib::Fehler& e) {
            std::fprintf(stderr, "zeitplan %s: %s\n", f.id.c_str(), e.meldung.c_str());
            continue;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zeitplan %s: %s\n", f.id.c_str(), e.what());
            continue;
        }
        // Only a run that became a task counts as run.
        try {
            auto db = zustand.db();
            auto& u = db.sql("UPDATE zeitplaene SET letzter_at=?1 WHERE id=?2");
            u.bind(1, jetzt);
            u.bind(2, f.id);
            u.exec();
            u.reset();
        } catch (const std::exception&) {
        }
    }
}

// ---------------------------------------------------------------- routes

namespace {

// GET /api/v1/laufzeit/zeitplaene
http::Antwort zeitplaene_liste(const Dienste& dienste, http::Anfrage& anfrage,
                               ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    json liste = json::array();
    auto db = zustand.db();
    try {
        auto& s = db.sql(fmt::format("SELECT {} FROM zeitplaene p JOIN agenten a ON a.id=p.agent_id WHERE "
                                     "p.konto_id=?1 ORDER BY p.aktiv DESC, p.naechster_at",
                                     ZEITPLAN_SPALTEN));
        s.bind(1, wer.konto_id);
        std::vector<json> plaene;
        while (s.executeStep())
            plaene.push_back(zeitplan_json(s));
        s.reset();
        for (auto& p : plaene)
            liste.push_back(zeitplan_mit_verlauf(db.verbindung(), std::move(p)));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"zeitplaene", std::move(liste)}});
}

// POST /api/v1/laufzeit/zeitplaene
http::Antwort zeitplan_anlegen(const Dienste& dienste, http::Anfrage& anfrage,
                               ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const json k =
        lib::record_lesen(http::json_koerper(anfrage), {"agent_id", "name", "text", "art", "ausdruck",
                                                        "zeitzone", "verpasst", "zweig_je_lauf", "budget"});
    const std::string agent_id = lib::text_feld(k, "agent_id");
    const auto name_roh = text_opt(k, "name");
    const std::string text_roh = lib::text_feld(k, "text");
    const std::string art = lib::text_feld(k, "art");
    const std::string ausdruck = lib::text_feld(k, "ausdruck");
    const std::string zeitzone = text_opt(k, "zeitzone").value_or(DEFAULT_ZONE);
    const std::string verpasst = text_opt(k, "verpasst").value_or("nachholen");
    if (k.contains("zweig_je_lauf") && k.at("zweig_je_lauf").is_null())
        throw lib::TextFehler(422, "zweig_je_lauf: true oder false erwartet");
    const bool zweig = lib::wahr_feld_opt(k, "zweig_je_lauf").value_or(false);
    const json budget_wert = k.contains("budget") ? k.at("budget") : json(nullptr);

    const int64_t erste = zeitplan_pruefen(art, ausdruck, zeitzone, verpasst, zustand.uhr().jetzt_ms());
    const std::string text = lib::trimmen_unicode(text_roh);
    if (text.empty())
        throw lib::fehler_ungueltig("text_leer", "Bitte einen Auftrag eingeben.");
    const auto budget = budget_pruefen(budget_wert);

    auto db = zustand.db();
    const json agent = agent_laden(db, wer.konto_id, agent_id);
    if (zweig && (!agent.contains("projekt_id") || agent.at("projekt_id").is_null()))
        throw lib::fehler_ungueltig("zweig_ohne_projekt",
                                    "Eigener Zweig je Lauf geht nur, wenn der Agent an einem Projekt hängt.");
    std::string name = name_roh ? lib::trimmen_unicode(*name_roh) : std::string();
    if (name.empty())
        name = text;
    name = lib::zeichen_anfang(name, 60);
    const std::string id = lib::zufall_kennung(10);
    try {
        auto& s =
            db.sql("INSERT INTO zeitplaene(id, konto_id, agent_id, name, text, art, ausdruck, zeitzone, "
                   "verpasst, naechster_at, erstellt_at, zweig_je_lauf, budget) VALUES "
                   "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
        s.bind(1, id);
        s.bind(2, wer.konto_id);
        s.bind(3, agent_id);
        s.bind(4, name);
        s.bind(5, text);
        s.bind(6, art);
        s.bind(7, lib::trimmen_unicode(ausdruck));
        s.bind(8, zeitzone);
        s.bind(9, verpasst);
        s.bind(10, ms_text(erste));
        s.bind(11, lib::jetzt_text());
        s.bind(12, zweig ? 1 : 0);
        db::binden(s, 13, budget);
        s.exec();
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    ereignisse::senden(zustand, wer.konto_id, {{"art", "laufzeit"}, {"stand", true}});
    json plan;
    try {
        plan = plan_laden(db, "p.id=?1", id, std::nullopt);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json(zeitplan_mit_verlauf(db.verbindung(), std::move(plan)), 201);
}

// PATCH /api/v1/laufzeit/zeitplaene/{id}
http::Antwort zeitplan_aendern(const Dienste& dienste, http::Anfrage& anfrage,
                               ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const std::string id = anfrage.param("id");
    const json k =
        lib::record_lesen(http::json_koerper(anfrage), {"aktiv", "verpasst", "zweig_je_lauf", "budget"});
    const auto aktiv = lib::wahr_feld_opt(k, "aktiv");
    const auto verpasst = text_opt(k, "verpasst");
    const auto zweig = lib::wahr_feld_opt(k, "zweig_je_lauf");
    auto db = zustand.db();
    try {
        const json plan = plan_laden(db, "p.id=?1 AND p.konto_id=?2", id, wer.konto_id);
        if (plan.is_null())
            throw lib::Fehler(404, "nicht_gefunden", "Nicht gefunden.");
        if (verpasst && *verpasst != "nachholen" && *verpasst != "auslassen")
            throw lib::fehler_ungueltig("verpasst_ungueltig", "Verpasste Läufe: nachholen oder auslassen.");
        std::optional<std::optional<std::string>> budget;
        if (gegeben(k, "budget"))
            budget = budget_pruefen(k.at("budget"));
        std::optional<int64_t> neu;
        if (aktiv && *aktiv) {
            const auto feld = [&](const char* n) {
                return plan.at(n).is_string() ? plan.at(n).get<std::string>() : std::string();
            };
            neu = naechste_zeit_berechnen(feld("art"), feld("ausdruck"), feld("zeitzone"), std::nullopt,
                                          zustand.uhr().jetzt_ms());
            // Switched on without a time to come it would stay active and never fire.
            if (!neu)
                throw lib::fehler_ungueltig("ausdruck_ungueltig",
                                            "Diesen Termin verstehe ich nicht (oder er liegt "
                                            "in der Vergangenheit).");
        }
        // Every member was checked above: the request changes all or nothing.
        db::Transaktion t(db.verbindung());
        const auto setzen = [&](const char* sql, const auto& wert) {
            auto& u = db.sql(sql);
            db::binden(u, 1, wert);
            u.bind(2, id);
            u.exec();
            u.reset();
        };
        if (verpasst)
            setzen("UPDATE zeitplaene SET verpasst=?1 WHERE id=?2", verpasst);
        if (zweig)
            setzen("UPDATE zeitplaene SET zweig_je_lauf=?1 WHERE id=?2",
                   std::optional<int64_t>(*zweig ? 1 : 0));
        if (budget)
            setzen("UPDATE zeitplaene SET budget=?1 WHERE id=?2", *budget);
        if (aktiv) {
            auto& u =
                db.sql("UPDATE zeitplaene SET aktiv=?1, naechster_at=COALESCE(?2, naechster_at) WHERE id=?3");
            u.bind(1, *aktiv ? 1 : 0);
            if (neu)
                u.bind(2, ms_text(*neu));
            else
                u.bind(2);
            u.bind(3, id);
            u.exec();
            u.reset();
        }
        t.commit();
        json danach = plan_laden(db, "p.id=?1", id, std::nullopt);
        return http::Antwort::json(zeitplan_mit_verlauf(db.verbindung(), std::move(danach)));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

// DELETE /api/v1/laufzeit/zeitplaene/{id}
http::Antwort zeitplan_loeschen(const Dienste& dienste, http::Anfrage& anfrage,
                                ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const std::string id = anfrage.param("id");
    int geloescht = 0;
    try {
        auto db = zustand.db();
        auto& s = db.sql("DELETE FROM zeitplaene WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, wer.konto_id);
        geloescht = s.exec();
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (geloescht == 0)
        throw lib::Fehler(404, "nicht_gefunden", "Nicht gefunden.");
    ereignisse::senden(zustand, wer.konto_id, {{"art", "laufzeit"}, {"stand", true}});
    return http::Antwort::json({{"ok", true}});
}

// POST /api/v1/laufzeit/zeitplaene/{id}/jetzt
http::Antwort zeitplan_jetzt(const Dienste& dienste, http::Anfrage& anfrage,
                             ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const std::string id = anfrage.param("id");
    std::optional<std::string> eingabe;
    // The body is optional: without a content type there is none.
    if (anfrage.kopf("content-type")) {
        const json k = lib::record_lesen(http::json_koerper(anfrage), {"eingabe"});
        if (auto e = text_opt(k, "eingabe")) {
            std::string t = lib::trimmen_unicode(*e);
            if (!t.empty())
                eingabe = std::move(t);
        }
    }
    std::string agent_id, text;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT agent_id, text FROM zeitplaene WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, wer.konto_id);
        const bool da = s.executeStep();
        if (da) {
            agent_id = s.getColumn(0).getString();
            text = s.getColumn(1).getString();
        }
        s.reset();
        if (!da)
            throw lib::Fehler(404, "nicht_gefunden", "Nicht gefunden.");
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    AufgabeNeu neu;
    neu.konto_id = wer.konto_id;
    neu.agent_id = agent_id;
    neu.text = eingabe ? text + "\n\nEingabe: " + *eingabe : text;
    neu.quelle = "zeitplan";
    neu.zeitplan_id = id;
    const std::string aufgabe = aufgabe_anlegen(zustand, dienste, neu);
    try {
        auto db = zustand.db();
        auto& u = db.sql("UPDATE zeitplaene SET letzter_at=?1 WHERE id=?2");
        u.bind(1, lib::jetzt_text());
        u.bind(2, id);
        u.exec();
        u.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"aufgabe", aufgabe}}, 202);
}

} // namespace

void zeitplan_routen(http::Router& r, std::shared_ptr<const Dienste> d) {
    const auto mit =
        [d](http::Antwort (*handler)(const Dienste&, http::Anfrage&, ereignisse::ServerZustand&)) {
            return [d, handler](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                return handler(*d, anfrage, zustand);
            };
        };
    r.route("GET", "/api/v1/laufzeit/zeitplaene", mit(zeitplaene_liste));
    r.route("POST", "/api/v1/laufzeit/zeitplaene", mit(zeitplan_anlegen));
    r.route("PATCH", "/api/v1/laufzeit/zeitplaene/{id}", mit(zeitplan_aendern));
    r.route("DELETE", "/api/v1/laufzeit/zeitplaene/{id}", mit(zeitplan_loeschen));
    r.route("POST", "/api/v1/laufzeit/zeitplaene/{id}/jetzt", mit(zeitplan_jetzt));
    wecker_routen(r, d);
}

} // namespace laufzeit
