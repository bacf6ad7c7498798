// The program API of outside runs: order, status, stop, the desktop app's status, and the two
// message routes.
#include "laeufe/laeufe.hpp"

#include "bruecke/bruecke.hpp"
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "maschinen/maschinen.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace lauf_extern {

namespace {

using nlohmann::json;

constexpr size_t KOERPER_GRENZE = 1024 * 1024;

bool programm_aufrufer(const sitzung::Angemeldet& wer) {
    return wer.sitzung_id.starts_with("programm:");
}

// The run state for the caller. A program token reaches only outside runs: any other chat of its
// account reads as absent, so a token cannot look into the account's own chats.
std::optional<json> stand_fuer(SQLite::Database& verbindung, const sitzung::Angemeldet& wer,
                               const std::string& chat_id) {
    auto stand = lauf_stand_lesen(verbindung, wer.konto.id, chat_id);
    if (stand && programm_aufrufer(wer) && (*stand)["extern"] != true)
        return std::nullopt;
    return stand;
}

// A text member of the order: absent and null give none, another type is refused like the body
// reader refuses a mistyped field.
std::optional<std::string> text_wert(const json& koerper, const char* name) {
    auto wert = lib::text_feld_opt(koerper, name);
    if (!wert)
        return std::nullopt;
    return lib::trimmen_unicode(*wert);
}

std::string nicht_leer_oder(const std::optional<std::string>& wert, std::string vorgabe) {
    return wert && !wert->empty() ? *wert : std::move(vorgabe);
}

json start_wert(const json& start, const char* name) {
    auto it = start.find(name);
    return it == start.end() ? json(nullptr) : *it;
}

http::Antwort lauf_starten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = lib::json_objekt(http::json_koerper(anfrage));
    const std::string auftrag = lib::trimmen_unicode(lib::text_feld(koerper, "auftrag"));
    const auto titel_roh = text_wert(koerper, "titel");
    const auto modell_roh = text_wert(koerper, "modell");
    const auto anbieter_roh = text_wert(koerper, "anbieter");
    const auto modus_roh = text_wert(koerper, "modus");
    const auto ort_roh = text_wert(koerper, "ort");
    const auto abo = text_wert(koerper, "abo");
    const auto denk = text_wert(koerper, "denk");
    const auto projekt = text_wert(koerper, "projekt");
    const bool test = lib::wahr_feld_opt(koerper, "test").value_or(false);

    const size_t zeichen = lib::zeichen_zaehlen(auftrag);
    if (zeichen == 0 || zeichen > 200000)
        throw lib::fehler_ungueltig("text_leer", "Auftrag leer oder zu lang.");

    // The place: a word, or the name of one of the account's connected desktop apps.
    std::optional<std::string> ort, geraet;
    try {
        ort = ort_pruefen(ort_roh);
    } catch (const lib::Fehler&) {
        if (lib::zeichen_zaehlen(*ort_roh) > 60)
            throw;
        if (!bruecke::geraet_name(wer.konto.id, *ort_roh))
            throw lib::Fehler(409, "kein_geraet", fmt::format("{} ist nicht verbunden.", *ort_roh));
        ort = "pc";
        geraet = *ort_roh;
    }
    if (ort == "pc" && !geraet && zustand.konfig().art != "lokal" &&
        !bruecke::geraet_name(wer.konto.id, std::nullopt))
        throw lib::Fehler(409, "kein_geraet",
                          fmt::format("Ort pc: {}", "Das geht nur mit verbundener Zelta-App auf dem Gerät; "
                                                    "Desktop-App öffnen und anmelden."));
    const std::string anbieter = nicht_leer_oder(anbieter_roh, "claude");
    // Outside callers rely on "bypass" when they name no mode; a PC run still asks for dangerous lines.
    const std::string modus = nicht_leer_oder(modus_roh, "bypass");
    modus_pruefen(modus);
    const std::string chat_id = lib::zufall_kennung(10);
    const std::string titel = lib::zeichen_anfang(
        titel_roh && !titel_roh->empty() ? *titel_roh : lib::zeichen_anfang(auftrag, 60), 120);
    const std::optional<std::string> projekt_id =
        projekt && !projekt->empty() ? projekt : std::optional<std::string>();

