#include "zugang/anmeldung.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/cloud_konto.hpp"
#include "zugang/geraete_sitzung.hpp"
#include "zugang/passwort.hpp"
#include "zugang/sitzung.hpp"
#include "zugang/zweifaktor.hpp"

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

namespace anmeldung {

namespace {

// Checked when the address is unknown, so that an unknown address costs the same hashing time
// as a wrong password. It matches no typed password.
constexpr const char* DUMMY_HASH =
    "$argon2id$v=19$m=19456,t=2,p=1$emVsdGEtZHVtbXkh$dGxQihq2aeD6NIGNnMnKmz8In7CUY8os4hue0kMPkNM";

bool loopback(const std::string& peer) {
    return peer.rfind("127.", 0) == 0 || peer == "::1";
}

void optional_binden(SQLite::Statement& s, int nr, const std::optional<std::string>& wert) {
    if (wert)
        s.bind(nr, *wert);
    else
        s.bind(nr);
}

} // namespace

// ---------------------------------------------------------------- device description

GeraetAngabe geraet_lesen(const nlohmann::json& wert, std::string_view pfad) {
    auto wert_lesen = [&](const nlohmann::json& w, const char* name) -> std::optional<std::string> {
        if (w.is_null())
            return std::nullopt;
        if (!w.is_string())
            throw lib::TextFehler(
                422, fmt::format("Ungültiger JSON-Inhalt: Feld „{}.{}“: Text erwartet.", pfad, name));
        return w.get<std::string>();
    };
    GeraetAngabe g;
    if (wert.is_object()) {
        // Duplicate members were already refused by the body reader.
        for (const char* name : {"kennung", "name", "plattform", "art"}) {
            auto it = wert.find(name);
            if (it == wert.end())
                continue;
            auto v = wert_lesen(*it, name);
            if (std::string_view(name) == "kennung")
                g.kennung = v;
            else if (std::string_view(name) == "name")
                g.name = v;
            else if (std::string_view(name) == "plattform")
                g.plattform = v;
            else
                g.art = v;
        }
        return g;
    }
    if (wert.is_array()) {
        if (wert.size() < 4)
            throw lib::TextFehler(
                422, fmt::format("Ungültiger JSON-Inhalt: Feld „{}“: ungültige Länge {}, erwartet "
                                 "struct GeraetAngabe with 4 elements.",
                                 pfad, wert.size()));
        if (wert.size() > 4)
            throw lib::TextFehler(
                422, fmt::format("Ungültiger JSON-Inhalt: Feld „{}“: ungültige Länge {}, erwartet "
                                 "fewer elements in array.",
                                 pfad, wert.size()));
        g.kennung = wert_lesen(wert[0], "kennung");
        g.name = wert_lesen(wert[1], "name");
        g.plattform = wert_lesen(wert[2], "plattform");
        g.art = wert_lesen(wert[3], "art");
        return g;
    }
    throw lib::TextFehler(422,
                          fmt::format("Ungültiger JSON-Inhalt: Feld „{}“: GeraetAngabe erwartet.", pfad));
}

std::string geraet_json(const GeraetAngabe& g) {
    nlohmann::ordered_json j;
    auto setzen = [&](const char* name, const std::optional<std::string>& w) {
        j[name] = w ? nlohmann::ordered_json(*w) : nlohmann::ordered_json(nullptr);
    };
    setzen("kennung", g.kennung);
    setzen("name", g.name);
    setzen("plattform", g.plattform);
    setzen("art", g.art);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json geraet_wert(const GeraetAngabe& g) {
    auto w = [](const std::optional<std::string>& t) {
        return t ? nlohmann::json(*t) : nlohmann::json(nullptr);
    };
    return {{"kennung", w(g.kennung)}, {"name", w(g.name)}, {"plattform", w(g.plattform)}, {"art", w(g.art)}};
}

// ---------------------------------------------------------------- small pieces

std::string client_ip(const http::Anfrage& anfrage) {
    // Only a reverse proxy on this machine may speak for the client; anyone else could forge it.
    if (!loopback(anfrage.peer))
        return anfrage.peer;
    const auto* weiter = anfrage.kopf("x-forwarded-for");
    if (!weiter || !lib::sichtbar(*weiter))
        return "lokal";
    std::string_view erster = std::string_view(*weiter).substr(0, weiter->find(','));
    return std::string(lib::trimmen(erster));
}

std::string sitzungs_cookie(const std::string& token, bool secure, int64_t max_age,
                            const std::optional<std::string>& domain, std::string_view same_site) {
    std::string text = "zelta_sitzung=" + token + "; Path=/; HttpOnly; SameSite=" + std::string(same_site) +
                       "; Max-Age=" + std::to_string(max_age);
    if (secure)
        text += "; Secure";
    if (domain)
        text += "; Domain=" + *domain;
    return text;
}

std::string cookie_domain(const ereignisse::ServerZustand& zustand, const std::string* host) {
    if (zustand.konfig().cookie_domain)
        return *zustand.konfig().cookie_domain;
    if (!host || !lib::sichtbar(*host))
        return "";
    return host->substr(0, host->find(':'));
}

lib::Fehler fehler_anmeldung_falsch() {
    return lib::Fehler(401, "anmeldung_falsch", "E-Mail oder Passwort stimmt nicht.");
}

GeraetEintrag geraet_merken(SQLite::Database& verbindung, const std::string& konto_id,
                            const GeraetAngabe& geraet, const std::string& ip) {
    std::string kennung;
    if (geraet.kennung && !lib::trimmen_unicode(*geraet.kennung).empty() && geraet.kennung->size() <= 64)
        kennung = *geraet.kennung;
    else
        kennung = lib::zufall_kennung(16);
    std::string art = geraet.art == "mobile" ? "mobile" : geraet.art == "app" ? "app" : "web";
    std::string name;
    if (geraet.name && !lib::trimmen_unicode(*geraet.name).empty())
        name = lib::zeichen_anfang(*geraet.name, 60);
    else
        name = art == "mobile" ? "Handy" : art == "app" ? "Desktop-App" : "Browser";
    std::optional<std::string> plattform;
    if (geraet.plattform)
        plattform = lib::zeichen_anfang(*geraet.plattform, 30);
    std::string jetzt = lib::jetzt_text();

    SQLite::Statement suchen(verbindung, "SELECT id FROM geraete WHERE konto_id=?1 AND kennung=?2");
    suchen.bind(1, konto_id);
    suchen.bind(2, kennung);
    if (suchen.executeStep()) {
        std::string id = suchen.getColumn(0).getString();
        SQLite::Statement s(verbindung, "UPDATE geraete SET zuletzt_at=?1, letzte_ip=?2, art=?3, "
                                        "plattform=COALESCE(?4, plattform) WHERE id=?5");
        s.bind(1, jetzt);
        s.bind(2, ip);
        s.bind(3, art);
        optional_binden(s, 4, plattform);
        s.bind(5, id);
        s.exec();
        return {id, kennung};
    }
    std::string id = lib::zufall_kennung(12);
    SQLite::Statement s(verbindung,
                        "INSERT INTO geraete(id, konto_id, kennung, name, plattform, art, letzte_ip, "
                        "erstellt_at, zuletzt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)");
    s.bind(1, id);
    s.bind(2, konto_id);
    s.bind(3, kennung);
    s.bind(4, name);
    optional_binden(s, 5, plattform);
    s.bind(6, art);
    s.bind(7, ip);
    s.bind(8, jetzt);
    s.exec();
    return {id, kennung};
}

std::optional<Vorgang> vorgang_lesen(SQLite::Database& verbindung, const std::string& token_hash,
                                     const std::string& jetzt) {
    SQLite::Statement s(verbindung, "SELECT konto_id, geraet_json, versuche FROM anmelde_vorgaenge WHERE "
                                    "token_hash=?1 AND ablauf_at > ?2");
    s.bind(1, token_hash);
    s.bind(2, jetzt);
    if (!s.executeStep())
        return std::nullopt;
    if (!s.getColumn(0).isText() || !s.getColumn(1).isText() || !s.getColumn(2).isInteger())
        throw SQLite::Exception("anmelde_vorgaenge: unerwarteter Spaltentyp");
    return Vorgang{s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getInt64()};
}

std::optional<std::pair<std::string, std::optional<std::string>>>
geraet_art_lesen(SQLite::Database& verbindung, const std::string& geraet_id) {
    SQLite::Statement s(verbindung, "SELECT art, plattform FROM geraete WHERE id=?1");
    s.bind(1, geraet_id);
    if (!s.executeStep())
        return std::nullopt;
    if (!s.getColumn(0).isText())
        throw SQLite::Exception("geraete: art ist kein Text");
    return std::make_pair(s.getColumn(0).getString(), db::optional_text(s.getColumn(1)));
}

int64_t versuche_zaehlen(SQLite::Database& verbindung, const std::string& schluessel, int64_t sekunden) {
    SQLite::Statement s(verbindung, "SELECT COUNT(*) FROM fehlversuche WHERE schluessel=?1 AND ts > ?2");
    s.bind(1, schluessel);
    s.bind(2, lib::zeitpunkt_in_sekunden(-sekunden));
    s.executeStep();
    return s.getColumn(0).getInt64();
}

bool zu_viele_fehlversuche(SQLite::Database& verbindung, const std::string& schluessel) {
    return versuche_zaehlen(verbindung, schluessel, 900) >= 5;
}

std::vector<int64_t> fehlversuch_merken(SQLite::Database& verbindung,
                                        const std::vector<std::string>& schluessel) {
    std::string jetzt = lib::jetzt_text();
    std::vector<int64_t> zeilen;
    for (const auto& k : schluessel) {
        try {
            SQLite::Statement s(verbindung, "INSERT INTO fehlversuche(schluessel, ts) VALUES (?1, ?2)");
            s.bind(1, k);
            s.bind(2, jetzt);
            s.exec();
            zeilen.push_back(verbindung.getLastInsertRowid());
        } catch (...) {
        }
    }
    try {
        SQLite::Statement s(verbindung, "DELETE FROM fehlversuche WHERE ts < ?1");
        s.bind(1, lib::zeitpunkt_in_sekunden(-86400));
        s.exec();
    } catch (...) {
    }
    return zeilen;
}

void fehlversuche_loesen(SQLite::Database& verbindung, const std::vector<int64_t>& zeilen) {
    for (int64_t z : zeilen) {
        try {
            SQLite::Statement s(verbindung, "DELETE FROM fehlversuche WHERE rowid=?1");
            s.bind(1, z);
            s.exec();
        } catch (...) {
        }
    }
}

std::vector<std::string> anmelde_schluessel(const std::string& ip, const std::string& name_norm) {
    // Every client on this machine without a proxy header shares the address "lokal": they cannot be
    // told apart, and a key of that client would let one local user's wrong tries lock out another's
    // sign-in. Their failures count for the name only, which slows and never locks.
    if (ip == "lokal")
        return {"email:" + name_norm};
    return {"ip:" + ip, "ip-email:" + ip + " " + name_norm, "email:" + name_norm};
}

void anmeldung_bremsen(SQLite::Database& verbindung, const std::string& ip, const std::string& name_norm) {
    auto schluessel = anmelde_schluessel(ip, name_norm);
    for (size_t i = 0; i + 1 < schluessel.size(); ++i)
        if (zu_viele_fehlversuche(verbindung, schluessel[i]))
            throw lib::Fehler(429, "zu_viele_versuche", "Zu viele Fehlversuche. Bitte 15 Minuten warten.");
    SQLite::Statement s(verbindung,
                        "SELECT COUNT(*), MAX(ts) FROM fehlversuche WHERE schluessel=?1 AND ts > ?2");
    s.bind(1, schluessel.back());
    s.bind(2, lib::zeitpunkt_in_sekunden(-900));
    s.executeStep();
    if (s.getColumn(0).getInt64() >= 20 && s.getColumn(1).isText() &&
        s.getColumn(1).getString() > lib::zeitpunkt_in_sekunden(-10))
        throw lib::Fehler(429, "zu_viele_versuche",
                          "Zu viele Fehlversuche für dieses Konto. Bitte 10 Sekunden warten.");
}

void anfrage_begrenzen(SQLite::Database& verbindung, const std::vector<std::string>& schluessel,
                       int64_t grenze, int64_t sekunden, const char* meldung) {
    for (const auto& k : schluessel)
        if (versuche_zaehlen(verbindung, k, sekunden) >= grenze)
            throw lib::Fehler(429, "zu_viele_versuche", meldung);
    fehlversuch_merken(verbindung, schluessel);
}

// ---------------------------------------------------------------- completion

http::Antwort anmeldung_abschliessen(SQLite::Database& verbindung, ereignisse::ServerZustand& zustand,
                                     const Kontoansicht& ansicht, const std::string& konto_id,
                                     const GeraetAngabe& geraet, const std::string& ip) {
    GeraetEintrag eintrag = geraet_merken(verbindung, konto_id, geraet, ip);
    int64_t sekunden = ansicht.sitzung_stunden_lesen(verbindung, konto_id,
                                                     static_cast<int64_t>(zustand.konfig().sitzung_tage));
    std::string token = sitzung::geraete_sitzung_anlegen(verbindung, konto_id, eintrag.id, sekunden);
    auto konto = sitzung::konto_laden(verbindung, konto_id);
    if (!konto)
        throw lib::fehler_nicht_gefunden();
    verwaltung::protokollieren(verbindung, konto_id, konto_id, "angemeldet", eintrag.id, ip);
    sitzung::Angemeldet a{*konto, "", eintrag.id, std::nullopt};
    nlohmann::json konto_ansicht = ansicht.ich_antwort(verbindung, a);
    konto_ansicht["sitzung"] = token;
    konto_ansicht["geraet_kennung"] = eintrag.kennung;
    auto antwort = http::Antwort::json(konto_ansicht);
    antwort.kopfzeilen.emplace_back("set-cookie",
                                    sitzungs_cookie(token, zustand.konfig().https, sekunden, std::nullopt));
    return antwort;
}

// ---------------------------------------------------------------- routes

namespace {

struct Anmelden {
    std::string email;
    std::string passwort;
    GeraetAngabe geraet;
};

Anmelden anmelden_lesen(const http::Anfrage& anfrage) {
    nlohmann::json j = http::json_koerper(anfrage);
    Anmelden a;
    if (j.is_array()) {
        if (j.size() < 2 || j.size() > 3)
            throw lib::TextFehler(422,
                                  "Ungültiger JSON-Inhalt: zwei oder drei Werte erwartet (email, passwort, "
                                  "geraet).");
        if (!j[0].is_string() || !j[1].is_string())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: email und passwort müssen Texte sein.");
        a.email = j[0].get<std::string>();
        a.passwort = j[1].get<std::string>();
        if (j.size() == 3 && !j[2].is_null())
            a.geraet = geraet_lesen(j[2]);
        return a;
    }
    lib::json_objekt(j);
    a.email = lib::text_feld(j, "email");
    a.passwort = lib::text_feld(j, "passwort");
    auto g = j.find("geraet");
    if (g != j.end() && !g->is_null())
        a.geraet = geraet_lesen(*g);
    return a;
}

struct KontoZeile {
    std::string id;
    std::string passwort_hash;
    std::optional<std::string> totp_geheimnis, email_bestaetigt_at, gesperrt_at;
};

std::optional<KontoZeile> konto_suchen(SQLite::Database& verbindung, const std::string& email_norm) {
    SQLite::Statement s(verbindung,
                        "SELECT id, passwort_hash, totp_geheimnis, email_bestaetigt_at, gesperrt_at FROM "
                        "konten WHERE email_norm=?1\n"
                        "             OR id=(SELECT konto_id FROM konto_alias WHERE alias_norm=?1)");
    s.bind(1, email_norm);
    if (!s.executeStep())
        return std::nullopt;
    KontoZeile zeile{s.getColumn(0).getString(), s.getColumn(1).getString(),
                     db::optional_text(s.getColumn(2)), db::optional_text(s.getColumn(3)),
                     db::optional_text(s.getColumn(4))};
    // A name that is one account's address and another's alias leads nowhere: taking the first row
    // would sign in to whichever account SQLite happens to return.
    if (s.executeStep())
        return std::nullopt;
    return zeile;
}

} // namespace

http::Antwort anmelden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                       const Kontoansicht& ansicht) {
    Anmelden eingabe = anmelden_lesen(anfrage);
    std::string ip = client_ip(anfrage);
    if (const auto& cloud = zustand.konfig().cloud) {
        // A local install checks no password itself: the cloud does, without any local lock held.
        nlohmann::json koerper{{"email", eingabe.email},
                               {"passwort", eingabe.passwort},
                               {"geraet", geraet_wert(eingabe.geraet)}};
        auto c = cloud_konto::cloud_anfrage(*cloud, "/api/v1/anmeldung", koerper);
        return cloud_konto::anmeldung_uebernehmen(zustand, ansicht, c.status, c.wert, eingabe.geraet, ip);
    }

    std::string email = lib::klein_unicode(lib::trimmen_unicode(eingabe.email));

    // The attempt counts before the hash is checked, in the same hold of the lock as the test of the
    // limit: parallel tries cannot all pass the test first. A right password takes its count back.
    std::optional<KontoZeile> konto;
    std::vector<int64_t> vorgemerkt;
    {
        auto db = zustand.db();
        anmeldung_bremsen(db.verbindung(), ip, email);
        vorgemerkt = fehlversuch_merken(db.verbindung(), anmelde_schluessel(ip, email));
        konto = konto_suchen(db.verbindung(), email);
    }

    // The hash is checked without the database lock: it costs about 19 MiB and tens of
    // milliseconds, and every other request would wait meanwhile.
    passwort::Pruefung pruefung =
        passwort::hash_pruefen(eingabe.passwort, konto ? std::string_view(konto->passwort_hash) : DUMMY_HASH);
    std::optional<std::string> neuer_hash;
    if (konto && pruefung == passwort::Pruefung::treffer_alt)
        neuer_hash = passwort::hash_erzeugen(eingabe.passwort);

    auto db = zustand.db();
    auto& v = db.verbindung();
    if (!konto || pruefung == passwort::Pruefung::kein_treffer) {
        if (konto)
            verwaltung::protokollieren(v, konto->id, std::nullopt, "anmeldung_falsch", std::nullopt, ip);
        throw fehler_anmeldung_falsch();
    }
    fehlversuche_loesen(v, vorgemerkt);
    if (neuer_hash) {
        // Only replace the hash that was checked; a password changed meanwhile stays.
        SQLite::Statement s(v, "UPDATE konten SET passwort_hash=?1 WHERE id=?2 AND passwort_hash=?3");
        s.bind(1, *neuer_hash);
        s.bind(2, konto->id);
        s.bind(3, konto->passwort_hash);
        s.exec();
    }
    if (konto->gesperrt_at)
        throw lib::Fehler(403, "gesperrt", "Dieses Konto ist gesperrt.");
    if (!konto->email_bestaetigt_at)
        throw lib::Fehler(403, "email_unbestaetigt", "Bitte zuerst die E-Mail-Adresse bestätigen.");
    if (konto->totp_geheimnis) {
        std::string token = lib::zufall_kennung(24);
        SQLite::Statement s(
            v, "INSERT INTO anmelde_vorgaenge(token_hash, konto_id, geraet_json, ablauf_at) VALUES "
               "(?1, ?2, ?3, ?4)");
        s.bind(1, lib::sha256_hex(token));
        s.bind(2, konto->id);
        s.bind(3, geraet_json(eingabe.geraet));
        s.bind(4, lib::zeitpunkt_in_sekunden(900));
        s.exec();
        return http::Antwort::json({{"zweifaktor_noetig", true}, {"vorgang", token}});
    }
    return anmeldung_abschliessen(v, zustand, ansicht, konto->id, eingabe.geraet, ip);
}

http::Antwort zweiter_schritt(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                              const Kontoansicht& ansicht) {
    nlohmann::json j = http::json_koerper(anfrage);
    std::string vorgang_token, code;
    if (j.is_array()) {
        if (j.size() != 2 || !j[0].is_string() || !j[1].is_string())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: zwei Texte erwartet (vorgang, code).");
        vorgang_token = j[0].get<std::string>();
        code = j[1].get<std::string>();
    } else {
        lib::json_objekt(j);
        vorgang_token = lib::text_feld(j, "vorgang");
        code = lib::text_feld(j, "code");
    }
    std::string ip = client_ip(anfrage);
    if (const auto& cloud = zustand.konfig().cloud) {
        auto c = cloud_konto::cloud_anfrage(*cloud, "/api/v1/anmeldung/zweifaktor",
                                            {{"vorgang", vorgang_token}, {"code", code}});
        // Every two-factor sign-in through the cloud lands on the one device row of this PC.
        GeraetAngabe dieser_pc{"dieser-pc", "Dieser PC", std::nullopt, "app"};
        return cloud_konto::anmeldung_uebernehmen(zustand, ansicht, c.status, c.wert, dieser_pc, ip);
    }

    auto db = zustand.db();
    auto& v = db.verbindung();
    std::string hash = lib::sha256_hex(vorgang_token);
    auto vorgang = vorgang_lesen(v, hash, lib::jetzt_text());
    if (!vorgang)
        throw lib::Fehler(401, "vorgang_abgelaufen", "Die Anmeldung ist abgelaufen. Bitte neu anmelden.");
    zweifaktor::fehlversuche_pruefen(v, vorgang->konto_id, ip);
    db::Transaktion tx(v);
    if (zweifaktor::code_pruefen(*zustand.schluessel, v, vorgang->konto_id, code)) {
        SQLite::Statement s(v, "DELETE FROM anmelde_vorgaenge WHERE token_hash=?1");
        s.bind(1, hash);
        s.exec();
        GeraetAngabe geraet;
        try {
            if (!vorgang->geraet_json.empty())
                geraet = geraet_lesen(nlohmann::json::parse(vorgang->geraet_json));
        } catch (const std::exception&) {
            geraet = {};
        }
        auto antwort = anmeldung_abschliessen(v, zustand, ansicht, vorgang->konto_id, geraet, ip);
        tx.commit();
        return antwort;
    }
    {
        SQLite::Statement s(v, vorgang->versuche + 1 <= 4
                                   ? "UPDATE anmelde_vorgaenge SET versuche=versuche+1 WHERE token_hash=?1"
                                   : "DELETE FROM anmelde_vorgaenge WHERE token_hash=?1");
        s.bind(1, hash);
        s.exec();
    }
    zweifaktor::fehlversuch_zaehlen(v, vorgang->konto_id, ip);
    verwaltung::protokollieren(v, vorgang->konto_id, std::nullopt, "zweifaktor_falsch", std::nullopt, ip);
    tx.commit();
    throw lib::Fehler(401, "code_falsch", "Der Code stimmt nicht.");
}

http::Antwort abmelden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    cloud_konto::cloud_abmelden(zustand, a.konto.id);
    auto db = zustand.db();
    auto& v = db.verbindung();
    {
        SQLite::Statement s(v, "DELETE FROM sitzungen WHERE id=?1");
        s.bind(1, a.sitzung_id);
        s.exec();
    }
    verwaltung::protokollieren(v, a.konto.id, a.konto.id, "abgemeldet", a.geraet_id, std::nullopt);
    // The signed-out session's open event streams end too: they would go on showing its events.
    zustand.ereignisse->sitzungen_beenden({a.sitzung_id});
    std::string domain = cookie_domain(zustand, anfrage.kopf("host"));
    auto antwort = http::Antwort::json({{"ok", true}});
    const std::string loeschen = "zelta_sitzung=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0";
    antwort.kopfzeilen.emplace_back("set-cookie", loeschen);
    antwort.kopfzeilen.emplace_back("set-cookie", loeschen + "; Domain=" + domain);
    return antwort;
}

http::Router routen(Kontoansicht ansicht) {
    http::Router r;
    // Hashing a password takes tens of milliseconds: the sign-in runs on the worker pool.
    r.route("POST", "/api/v1/anmeldung/zweifaktor",
            [ansicht](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                return zweiter_schritt(anfrage, zustand, ansicht);
            },
            {.blockierend = true});
    r.route("POST", "/api/v1/anmeldung",
            [ansicht = std::move(ansicht)](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                return anmelden(anfrage, zustand, ansicht);
            },
            {.blockierend = true});
    // On a local install the logout tells the cloud: it may wait up to five seconds.
    r.route("POST", "/api/v1/abmelden", abmelden, {.blockierend = true});
    return r;
}

} // namespace anmeldung
