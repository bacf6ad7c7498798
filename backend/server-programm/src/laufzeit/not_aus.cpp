// The emergency stop of one account or of all, its five routes, and the runtime status view.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "laufzeit/routen.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

using nlohmann::json;
using Sperre = db::Datenbank::Sperre;

namespace {

bool alle_an(SQLite::Database& v) {
    return db::einstellung_lesen(v, "laufzeit.not_aus") == std::optional<std::string>("1");
}

bool an_lesen(http::Anfrage& anfrage) {
    return lib::wahr_feld(lib::record_lesen(http::json_koerper(anfrage), {"an"}), "an");
}

void stand_mit_not_aus(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    bool an;
    {
        auto db = zustand.db();
        an = not_aus_aktiv(db.verbindung(), konto_id);
    }
    ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}, {"not_aus", an}});
}

json fehlt_null(const SQLite::Column& s) {
    return s.isNull() ? json(nullptr) : json(s.getString());
}

} // namespace

int64_t alles_stoppen(ereignisse::ServerZustand& zustand, const std::optional<std::string>& konto_id) {
    std::vector<std::string> chats;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT chat_id FROM agenten WHERE ?1 IS NULL OR konto_id=?1");
        db::binden(s, 1, konto_id);
        while (s.executeStep())
            chats.push_back(s.getColumn(0).getString());
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
    int64_t gestoppt = 0;
    for (const auto& chat : chats)
        if (antwort_abbrechen(zustand, chat, STOPP_GRUND))
            ++gestoppt;
    try {
        auto db = zustand.db();
        auto& s = db.sql(
            "UPDATE aufgaben SET zustand='gestoppt', fehler='Not-Aus', ende_at=?1 WHERE zustand='wartet' "
            "AND (?2 IS NULL OR konto_id=?2)");
        s.bind(1, lib::jetzt_text());
        db::binden(s, 2, konto_id);
        s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
    return gestoppt;
}

int64_t not_aus_konto_setzen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                             const std::string& wer, bool an) {
    {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE konten SET not_aus=?1 WHERE id=?2");
        s.bind(1, an ? 1 : 0);
        s.bind(2, konto_id);
        if (s.exec() == 0)
            throw lib::fehler_nicht_gefunden();
        verwaltung::protokollieren(db.verbindung(), konto_id, wer,
                                   an ? "not_aus_konto_an" : "not_aus_konto_aus", std::nullopt, std::nullopt);
    }
    const int64_t gestoppt = an ? alles_stoppen(zustand, konto_id) : 0;
    stand_mit_not_aus(zustand, konto_id);
    return gestoppt;
}

// GET /api/v1/verwaltung/not-aus
http::Antwort not_aus_lesen(const Dienste& dienste, http::Anfrage& anfrage,
                            ereignisse::ServerZustand& zustand) {
    dienste.staff_pruefen(anfrage, zustand);
    auto db = zustand.db();
    return http::Antwort::json({{"an", alle_an(db.verbindung())}});
}

// POST /api/v1/verwaltung/not-aus
http::Antwort not_aus_schalten(const Dienste& dienste, http::Anfrage& anfrage,
                               ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.staff_pruefen(anfrage, zustand);
    const bool an = an_lesen(anfrage);
    if (!wer.hauptnutzer)
        throw lib::Fehler(403, "verboten", "Dafür fehlt dir das Recht.");
    std::vector<std::string> konten;
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "laufzeit.not_aus", an ? "1" : "0");
        verwaltung::protokollieren(db.verbindung(), std::nullopt, wer.konto_id,
                                   an ? "not_aus_an" : "not_aus_aus", std::nullopt, std::nullopt);
        auto& s = db.sql("SELECT DISTINCT konto_id FROM agenten");
        while (s.executeStep())
            konten.push_back(s.getColumn(0).getString());
    }
    const int64_t gestoppt = an ? alles_stoppen(zustand, std::nullopt) : 0;
    for (const auto& konto : konten)
        stand_mit_not_aus(zustand, konto);
    return http::Antwort::json({{"an", an}, {"gestoppt", gestoppt}});
}

// GET /api/v1/laufzeit/not-aus
http::Antwort eigener_not_aus_lesen(const Dienste& dienste, http::Anfrage& anfrage,
                                    ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    auto db = zustand.db();
    auto& s = db.sql("SELECT not_aus FROM konten WHERE id=?1");
    s.bind(1, wer.konto_id);
    if (!s.executeStep())
        throw lib::datenbank_fehler("Konto nicht lesbar");
    const bool eigen = s.getColumn(0).getInt64() == 1;
    return http::Antwort::json({{"an", eigen}, {"alle", alle_an(db.verbindung())}});
}

