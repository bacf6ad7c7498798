// The chat route table and the handlers that list, create, change, delete and fork chats, the
// tool-result lookup and the list of open approvals.
#include "chats/anhaenge.hpp"
#include "chats/antwort.hpp"
#include "chats/buchung.hpp"
#include "chats/chats.hpp"
#include "chats/katalog.hpp"
#include "chats/lauf.hpp"
#include "chats/liste.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <climits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace chats {

namespace {

const std::string& ansicht_text(const nlohmann::json& ansicht, const char* name) {
    return ansicht.at(name).get_ref<const std::string&>();
}

std::string titel_vorbereiten(std::string_view titel) {
    return lib::zeichen_anfang(lib::trimmen_unicode(titel), 120);
}

// The chat lists written since the database last changed, by account: asked by every open page,
// mostly of a database no one wrote to in between.
Markenspeicher& listenspeicher() {
    static Markenspeicher speicher(4 << 20);
    return speicher;
}

} // namespace

http::Router router() {
    http::Router r;
    http::RoutenOptionen blockierend{.blockierend = true};
    r.route("GET", "/api/v1/chats", chats_auflisten);
    r.route("POST", "/api/v1/chats", chat_anlegen);
    r.route("GET", "/api/v1/chats/suche", chats_suchen, blockierend);
    r.route("GET", "/api/v1/freigaben", freigaben_auflisten);
    r.route("GET", "/api/v1/chats/{id}", nachrichten_lesen, blockierend);
    r.route("PATCH", "/api/v1/chats/{id}", chat_aendern);
    r.route("DELETE", "/api/v1/chats/{id}", chat_loeschen);
    r.route("GET", "/api/v1/werkzeug-ergebnis/{id}", werkzeug_ergebnis);
    r.route("POST", "/api/v1/chats/{id}/nachrichten", nachricht_posten, blockierend);
    r.route("POST", "/api/v1/chats/{id}/abzweigen", chat_abzweigen);
    r.route("GET", "/api/v1/chats/{id}/werkzeuge", chat_werkzeuge);
    r.route("POST", "/api/v1/chats/{id}/zweig", zweig_waehlen);
    r.einbinden(anhaenge::router());
    r.route("POST", "/api/v1/chats/{id}/stopp", antwort_stoppen);
    r.route("POST", "/api/v1/chats/{id}/freigabe", freigabe_beantworten);
    r.route("GET", "/api/v1/kosten/uebersicht", kosten_uebersicht, blockierend);
    r.route("POST", "/api/v1/chats/{id}/nachschub", nachschub_senden, blockierend);
    r.route("GET", "/api/v1/modelle", modell_katalog, blockierend);
    r.route("GET", "/api/v1/modelle/einstellungen", modelle_einstellungen_lesen);
    r.route("PUT", "/api/v1/modelle/einstellungen", modelle_einstellung_speichern);
    r.route("GET", "/api/v1/modelle/{anbieter}/live", live_modelle_abfragen, blockierend);
    r.route("GET", "/api/v1/engine/status", engine_status, blockierend);
    r.route("GET", "/api/v1/engine/laden", engine_laden_stand, blockierend);
    r.route("POST", "/api/v1/engine/laden", engine_laden, blockierend);
    r.route("GET", "/api/v1/denk/max", denk_max_lesen);
    r.route("POST", "/api/v1/denk/max-freigabe", denk_max_freigeben);
    return r;
}

// GET /api/v1/chats
http::Antwort chats_auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    bool mit_agenten = false;
    for (const auto& [k, w] : http::abfrage_paare(anfrage.abfrage))
        if (k == "mit_agenten") {
            mit_agenten = w == "1";
            break;
        }
    static const auto sql_fuer = [](bool flag) {
        return fmt::format(
            "SELECT {} FROM chats WHERE konto_id=?1 AND {} AND (agent_id IS NULL OR agent_id NOT LIKE "
            "'lokal:%') ORDER BY angeheftet DESC, zuletzt_at DESC LIMIT 500",
            chat_spalten, liste_bedingung("", flag));
    };
    static const std::string sql_ohne = sql_fuer(false), sql_mit = sql_fuer(true);
    http::Antwort antwort;
    antwort.kopfzeilen.emplace_back("content-type", "application/json");
    // Read before the lock: a commit after it makes the list stored below one that is not used.
    auto marke = zustand.datenbank->stand_marke();
    std::string schluessel = (mit_agenten ? "1" : "0") + wer.konto.id;
    if (marke) {
        if (auto koerper = listenspeicher().finden(zustand.datenbank.get(), schluessel, *marke)) {
            antwort.koerper = *koerper;
            return antwort;
        }
    }
    std::vector<ChatListenZeile> zeilen;
    {
        auto db = zustand.lesen();
        auto& s = db.sql(mit_agenten ? sql_mit : sql_ohne);
        s.bind(1, wer.konto.id);
        while (s.executeStep())
            zeilen.push_back(chat_listen_zeile(s));
    }
    // Written after the database lock is given back.
    antwort.koerper = chat_liste_json(zeilen);
    if (marke)
        listenspeicher().merken(zustand.datenbank.get(), std::move(schluessel), *marke, antwort.koerper);
    return antwort;
}

