#include "chats/zugang.hpp"

#include "api_zugang/api_zugang.hpp"
#include "bruecke/bruecke.hpp"
#include "chats/chats.hpp"
#include "engine/engine.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace chats {

namespace {

constexpr const char* TEXT_ENGINE_NUR_OWNER = "Die ZELTA Engine ist nur für den Hauptnutzer freigegeben.";
constexpr const char* TEXT_ENGINE_NUR_DIREKT =
    "Die ZELTA Engine steht auf „Direkt“ (nur API). Im Tab „Glutofen“ auf „Über OS“ oder „Beides“ stellen.";
constexpr const char* TEXT_ENGINE_IST_AUS = "Lokale Engine ist aus.";
constexpr std::string_view BRUECKE_LOKAL = "bruecke-lokal:";

// The main-user test of the choice: a failing read, a missing row and NULL all mean "no".
bool hauptnutzer_oder_nicht(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        return hauptnutzer_abfragen(db, konto_id);
    } catch (const std::exception&) {
        return false;
    }
}

bool ist_bruecken_zugang(const modelle::ModellZugang& zugang) {
    return zugang.weg == modelle::Weg::openai_kompatibel && zugang.basis.starts_with(BRUECKE_LOKAL);
}

} // namespace

bool hauptnutzer_abfragen(db::Datenbank::Sperre& db, const std::string& konto_id) {
    auto& s = db.sql("SELECT hauptnutzer=1 FROM konten WHERE id=?1");
    s.bind(1, konto_id);
    if (!s.executeStep())
        throw SQLite::Exception("konten: keine Zeile");
    auto spalte = s.getColumn(0);
    if (spalte.isNull())
        throw SQLite::Exception("konten: hauptnutzer ist NULL");
    return spalte.getInt64() != 0;
}

std::pair<std::string, std::optional<std::string>> abo_art_zugang_abfragen(db::Datenbank::Sperre& db,
                                                                           const std::string& abo_id) {
    auto& s = db.sql("SELECT art, zugang FROM abos WHERE id=?1");
    s.bind(1, abo_id);
    if (!s.executeStep())
        throw SQLite::Exception("abos: keine Zeile " + abo_id);
    if (s.getColumn(0).getType() != SQLite::TEXT)
        throw SQLite::Exception("abos: art ist kein Text");
    return {s.getColumn(0).getString(), db::optional_text(s.getColumn(1))};
}

// ---------------------------------------------------------------- addresses and command lines

std::vector<std::string> befehl_lesen(db::Datenbank::Sperre& db, const std::string& name,
                                      std::vector<std::string> vorgabe) {
    auto gesetzt = db::einstellung_lesen(db.verbindung(), "modell.befehl." + name);
    if (!gesetzt)
        return vorgabe;
    auto wert = nlohmann::json::parse(*gesetzt, nullptr, false);
    if (!wert.is_array() || wert.empty())
        return vorgabe;
    std::vector<std::string> befehl;
    befehl.reserve(wert.size());
    for (const auto& teil : wert) {
        if (!teil.is_string())
            return vorgabe;
        befehl.push_back(teil.get<std::string>());
    }
    return befehl;
}

std::string claude_programm_pfad(db::Datenbank::Sperre& db) {
    auto pfad = db::einstellung_lesen(db.verbindung(), "container.claude.pfad");
    if (!pfad || pfad->empty())
        return "claude";
    std::error_code fehler;
    auto stand = std::filesystem::status(*pfad, fehler); // follows links
    if (fehler || !std::filesystem::exists(stand) || std::filesystem::is_directory(stand))
        return "claude";
    return *pfad;
}

