// The owner's public website on the worker node: its live state and the rollback, for staff of a
// cloud installation.
#include "seiten/seiten.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "zugang/zugang.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace website {

namespace {

constexpr const char* WERKZEUG = "/srv/kvt-website-werkzeug";
constexpr const char* ADRESSE_VORGABE = "https://zelta-os.de";

std::string shell_wort(std::string_view text) {
    std::string aus = "'";
    for (char c : text) {
        if (c == '\'')
            aus += "'\\''";
        else
            aus += c;
    }
    return aus + "'";
}

lib::Fehler node_fehler(const std::string& text) {
    return lib::Fehler(400, "website_fehler", "NODE: " + lib::zeichen_anfang(text, 300));
}

std::string ausfuehren(const werkzeuge::node::NodeUmgebung& umgebung, const std::string& befehl) {
    auto ergebnis = werkzeuge::node::node_befehl(umgebung, befehl);
    if (ergebnis.index() == 1)
        throw node_fehler(std::get<1>(ergebnis));
    return std::get<0>(std::move(ergebnis));
}

} // namespace

werkzeuge::node::NodeUmgebung zugang(ereignisse::ServerZustand& zustand,
                                     const sitzung::Angemeldet& angemeldet) {
    if (angemeldet.konto.rolle != "staff" || zustand.konfig().art == "lokal")
        throw lib::fehler_verboten();
    auto db = zustand.db();
    auto wurzel = werkzeuge::node::node_wurzel(db.verbindung(), angemeldet.konto.id);
    if (!wurzel)
        throw lib::fehler_verboten();
    return werkzeuge::node::node_umgebung(db.verbindung(), *wurzel, "website");
}

nlohmann::json antwort_lesen(std::string_view ausgabe) {
    auto wert = nlohmann::json::parse(ausgabe, nullptr, false);
    if (wert.is_discarded())
        throw lib::Fehler(400, "website_fehler", "NODE: Antwort nicht lesbar.");
    return wert;
}

std::string befehl_text(std::string_view ordner, bool zurueck) {
    return zurueck ? fmt::format("WEBSITE_ORDNER={} {}/zurueck.sh; true", shell_wort(ordner), WERKZEUG)
                   : fmt::format("WEBSITE_ORDNER={} {}/stand.sh", shell_wort(ordner), WERKZEUG);
}

http::Antwort stand(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto angemeldet = sitzung::sitzung_pruefen(anfrage, zustand);
    auto umgebung = zugang(zustand, angemeldet);
    auto wert = antwort_lesen(ausfuehren(umgebung, befehl_text(umgebung.ordner, false)));
    // Only an object (or nothing) can carry the address.
    if (!wert.is_object() && !wert.is_null())
        throw lib::Fehler(400, "website_fehler", "NODE: Antwort nicht lesbar.");
    std::optional<std::string> adresse;
    {
        auto db = zustand.db();
        adresse = db::einstellung_lesen(db.verbindung(), "website.adresse");
    }
    if (!adresse || adresse->size() < 4 || !adresse->starts_with("http"))
        adresse = ADRESSE_VORGABE;
    if (wert.is_null())
        wert = nlohmann::json::object();
    wert["adresse"] = *adresse;
    return http::Antwort::json(wert);
}

http::Antwort zurueck(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto angemeldet = sitzung::sitzung_pruefen(anfrage, zustand);
    auto umgebung = zugang(zustand, angemeldet);
    auto wert = antwort_lesen(ausfuehren(umgebung, befehl_text(umgebung.ordner, true)));
    if (wert.is_object() && wert.contains("ok") && wert["ok"] == true) {
        nlohmann::json ereignis = {
            {"art", "website_stand"},
            {"commit", wert.contains("jetzt") ? wert["jetzt"] : nlohmann::json(nullptr)}};
        ereignisse::senden(zustand, angemeldet.konto.id, ereignis);
        return http::Antwort::json(wert);
    }
    std::string grund = "unbekannt";
    if (wert.is_object() && wert.contains("grund") && wert["grund"].is_string())
        grund = wert["grund"].get<std::string>();
    throw lib::Fehler(400, "website_zurueck", "Zurückdrehen nicht möglich: " + grund);
}

http::Router routen() {
    http::Router r;
    // Both wait for ssh on the node.
    r.route("GET", "/api/v1/website/stand", stand, {.blockierend = true});
    r.route("POST", "/api/v1/website/zurueck", zurueck, {.blockierend = true});
    return r;
}

} // namespace website
