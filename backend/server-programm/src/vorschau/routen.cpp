// The preview routes of the web interface (status, start, stop of a project's preview) and the
// three public routes of the secret address.
#include "lib/lib.hpp"
#include "vorschau/innen.hpp"

namespace vorschau {

namespace {

using nlohmann::json;

http::Antwort status_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const auto ordner = projekt_ordner(zustand, wer, id);
    if (auto stand = LAUFENDE_VORSCHAUEN().stand_von(id))
        return http::Antwort::json(*stand);
    const auto art = art_ermitteln(ordner);
    return http::Antwort::json({{"moeglich", art ? art_beschreiben(*art, ordner) : json(nullptr)},
                                {"prozess_erlaubt", darf_prozesse(zustand, wer)},
                                {"zustand", "aus"}});
}

http::Antwort start_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    return http::Antwort::json(starten(zustand, wer, anfrage.param("id"), anfrage.koerper));
}

http::Antwort stopp_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    projekt_ordner(zustand, wer, id);
    const bool gestoppt = stoppen(id);
    ereignisse::senden(zustand, wer.konto.id, json{{"art", "vorschau"}, {"projekt", id}, {"stand", 0}});
    return http::Antwort::json({{"gestoppt", gestoppt}, {"zustand", "aus"}});
}

// Every method a browser or a page's script may send.
constexpr std::string_view ALLE = "GET,POST,PUT,PATCH,DELETE,OPTIONS,TRACE,CONNECT";

} // namespace

http::Router router() {
    http::Router r;
    const http::RoutenOptionen blockierend{.blockierend = true};
    // The body of a forwarded request may be larger than the usual limit.
    const http::RoutenOptionen weiter{.blockierend = true, .koerper_grenze = 50u * 1024 * 1024};
    r.route("GET", "/api/v1/projekte/{id}/vorschau", status_route, blockierend);
    r.route("POST", "/api/v1/projekte/{id}/vorschau", start_route, blockierend);
    r.route("DELETE", "/api/v1/projekte/{id}/vorschau", stopp_route, blockierend);
    r.route("GET", "/vorschau/{geheimnis}",
            [](http::Anfrage& a, ereignisse::ServerZustand&) { return umleiten(a); });
    r.route(
        ALLE, "/vorschau/{geheimnis}/",
        [](http::Anfrage& a, ereignisse::ServerZustand&) { return ausliefern(a, a.param("geheimnis"), ""); },
        weiter);
    r.route(
        ALLE, "/vorschau/{geheimnis}/{*rest}",
        [](http::Anfrage& a, ereignisse::ServerZustand&) {
            return ausliefern(a, a.param("geheimnis"), a.param("rest"));
        },
        weiter);
    return r;
}

} // namespace vorschau
