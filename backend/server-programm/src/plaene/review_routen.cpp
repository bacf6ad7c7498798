// The review routes: starting a review (pasted diff, working state or commit), listing and reading
// reviews, the project's review settings, and the actions on one finding (ignore, fix by an agent
// in a branch).
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "explorer/explorer.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "plaene/plaene.hpp"
#include "zugang/zugang.hpp"

namespace review {

using nlohmann::json;

namespace {

constexpr const char* SPALTEN =
    "r.id, r.projekt_id, r.quelle, r.bezug, r.anbieter, r.modell, r.zustand, r.diff, "
    "r.meldungen, r.fehler, r.start_at, r.ende_at, p.name";
constexpr std::string_view ANBIETER[] = {"claude",     "openai", "xai",        "gemini",
                                         "openrouter", "engine", "duvavazudi", "lokal"};
constexpr const char* BEHEBEN_SYSTEM =
    "Du behebst eine Meldung aus dem Code-Review. Ändere nur, was dafür nötig ist.";

bool anbieter_bekannt(std::string_view anbieter) {
    return std::find(std::begin(ANBIETER), std::end(ANBIETER), anbieter) != std::end(ANBIETER);
}

json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? json() : json(spalte.getString());
}

bool ignoriert(const json& m) {
    if (!m.is_object())
        return false;
    auto it = m.find("ignoriert");
    return it != m.end() && it->is_boolean() && it->get<bool>();
}

std::string feld_text(const json& m, const char* name) {
    if (!m.is_object())
        return {};
    auto it = m.find(name);
    return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The line number as JSON text: digits, a quoted text, or null when missing.
std::string zeile_text(const json& m) {
    if (!m.is_object() || !m.contains("zeile"))
        return "null";
    return m["zeile"].dump();
}

// Index of the first finding with that id in the list, or none.
std::optional<size_t> meldung_finden(const json& meldungen, const std::string& id) {
    if (!meldungen.is_array())
        return std::nullopt;
    for (size_t i = 0; i < meldungen.size(); ++i)
        if (meldungen[i].is_object() && feld_text(meldungen[i], "id") == id && meldungen[i]["id"].is_string())
            return i;
    return std::nullopt;
}

// Loads the review, changes one finding in a copy of its list and writes the list back.
json meldung_aendern(SQLite::Database& v, const std::string& konto_id, const std::string& review_id,
                     const std::string& meldung_id, const std::function<void(json&)>& aendern) {
    json review = review_laden(v, konto_id, review_id);
    json meldungen = review["meldungen"];
    auto i = meldung_finden(meldungen, meldung_id);
    if (!i)
        throw lib::fehler_nicht_gefunden();
    aendern(meldungen[*i]);
    try {
        SQLite::Statement s(v, "UPDATE reviews SET meldungen=?1 WHERE id=?2");
        s.bind(1, meldungen.dump());
        s.bind(2, review_id);
        s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return meldungen[*i];
}

std::optional<std::string> abfrage_wert(const http::Anfrage& anfrage, std::string_view name) {
    for (auto& [k, w] : http::abfrage_paare(anfrage.abfrage))
        if (k == name)
            return w;
    return std::nullopt;
}

http::Antwort reviews_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto projekt = abfrage_wert(anfrage, "projekt");
    if (projekt && projekt->empty())
        projekt.reset();
    json liste = json::array();
    try {
        auto db = zustand.db();
        SQLite::Statement s(
            db.verbindung(),
            fmt::format("SELECT {} FROM reviews r LEFT JOIN projekte p ON p.id=r.projekt_id WHERE "
                        "r.konto_id=?1 AND (?2 IS NULL OR r.projekt_id=?2) ORDER BY r.start_at DESC, "
                        "r.rowid DESC LIMIT 30",
                        SPALTEN));
        s.bind(1, a.konto.id);
        projekt ? s.bind(2, *projekt) : s.bind(2);
        while (s.executeStep())
            liste.push_back(review_json(s, false));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"reviews", std::move(liste)}});
}

http::Antwort review_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto db = zustand.db();
    return http::Antwort::json(review_laden(db.verbindung(), a.konto.id, anfrage.param("id")));
}