modelle::ModellZugang zugang_bauen(db::Datenbank::Sperre& db, const geheim::Schluessel& server_schluessel,
                                   const std::string& anbieter, std::string_view art,
                                   std::optional<std::string> schluessel) {
    modelle::ModellZugang zugang;
    if (anbieter == "claude" && art == "abo") {
        zugang.weg = modelle::Weg::claude_befehl;
        zugang.befehl = befehl_lesen(db, "claude", {claude_programm_pfad(db)});
    } else if (anbieter == "claude") {
        zugang.weg = modelle::Weg::anthropic;
        zugang.basis = modelle::anbieter_basis(db, "claude");
    } else if (anbieter == "openai" && art == "abo") {
        zugang.weg = modelle::Weg::codex_befehl;
        zugang.befehl = befehl_lesen(db, "codex", {"codex"});
    } else {
        zugang.weg = modelle::Weg::openai_kompatibel;
        zugang.basis = modelle::anbieter_basis(db, anbieter);
    }
    if (anbieter == "engine" && !schluessel)
        schluessel = bruecke::engine_token_lesen(db, server_schluessel);
    zugang.anbieter = anbieter;
    zugang.schluessel = std::move(schluessel);
    return zugang;
}

// ---------------------------------------------------------------- access of a model call

modelle::ModellZugang abo_zugang_lesen(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                                       const std::string& anbieter, const std::string& abo_id) {
    std::string art;
    std::optional<std::string> versiegelt;
    try {
        std::tie(art, versiegelt) = abo_art_zugang_abfragen(db, abo_id);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }

    std::optional<std::string> schluessel;
    std::optional<std::string> konfig_ordner;
    std::optional<std::string> offen;
    if (versiegelt && zustand.schluessel)
        offen = geheim::oeffnen(*zustand.schluessel, *versiegelt);
    if (offen) {
        auto wert = nlohmann::json::parse(*offen, nullptr, false);
        if (!wert.is_object()) {
            // A plain stored API key.
            schluessel = std::move(*offen);
        } else if (anbieter == "claude" && art == "abo") {
            // The command-line runner needs the whole credentials record.
            schluessel = std::move(*offen);
            konfig_ordner = abo_anmeldung::zugang_ordner(zustand, abo_id).string();
        } else {
            // A present "api_key" decides even when it is not a text.
            auto it = wert.find("api_key");
            if (it == wert.end())
                it = wert.find("access_token");
            if (it != wert.end() && it->is_string())
                schluessel = it->get<std::string>();
        }
    }
    auto zugang = zugang_bauen(db, *zustand.schluessel, anbieter, art, std::move(schluessel));
    zugang.konfig_ordner = std::move(konfig_ordner);
    zugang.abo_id = abo_id;
    return zugang;
}

bool cloud_adresse_sicher(std::string_view adresse) {
    if (adresse.starts_with("https://"))
        return true;
    if (!adresse.starts_with("http://"))
        return false;
    std::string_view rest = adresse.substr(7);
    auto ende = rest.find_first_of("/?#");
    std::string_view wirt = rest.substr(0, ende);
    if (wirt.find('@') != std::string_view::npos)
        return false;
    // The host without its port; an IPv6 literal keeps its brackets.
    if (wirt.starts_with("[")) {
        auto zu = wirt.find(']');
        wirt = zu == std::string_view::npos ? std::string_view() : wirt.substr(0, zu + 1);
    } else if (auto doppelpunkt = wirt.find(':'); doppelpunkt != std::string_view::npos) {
        wirt = wirt.substr(0, doppelpunkt);
    }
    return wirt == "127.0.0.1" || wirt == "localhost" || wirt == "[::1]";
}

std::vector<RelayAnbieter> cloud_relay_lesen(db::Datenbank::Sperre& db, const std::string& konto_id) {
    std::vector<RelayAnbieter> liste;
    std::optional<std::string> gespeichert;
    try {
        gespeichert = db::einstellung_lesen(db.verbindung(), "cloud.relay." + konto_id);
    } catch (const std::exception&) {
        return liste;
    }
    if (!gespeichert)
        return liste;
    auto wert = nlohmann::json::parse(*gespeichert, nullptr, false);
    if (!wert.is_object())
        return liste;
    auto anbieter = wert.find("anbieter");
    if (anbieter == wert.end() || !anbieter->is_array())
        return liste;
    for (const auto& e : *anbieter) {
        if (!e.is_object())
            continue;
        auto name = e.find("anbieter");
        if (name == e.end() || !name->is_string())
            continue;
        RelayAnbieter r{name->get<std::string>(), {}};
        auto modelle = e.find("modelle");
        if (modelle != e.end() && modelle->is_array())
            for (const auto& m : *modelle)
                if (m.is_string())
                    r.modelle.push_back(m.get<std::string>());
        liste.push_back(std::move(r));
    }
    return liste;
}

