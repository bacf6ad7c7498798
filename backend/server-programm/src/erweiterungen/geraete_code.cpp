// Sign-in by device code: a program outside the browser asks for a code pair, the signed-in user
// allows or denies the short user code in the web interface, and the program picks up a session of
// its own. Only the device code's SHA-256 is stored.
#include <fmt/format.h>

#include "erweiterungen/erweiterungen.hpp"
#include "erweiterungen/plugin_intern.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace erweiterungen {

using nlohmann::json;

namespace {

constexpr int64_t ABLAUF_S = 600;
constexpr int64_t VERSUCHE_FENSTER_S = 900;
constexpr int64_t VERSUCHE_MAX = 10;
constexpr int64_t CODES_FENSTER_S = 600;
constexpr int64_t CODES_MAX = 10;
constexpr std::string_view BUCHSTABEN = "BCDFGHJKLMNPQRSTVWXZ";

std::string versuch_schluessel(const std::string& konto_id) {
    return "geraete-code:" + konto_id;
}

void versuche_pruefen(SQLite::Database& db, const std::string& konto_id) {
    if (anmeldung::versuche_zaehlen(db, versuch_schluessel(konto_id), VERSUCHE_FENSTER_S) >= VERSUCHE_MAX)
        throw lib::Fehler(429, "zu_viele_versuche", "Zu viele falsche Codes. Bitte 15 Minuten warten.");
}

void fehlversuch_merken(SQLite::Database& db, const std::string& konto_id) {
    anmeldung::fehlversuch_merken(db, {versuch_schluessel(konto_id)});
}

std::string host_waehlen(const http::Anfrage& anfrage) {
    const std::string* h = anfrage.kopf("x-forwarded-host");
    if (!h)
        h = anfrage.kopf("host");
    if (!h || h->empty())
        return "127.0.0.1";
    for (unsigned char c : *h)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E)))
            return "127.0.0.1";
    return *h;
}

std::string programm_name(const http::Anfrage& anfrage) {
    if (!anfrage.kopf("content-type") || anfrage.koerper.empty())
        return "VS Code";
    const json body = lib::record_lesen(http::json_koerper(anfrage), {"name"}, 1);
    std::string name = lib::trimmen_unicode(lib::text_feld_opt(body, "name").value_or(""));
    if (name.empty())
        return "VS Code";
    return lib::zeichen_anfang(name, 60);
}

http::Antwort geraete_code_neu(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string name = programm_name(anfrage);
    const std::string geraet_code = lib::zufall_kennung(32);
    const std::string nutzer_code = nutzer_code_neu();
    const std::string ip = anmeldung::client_ip(anfrage);
    try {
        auto db = zustand.db();
        // Each code is a row: one client must not fill the table.
        const std::string schluessel = "geraete-code-neu:" + ip;
        if (anmeldung::versuche_zaehlen(*db, schluessel, CODES_FENSTER_S) >= CODES_MAX)
            throw lib::Fehler(429, "zu_viele_codes",
                              "Zu viele Codes in kurzer Zeit. Bitte später noch einmal.");
        anmeldung::fehlversuch_merken(*db, {schluessel});
        const std::string jetzt = lib::jetzt_text();
        auto& d = db.sql("DELETE FROM geraete_codes WHERE ablauf_at < ?1");
        d.bind(1, jetzt);
        d.exec();
        auto& s = db.sql(
            "INSERT INTO geraete_codes(geraet_hash, nutzer_code, name, zustand, ablauf_at, erstellt_at) "
            "VALUES (?1,?2,?3,'wartet',?4,?5)");
        s.bind(1, lib::sha256_hex(geraet_code));
        s.bind(2, nutzer_code);
        s.bind(3, name);
        s.bind(4, lib::zeitpunkt_in_sekunden(ABLAUF_S));
        s.bind(5, jetzt);
        s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    const std::string* proto = anfrage.kopf("x-forwarded-proto");
    const std::string schema =
        proto && lib::sichtbar(*proto) ? *proto : (zustand.konfig().https ? "https" : "http");
    return http::Antwort::json(
        {{"geraet_code", geraet_code},
         {"nutzer_code", nutzer_code},
         {"adresse", fmt::format("{}://{}/#geraet?code={}", schema, host_waehlen(anfrage), nutzer_code)},
         {"intervall", 2},
         {"ablauf_in", ABLAUF_S}},
        201);
}

http::Antwort geraete_code_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<CodeNachNutzer> z;
    const std::string code = nutzer_code_normalisieren(anfrage.param("code"));
    try {
        auto db = zustand.db();
        versuche_pruefen(*db, a.konto.id);
        z = code_nach_nutzer_code(*db, code);
        if (!z)
            fehlversuch_merken(*db, a.konto.id);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (!z)
        throw lib::Fehler(404, "code_unbekannt", "Diesen Code gibt es nicht.");
    const std::string zustand_text =
        z->zustand == "wartet" && z->ablauf_at < lib::jetzt_text() ? "abgelaufen" : z->zustand;
    return http::Antwort::json(
        {{"nutzer_code", code}, {"name", z->name}, {"zustand", zustand_text}, {"ablauf_at", z->ablauf_at}});
}

http::Antwort geraete_code_bestaetigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const json body = lib::record_lesen(http::json_koerper(anfrage), {"nutzer_code", "erlauben"}, 2);
    const std::string code = nutzer_code_normalisieren(lib::text_feld(body, "nutzer_code"));
    const bool erlauben = lib::wahr_feld(body, "erlauben");
    const std::string neu = erlauben ? "bestaetigt" : "abgelehnt";
    try {
        auto db = zustand.db();
        versuche_pruefen(*db, a.konto.id);
        auto& s = db.sql(
            "UPDATE geraete_codes SET zustand=?1, konto_id=?2 WHERE nutzer_code=?3 AND zustand='wartet' "
            "AND ablauf_at > ?4");
        s.bind(1, neu);
        s.bind(2, a.konto.id);
        s.bind(3, code);
        s.bind(4, lib::jetzt_text());
        if (s.exec() == 0) {
            fehlversuch_merken(*db, a.konto.id);
            throw lib::Fehler(410, "code_abgelaufen", "Code unbekannt, schon benutzt oder abgelaufen.");
        }
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"ok", true}, {"zustand", neu}});
}

