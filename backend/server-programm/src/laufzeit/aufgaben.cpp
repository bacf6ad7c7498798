// Runtime tasks: creation, the task view, the task routes and the stop of one task.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "laufzeit/routen.hpp"
#include "laufzeit/zeitplaene.hpp"
#include "lib/lib.hpp"

#include <future>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

using nlohmann::json;
using Sperre = db::Datenbank::Sperre;

const char* const AUFGABE_SPALTEN =
    "f.id, f.agent_id, f.quelle, f.zeitplan_id, f.eltern_id, f.text, f.nachricht_id, f.zustand, f.ergebnis, "
    "f.fehler, f.tokens_ein, f.tokens_aus, f.erstellt_at, f.start_at, f.ende_at, a.name, f.wartet_bis, "
    "f.budget, f.versuche, f.letzter_fehler, (SELECT n.abo_hinweis FROM nachrichten n WHERE "
    "n.id=f.nachricht_id), (SELECT n.denk FROM nachrichten n WHERE n.id=f.nachricht_id)";

namespace {

json zahl_oder_null(const SQLite::Column& s) {
    return s.isNull() ? json(nullptr) : json(s.getInt64());
}

} // namespace

json aufgabe_json(SQLite::Statement& z) {
    json budget = nullptr;
    if (!z.getColumn(17).isNull())
        budget = json::parse(z.getColumn(17).getString(), nullptr, false);
    if (budget.is_discarded())
        budget = nullptr;
    if (z.getColumn(18).isNull())
        throw SQLite::Exception("Spalte versuche ist NULL");
    return {{"id", text_pflicht(z.getColumn(0))},
            {"agent_id", text_pflicht(z.getColumn(1))},
            {"quelle", text_pflicht(z.getColumn(2))},
            {"zeitplan_id", text_oder_null(z.getColumn(3))},
            {"eltern_id", text_oder_null(z.getColumn(4))},
            {"text", text_pflicht(z.getColumn(5))},
            {"nachricht_id", text_oder_null(z.getColumn(6))},
            {"zustand", text_pflicht(z.getColumn(7))},
            {"ergebnis", text_oder_null(z.getColumn(8))},
            {"fehler", text_oder_null(z.getColumn(9))},
            {"tokens_ein", zahl_oder_null(z.getColumn(10))},
            {"tokens_aus", zahl_oder_null(z.getColumn(11))},
            {"erstellt_at", text_pflicht(z.getColumn(12))},
            {"start_at", text_oder_null(z.getColumn(13))},
            {"ende_at", text_oder_null(z.getColumn(14))},
            {"agent", text_oder_null(z.getColumn(15))},
            {"wartet_bis", text_oder_null(z.getColumn(16))},
            {"budget", std::move(budget)},
            {"versuche", z.getColumn(18).getInt64()},
            {"letzter_fehler", text_oder_null(z.getColumn(19))},
            {"abo_hinweis", text_oder_null(z.getColumn(20))},
            {"denk", text_oder_null(z.getColumn(21))}};
}

