#include "programm/programm.hpp"

#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "konten/konten.hpp"
#include "lib/lib.hpp"
#include "mcp/mcp.hpp"
#include "programm/auslaufen.hpp"
#include "seiten/seiten.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

namespace programm {

namespace fs = std::filesystem;

namespace {
bool lesend(const http::Anfrage& anfrage) {
    return anfrage.methode == "GET" || anfrage.methode == "HEAD";
}
} // namespace

http::Router router_bauen(ereignisse::ServerZustand& zustand) {
    http::Router router;
    router.einbinden(info::routen());
    router.einbinden(apps_seite::routen());
    router.einbinden(website::routen());
    router.einbinden(konten::router());
    router.einbinden(anmeldung::routen({konten::sitzung_stunden_lesen, konten::ich_antwort}));
    router.einbinden(zweifaktor::routen());
    router.einbinden(zugriff::routen());
    router.einbinden(passkey::routen({konten::sitzung_stunden_lesen, konten::ich_antwort}));
    router.einbinden(chats::router());
    router.einbinden(mcp::router());
    router.route("GET", "/api/v1/ereignisse", [](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
        sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, z);
        std::optional<int64_t> ablauf;
        if (a.ablauf_at)
            ablauf = lib::rfc3339_ms(*a.ablauf_at);
        return ereignisse::ereignisse_streamen(
            z, {a.konto.id, a.konto.sprache, a.konto.thema, a.sitzung_id, ablauf});
    });

    const auto& konfig = zustand.konfig();
    if (konfig.design) {
        fs::path ordner = *konfig.design;
        auto dienst = [ordner](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
            if (!lesend(anfrage))
                return http::Antwort::leer(405);
            if (auto a = http::statische_datei(ordner, "/design-tokens", anfrage))
                return std::move(*a);
            return http::Antwort::leer(404);
        };
        router.route("GET,HEAD,POST,PUT,PATCH,DELETE,OPTIONS", "/design-tokens", dienst);
        router.route("GET,HEAD,POST,PUT,PATCH,DELETE,OPTIONS", "/design-tokens/{*pfad}", dienst);
    }
    if (konfig.oberflaeche) {
        fs::path ordner = *konfig.oberflaeche;
        fs::path index = ordner / "index.html";
        fs::path app_seite = ordner / "app-seite.html";
        auto app = [app_seite](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
            if (auto a = http::datei_antwort(app_seite, anfrage))
                return std::move(*a);
            return http::Antwort::leer(404);
        };
        router.route("GET", "/sw.js", lib::service_worker);
        router.route("GET", "/app", app);
        router.route("GET", "/app/", app);
        router.rueckfall(
            [ordner, index](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
                // An API client gets the JSON error form, never the front end's page.
                if (anfrage.pfad == "/api" || anfrage.pfad.rfind("/api/", 0) == 0)
                    throw lib::fehler_nicht_gefunden();
                if (!lesend(anfrage))
                    return http::Antwort::leer(405);
                if (auto a = http::statische_datei(ordner, "", anfrage))
                    return http::kein_cache(std::move(*a));
                if (auto a = http::datei_antwort(index, anfrage))
                    return http::kein_cache(std::move(*a));
                return http::Antwort::leer(404);
            });
    } else {
        router.rueckfall([](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
            if (anfrage.pfad == "/api" || anfrage.pfad.rfind("/api/", 0) == 0)
                throw lib::fehler_nicht_gefunden();
            return http::Antwort::leer(404);
        });
    }

    // Request layers, innermost first; the last one added sees a request first.
    if (konfig.cloud)
        router.schicht(cloud_konto::cloud_schicht(*konfig.cloud));
    router.schicht(auslaufen::auslauf_schicht);
    return router;
}

} // namespace programm