    {
        auto db = zustand.db();
        auto& verbindung = db.verbindung();
        std::string modell = modell_roh.value_or("");
        if (modell.empty()) {
            const auto liste = modelle::modelle_fuer_anbieter(verbindung, anbieter);
            if (!liste.empty())
                modell = liste.front();
        }
        chats::anbieter_pruefen(anbieter, modell);
        json lauf = {{"extern", true}, {"quelle", wer.sitzung_id}};
        if (ort)
            lauf["arbeitsort"] = *ort;
        if (geraet)
            lauf["geraet"] = *geraet;
        if (abo && !abo->empty())
            lauf["abo"] = *abo;
        if (denk && !denk->empty())
            lauf["denk"] = *denk;
        if (test)
            lauf["test"] = true;
        try {
            if (projekt_id) {
                SQLite::Statement p(verbindung,
                                    "SELECT EXISTS(SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2)");
                p.bind(1, *projekt_id);
                p.bind(2, wer.konto.id);
                if (!p.executeStep() || p.getColumn(0).getInt() == 0)
                    throw lib::fehler_nicht_gefunden();
            }
            SQLite::Statement s(
                verbindung,
                "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                "geaendert_at, modus, lauf, projekt_id) VALUES (?1,?2,?3,?4,?5,0,?6,?6,?7,?8,?9)");
            s.bind(1, chat_id);
            s.bind(2, wer.konto.id);
            s.bind(3, titel);
            s.bind(4, anbieter);
            s.bind(5, modell);
            s.bind(6, lib::jetzt_text());
            s.bind(7, modus);
            s.bind(8, lauf.dump());
            projekt_id ? s.bind(9, *projekt_id) : s.bind(9);
            s.exec();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
        laufzeit::chat_unterordnen(verbindung, chat_id);
        verwaltung::protokollieren(verbindung, wer.konto.id, wer.konto.id, "lauf_extern_start", chat_id,
                                   wer.sitzung_id);
    }
    ereignisse::senden(zustand, wer.konto.id, {{"art", "chats"}});

    chats::LaufGesendet gesendet;
    try {
        gesendet = chats::lauf_senden(zustand, wer.konto, chat_id, auftrag);
    } catch (const lib::Fehler&) {
        try {
            auto db = zustand.db();
            auto& d = db.sql("DELETE FROM chats WHERE id=?1 AND konto_id=?2");
            d.bind(1, chat_id);
            d.bind(2, wer.konto.id);
            d.exec();
        } catch (const std::exception&) {
        }
        ereignisse::senden(zustand, wer.konto.id, {{"art", "chats"}});
        throw;
    }
    const json& start = gesendet.start;
    json anbieter_wert = start_wert(start, "anbieter_neu");
    if (!anbieter_wert.is_string())
        anbieter_wert = start_wert(start, "anbieter");
    return http::Antwort::json({{"anbieter", anbieter_wert},
                                {"id", chat_id},
                                {"modell", start_wert(start, "modell")},
                                {"modus", modus},
                                {"nachricht", gesendet.nachricht_id},
                                {"ort", start_wert(start, "ort")},
                                {"ort_grund", start_wert(start, "ort_grund")},
                                {"titel", titel},
                                {"zustand", "laeuft"}},
                               201);
}

// The run state, shown as running while this process still runs its answer. The status is a read:
// the stored row stays as it is.
std::optional<json> lauf_stand_abgleichen(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                                          const std::string& chat_id) {
    std::optional<json> stand;
    {
        auto db = zustand.db();
        stand = stand_fuer(db.verbindung(), wer, chat_id);
    }
    if (!stand)
        return std::nullopt;
    const json& n = (*stand)["nachricht"];
    const std::string nachricht = n.is_string() ? n.get<std::string>() : "";
    if ((*stand)["beendet"] == true && !nachricht.empty()) {
        bool laeuft = false;
        {
            auto laeufe = zustand.laeufe->sperren();
            auto it = laeufe->find(chat_id);
            laeuft = it != laeufe->end() && it->second.nachricht_id == nachricht;
        }
        if (laeuft) {
            (*stand)["zustand"] = "laeuft";
            (*stand)["beendet"] = false;
            (*stand)["ende_at"] = nullptr;
            (*stand)["fehler"] = nullptr;
        }
    }
    return stand;
}

http::Antwort stand_abfragen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    if (auto stand = lauf_stand_abgleichen(zustand, wer, id))
        return http::Antwort::json(*stand);
    std::optional<json> aufgabe;
    {
        auto db = zustand.db();
        aufgabe = aufgabe_stand_lesen(db.verbindung(), wer.konto.id, id);
    }
    if (aufgabe)
        return http::Antwort::json(*aufgabe);
    throw lib::fehler_nicht_gefunden();
}

