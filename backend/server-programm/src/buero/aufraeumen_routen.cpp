// The clean-up routes of the office area: list the plans, make one, carry one out or undo it. The
// user's own request is the approval: the routes move files without asking again.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "zugang/zugang.hpp"

using nlohmann::json;

namespace buero {

namespace {

lib::Fehler form_fehler(std::string text) {
    return lib::Fehler(422, "ungueltig", std::move(text));
}

// The query's `chat`; a malformed escape is refused before the handler works.
std::optional<std::string> chat_aus_abfrage(const http::Anfrage& anfrage) {
    std::optional<std::string> chat;
    for (auto& [k, v] : http::abfrage_paare(anfrage.abfrage))
        if (k == "chat")
            chat = std::move(v);
    return chat;
}

// An optional text of the body: missing or null is absent, another type is refused.
std::optional<std::string> wahl_text(const json& koerper, const char* name) {
    const auto it = koerper.find(name);
    if (it == koerper.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw form_fehler(fmt::format("Feld „{}“ muss ein Text sein.", name));
    return it->get<std::string>();
}

} // namespace

http::Router aufraeumen_router() {
    http::Router r;
    const http::RoutenOptionen warten{.blockierend = true};
    r.route(
        "GET", "/api/v1/buero/aufraeumen",
        [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
            auto a = sitzung::sitzung_pruefen(anfrage, zustand);
            const auto chat = chat_aus_abfrage(anfrage);
            const auto u = arbeitsbereich_oeffnen(zustand, a.konto.id, chat);
            json liste = json::array();
            for (auto& p : aufraeumen::plaene_auflisten(u.arbeitsordner))
                liste.push_back(std::move(p));
            return http::Antwort::json({{"plaene", std::move(liste)}});
        },
        warten);
    r.route(
        "POST", "/api/v1/buero/aufraeumen",
        [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
            auto a = sitzung::sitzung_pruefen(anfrage, zustand);
            const json koerper = http::json_koerper(anfrage);
            if (!koerper.is_object())
                throw form_fehler("Erwartet wird ein JSON-Objekt.");
            const auto ordner = wahl_text(koerper, "ordner");
            const auto regel = koerper.find("regel");
            if (regel == koerper.end() || !regel->is_string())
                throw form_fehler("Feld „regel“ fehlt.");
            std::optional<json> woerter;
            if (auto w = koerper.find("woerter"); w != koerper.end() && !w->is_null())
                woerter = *w;
            const auto chat = wahl_text(koerper, "chat");
            const auto u = arbeitsbereich_oeffnen(zustand, a.konto.id, chat);
            auto plan =
                aufraeumen::plan_erstellen(u, ordner.value_or(""), regel->get<std::string>(), woerter);
            if (auto* f = fehler_von(plan))
                throw fehler_zuordnen(f->text);
            return http::Antwort::json(std::get<json>(plan));
        },
        warten);
    r.route(
        "POST", "/api/v1/buero/aufraeumen/{id}/{aktion}",
        [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
            auto a = sitzung::sitzung_pruefen(anfrage, zustand);
            const std::string id = anfrage.param("id");
            const std::string aktion = anfrage.param("aktion");
            const auto chat = chat_aus_abfrage(anfrage);
            const auto u = arbeitsbereich_oeffnen(zustand, a.konto.id, chat);
            Ergebnis<json> plan = json();
            if (aktion == "ausfuehren")
                plan = aufraeumen::ausfuehren(u, id);
            else if (aktion == "rueckgaengig")
                plan = aufraeumen::rueckgaengig(u, id);
            else
                throw lib::fehler_nicht_gefunden();
            if (auto* f = fehler_von(plan))
                throw lib::Fehler(409, "aufraeumen_fehler", f->text);
            return http::Antwort::json(std::get<json>(plan));
        },
        warten);
    return r;
}

} // namespace buero