// POST /api/v1/chats
http::Antwort chat_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto koerper =
        lib::record_lesen(http::json_koerper(anfrage), {"titel", "anbieter", "modell", "wahrheit", "modus"});
    auto titel_roh = lib::text_feld_opt(koerper, "titel");
    std::string anbieter = lib::text_feld(koerper, "anbieter");
    std::string modell = lib::text_feld(koerper, "modell");
    bool wahrheit = lib::wahr_feld_opt(koerper, "wahrheit").value_or(true);
    std::string modus = lib::text_feld_opt(koerper, "modus").value_or("bypass");

    anbieter_pruefen(anbieter, modell);
    if (!modus_gueltig(modus))
        throw lib::fehler_ungueltig("modus_ungueltig", MODUS_FEHLER);
    std::string titel = titel_vorbereiten(titel_roh.value_or(""));
    std::string id = lib::zufall_kennung(10);
    std::string jetzt = lib::jetzt_text();

    nlohmann::json ansicht;
    {
        // One hold from the topic lookup to the insert: two creations of one topic cannot both miss.
        auto db = zustand.db();
        if (auto vorhanden = chat_zum_thema(db, wer.konto.id, titel)) {
            auto v = chat_laden(db, wer.konto.id, *vorhanden);
            v["bestehend"] = true;
            return http::Antwort::json(v, 200);
        }
        {
            db::Transaktion t(db.verbindung());
            auto& s =
                db.sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                       "geaendert_at, modus) VALUES (?1,?2,?3,?4,?5,?6,?7,?7,?8)");
            s.bind(1, id);
            s.bind(2, wer.konto.id);
            s.bind(3, titel);
            s.bind(4, anbieter);
            s.bind(5, lib::trimmen_unicode(modell));
            s.bind(6, wahrheit ? 1 : 0);
            s.bind(7, jetzt);
            s.bind(8, modus);
            s.exec();
            thema_setzen(db, id);
            t.commit();
        }
        ansicht = chat_laden(db, wer.konto.id, id);
    }
    ereignisse::senden(zustand, wer.konto.id, {{"art", "chats"}});
    return http::Antwort::json(ansicht, 201);
}

