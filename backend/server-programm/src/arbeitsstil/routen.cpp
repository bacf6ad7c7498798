// The routes of the team runs: a project's role setting (read and save), one run with its stored live
// state, the run's team view and the user's message to a member. Every route reads and writes only
// the signed-in account's projects and runs; everything else is "not found".
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "arbeitsstil/rollenlauf.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

namespace arbeitsstil {

namespace {

using json = nlohmann::json;
using geordnet = nlohmann::ordered_json;

constexpr uint64_t MACHER_HOECHSTENS = 15;
constexpr size_t LEITER_HOECHSTENS = 8;

geordnet wahl_geordnet(const Wahl& w) {
    return geordnet{{"anbieter", w.anbieter}, {"modell", w.modell}, {"denk", w.denk}};
}

// A declared record keeps its declared key order, in the stored text and in the answers.
geordnet rollen_geordnet(const Rollen& r) {
    geordnet leiter = nullptr;
    if (r.leiter) {
        leiter = geordnet::array();
        for (const auto& w : *r.leiter)
            leiter.push_back(wahl_geordnet(w));
    }
    return geordnet{{"an", r.an},
                    {"planer", wahl_geordnet(r.planer)},
                    {"macher", wahl_geordnet(r.macher)},
                    {"pruefer", wahl_geordnet(r.pruefer)},
                    {"macher_max", r.macher_max},
                    {"leiter", std::move(leiter)}};
}

http::Antwort geordnet_antworten(const geordnet& wert) {
    auto a = http::Antwort::text(200, wert.dump());
    a.kopf_setzen("Content-Type", "application/json");
    return a;
}

lib::Fehler datenbank(const SQLite::Exception& e) {
    return lib::datenbank_fehler(e.what(), e.getErrorCode());
}

bool gehoert(SQLite::Database& v, const char* tabelle, const std::string& id, const std::string& konto_id) {
    SQLite::Statement s(v,
                        fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id=?1 AND konto_id=?2)", tabelle));
    s.bind(1, id);
    s.bind(2, konto_id);
    return s.executeStep() && s.getColumn(0).getInt() != 0;
}

void wahl_pruefen_api(const Wahl& w) {
    if (auto fehler = wahl_pruefen(w))
        throw lib::fehler_ungueltig(fehler->starts_with("Denkstufe") ? "denk_ungueltig" : "modell_ungueltig",
                                    *fehler);
}

http::Antwort rollen_holen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    try {
        auto db = zustand.db();
        if (!gehoert(db.verbindung(), "projekte", id, wer.konto.id))
            throw lib::fehler_nicht_gefunden();
        const Rollen r = rollen_lesen(db.verbindung(), id);
        return geordnet_antworten(
            geordnet{{"rollen", rollen_geordnet(r)}, {"standard", rollen_geordnet(rollen_standard())}});
    } catch (const SQLite::Exception& e) {
        throw datenbank(e);
    }
}

http::Antwort rollen_speichern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const json koerper = http::json_koerper(anfrage);
    auto gelesen = rollen_aus_json(koerper);
    if (!gelesen || !koerper.is_object())
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: eine Rolleneinstellung erwartet.");
    const Rollen& r = *gelesen;
    for (const Wahl* w : {&r.planer, &r.macher, &r.pruefer})
        wahl_pruefen_api(*w);
    if (r.leiter) {
        std::vector<Wahl> allgemein;
        {
            auto db = zustand.db();
            allgemein = allgemeine_leiter(db.verbindung());
        }
        if (auto fehler = leiter_pruefen(*r.leiter, allgemein))
            throw *fehler;
        for (const auto& w : *r.leiter)
            wahl_pruefen_api(w);
    }
    if (r.macher_max < 1 || r.macher_max > MACHER_HOECHSTENS)
        throw lib::fehler_ungueltig("macher_anzahl", fmt::format("Macher: 1 bis {}.", MACHER_HOECHSTENS));
    try {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "UPDATE projekte SET rollen=?1 WHERE id=?2 AND konto_id=?3");
        s.bind(1, rollen_geordnet(r).dump());
        s.bind(2, id);
        s.bind(3, wer.konto.id);
        if (s.exec() == 0)
            throw lib::fehler_nicht_gefunden();
    } catch (const SQLite::Exception& e) {
        throw datenbank(e);
    }
    return geordnet_antworten(geordnet{{"ok", true}, {"rollen", rollen_geordnet(r)}});
}

http::Antwort lauf_holen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    try {
        auto db = zustand.db();
        if (!gehoert(db.verbindung(), "rollen_laeufe", id, wer.konto.id))
            throw lib::fehler_nicht_gefunden();
        auto lauf = rollenlauf_uebersicht(db.verbindung(), id);
        if (!lauf)
            throw lib::fehler_nicht_gefunden();
        return http::Antwort::json(*lauf);
    } catch (const SQLite::Exception& e) {
        throw datenbank(e);
    }
}

