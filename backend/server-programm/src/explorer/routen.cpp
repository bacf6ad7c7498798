// The explorer's routes and their request records: the sign-in first, then the record, then the
// handler.
#include <fmt/format.h>

#include "explorer/explorer.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

using nlohmann::json;

namespace explorer {

std::vector<std::optional<std::string>> abfrage_felder(std::string_view abfrage,
                                                       std::initializer_list<std::string_view> namen) {
    std::vector<std::optional<std::string>> werte(namen.size());
    while (!abfrage.empty()) {
        const size_t ende = abfrage.find('&');
        const std::string_view teil = abfrage.substr(0, ende);
        abfrage = ende == std::string_view::npos ? std::string_view() : abfrage.substr(ende + 1);
        if (teil.empty())
            continue;
        const size_t gleich = teil.find('=');
        auto name = http::prozent_dekodieren(teil.substr(0, gleich), true);
        auto wert =
            http::prozent_dekodieren(gleich == std::string_view::npos ? "" : teil.substr(gleich + 1), true);
        if (!name || !wert)
            throw lib::TextFehler(400, "Ungültige Abfrage.");
        const auto it = std::find(namen.begin(), namen.end(), *name);
        if (it == namen.end())
            continue;
        auto& feld = werte[static_cast<size_t>(it - namen.begin())];
        if (feld)
            throw lib::TextFehler(400, fmt::format("Ungültige Abfrage: „{}“ doppelt.", *name));
        feld = std::move(*wert);
    }
    return werte;
}

namespace {

PfadAbfrage abfrage_lesen(const http::Anfrage& anfrage) {
    auto w = abfrage_felder(anfrage.abfrage, {"projekt", "pfad"});
    return {std::move(w[0]), std::move(w[1])};
}

Schreiben schreiben_lesen(const http::Anfrage& anfrage) {
    const json k = lib::record_lesen(http::json_koerper(anfrage), {"projekt", "pfad", "inhalt"});
    return {lib::text_feld_opt(k, "projekt"), lib::text_feld(k, "pfad"), lib::text_feld_opt(k, "inhalt")};
}

Verschieben verschieben_lesen(const http::Anfrage& anfrage) {
    const json k = lib::record_lesen(http::json_koerper(anfrage), {"projekt", "von", "nach", "kopieren"}, 3);
    Verschieben v{lib::text_feld_opt(k, "projekt"), lib::text_feld(k, "von"), lib::text_feld(k, "nach"),
                  false};
    // null is no boolean: only a missing member takes the default.
    if (auto it = k.find("kopieren"); it != k.end()) {
        if (!it->is_boolean())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „kopieren“: true oder false erwartet.");
        v.kopieren = it->get<bool>();
    }
    return v;
}

Recht recht_lesen(const http::Anfrage& anfrage) {
    const json k = lib::record_lesen(http::json_koerper(anfrage), {"projekt", "pfad", "recht"});
    return {lib::text_feld_opt(k, "projekt"), lib::text_feld(k, "pfad"), lib::text_feld(k, "recht")};
}

Lokal lokal_lesen(const http::Anfrage& anfrage) {
    const json k = lib::record_lesen(http::json_koerper(anfrage), {"pfad"});
    return {lib::text_feld_opt(k, "pfad")};
}

} // namespace

http::Router router(Dienste dienste) {
    auto d = std::make_shared<const Dienste>(std::move(dienste));
    http::Router r;
    const http::RoutenOptionen warten{.blockierend = true};
    // Sign-in first, then the record, then the handler with the account of the sign-in.
    auto route = [&](const char* methode, const char* pfad, auto lesen, auto tun) {
        r.route(
            methode, pfad,
            [d, lesen, tun](http::Anfrage& a, ereignisse::ServerZustand& z) {
                const auto wer = sitzung::sitzung_pruefen(a, z);
                return http::Antwort::json(tun(*d, z, wer.konto.id, lesen(a)));
            },
            warten);
    };
    route("GET", "/api/v1/explorer", abfrage_lesen, ordner_auflisten);
    route("DELETE", "/api/v1/explorer", abfrage_lesen, loeschen);
    route("GET", "/api/v1/explorer/datei", abfrage_lesen, datei_lesen);
    route("PUT", "/api/v1/explorer/datei", schreiben_lesen, datei_schreiben);
    route("POST", "/api/v1/explorer/ordner", schreiben_lesen, ordner_anlegen);
    route("POST", "/api/v1/explorer/verschieben", verschieben_lesen, verschieben);
    r.route("PUT", "/api/v1/explorer/recht", [](http::Anfrage& a, ereignisse::ServerZustand& z) {
        const auto wer = sitzung::sitzung_pruefen(a, z);
        return http::Antwort::json(recht_setzen(z, wer.konto.id, recht_lesen(a)));
    });
    r.route("PUT", "/api/v1/projekte/{id}/lokal", [](http::Anfrage& a, ereignisse::ServerZustand& z) {
        const auto wer = sitzung::sitzung_pruefen(a, z);
        const std::string id = a.param("id");
        return http::Antwort::json(lokal_setzen(z, wer.konto.id, id, lokal_lesen(a)));
    });
    return r;
}

} // namespace explorer