// PATCH /api/v1/chats/{id}
http::Antwort chat_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    auto koerper = lib::record_lesen(http::json_koerper(anfrage), {"titel", "anbieter", "modell", "wahrheit",
                                                                   "modus", "angeheftet", "gedaechtnis_aus"});
    auto titel_neu = lib::text_feld_opt(koerper, "titel");
    auto anbieter_neu = lib::text_feld_opt(koerper, "anbieter");
    auto modell_neu = lib::text_feld_opt(koerper, "modell");
    auto wahrheit_neu = lib::wahr_feld_opt(koerper, "wahrheit");
    auto modus_neu = lib::text_feld_opt(koerper, "modus");
    auto angeheftet = lib::wahr_feld_opt(koerper, "angeheftet");
    auto gedaechtnis_aus = lib::wahr_feld_opt(koerper, "gedaechtnis_aus");

    nlohmann::json ansicht;
    {
        auto db = zustand.db();
        auto alt = chat_laden(db, wer.konto.id, id);
        umzug_pruefen(db, id);
        std::string anbieter = anbieter_neu.value_or(ansicht_text(alt, "anbieter"));
        std::string modell = modell_neu.value_or(ansicht_text(alt, "modell"));
        anbieter_pruefen(anbieter, modell);
        const std::string& titel_alt = ansicht_text(alt, "titel");
        std::string titel = titel_neu ? titel_vorbereiten(*titel_neu) : titel_alt;
        bool wahrheit = wahrheit_neu.value_or(alt.at("wahrheit").get<bool>());
        std::string modus = modus_neu.value_or(ansicht_text(alt, "modus"));
        if (!modus_gueltig(modus))
            throw lib::fehler_ungueltig("modus_ungueltig", MODUS_FEHLER);
        if (titel.empty() && !titel_alt.empty())
            throw lib::fehler_ungueltig("titel_leer", "Bitte einen Namen eingeben.");

        {
            db::Transaktion t(db.verbindung());
            auto& s =
                db.sql("UPDATE chats SET titel=?1, anbieter=?2, modell=?3, wahrheit=?4, geaendert_at=?5, "
                       "modus=?6 WHERE id=?7");
            s.bind(1, titel);
            s.bind(2, anbieter);
            s.bind(3, lib::trimmen_unicode(modell));
            s.bind(4, wahrheit ? 1 : 0);
            s.bind(5, lib::jetzt_text());
            s.bind(6, modus);
            s.bind(7, id);
            s.exec();
            thema_setzen(db, id);
            if (angeheftet) {
                auto& a = db.sql("UPDATE chats SET angeheftet=?1 WHERE id=?2");
                a.bind(1, *angeheftet ? 1 : 0);
                a.bind(2, id);
                a.exec();
            }
            if (gedaechtnis_aus) {
                auto& g = db.sql("UPDATE chats SET gedaechtnis_aus=?1 WHERE id=?2");
                g.bind(1, *gedaechtnis_aus ? 1 : 0);
                g.bind(2, id);
                g.exec();
            }
            t.commit();
        }
        ansicht = chat_laden(db, wer.konto.id, id);
    }
    return http::Antwort::json(ansicht);
}

// DELETE /api/v1/chats/{id}
http::Antwort chat_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    {
        auto db = zustand.db();
        auto& s = db.sql("SELECT 1 FROM chats WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, wer.konto.id);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
    }
    // The running answer leaves the registry first; its task is aborted outside the registry lock.
    std::function<void()> abbrechen, kanal_schliessen;
    {
        auto laeufe = zustand.laeufe->sperren();
        auto it = laeufe->find(id);
        if (it != laeufe->end()) {
            it->second.stopp->store(true);
            abbrechen = std::move(it->second.abbrechen);
            kanal_schliessen = std::move(it->second.kanal_schliessen);
            laeufe->erase(it);
        }
    }
    if (abbrechen)
        abbrechen();
    if (kanal_schliessen)
        kanal_schliessen();
    {
        auto db = zustand.db();
        db::Transaktion t(db.verbindung());
        auto& s = db.sql("DELETE FROM chats WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, wer.konto.id);
        if (s.exec() == 0)
            throw lib::fehler_nicht_gefunden();
        auto& m = db.sql("DELETE FROM chats WHERE aufgegangen_in=?1 AND konto_id=?2");
        m.bind(1, id);
        m.bind(2, wer.konto.id);
        m.exec();
        t.commit();
    }
    ereignisse::senden(zustand, wer.konto.id, {{"art", "chats"}});
    return http::Antwort::json({{"ok", true}});
}

// GET /api/v1/werkzeug-ergebnis/{id}
http::Antwort werkzeug_ergebnis(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    std::string ergebnis;
    {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT w.ergebnis FROM werkzeug_aufrufe w JOIN nachrichten n ON n.id=w.nachricht_id JOIN "
                   "chats c ON c.id=n.chat_id WHERE w.id=?1 AND c.konto_id=?2");
        s.bind(1, id);
        s.bind(2, wer.konto.id);
        if (!s.executeStep() || s.getColumn(0).isNull())
            throw lib::fehler_nicht_gefunden();
        ergebnis = s.getColumn(0).getString();
    }
    return http::Antwort::json({{"id", id}, {"ergebnis", std::move(ergebnis)}});
}