http::Antwort review_anfordern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand, const Dienste& d) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const json start =
        lib::record_lesen(http::json_koerper(anfrage),
                          {"projekt_id", "diff", "commit", "anbieter", "modell", "arbeitsstand"}, 0);
    auto projekt = lib::text_feld_opt(start, "projekt_id");
    if (projekt && projekt->empty())
        projekt.reset();
    const auto diff_text = lib::text_feld_opt(start, "diff");
    const auto commit_wert = lib::text_feld_opt(start, "commit");
    std::string anbieter = lib::text_feld_opt(start, "anbieter").value_or("");
    std::string modell = lib::text_feld_opt(start, "modell").value_or("");
    const bool arbeitsstand = lib::wahr_feld_opt(start, "arbeitsstand").value_or(false);

    if (projekt) {
        auto db = zustand.db();
        try {
            auto& s =
                db.sql("SELECT review_anbieter, review_modell FROM projekte WHERE id=?1 AND konto_id=?2");
            s.bind(1, *projekt);
            s.bind(2, a.konto.id);
            const bool da = s.executeStep();
            if (da && anbieter.empty()) {
                anbieter = s.getColumn(0).isNull() ? "" : s.getColumn(0).getString();
                modell = s.getColumn(1).isNull() ? "" : s.getColumn(1).getString();
            }
            s.reset();
            if (!da)
                throw lib::fehler_nicht_gefunden();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }

    std::string diff;
    std::optional<std::string> bezug;
    if (diff_text && !lib::trimmen_unicode(*diff_text).empty()) {
        diff = *diff_text;
    } else if (!projekt) {
        throw lib::fehler_ungueltig("diff_leer", "Diff oder Projekt fehlt.");
    } else {
        const auto ordner = explorer::projekt_ordner_lesen(zustand, a.konto.id, *projekt).wurzel;
        if (arbeitsstand) {
            auto g = arbeitsstand_diff(ordner);
            if (!g.ok)
                throw lib::Fehler(502, "git_fehler", g.text);
            diff = std::move(g.text);
        } else {
            const std::string commit = commit_wert.value_or("HEAD");
            auto kurz =
                git_ausfuehren(ordner, {"rev-parse", "--verify", "--short", "--end-of-options", commit});
            if (!kurz.ok)
                throw lib::Fehler(409, "kein_commit", fmt::format("Kein Commit zum Prüfen: {}", kurz.text));
            bezug = std::string(lib::trimmen(kurz.text));
            auto g = commit_diff(ordner, commit);
            if (!g.ok)
                throw lib::Fehler(502, "git_fehler", g.text);
            diff = std::move(g.text);
        }
    }
    const std::string id =
        review_starten(zustand, d.waehlen, a.konto.id, projekt, "hand", bezug, anbieter, modell, diff);
    return http::Antwort::json({{"id", id}}, 202);
}