// POST /api/v1/laufzeit/not-aus
http::Antwort eigener_not_aus_schalten(const Dienste& dienste, http::Anfrage& anfrage,
                                       ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const bool an = an_lesen(anfrage);
    const int64_t n = not_aus_konto_setzen(zustand, wer.konto_id, wer.konto_id, an);
    return http::Antwort::json({{"an", an}, {"gestoppt", n}});
}

// POST /api/v1/verwaltung/konten/{id}/not-aus
http::Antwort konto_not_aus_schalten(const Dienste& dienste, http::Anfrage& anfrage,
                                     ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.staff_pruefen(anfrage, zustand);
    const std::string ziel = anfrage.param("id");
    const bool an = an_lesen(anfrage);
    const int64_t n = not_aus_konto_setzen(zustand, ziel, wer.konto_id, an);
    return http::Antwort::json({{"an", an}, {"gestoppt", n}});
}

// ---------------------------------------------------------------- projects and the status view

json projekte_auflisten(SQLite::Database& v, const std::string& konto_id) {
    SQLite::Statement s(
        v, "SELECT p.id, p.name, p.ordner, p.git_fern, p.erstellt_at, p.review_auto, p.review_anbieter, "
           "p.review_modell, p.lokal_pfad, p.plan_bereich, p.eltern_id, p.art FROM projekte p WHERE "
           "p.konto_id=?1 "
           "ORDER BY CASE p.art WHEN 'projekt' THEN 0 WHEN 'bereich' THEN 1 ELSE 2 END, COALESCE((SELECT "
           "e.name FROM "
           "projekte e WHERE e.id = p.eltern_id), p.name) COLLATE NOCASE, p.eltern_id IS NOT NULL, p.name "
           "COLLATE "
           "NOCASE, p.id");
    s.bind(1, konto_id);
    json liste = json::array();
    const auto pflicht = [](const SQLite::Column& c) {
        if (c.isNull())
            throw SQLite::Exception(fmt::format("Spalte {} ist NULL", c.getName()));
        return c.getString();
    };
    while (s.executeStep()) {
        if (s.getColumn(5).isNull())
            throw SQLite::Exception("Spalte review_auto ist NULL");
        liste.push_back({{"id", pflicht(s.getColumn(0))},
                         {"name", pflicht(s.getColumn(1))},
                         {"ordner", pflicht(s.getColumn(2))},
                         {"git_fern", fehlt_null(s.getColumn(3))},
                         {"erstellt_at", pflicht(s.getColumn(4))},
                         {"review_auto", s.getColumn(5).getInt64() == 1},
                         {"review_anbieter", fehlt_null(s.getColumn(6))},
                         {"review_modell", fehlt_null(s.getColumn(7))},
                         {"lokal_pfad", fehlt_null(s.getColumn(8))},
                         {"plan_bereich", fehlt_null(s.getColumn(9))},
                         {"eltern_id", fehlt_null(s.getColumn(10))},
                         {"art", pflicht(s.getColumn(11))}});
    }
    std::unordered_map<std::string, std::pair<std::string, std::optional<std::string>>> namen;
    for (const auto& p : liste)
        namen[p["id"]] = {p["name"], p["eltern_id"].is_null()
                                         ? std::nullopt
                                         : std::optional<std::string>(p["eltern_id"].get<std::string>())};
    for (auto& p : liste) {
        std::vector<std::string> kette;
        std::string aktuell = p["id"];
        for (int i = 0; i < 6; ++i) {
            auto it = namen.find(aktuell);
            if (it == namen.end())
                break;
            kette.push_back(it->second.first);
            if (!it->second.second)
                break;
            aktuell = *it->second.second;
        }
        std::string pfad;
        for (auto it = kette.rbegin(); it != kette.rend(); ++it)
            pfad += (pfad.empty() ? "" : " → ") + *it;
        p["pfad"] = pfad;
        // Code review is not part of this server yet: no project waits for one.
        p["review"] = nullptr;
        p["braucht_dich"] = false;
    }
    return liste;
}