http::Antwort lauf_stoppen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    {
        auto db = zustand.db();
        if (!stand_fuer(db.verbindung(), wer, id))
            throw lib::fehler_nicht_gefunden();
    }
    std::string name = "Sitzung";
    if (wer.sitzung_id.size() >= 9 && programm_aufrufer(wer)) {
        name = "Programm-Token";
        try {
            auto db = zustand.db();
            auto& s = db.sql("SELECT name FROM programm_tokens WHERE id=?1");
            s.bind(1, wer.sitzung_id.substr(9));
            if (s.executeStep() && s.getColumn(0).isText())
                name = s.getColumn(0).getString();
            s.reset();
        } catch (const std::exception&) {
        }
    }
    const std::string grund = fmt::format("Gestoppt von {} (lauf-stoppen)", name);
    bool lief = laufzeit::antwort_abbrechen(zustand, id, grund);
    std::optional<json> danach;
    {
        auto db = zustand.db();
        danach = lauf_stand_lesen(db.verbindung(), wer.konto.id, id);
    }
    // A run waiting for a provider limit has no running answer; marking its answer gives the wait up.
    if (danach && (*danach)["zustand"] == "wartet" && (*danach)["nachricht"].is_string()) {
        try {
            auto db = zustand.db();
            auto& u = db.sql("UPDATE nachrichten SET zustand='abgebrochen', fehler=?1 WHERE id=?2");
            u.bind(1, grund);
            u.bind(2, (*danach)["nachricht"].get<std::string>());
            u.exec();
        } catch (const std::exception&) {
        }
        lief = true;
    }
    return http::Antwort::json({{"id", id}, {"lief", lief}, {"ok", true}});
}

http::Antwort geraet_stand(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto db = zustand.db();
    json stand = geraete_status::stand_lesen(db.verbindung(), wer.konto.id);
    // The live registry knows of a link the stored status may not show yet.
    if (bruecke::geraet_name(wer.konto.id, std::nullopt))
        stand["verbunden"] = true;
    return http::Antwort::json(stand);
}

http::Antwort nachricht_senden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string id = lib::trimmen_unicode(anfrage.param("id"));
    const json koerper = lib::json_objekt(http::json_koerper(anfrage));
    const std::string text = lib::text_feld_opt(koerper, "text").value_or("");
    if (programm_aufrufer(wer)) {
        // A token names a task or an outside run; every other chat of the account stays hidden.
        auto db = zustand.db();
        const bool aufgabe = aufgabe_stand_lesen(db.verbindung(), wer.konto.id, id).has_value();
        if (!aufgabe && lauf_stand_lesen(db.verbindung(), wer.konto.id, id) &&
            !stand_fuer(db.verbindung(), wer, id))
            throw lib::fehler_nicht_gefunden();
    }
    return http::Antwort::json(lauf_nachricht::nachricht_einreihen(zustand, wer.konto.id, id, text, false),
                               202);
}

} // namespace

std::optional<std::string> ort_pruefen(const std::optional<std::string>& ort_roh) {
    const std::string ort = ort_roh ? lib::trimmen_unicode(*ort_roh) : "";
    if (ort.empty() || ort == "auto")
        return std::nullopt;
    if (ort == "pc" || ort == "node")
        return ort;
    throw lib::fehler_ungueltig("ort_ungueltig", "Ort: auto, pc oder node.");
}

void modus_pruefen(std::string_view modus) {
    if (modus != "aus" && modus != "fragen" && modus != "automatisch" && modus != "plan" && modus != "bypass")
        throw lib::fehler_ungueltig("modus_ungueltig", "Modus: aus, fragen, automatisch, plan oder bypass.");
}

http::Router routen() {
    http::Router r;
    const http::RoutenOptionen optionen{.blockierend = true, .koerper_grenze = KOERPER_GRENZE};
    r.route("POST", "/v1/zelta/lauf", lauf_starten, optionen);
    r.route("GET", "/v1/zelta/lauf/{id}", stand_abfragen, optionen);
    r.route("POST", "/v1/zelta/lauf/{id}/stopp", lauf_stoppen, optionen);
    r.route("GET", "/v1/zelta/geraet", geraet_stand, optionen);
    r.route("POST", "/v1/zelta/lauf/{id}/nachricht", nachricht_senden, optionen);
    r.route("POST", "/api/v1/laeufe/{id}/nachricht", nachricht_senden, optionen);
    return r;
}

} // namespace lauf_extern
