// The explorer's routes and their request records: the sign-in first, then the record, then the
// handler.
#include <fmt/format.h>

#include "explorer/explorer.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

using nlohmann::json;

namespace explorer {

namespace {

PfadAbfrage abfrage_lesen(const http::Anfrage& anfrage) {
    PfadAbfrage q;
    std::string_view rest = anfrage.abfrage;
    while (!rest.empty()) {
        const size_t und = rest.find('&');
        const std::string_view paar = rest.substr(0, und);
        rest = und == std::string_view::npos ? std::string_view() : rest.substr(und + 1);
        if (paar.empty())
            continue;
        const size_t gleich = paar.find('=');
        const auto name = http::prozent_dekodieren(paar.substr(0, gleich), true);
        const auto wert =
            http::prozent_dekodieren(gleich == std::string_view::npos ? "" : paar.substr(gleich + 1), true);
        if (!name || !wert)
            throw lib::TextFehler(400, "Ungültige Abfrage.");
        std::optional<std::string>* feld = *name == "projekt" ? &q.projekt
                                           : *name == "pfad"  ? &q.pfad
                                                              : nullptr;
        if (!feld)
            continue;
        if (feld->has_value())
            throw lib::TextFehler(400, fmt::format("Ungültige Abfrage: „{}“ doppelt.", *name));
        *feld = *wert;
    }
    return q;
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
    r.route(
        "GET", "/api/v1/explorer",
        [d](http::Anfrage& a, ereignisse::ServerZustand& z) {
            const auto wer = sitzung::sitzung_pruefen(a, z);
            return http::Antwort::json(ordner_auflisten(*d, z, wer.konto.id, abfrage_lesen(a)));
        },
        warten);
    r.route(
        "DELETE", "/api/v1/explorer",
        [d](http::Anfrage& a, ereignisse::ServerZustand& z) {
            const auto wer = sitzung::sitzung_pruefen(a, z);
            return http::Antwort::json(loeschen(*d, z, wer.konto.id, abfrage_lesen(a)));
        },
        warten);
    r.route(
        "GET", "/api/v1/explorer/datei",
        [d](http::Anfrage& a, ereignisse::ServerZustand& z) {
            const auto wer = sitzung::sitzung_pruefen(a, z);
            return http::Antwort::json(datei_lesen(*d, z, wer.konto.id, abfrage_lesen(a)));
        },
        warten);
    r.route(
        "PUT", "/api/v1/explorer/datei",
        [d](http::Anfrage& a, ereignisse::ServerZustand& z) {
            const auto wer = sitzung::sitzung_pruefen(a, z);
            return http::Antwort::json(datei_schreiben(*d, z, wer.konto.id, schreiben_lesen(a)));
        },
        warten);
    r.route(
        "POST", "/api/v1/explorer/ordner",
        [d](http::Anfrage& a, ereignisse::ServerZustand& z) {
            const auto wer = sitzung::sitzung_pruefen(a, z);
            return http::Antwort::json(ordner_anlegen(*d, z, wer.konto.id, schreiben_lesen(a)));
        },
        warten);
    r.route(
        "POST", "/api/v1/explorer/verschieben",
        [d](http::Anfrage& a, ereignisse::ServerZustand& z) {
            const auto wer = sitzung::sitzung_pruefen(a, z);
            return http::Antwort::json(verschieben(*d, z, wer.konto.id, verschieben_lesen(a)));
        },
        warten);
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