http::Antwort projekt_review_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const json k = lib::record_lesen(http::json_koerper(anfrage), {"auto", "anbieter", "modell"}, 0);
    const auto an = lib::wahr_feld_opt(k, "auto");
    const auto anbieter = lib::text_feld_opt(k, "anbieter");
    const auto modell = lib::text_feld_opt(k, "modell");
    auto db = zustand.db();
    try {
        {
            auto& s = db.sql("SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2");
            s.bind(1, id);
            s.bind(2, a.konto.id);
            const bool da = s.executeStep();
            s.reset();
            if (!da)
                throw lib::fehler_nicht_gefunden();
        }
        if (anbieter) {
            if (!anbieter_bekannt(*anbieter))
                throw lib::fehler_ungueltig("modell_ungueltig", "Anbieter unbekannt.");
            auto& s = db.sql("UPDATE projekte SET review_anbieter=?1 WHERE id=?2");
            s.bind(1, *anbieter);
            s.bind(2, id);
            s.exec();
        }
        if (modell) {
            const std::string getrimmt = lib::trimmen_unicode(*modell);
            if (!getrimmt.empty()) {
                auto& s = db.sql("UPDATE projekte SET review_modell=?1 WHERE id=?2");
                s.bind(1, getrimmt);
                s.bind(2, id);
                s.exec();
            }
        }
        if (an) {
            auto& s = db.sql("SELECT review_anbieter, review_modell FROM projekte WHERE id=?1");
            s.bind(1, id);
            const bool gesetzt = s.executeStep() && !s.getColumn(0).isNull() && !s.getColumn(1).isNull();
            s.reset();
            if (*an && !gesetzt)
                throw lib::fehler_ungueltig(
                    "modell_ungueltig",
                    "Für das automatische Review bitte zuerst Anbieter und Modell wählen.");
            auto& u = db.sql("UPDATE projekte SET review_auto=?1 WHERE id=?2");
            u.bind(1, *an ? 1 : 0);
            u.bind(2, id);
            u.exec();
        }
        auto& s = db.sql("SELECT review_auto, review_anbieter, review_modell FROM projekte WHERE id=?1");
        s.bind(1, id);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        json aus{{"auto", s.getColumn(0).getInt64() == 1},
                 {"anbieter", text_oder_null(s.getColumn(1))},
                 {"modell", text_oder_null(s.getColumn(2))}};
        s.reset();
        return http::Antwort::json(aus);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

http::Antwort meldung_ignorieren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const std::string& mid = anfrage.param("mid");
    {
        auto db = zustand.db();
        const json m =
            meldung_aendern(db.verbindung(), a.konto.id, id, mid, [](json& m) { m["ignoriert"] = true; });
        try {
            auto& s =
                db.sql("INSERT OR IGNORE INTO review_ignoriert(konto_id, schluessel, at) VALUES (?1,?2,?3)");
            s.bind(1, a.konto.id);
            s.bind(2, ignorier_schluessel(m));
            s.bind(3, lib::jetzt_text());
            s.exec();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    ereignisse::senden(zustand, a.konto.id, json{{"art", "review"}, {"id", id}});
    auto db = zustand.db();
    return http::Antwort::json(review_laden(db.verbindung(), a.konto.id, id));
}

// Findings whose fix is being set up right now: a second request for the same finding in that
// time would pass the check for `lauf` too and make a second branch and chat.
std::mutex beheben_sperre;
std::set<std::string> beheben_offen;

struct BehebenReserviert {
    std::string schluessel;
    ~BehebenReserviert() {
        std::lock_guard l(beheben_sperre);
        beheben_offen.erase(schluessel);
    }
};

http::Antwort meldung_beheben(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand, const Dienste& d) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    const std::string mid = anfrage.param("mid");
    json review;
    {
        auto db = zustand.db();
        review = review_laden(db.verbindung(), a.konto.id, id);
    }
    if (!review["projekt_id"].is_string())
        throw lib::Fehler(409, "ohne_projekt", "Beheben geht nur bei Reviews eines Projekts.");
    const std::string projekt = review["projekt_id"].get<std::string>();
    auto i = meldung_finden(review["meldungen"], mid);
    if (!i)
        throw lib::fehler_nicht_gefunden();
    const json m = review["meldungen"][*i];
    const std::string schluessel = id + "/" + mid;
    {
        std::lock_guard l(beheben_sperre);
        if ((m.contains("lauf") && m["lauf"].is_object()) || !beheben_offen.insert(schluessel).second)
            throw lib::Fehler(409, "laeuft_schon", "Für diese Meldung läuft schon ein Lauf.");
    }
    const BehebenReserviert reserviert{schluessel};
    if (!d.beheben.zweig_anlegen || !d.beheben.helfer_chat_anlegen || !d.beheben.senden_und_abwarten)
        throw lib::Fehler(500, "intern", "Beheben ist auf diesem Server nicht eingerichtet.");

    const std::string text = feld_text(m, "text");
    const std::string titel =
        fmt::format("Review: {}:{} {}", feld_text(m, "datei"), zeile_text(m), lib::zeichen_anfang(text, 40));
    auto [zweig_id, zweig_ordner] =
        d.beheben.zweig_anlegen(zustand, a.konto.id, projekt, "review", id, titel);
    const std::string chat = d.beheben.helfer_chat_anlegen(
        zustand, a.konto.id, "review:" + id, titel, review["anbieter"].get<std::string>(),
        review["modell"].get<std::string>(), BEHEBEN_SYSTEM, zweig_ordner, projekt);
    const std::string auftrag =
        fmt::format("Behebe in der Datei {} (Zeile {}) diese Review-Meldung [{} / {}]: {}\nVorschlag: {}",
                    feld_text(m, "datei"), zeile_text(m), feld_text(m, "stufe"), feld_text(m, "art"), text,
                    feld_text(m, "vorschlag"));
    const json lauf{{"chat", chat}, {"zustand", "laeuft"}, {"zweig_id", zweig_id}};
    {
        auto db = zustand.db();
        meldung_lauf_setzen(db.verbindung(), a.konto.id, id, mid, lauf);
    }
    std::thread(behebung_ausfuehren, zustand, d.beheben, a.konto.id, chat, auftrag, id, mid).detach();
    return http::Antwort::json({{"chat", chat}, {"zweig_id", zweig_id}}, 202);
}

} // namespace

