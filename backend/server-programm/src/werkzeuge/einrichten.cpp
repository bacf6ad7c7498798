// Installing a tool of the catalogue for agents: the download, the installer of the device library
// and the git identity once git is there.
#include <fmt/format.h>

#include "git_identitaet.hpp"
#include "ordner.hpp"
#include "werkzeug_katalog.hpp"
#include "werkzeuge/werkzeuge.hpp"

using nlohmann::json;

namespace werkzeuge {

namespace {

// Room for the largest catalogue archive, with a margin for newer versions.
constexpr size_t PAKET_GRENZE = size_t{1} << 30;

std::string text_lesen(const json& a, const char* key) {
    return a.is_object() && a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
}

} // namespace

std::variant<std::string, std::string> einrichten_herunterladen(const std::string& adresse,
                                                                std::chrono::milliseconds grenze) {
    modelle::HttpAnfrage r;
    r.methode = "GET";
    r.url = adresse;
    r.umleitungen_folgen = true;
    auto h = modelle::http_holen(r, grenze, PAKET_GRENZE);
    using Ergebnis = std::variant<std::string, std::string>;
    if (h.ausgang == modelle::HttpHolen::Ausgang::netz_fehler)
        return Ergebnis(std::in_place_index<1>, fmt::format("Download fehlgeschlagen: {}", h.fehler));
    if (h.status < 200 || h.status > 299)
        return Ergebnis(std::in_place_index<1>, fmt::format("Download fehlgeschlagen: HTTP {}", h.status));
    if (h.ausgang != modelle::HttpHolen::Ausgang::fertig)
        return Ergebnis(std::in_place_index<1>, fmt::format("Download abgebrochen: {}", h.fehler));
    return Ergebnis(std::in_place_index<0>, std::move(h.koerper));
}

std::variant<json, std::string> einrichten_ausfuehren(std::string_view name, std::string_view anzeigename,
                                                      std::string_view konto,
                                                      std::optional<std::string> paket) {
    auto antwort = werkzeug_katalog::werkzeug_einrichten(
        ordner::werkzeug_ordner(), name,
        [&paket](const std::string&) -> std::variant<std::string, std::string> {
            if (!paket)
                return std::variant<std::string, std::string>(std::in_place_index<1>, "Download fehlt");
            return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(*paket));
        });
    if (antwort.index() == 1)
        return antwort;
    json& a = std::get<0>(antwort);
    if (a.is_object() && a.contains("name") && a["name"] == "git")
        if (auto git = werkzeug_katalog::programm_pfad("git"))
            a["git_identitaet"] = geraet::git_identitaet_setzen(*git, anzeigename, konto);
    return antwort;
}

Ausfuehrung werkzeug_einrichten(const Werkzeugumgebung& u, const json& argumente) {
    if (u.ort) {
        auto r = u.ort->werkzeug_einrichten(argumente);
        if (r.index() == 1)
            return {std::get<1>(std::move(r)), true};
        return {einrichten_melden(std::get<0>(r)), false};
    }
    const std::string name = text_lesen(argumente, "name");
    std::optional<std::string> paket;
    if (auto eintrag = werkzeug_katalog::eintrag_finden(name);
        eintrag && !werkzeug_katalog::programm_pfad(name)) {
        auto geladen = einrichten_herunterladen(eintrag->adresse);
        if (geladen.index() == 1)
            return {std::get<1>(std::move(geladen)), true};
        paket = std::get<0>(std::move(geladen));
    }
    auto r = einrichten_ausfuehren(name, text_lesen(argumente, "anzeigename"), text_lesen(argumente, "konto"),
                                   std::move(paket));
    if (r.index() == 1)
        return {std::get<1>(std::move(r)), true};
    return {einrichten_melden(std::get<0>(r)), false};
}

} // namespace werkzeuge