namespace {

// A non-empty JSON object, else nothing.
std::optional<json> vorgabe_objekt(const std::optional<json>& wert) {
    if (wert && wert->is_object() && !wert->empty())
        return wert;
    return std::nullopt;
}

// Upper-case ASCII letters only; everything else stays as it is.
std::string ascii_klein(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

json aufgaben_abfragen(Sperre& db, const std::string& rest, const std::string& wert) {
    auto& s = db.sql(fmt::format("SELECT {} FROM aufgaben f JOIN agenten a ON a.id=f.agent_id WHERE {}",
                                 AUFGABE_SPALTEN, rest));
    s.bind(1, wert);
    json liste = json::array();
    while (s.executeStep())
        liste.push_back(aufgabe_json(s));
    return liste;
}

json aufgabe_json_lesen(Sperre& db, const std::string& aufgabe_id) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM aufgaben f JOIN agenten a ON a.id=f.agent_id WHERE f.id=?1", AUFGABE_SPALTEN);
    auto& s = db.sql(sql);
    s.bind(1, aufgabe_id);
    if (!s.executeStep())
        throw lib::datenbank_fehler("Aufgabe nach dem Anlegen nicht lesbar");
    return aufgabe_json(s);
}

std::optional<std::string> gleiche_aufgabe_aufnehmen(Sperre& db, const std::string& agent_id,
                                                     const std::string& text) {
    try {
        std::string id, zustand;
        {
            auto& s =
                db.sql("SELECT id, zustand FROM aufgaben WHERE agent_id=?1 AND text=?2 AND "
                       "quelle<>'zeitplan' AND zusammengefasst_in IS NULL ORDER BY erstellt_at DESC, rowid "
                       "DESC LIMIT 1");
            s.bind(1, agent_id);
            s.bind(2, text);
            if (!s.executeStep())
                return std::nullopt;
            id = s.getColumn(0).getString();
            zustand = s.getColumn(1).getString();
        }
        if (zustand == "wartet" || zustand == "laeuft" || zustand == "braucht_dich")
            return id;
        if (zustand == "fehler") {
            auto& u =
                db.sql("UPDATE aufgaben SET zustand='wartet', fehler=NULL, ende_at=NULL, wartet_bis=NULL "
                       "WHERE id=?1 AND zustand='fehler'");
            u.bind(1, id);
            u.exec();
            return id;
        }
    } catch (const SQLite::Exception&) {
    }
    return std::nullopt;
}

void aufgabe_scheitern(Sperre& db, const std::string& aufgabe_id, const std::string& fehler) {
    auto& u = db.sql("UPDATE aufgaben SET zustand='fehler', fehler=?1, ende_at=?2 WHERE id=?3");
    u.bind(1, fehler);
    u.bind(2, lib::jetzt_text());
    u.bind(3, aufgabe_id);
    u.exec();
    u.reset();
}

namespace {

// Whether the run wants a branch of its own: the agent belongs to a project and the agent or the
// task's schedule asks for a branch per run.
bool eigener_zweig_verlangt(ereignisse::ServerZustand& zustand, const AufgabeNeu& neu) {
    try {
        auto db = zustand.db();
        auto& s = db.sql(
            "SELECT a.projekt_id IS NOT NULL AND (a.zweig_je_lauf=1 OR COALESCE((SELECT z.zweig_je_lauf "
            "FROM zeitplaene z WHERE z.id=?2), 0)=1) FROM agenten a WHERE a.id=?1");
        s.bind(1, neu.agent_id);
        db::binden(s, 2, neu.zeitplan_id);
        const bool ja = s.executeStep() && s.getColumn(0).getInt() == 1;
        s.reset();
        return ja;
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

} // namespace

std::string aufgabe_anlegen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                            const AufgabeNeu& neu) {
    // Attachments: at most 20 objects whose pfad lies inside the attachment folder.
    json anhaenge = json::array();
    if (neu.anhaenge.is_array()) {
        for (const auto& a : neu.anhaenge) {
            if (anhaenge.size() >= 20)
                break;
            if (!a.is_object() || !a.contains("pfad") || !a.at("pfad").is_string())
                continue;
            const std::string& pfad = a.at("pfad").get_ref<const std::string&>();
            if (pfad.size() >= 9 && pfad.rfind("anhaenge/", 0) == 0 && pfad.find("..") == std::string::npos)
                anhaenge.push_back(a);
        }
    }
    std::string text = lib::trimmen_unicode(neu.text);
    if (text.empty()) {
        if (anhaenge.empty())
            throw lib::fehler_ungueltig("text_leer", "Bitte einen Auftrag eingeben.");
        text = "Siehe Anhang.";
    }
    std::optional<json> vorgabe = vorgabe_objekt(neu.vorgabe);
    if (neu.eltern_id) {
        try {
            auto db = zustand.db();
            auto& s = db.sql("UPDATE aufgaben SET zustand='gestoppt' WHERE id=?1 AND zustand='fehler'");
            s.bind(1, *neu.eltern_id);
            s.exec();
            if (!vorgabe) {
                auto& v = db.sql("SELECT vorgabe FROM aufgaben WHERE id=?1");
                v.bind(1, *neu.eltern_id);
                if (v.executeStep() && !v.getColumn(0).isNull())
                    vorgabe = vorgabe_objekt(json::parse(v.getColumn(0).getString(), nullptr, false));
            }
        } catch (const SQLite::Exception&) {
        }
    }
    const std::string id = lib::zufall_kennung(10);
    std::optional<std::string> wiederverwendet;
    {
        auto db = zustand.db();
        if (not_aus_aktiv(db.verbindung(), neu.konto_id))
            throw lib::Fehler(423, "not_aus", "Not-Aus ist an: Agenten laufen nicht.");
        std::optional<std::string> agent_budget;
        {
            auto& s = db.sql("SELECT pausiert, budget FROM agenten WHERE id=?1 AND konto_id=?2");
            s.bind(1, neu.agent_id);
            s.bind(2, neu.konto_id);
            if (!s.executeStep())
                throw lib::fehler_nicht_gefunden();
            if (s.getColumn(0).getInt() == 1 && neu.quelle != "hand")
                throw lib::Fehler(409, "agent_pausiert", "Dieser Agent ist pausiert.");
            agent_budget = db::optional_text(s.getColumn(1));
        }
        if (!neu.zeitplan_id)
            wiederverwendet = gleiche_aufgabe_aufnehmen(db, neu.agent_id, text);
        if (!wiederverwendet) {
            std::optional<std::string> budget = agent_budget;
            if (neu.zeitplan_id) {
                auto& z = db.sql("SELECT budget FROM zeitplaene WHERE id=?1");
                z.bind(1, *neu.zeitplan_id);
                if (z.executeStep() && !z.getColumn(0).isNull())
                    budget = z.getColumn(0).getString();
            }
            // The row and the budget it runs under are written together.
            db::Transaktion t(db.verbindung());
            auto& s =
                db.sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, zeitplan_id, eltern_id, text, "
                       "zustand, erstellt_at, anhaenge, vorgabe, budget) VALUES (?1,?2,?3,?4,?5,?6,?7,"
                       "'wartet',?8,?9,?10,?11)");
            s.bind(1, id);
            s.bind(2, neu.konto_id);
            s.bind(3, neu.agent_id);
            s.bind(4, neu.quelle);
            db::binden(s, 5, neu.zeitplan_id);
            db::binden(s, 6, neu.eltern_id);
            s.bind(7, text);
            s.bind(8, lib::jetzt_text());
            if (anhaenge.empty())
                s.bind(9);
            else
                s.bind(9, anhaenge.dump());
            if (vorgabe)
                s.bind(10, vorgabe->dump());
            else
                s.bind(10);
            db::binden(s, 11, budget);
            s.exec();
            t.commit();
        }
    }
    if (!wiederverwendet && eigener_zweig_verlangt(zustand, neu)) {
        // A branch of its own per run needs the worktree branches of the workflows, which this server
        // does not have yet: the run must not fall back to the shared folder unasked.
        const lib::Fehler fehler(409, "zweig_fehlt", "Eigener Zweig je Lauf ist hier noch nicht verfügbar.");
        try {
            auto db = zustand.db();
            aufgabe_scheitern(db, id, fehler.meldung);
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
        throw fehler;
    }
    naechste_aufgabe_starten(zustand, dienste, neu.agent_id);
    ereignisse::senden(zustand, neu.konto_id, {{"art", "laufzeit"}, {"stand", true}});
    return wiederverwendet.value_or(id);
}

StoppErgebnis aufgabe_stoppen(ereignisse::ServerZustand& zustand, const std::optional<std::string>& konto_id,
                              const std::string& schluessel, const std::optional<std::string>& grund) {
    struct Treffer {
        std::string id, zustand, chat_id;
    };
    std::vector<Treffer> treffer;
    try {
        auto db = zustand.db();
        // substr() compares the prefix literally: "%" and "_" stand for themselves.
        auto& s =
            db.sql("SELECT f.id, f.zustand, a.chat_id FROM aufgaben f JOIN agenten a ON a.id=f.agent_id "
                   "WHERE (f.id=?1 OR (length(?2) >= 6 AND lower(substr(f.id, 1, length(?2)))=?2)) AND "
                   "(?3 IS NULL OR f.konto_id=?3) LIMIT 2");
        s.bind(1, schluessel);
        s.bind(2, ascii_klein(schluessel));
        db::binden(s, 3, konto_id);
        while (s.executeStep())
            treffer.push_back(
                {s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getString()});
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
    if (treffer.empty())
        throw lib::fehler_nicht_gefunden();
    if (treffer.size() > 1)
        throw lib::fehler_ungueltig("mehrdeutig", "Kennung passt zu mehreren Aufgaben – laenger angeben.");
    const Treffer& t = treffer.front();
    const auto schreiben = [&](const char* sql) {
        try {
            auto db = zustand.db();
            auto& u = db.sql(sql);
            u.bind(1, lib::jetzt_text());
            u.bind(2, t.id);
            db::binden(u, 3, grund);
            u.exec();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what());
        }
    };
    if (t.zustand == "wartet") {
        schreiben(
            "UPDATE aufgaben SET zustand='gestoppt', ende_at=?1, fehler=COALESCE(?3, fehler) WHERE id=?2 AND "
            "zustand='wartet'");
    } else if (t.zustand == "laeuft" || t.zustand == "braucht_dich") {
        if (!antwort_abbrechen(zustand, t.chat_id, STOPP_GRUND))
            schreiben(
                "UPDATE aufgaben SET zustand='gestoppt', ende_at=COALESCE(ende_at, ?1), fehler=COALESCE(?3, "
                "fehler) WHERE id=?2");
    }
    try {
        auto db = zustand.db();
        auto stand = aufgabe_zustand_lesen(db, t.id);
        if (!stand)
            throw lib::datenbank_fehler("Aufgabe nach dem Stopp nicht lesbar");
        return {t.id, t.zustand, std::move(*stand)};
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
}

// ---------------------------------------------------------------- routes

// POST /api/v1/laufzeit/agenten/{id}/aufgaben
http::Antwort aufgabe_neu(const Dienste& dienste, http::Anfrage& anfrage,
                          ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const json koerper = lib::record_lesen(http::json_koerper(anfrage), {"text", "anhaenge"});
    AufgabeNeu neu;
    neu.konto_id = wer.konto_id;
    neu.agent_id = anfrage.param("id");
    neu.text = lib::text_feld(koerper, "text");
    if (koerper.contains("anhaenge") && !koerper.at("anhaenge").is_null()) {
        if (!koerper.at("anhaenge").is_array())
            throw lib::TextFehler(422, "anhaenge: eine Liste erwartet");
        neu.anhaenge = koerper.at("anhaenge");
    }
    const std::string id = aufgabe_anlegen(zustand, dienste, neu);
    json ansicht;
    {
        auto db = zustand.db();
        ansicht = aufgabe_json_lesen(db, id);
    }
    return http::Antwort::json(ansicht, 201);
}

// GET /api/v1/laufzeit/agenten/{id}/aufgaben
http::Antwort aufgaben_des_agenten(const Dienste& dienste, http::Anfrage& anfrage,
                                   ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const std::string id = anfrage.param("id");
    json liste;
    {
        auto db = zustand.db();
        agent_laden(db, wer.konto_id, id);
        liste =
            aufgaben_abfragen(db, "f.agent_id=?1 ORDER BY f.erstellt_at DESC, f.rowid DESC LIMIT 100", id);
    }
    return http::Antwort::json({{"aufgaben", std::move(liste)}});
}

// GET /api/v1/laufzeit/aufgaben
http::Antwort aufgaben_liste(const Dienste& dienste, http::Anfrage& anfrage,
                             ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    json liste;
    {
        auto db = zustand.db();
        liste = aufgaben_abfragen(db, "f.konto_id=?1 ORDER BY f.erstellt_at DESC, f.rowid DESC LIMIT 30",
                                  wer.konto_id);
    }
    return http::Antwort::json({{"aufgaben", std::move(liste)}});
}

// POST /api/v1/laufzeit/aufgaben/{id}/stopp
http::Antwort aufgabe_stopp(const Dienste& dienste, http::Anfrage& anfrage,
                            ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    aufgabe_stoppen(zustand, wer.konto_id, anfrage.param("id"), std::nullopt);
    ereignisse::senden(zustand, wer.konto_id, {{"art", "laufzeit"}, {"stand", true}});
    return http::Antwort::json({{"ok", true}});
}

// POST /api/v1/laufzeit/aufgaben/{id}/antwort
http::Antwort aufgabe_antworten(const Dienste& dienste, http::Anfrage& anfrage,
                                ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const std::string id = anfrage.param("id");
    const json koerper = lib::record_lesen(http::json_koerper(anfrage), {"text", "erlauben"});
    const std::string text = lib::trimmen_unicode(lib::text_feld_opt(koerper, "text").value_or(""));
    const bool erlauben = lib::wahr_feld_opt(koerper, "erlauben").value_or(false);
    std::string zustand_alt, agent_id, chat_id;
    {
        auto db = zustand.db();
        auto& s = db.sql(
            "SELECT f.zustand, a.chat_id, f.agent_id FROM aufgaben f JOIN agenten a ON a.id=f.agent_id "
            "WHERE f.id=?1 AND f.konto_id=?2");
        s.bind(1, id);
        s.bind(2, wer.konto_id);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        zustand_alt = s.getColumn(0).getString();
        chat_id = s.getColumn(1).getString();
        agent_id = s.getColumn(2).getString();
        s.reset();
    }
    if (zustand_alt != "braucht_dich")
        throw lib::Fehler(409, "keine_frage", "Diese Aufgabe wartet nicht auf dich.");
    // A running answer that waits for the user's consent takes the reply and goes on by itself.
    std::shared_ptr<ereignisse::Freigabetabelle> freigaben;
    {
        auto laeufe = zustand.laeufe->sperren();
        if (auto it = laeufe->find(chat_id); it != laeufe->end())
            freigaben = it->second.freigaben;
    }
    if (freigaben) {
        std::optional<std::weak_ptr<ereignisse::FreigabeWarter>> warter;
        {
            // Taken out before it is answered, so of two replies to one question only one arrives.
            std::lock_guard sperre(freigaben->mutex);
            if (auto it = freigaben->wert.begin(); it != freigaben->wert.end()) {
                warter = std::move(it->second);
                freigaben->wert.erase(it);
            }
        }
        if (warter) {
            bool ok = false;
            if (auto w = warter->lock()) {
                try {
                    w->zusage.set_value({erlauben, false, text.empty() ? std::nullopt : std::optional(text)});
                    ok = true;
                } catch (const std::future_error&) {
                }
            }
            ereignisse::senden(zustand, wer.konto_id, {{"art", "laufzeit"}, {"stand", true}});
            return http::Antwort::json({{"ok", ok}, {"art", "freigabe"}});
        }
    }
    if (text.empty())
        throw lib::fehler_ungueltig("antwort_leer", "Bitte eine Antwort schreiben.");
    {
        auto db = zustand.db();
        auto& u = db.sql("UPDATE aufgaben SET zustand='gestoppt', ende_at=COALESCE(ende_at, ?1) WHERE id=?2");
        u.bind(1, lib::jetzt_text());
        u.bind(2, id);
        u.exec();
    }
    AufgabeNeu neu;
    neu.konto_id = wer.konto_id;
    neu.agent_id = agent_id;
    neu.text = text;
    neu.eltern_id = id;
    std::string neue_id;
    try {
        neue_id = aufgabe_anlegen(zustand, dienste, neu);
    } catch (const lib::Fehler&) {
        // The answer could not become a task: the question stays open for the user.
        try {
            auto db = zustand.db();
            auto& u = db.sql("UPDATE aufgaben SET zustand='braucht_dich' WHERE id=?1 AND zustand='gestoppt'");
            u.bind(1, id);
            u.exec();
        } catch (const SQLite::Exception&) {
        }
        throw;
    }
    ereignisse::senden(zustand, wer.konto_id, {{"art", "laufzeit"}, {"stand", true}});
    return http::Antwort::json({{"ok", true}, {"art", "folge"}, {"aufgabe", neue_id}});
}

void helfer_chat_unterordnen(Sperre& db, const std::string& chat_id, const std::string& manager_id) {
    try {
        auto& s =
            db.sql("UPDATE chats SET eltern_chat_id=(SELECT chat_id FROM agenten WHERE id=?2), manager_id=?2 "
                   "WHERE id=?1");
        s.bind(1, chat_id);
        s.bind(2, manager_id);
        s.exec();
    } catch (const SQLite::Exception&) {
    }
}

http::Router router(Dienste dienste) {
    auto d = std::make_shared<const Dienste>(std::move(dienste));
    const auto mit =
        [d](http::Antwort (*handler)(const Dienste&, http::Anfrage&, ereignisse::ServerZustand&)) {
            return [d, handler](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                return handler(*d, anfrage, zustand);
            };
        };
    http::Router r;
    r.route("GET", "/api/v1/laufzeit/agenten", mit(agenten_auflisten));
    r.route("POST", "/api/v1/laufzeit/agenten", mit(agent_anlegen));
    r.route("PATCH", "/api/v1/laufzeit/agenten/{id}", mit(agent_aendern));
    r.route("DELETE", "/api/v1/laufzeit/agenten/{id}", mit(agent_loeschen));
    r.route("POST", "/api/v1/laufzeit/agenten/{id}/aufgaben", mit(aufgabe_neu));
    r.route("GET", "/api/v1/laufzeit/agenten/{id}/aufgaben", mit(aufgaben_des_agenten));
    r.route("GET", "/api/v1/laufzeit/aufgaben", mit(aufgaben_liste));
    r.route("POST", "/api/v1/laufzeit/aufgaben/{id}/stopp", mit(aufgabe_stopp));
    r.route("POST", "/api/v1/laufzeit/aufgaben/{id}/antwort", mit(aufgabe_antworten));
    r.route("GET", "/api/v1/laufzeit/stand", mit(stand_lesen));
    r.route("GET", "/api/v1/laufzeit/pruefung", mit(pruefung_liefern));
    r.route("GET", "/api/v1/projekte", mit(projekte_holen));
    r.route("POST", "/api/v1/projekte", mit(projekt_neu));
    r.route("DELETE", "/api/v1/projekte/{id}", mit(projekt_loeschen));
    r.route("GET", "/api/v1/projekte/{id}/edit-log", mit(edit_log_lesen));
    r.route("POST", "/api/v1/projekte/{id}/stand-seite", mit(stand_seite_erstellen));
    r.route("GET", "/api/v1/projekte/{id}/git", mit(git_stand));
    r.route("POST", "/api/v1/projekte/{id}/git/holen", mit(git_holen));
    r.route("POST", "/api/v1/projekte/{id}/git/schieben", mit(git_schieben));
    r.route("GET", "/api/v1/verwaltung/not-aus", mit(not_aus_lesen));
    r.route("POST", "/api/v1/verwaltung/not-aus", mit(not_aus_schalten));
    r.route("GET", "/api/v1/laufzeit/not-aus", mit(eigener_not_aus_lesen));
    r.route("POST", "/api/v1/laufzeit/not-aus", mit(eigener_not_aus_schalten));
    r.route("POST", "/api/v1/verwaltung/konten/{id}/not-aus", mit(konto_not_aus_schalten));
    zeitplan_routen(r, d);
    return r;
}

} // namespace laufzeit