http::Antwort geraete_code_abholen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const json body = lib::record_lesen(http::json_koerper(anfrage), {"geraet_code"}, 1);
    const std::string hash = lib::sha256_hex(lib::trimmen_unicode(lib::text_feld(body, "geraet_code")));
    const std::string ip = anmeldung::client_ip(anfrage);
    try {
        auto db = zustand.db();
        auto z = code_nach_geraet_hash(*db, hash);
        if (!z)
            throw lib::Fehler(410, "code_abgelaufen", "Code unbekannt oder abgelaufen – bitte neu anmelden.");
        if (z->zustand == "abgelehnt")
            throw lib::Fehler(403, "code_abgelehnt", "Die Anmeldung wurde im Browser abgelehnt.");
        if (z->zustand == "abgeholt")
            throw lib::Fehler(410, "code_verbraucht", "Dieser Code wurde schon benutzt.");
        const std::string jetzt = lib::jetzt_text();
        if (z->ablauf_at < jetzt)
            throw lib::Fehler(410, "code_abgelaufen", "Code abgelaufen – bitte neu anmelden.");
        if (z->zustand != "bestaetigt" || !z->konto_id)
            return http::Antwort::json({{"zustand", "wartet"}}, 202);
        const std::string geraet_id = lib::zufall_kennung(12);
        auto& g =
            db.sql("INSERT INTO geraete(id, konto_id, kennung, name, plattform, art, letzte_ip, erstellt_at, "
                   "zuletzt_at) VALUES (?1,?2,?3,?4,'vscode','app',?5,?6,?6)");
        g.bind(1, geraet_id);
        g.bind(2, *z->konto_id);
        g.bind(3, "vscode-" + lib::zufall_kennung(6));
        g.bind(4, z->name);
        g.bind(5, ip);
        g.bind(6, jetzt);
        g.exec();
        const std::string token = sitzung::geraete_sitzung_anlegen(
            *db, *z->konto_id, geraet_id, static_cast<int64_t>(zustand.konfig().sitzung_tage) * 86400);
        auto& u = db.sql("UPDATE geraete_codes SET zustand='abgeholt' WHERE geraet_hash=?1");
        u.bind(1, hash);
        u.exec();
        verwaltung::protokollieren(*db, std::nullopt, *z->konto_id, "geraete_code_anmeldung", z->name, ip);
        auto konto = sitzung::konto_laden(*db, *z->konto_id);
        if (!konto)
            throw lib::fehler_nicht_gefunden();
        return http::Antwort::json(
            {{"sitzung", token}, {"konto", {{"anzeigename", konto->anzeigename}, {"email", konto->email}}}});
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

} // namespace

std::string code_buchstaben(size_t anzahl) {
    std::string aus;
    aus.reserve(anzahl);
    unsigned char puffer[32];
    while (aus.size() < anzahl) {
        lib::zufall_bytes(puffer, sizeof puffer);
        for (unsigned char b : puffer) {
            // 240 is the largest multiple of 20 below 256: the bytes above it would favour the
            // first letters, so they are drawn again.
            if (b >= 240)
                continue;
            aus += BUCHSTABEN[b % BUCHSTABEN.size()];
            if (aus.size() == anzahl)
                break;
        }
    }
    return aus;
}

std::string nutzer_code_neu() {
    const std::string b = code_buchstaben(8);
    return b.substr(0, 4) + "-" + b.substr(4);
}

std::string nutzer_code_normalisieren(std::string_view getippt) {
    std::string gefiltert;
    for (char c : lib::trimmen_unicode(getippt)) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            gefiltert += c;
    }
    if (gefiltert.size() == 8)
        return gefiltert.substr(0, 4) + "-" + gefiltert.substr(4);
    return gefiltert;
}

void geraete_code_routen(http::Router& r) {
    r.route("POST", "/api/v1/geraete-code", geraete_code_neu);
    r.route("POST", "/api/v1/geraete-code/abholen", geraete_code_abholen);
    r.route("POST", "/api/v1/geraete-code/bestaetigen", geraete_code_bestaetigen);
    r.route("GET", "/api/v1/geraete-code/{code}", geraete_code_zeigen);
}

} // namespace erweiterungen