std::optional<modelle::ModellZugang> cloud_relay_zugang(const ereignisse::ServerZustand& zustand,
                                                        db::Datenbank::Sperre& db,
                                                        const std::string& konto_id,
                                                        const std::string& anbieter) {
    try {
        const auto& konfig = zustand.konfig();
        if (konfig.art != "lokal" || anbieter == "lokal" || anbieter == "engine" || !konfig.cloud ||
            !cloud_adresse_sicher(*konfig.cloud))
            return std::nullopt;
        auto relay = cloud_relay_lesen(db, konto_id);
        if (std::none_of(relay.begin(), relay.end(),
                         [&](const RelayAnbieter& r) { return r.anbieter == anbieter; }))
            return std::nullopt;
        if (!zustand.schluessel)
            return std::nullopt;
        auto sitzung = db::einstellung_lesen(db.verbindung(), "cloud.sitzung." + konto_id);
        if (!sitzung)
            return std::nullopt;
        auto token = geheim::oeffnen(*zustand.schluessel, *sitzung);
        if (!token || token->empty())
            return std::nullopt;
        modelle::ModellZugang zugang;
        zugang.weg = modelle::Weg::openai_kompatibel;
        zugang.basis = modelle::ohne_schraegstriche_am_ende(*konfig.cloud) + "/api/v1/abo-relay/" + anbieter;
        zugang.anbieter = anbieter;
        zugang.schluessel = std::move(*token);
        return zugang;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void relay_anbieter_holen(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    try {
        const auto& konfig = zustand.konfig();
        if (konfig.art != "lokal" || !konfig.cloud || !cloud_adresse_sicher(*konfig.cloud) ||
            !zustand.schluessel)
            return;
        std::optional<std::string> token;
        {
            auto db = zustand.db();
            if (auto sitzung = db::einstellung_lesen(db.verbindung(), "cloud.sitzung." + konto_id))
                token = geheim::oeffnen(*zustand.schluessel, *sitzung);
        }
        if (!token)
            return;
        modelle::HttpAnfrage anfrage;
        anfrage.methode = "GET";
        anfrage.url = *konfig.cloud + "/api/v1/abo-relay";
        anfrage.kopf = {{"Authorization", "Bearer " + *token}};
        auto antwort = modelle::http_holen(anfrage, std::chrono::seconds(10));
        if (antwort.ausgang != modelle::HttpHolen::Ausgang::fertig || antwort.status < 200 ||
            antwort.status > 299)
            return;
        auto wert = nlohmann::json::parse(antwort.koerper, nullptr, false);
        if (!wert.is_object())
            return;
        auto liste = wert.find("anbieter");
        if (liste == wert.end() || !liste->is_array())
            return;
        std::string text = nlohmann::json{{"anbieter", *liste}}.dump();
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "cloud.relay." + konto_id, text);
    } catch (const std::exception&) {
    }
}

Zugangsweg zugangsweg_waehlen(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                              const std::string& konto_id, const std::string& anbieter) {
    const char* abgelehnt = nullptr;
    try {
        if (auto abo = pool::abo_suchen(db, konto_id, anbieter, zustand.konfig().art == "cloud")) {
            if (anbieter == "duvavazudi")
                return {true, "server"};
            return {true, abo->eigen ? "eigen" : "pool"};
        }
        abgelehnt = "kein_abo";
    } catch (const lib::Fehler& fehler) {
        abgelehnt = fehler.kennung;
    } catch (const std::exception&) {
        return {false, "intern"};
    }
    if (anbieter == "lokal")
        return {true, "lokal"};
    if (anbieter == "engine")
        return {true, "engine"};
    if (cloud_relay_zugang(zustand, db, konto_id, anbieter))
        return {true, "cloud_relay"};
    return {false, abgelehnt};
}

ZugangsWahl modell_zugang_waehlen(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                                  const std::string& konto_id, const std::string& anbieter,
                                  const std::optional<std::string>& abo_name) {
    ZugangsWahl wahl;
    bool hauptnutzer = hauptnutzer_oder_nicht(db, konto_id);
    if (anbieter == "engine") {
        if (!hauptnutzer) {
            // The engine on the account's own PC, reached through the desktop app.
            if (lokale_engine::engine_lokal_erlaubt(db, konto_id)) {
                wahl.zugang.weg = modelle::Weg::openai_kompatibel;
                wahl.zugang.basis = std::string(BRUECKE_LOKAL) + konto_id;
                wahl.zugang.anbieter = "engine";
                wahl.zugang.konto_id = konto_id;
                return wahl;
            }
            if (direkt_modus::engine_modelle_erlaubt(db, konto_id).empty())
                throw lib::Fehler(403, "engine_nur_owner", TEXT_ENGINE_NUR_OWNER);
        }
        if (api_zugang::engine_modus_lesen(db, konto_id) == "direkt")
            throw lib::Fehler(403, "engine_nur_direkt", TEXT_ENGINE_NUR_DIREKT);
        if (engine_kuerzlich_aus())
            throw lib::Fehler(503, "engine_ist_aus", TEXT_ENGINE_IST_AUS);
    }

    if (abo_name) {
        auto abo = pool::abo_nach_name(zustand, db, konto_id, anbieter, *abo_name);
        wahl.zugang = abo_zugang_lesen(zustand, db, anbieter, abo.abo_id);
        wahl.abo_id = abo.abo_id;
        wahl.eigen = abo.eigen;
    } else {
        bool cloud = zustand.konfig().art == "cloud";
        std::optional<pool::AboWahl> abo;
        std::optional<lib::Fehler> abgelehnt;
        try {
            abo = pool::abo_suchen(db, konto_id, anbieter, cloud);
        } catch (lib::Fehler& fehler) {
            abgelehnt = std::move(fehler);
        }
        if (abo) {
            // Every choice among the shared duvavazudi subscriptions moves the rotation on, even
            // when its access cannot be read afterwards.
            if (anbieter == "duvavazudi")
                pool::zuletzt_genutzt_vermerken(abo->abo_id);
            wahl.zugang = abo_zugang_lesen(zustand, db, anbieter, abo->abo_id);
            wahl.abo_id = abo->abo_id;
            wahl.eigen = abo->eigen;
        } else if (anbieter == "engine") {
            bool darf = false;
            try {
                darf = pool::ist_hauptnutzer(db, konto_id);
            } catch (const lib::Fehler&) {
            }
            if (!darf)
                throw lib::Fehler(403, "engine_nur_owner", TEXT_ENGINE_NUR_OWNER);
            wahl.zugang = zugang_bauen(db, *zustand.schluessel, "engine", "api", std::nullopt);
        } else if (anbieter == "lokal" && !cloud) {
            wahl.zugang = zugang_bauen(db, *zustand.schluessel, "lokal", "api", std::nullopt);
        } else if (auto relay = cloud_relay_zugang(zustand, db, konto_id, anbieter)) {
            wahl.zugang = std::move(*relay);
        } else {
            throw abgelehnt ? std::move(*abgelehnt) : pool::kein_abo_fehler();
        }
    }

    // Accounts other than the main user reach only the engine models granted to them.
    if (wahl.zugang.anbieter == "engine" && !ist_bruecken_zugang(wahl.zugang) &&
        !hauptnutzer_oder_nicht(db, konto_id))
        wahl.zugang.erlaubte_modelle = direkt_modus::engine_modelle_erlaubt(db, konto_id);
    wahl.zugang.konto_id = konto_id;
    return wahl;
}

AboNutzung abo_nutzung_beginnen(const std::string& abo_id) {
    pool::belegung_beginnen(abo_id);
    return AboNutzung{abo_id, true};
}

void abo_nutzung_freigeben(AboNutzung& nutzung) {
    if (!nutzung.aktiv)
        return;
    nutzung.aktiv = false;
    pool::belegung_loesen(nutzung.abo_id);
}

bool zugang_vorhanden(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                      const std::string& konto_id, const std::string& anbieter) {
    return zugangsweg_waehlen(zustand, db, konto_id, anbieter).verfuegbar;
}

} // namespace chats
