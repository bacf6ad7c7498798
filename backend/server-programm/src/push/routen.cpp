// The push routes: the application-server key, subscribing and withdrawing a browser, and the test
// push to every browser of the signed-in account.
#include "push/push.hpp"

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

namespace push {

namespace {

using json = nlohmann::json;

constexpr size_t ENDPUNKT_MAX = 2000;

// The browser's subscription as it hands it over: `endpoint` must be a text, `keys` may be
// anything, and only text members of it count.
struct AboWunsch {
    std::string endpoint;
    std::string p256dh;
    std::string auth;
};

AboWunsch wunsch_lesen(const http::Anfrage& anfrage) {
    const json koerper = http::json_koerper(anfrage);
    if (!koerper.is_object())
        throw lib::TextFehler(422, "Ungültiger Inhalt: ein Objekt erwartet.");
    auto e = koerper.find("endpoint");
    if (e == koerper.end() || !e->is_string())
        throw lib::TextFehler(422, "Ungültiger Inhalt: „endpoint“ (Text) fehlt.");
    AboWunsch w;
    w.endpoint = e->get<std::string>();
    auto k = koerper.find("keys");
    if (k != koerper.end() && k->is_object()) {
        auto text = [&](const char* name) {
            auto it = k->find(name);
            return it != k->end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        w.p256dh = text("p256dh");
        w.auth = text("auth");
    }
    return w;
}

lib::Fehler abo_unvollstaendig() {
    return lib::Fehler(400, "push_abo", "Push-Abo unvollständig.");
}

http::Antwort schluessel_geben(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    auto s = vapid_schluessel(zustand);
    if (s.index() != 0)
        throw lib::Fehler(500, "push", std::get<1>(s));
    return http::Antwort::json(json{{"schluessel", b64url(std::get<0>(s).oeffentlich)}});
}

http::Antwort abo_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const AboWunsch w = wunsch_lesen(anfrage);
    bool http_erlaubt = false;
    {
        auto db = zustand.db();
        http_erlaubt =
            db::einstellung_lesen(db.verbindung(), "push.http_erlaubt") == std::optional<std::string>("1");
    }
    bool schema_ok =
        w.endpoint.starts_with("https://") || (http_erlaubt && w.endpoint.starts_with("http://"));
    if (!schema_ok || w.p256dh.empty() || w.auth.empty() || w.endpoint.size() > ENDPUNKT_MAX)
        throw abo_unvollstaendig();
    std::string_view p = w.p256dh;
    while (!p.empty() && p.back() == '=')
        p.remove_suffix(1);
    auto punkt = b64url_lesen(p);
    if (!punkt || !punkt_gueltig(*punkt))
        throw lib::Fehler(400, "push_abo", "Push-Schlüssel ungültig.");
    auto db = zustand.db();
    auto& s = db.sql("INSERT INTO push_abos(id, konto_id, endpunkt, p256dh, auth, erstellt_at) "
                     "VALUES (?1,?2,?3,?4,?5,?6) ON CONFLICT(endpunkt) DO UPDATE SET "
                     "konto_id=excluded.konto_id, p256dh=excluded.p256dh, auth=excluded.auth");
    s.bind(1, lib::zufall_kennung(10));
    s.bind(2, wer.konto.id);
    s.bind(3, w.endpoint);
    s.bind(4, w.p256dh);
    s.bind(5, w.auth);
    s.bind(6, lib::jetzt_text());
    s.exec();
    const int64_t geraete = geraete_zaehlen(db.verbindung(), wer.konto.id);
    return http::Antwort::json(json{{"geraete", geraete}, {"ok", true}});
}

http::Antwort abo_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const AboWunsch w = wunsch_lesen(anfrage);
    auto db = zustand.db();
    auto& s = db.sql("DELETE FROM push_abos WHERE konto_id=?1 AND endpunkt=?2");
    s.bind(1, wer.konto.id);
    s.bind(2, w.endpoint);
    s.exec();
    return http::Antwort::json(json{{"ok", true}});
}

// Sends one fixed message to every browser of the account, one after the other, and counts the
// push services that took it.
http::Antwort probe_senden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    int64_t zugestellt = 0;
    auto abos = abos_lesen(zustand, wer.konto.id);
    if (!abos.empty()) {
        auto schluessel = vapid_schluessel(zustand);
        if (schluessel.index() == 0) {
            const std::string kontakt = kontakt_lesen(zustand);
            const std::string nutzlast = nutzlast_bauen({"Zelta OS", "Push ist an."}, "#");
            for (const auto& abo : abos)
                if (einzeln_senden(zustand, abo, std::get<0>(schluessel), kontakt, nutzlast) ==
                    Zustellung::zugestellt)
                    ++zugestellt;
        }
    }
    return http::Antwort::json(json{{"zugestellt", zugestellt}});
}

} // namespace

http::Router router() {
    http::Router r;
    r.route("GET", "/api/v1/push/schluessel", schluessel_geben);
    r.route("POST", "/api/v1/push/abo", abo_anlegen);
    r.route("DELETE", "/api/v1/push/abo", abo_loeschen);
    r.route("POST", "/api/v1/push/probe", probe_senden, {.blockierend = true});
    return r;
}

} // namespace push