void aufgabe_modell_ergaenzen(SQLite::Database& v, json& aufgabe) {
    json anbieter = nullptr, modell = nullptr, abo = nullptr;
    try {
        if (aufgabe["nachricht_id"].is_string()) {
            SQLite::Statement n(v, "SELECT n.anbieter, n.modell, (SELECT b.bezeichnung FROM abos b WHERE "
                                   "b.id=n.abo_id) FROM nachrichten n WHERE n.id=?1");
            n.bind(1, aufgabe["nachricht_id"].get<std::string>());
            if (n.executeStep()) {
                anbieter = fehlt_null(n.getColumn(0));
                if (!n.getColumn(1).isNull() && !n.getColumn(1).getString().empty())
                    modell = n.getColumn(1).getString();
                abo = fehlt_null(n.getColumn(2));
            }
        }
    } catch (const SQLite::Exception&) {
    }
    if (anbieter.is_null() || modell.is_null()) {
        try {
            SQLite::Statement c(
                v, "SELECT c.anbieter, c.modell FROM agenten a JOIN chats c ON c.id=a.chat_id WHERE "
                   "a.id=?1");
            c.bind(1, aufgabe.value("agent_id", ""));
            if (c.executeStep()) {
                if (anbieter.is_null())
                    anbieter = fehlt_null(c.getColumn(0));
                if (modell.is_null())
                    modell = fehlt_null(c.getColumn(1));
            }
        } catch (const SQLite::Exception&) {
        }
    }
    aufgabe["anbieter"] = std::move(anbieter);
    aufgabe["modell"] = std::move(modell);
    aufgabe["abo"] = std::move(abo);
}

// GET /api/v1/laufzeit/stand
http::Antwort stand_lesen(const Dienste& dienste, http::Anfrage& anfrage,
                          ereignisse::ServerZustand& zustand) {
    std::string konto_id;
    try {
        konto_id = dienste.anmelden(anfrage, zustand).konto_id;
    } catch (const lib::Fehler&) {
        if (!lokaler_aufruf(zustand, anfrage))
            throw lib::Fehler(401, "nicht_angemeldet", "Bitte anmelden.");
        auto db = zustand.db();
        auto& s = db.sql("SELECT id FROM konten WHERE hauptnutzer=1");
        if (!s.executeStep())
            throw lib::Fehler(401, "nicht_angemeldet", "Bitte anmelden.");
        konto_id = s.getColumn(0).getString();
    }
    json antwort = json::object();
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        static const std::string agenten_sql =
            fmt::format("SELECT {} FROM agenten a JOIN chats c ON c.id=a.chat_id WHERE a.konto_id=?1 ORDER "
                        "BY a.art, a.name",
                        AGENT_SPALTEN);
        json agenten = json::array();
        {
            auto& s = db.sql(agenten_sql);
            s.bind(1, konto_id);
            while (s.executeStep())
                agenten.push_back(agent_json_lesen(s));
        }
        const auto main = main_manager_lesen(v, konto_id);
        const std::string jetzt = lib::jetzt_text();
        for (auto& a : agenten) {
            const std::string id = a["id"].is_string() ? a["id"].get<std::string>() : "";
            a["zustand"] = agent_zustand(v, id, a["pausiert"] == true, jetzt);
            a["main"] = main && *main == id;
        }
        json laufend = aufgaben_abfragen(db,
                                         "f.konto_id=?1 AND f.zustand IN ('laeuft','braucht_dich','wartet') "
                                         "ORDER BY f.erstellt_at",
                                         konto_id);
        json protokoll =
            aufgaben_abfragen(db,
                              "f.konto_id=?1 AND f.zustand NOT IN ('laeuft','braucht_dich',"
                              "'wartet') ORDER BY COALESCE(f.ende_at, f.erstellt_at) DESC LIMIT 30",
                              konto_id);
        for (auto& t : laufend)
            aufgabe_modell_ergaenzen(v, t);
        for (auto& t : protokoll)
            aufgabe_modell_ergaenzen(v, t);
        antwort["agenten"] = std::move(agenten);
        antwort["laufend"] = std::move(laufend);
        antwort["protokoll"] = std::move(protokoll);
        antwort["projekte"] = projekte_auflisten(v, konto_id);
        antwort["aussen"] = seitenleiste::aussen_laeufe(v, konto_id);
        // The worker node's explorer is not part of this server yet.
        antwort["not_aus"] = not_aus_aktiv(v, konto_id);
        antwort["arbeitsort"] = zustand.konfig().art == "lokal" ? "geraet" : "server";
        antwort["explorer_wurzel"] = nullptr;
    }
    return http::Antwort::json(antwort);
}

} // namespace laufzeit