// GET /api/v1/freigaben
http::Antwort freigaben_auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::vector<std::pair<std::string, std::vector<std::string>>> paare;
    {
        auto laeufe = zustand.laeufe->sperren();
        for (const auto& [chat_id, eintrag] : *laeufe) {
            auto ids = freigaben_offen(eintrag);
            if (!ids.empty())
                paare.emplace_back(chat_id, std::move(ids));
        }
    }
    nlohmann::json liste = nlohmann::json::array();
    {
        auto db = zustand.lesen();
        for (const auto& [chat_id, ids] : paare) {
            auto& c = db.sql("SELECT titel FROM chats WHERE id=?1 AND konto_id=?2");
            c.bind(1, chat_id);
            c.bind(2, wer.konto.id);
            if (!c.executeStep())
                continue;
            std::string titel = c.getColumn(0).getString();
            for (const auto& aufruf : ids) {
                auto& w = db.sql("SELECT name, kurz, args, ts FROM werkzeug_aufrufe WHERE id=?1");
                w.bind(1, aufruf);
                if (!w.executeStep())
                    continue;
                liste.push_back({{"id", aufruf},
                                 {"name", w.getColumn(0).getString()},
                                 {"kurz", w.getColumn(1).getString()},
                                 {"args", nlohmann::json::parse(w.getColumn(2).getString(), nullptr, false)},
                                 {"ts", w.getColumn(3).getString()},
                                 {"zustand", "wartet"},
                                 {"chat", chat_id},
                                 {"chat_titel", titel}});
                if (liste.back()["args"].is_discarded())
                    liste.back()["args"] = nullptr;
            }
        }
    }
    return http::Antwort::json({{"freigaben", std::move(liste)}});
}

// POST /api/v1/chats/{id}/abzweigen
http::Antwort chat_abzweigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    auto koerper = lib::record_lesen(http::json_koerper(anfrage), {"nachricht"});
    auto nachricht = lib::text_feld_opt(koerper, "nachricht");

    std::string neu = lib::zufall_kennung(10);
    std::string titel;
    size_t kopiert = 0;
    {
        auto db = zustand.db();
        auto quelle = chat_laden(db, wer.konto.id, id);
        int64_t grenze = INT64_MAX;
        if (nachricht) {
            auto& s = db.sql("SELECT rowid FROM nachrichten WHERE id=?1 AND chat_id=?2");
            s.bind(1, *nachricht);
            s.bind(2, id);
            if (!s.executeStep())
                throw lib::fehler_nicht_gefunden();
            grenze = s.getColumn(0).getInt64();
        }
        std::string jetzt = lib::jetzt_text();
        const auto& alt = quelle["titel"];
        titel = lib::zeichen_anfang(fmt::format("{} ({})",
                                                alt.is_string() ? alt.get<std::string>() : std::string(),
                                                wer.konto.sprache == "en" ? "branch" : "Zweig"),
                                    120);

        db::Transaktion t(db.verbindung());
        auto& c = db.sql(
            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
            "geaendert_at, modus, projekt_id) SELECT ?1, konto_id, ?2, anbieter, modell, wahrheit, ?3, "
            "?3, modus, projekt_id FROM chats WHERE id=?4");
        c.bind(1, neu);
        c.bind(2, titel);
        c.bind(3, jetzt);
        c.bind(4, id);
        c.exec();
        std::vector<std::string> ids;
        {
            auto& s =
                db.sql("SELECT id FROM nachrichten WHERE chat_id=?1 AND ausgeblendet=0 AND zustand<>'laeuft' "
                       "AND rowid<=?2 ORDER BY ts, rowid");
            s.bind(1, id);
            s.bind(2, grenze);
            while (s.executeStep())
                ids.push_back(s.getColumn(0).getString());
            s.reset();
        }
        for (const auto& quell_id : ids) {
            auto& k = db.sql(
                "INSERT INTO nachrichten(id, chat_id, rolle, text, denken, anbieter, modell, tokens_ein, "
                "tokens_aus, zustand, fehler, ts, anhaenge, tokens_cache, dauer_ms, projekt_id, kopie_von) "
                "SELECT ?1, ?2, rolle, text, denken, anbieter, modell, tokens_ein, tokens_aus, zustand, "
                "fehler, ts, anhaenge, tokens_cache, dauer_ms, projekt_id, id FROM nachrichten WHERE id=?3");
            k.bind(1, lib::zufall_kennung(10));
            k.bind(2, neu);
            k.bind(3, quell_id);
            k.exec();
        }
        t.commit();
        kopiert = ids.size();
    }
    ereignisse::senden(zustand, wer.konto.id, {{"art", "chats"}});
    return http::Antwort::json({{"id", neu}, {"titel", titel}, {"nachrichten", kopiert}}, 201);
}

} // namespace chats