json review_json(SQLite::Statement& s, bool mit_diff) {
    json meldungen = json::parse(s.getColumn(8).getString(), nullptr, false);
    if (!meldungen.is_array())
        meldungen = json::array();
    int64_t hoch = 0, offen = 0;
    for (const auto& m : meldungen) {
        if (ignoriert(m))
            continue;
        ++offen;
        if (m.is_object() && m.contains("stufe") && m["stufe"] == "hoch")
            ++hoch;
    }
    json r{{"id", s.getColumn(0).getString()},
           {"projekt_id", text_oder_null(s.getColumn(1))},
           {"quelle", s.getColumn(2).getString()},
           {"bezug", text_oder_null(s.getColumn(3))},
           {"anbieter", s.getColumn(4).getString()},
           {"modell", s.getColumn(5).getString()},
           {"zustand", s.getColumn(6).getString()},
           {"meldungen", std::move(meldungen)},
           {"fehler", text_oder_null(s.getColumn(9))},
           {"start_at", s.getColumn(10).getString()},
           {"ende_at", text_oder_null(s.getColumn(11))},
           {"projekt", text_oder_null(s.getColumn(12))},
           {"hoch", hoch},
           {"offen", offen}};
    if (mit_diff)
        r["diff"] = s.getColumn(7).getString();
    return r;
}

json review_laden(SQLite::Database& v, const std::string& konto_id, const std::string& review_id) {
    try {
        SQLite::Statement s(v,
                            fmt::format("SELECT {} FROM reviews r LEFT JOIN projekte p ON p.id=r.projekt_id "
                                        "WHERE r.id=?1 AND r.konto_id=?2",
                                        SPALTEN));
        s.bind(1, review_id);
        s.bind(2, konto_id);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        return review_json(s, true);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

std::optional<json> reviews_auflisten(SQLite::Database& v, const std::string& projekt_id) {
    try {
        SQLite::Statement s(
            v, fmt::format("SELECT {} FROM reviews r LEFT JOIN projekte p ON p.id=r.projekt_id "
                           "WHERE r.projekt_id=?1 ORDER BY r.start_at DESC, r.rowid DESC LIMIT 1",
                           SPALTEN));
        s.bind(1, projekt_id);
        if (!s.executeStep())
            return std::nullopt;
        const json r = review_json(s, false);
        return json{{"id", r["id"]},
                    {"zustand", r["zustand"]},
                    {"hoch", r["hoch"]},
                    {"offen", r["offen"]},
                    {"quelle", r["quelle"]}};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

json meldung_lauf_setzen(SQLite::Database& v, const std::string& konto_id, const std::string& review_id,
                         const std::string& meldung_id, const json& lauf) {
    return meldung_aendern(v, konto_id, review_id, meldung_id, [&](json& m) { m["lauf"] = lauf; });
}

json lauf_zustand_setzen(SQLite::Database& v, const std::string& konto_id, const std::string& review_id,
                         const std::string& meldung_id, const std::string& zustand) {
    return meldung_aendern(v, konto_id, review_id, meldung_id, [&](json& m) {
        if (!m.contains("lauf") || !m["lauf"].is_object())
            m["lauf"] = json::object();
        m["lauf"]["zustand"] = zustand;
    });
}

void behebung_ausfuehren(ereignisse::ServerZustand zustand, const BehebenDienste& dienste,
                         const std::string& konto_id, const std::string& chat_id, const std::string& text,
                         const std::string& review_id, const std::string& meldung_id) {
    std::string ende = "fehler";
    try {
        ende = dienste.senden_und_abwarten(zustand, konto_id, chat_id, text);
    } catch (const std::exception&) {
        // A send that throws ended like a refused one.
    }
    try {
        auto db = zustand.db();
        lauf_zustand_setzen(db.verbindung(), konto_id, review_id, meldung_id, ende);
    } catch (const std::exception&) {
        // The review or the finding is gone; the event still tells the browsers to look again.
    }
    ereignisse::senden(zustand, konto_id, json{{"art", "review"}, {"id", review_id}});
}

http::Router routen(Dienste dienste) {
    auto d = std::make_shared<const Dienste>(std::move(dienste));
    http::Router r;
    r.route("GET", "/api/v1/reviews", reviews_liste);
    r.route("POST", "/api/v1/reviews",
            [d](http::Anfrage& a, ereignisse::ServerZustand& z) { return review_anfordern(a, z, *d); },
            {.blockierend = true});
    r.route("GET", "/api/v1/reviews/{id}", review_lesen);
    r.route("POST", "/api/v1/reviews/{id}/meldungen/{mid}/ignorieren", meldung_ignorieren);
    r.route("POST", "/api/v1/reviews/{id}/meldungen/{mid}/beheben",
            [d](http::Anfrage& a, ereignisse::ServerZustand& z) { return meldung_beheben(a, z, *d); },
            {.blockierend = true});
    r.route("PATCH", "/api/v1/projekte/{id}/review", projekt_review_setzen);
    return r;
}

} // namespace review