http::Antwort team_ansicht(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    try {
        auto db = zustand.db();
        if (!gehoert(db.verbindung(), "rollen_laeufe", id, wer.konto.id))
            throw lib::fehler_nicht_gefunden();
        auto stand = team::team_stand(db.verbindung(), id, "");
        if (auto* f = std::get_if<team::DbFehler>(&stand))
            throw lib::datenbank_fehler(f->text);
        auto nachrichten = team::lauf_nachrichten_lesen(db.verbindung(), id);
        if (auto* f = std::get_if<team::DbFehler>(&nachrichten))
            throw lib::datenbank_fehler(f->text);
        json aus = std::move(std::get<json>(stand));
        aus["gespraeche"] = std::move(std::get<json>(nachrichten));
        return http::Antwort::json(aus);
    } catch (const SQLite::Exception& e) {
        throw datenbank(e);
    }
}

http::Antwort nachricht_senden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const json koerper = http::json_koerper(anfrage);
    const std::string an = lib::text_feld(lib::json_objekt(koerper), "an");
    const std::string text = lib::text_feld(koerper, "text");
    auto dienste = dienste_holen();
    if (!dienste || !dienste->nachricht_an)
        throw lib::fehler_ungueltig("nachricht", "Nachrichten kann dieser Server hier nicht zustellen.");
    std::variant<int64_t, std::string> erg;
    try {
        auto db = zustand.db();
        if (!gehoert(db.verbindung(), "rollen_laeufe", id, wer.konto.id))
            throw lib::fehler_nicht_gefunden();
        erg = dienste->nachricht_an(db, id, std::nullopt, "Nutzer", an, text);
    } catch (const SQLite::Exception& e) {
        throw datenbank(e);
    }
    if (auto* fehler = std::get_if<std::string>(&erg))
        throw lib::fehler_ungueltig("nachricht", *fehler);
    return http::Antwort::json(json{{"ok", true}, {"id", std::get<int64_t>(erg)}});
}

} // namespace

std::vector<Wahl> leiter_standard() {
    std::vector<Wahl> aus;
    for (const char* modell : {"claude-haiku-5-5", "claude-sonnet-5-5"})
        for (const char* denk : {"low", "medium", "high", "xhigh"})
            aus.push_back({"claude", modell, denk});
    return aus;
}

std::optional<std::vector<Wahl>> wahl_liste_lesen(SQLite::Database& verbindung,
                                                  const std::string& schluessel) {
    std::optional<std::string> text;
    try {
        text = db::einstellung_lesen(verbindung, schluessel);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!text)
        return std::nullopt;
    const json w = json::parse(*text, nullptr, false);
    if (!w.is_array() || w.empty())
        return std::nullopt;
    // A list reads like a role setting's ladder: one unreadable entry makes the whole list unreadable.
    const json probe = {{"planer", {{"anbieter", ""}, {"modell", ""}}},
                        {"macher", {{"anbieter", ""}, {"modell", ""}}},
                        {"pruefer", {{"anbieter", ""}, {"modell", ""}}},
                        {"leiter", w}};
    auto r = rollen_aus_json(probe);
    if (!r || !r->leiter)
        return std::nullopt;
    return r->leiter;
}

std::vector<Wahl> allgemeine_leiter(SQLite::Database& verbindung) {
    auto liste = wahl_liste_lesen(verbindung, "helfer.leiter");
    if (!liste)
        return leiter_standard();
    if (liste->size() > LEITER_HOECHSTENS)
        liste->resize(LEITER_HOECHSTENS);
    return *liste;
}

std::optional<lib::Fehler> leiter_pruefen(const std::vector<Wahl>& leiter,
                                          const std::vector<Wahl>& allgemein) {
    if (leiter.empty() || leiter.size() > allgemein.size())
        return lib::fehler_ungueltig("leiter_laenge",
                                     fmt::format("Leiter: 1 bis {} Stufen.", LEITER_HOECHSTENS));
    for (size_t i = 0; i < leiter.size(); ++i)
        if (leiter[i].modell != allgemein[i].modell || leiter[i].denk != allgemein[i].denk)
            return lib::fehler_ungueltig(
                "leiter_reihenfolge", "Leiter: Stufen nur der Reihe nach, jede genau eine höher (wie in der "
                                      "allgemeinen Helfer-Leiter).");
    return std::nullopt;
}

http::Router routen() {
    http::Router r;
    r.route("GET", "/api/v1/projekte/{id}/rollen", rollen_holen);
    r.route("PUT", "/api/v1/projekte/{id}/rollen", rollen_speichern);
    r.route("GET", "/api/v1/rollen-laeufe/{id}", lauf_holen);
    r.route("GET", "/api/v1/rollen-laeufe/{id}/team", team_ansicht);
    r.route("POST", "/api/v1/rollen-laeufe/{id}/nachricht", nachricht_senden);
    return r;
}

} // namespace arbeitsstil
