// The screen and remote-desktop tools on a machine without a desktop of the user: every call is
// checked as on the PC and then refused with the text the missing piece gives there.
#include "bildschirm/bildschirm.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bildschirm {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 10> AKTIONEN = {
    "foto",          "klicken",       "tippen",   "taste", "scrollen",
    "fenster_liste", "fenster_fokus", "programm", "ton",   "warten"};
constexpr const char* AKTIONEN_TEXT =
    "foto, klicken, tippen, taste, scrollen, fenster_liste, fenster_fokus, programm, ton, warten";
// No desktop app is connected to this machine, and it has no screen of its own.
constexpr const char* OHNE_APP =
    "Das geht nur mit verbundener Zelta-App auf dem Gerät; Desktop-App öffnen und anmelden.";

Antwort fehler(std::string text) {
    return Antwort(std::in_place_index<1>, std::move(text));
}

std::string text(const json& a, const char* key) {
    return a.is_object() && a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
}

bool hat_zahl(const json& a, const char* key) {
    return a.is_object() && a.contains(key) && a[key].is_number();
}

// A computer name or an IPv4/IPv6 address, optionally with ":port" (an IPv6 address with a port in
// brackets).
bool ziel_gueltig(std::string_view ziel) {
    if (ziel.empty() || ziel.size() > 253)
        return false;
    auto port_gueltig = [](std::string_view p) {
        return !p.empty() && p.size() <= 5 &&
               std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
               std::stoul(std::string(p)) >= 1 && std::stoul(std::string(p)) <= 65535;
    };
    if (ziel.front() == '[') {
        size_t zu = ziel.find(']');
        if (zu == std::string_view::npos)
            return false;
        std::string_view adresse = ziel.substr(1, zu - 1), rest = ziel.substr(zu + 1);
        bool hex = !adresse.empty() && std::all_of(adresse.begin(), adresse.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        });
        return hex && (rest.empty() || (rest.front() == ':' && port_gueltig(rest.substr(1))));
    }
    if (std::count(ziel.begin(), ziel.end(), ':') > 1)
        return std::all_of(ziel.begin(), ziel.end(),
                           [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':'; });
    std::string_view name = ziel;
    if (size_t d = ziel.find(':'); d != std::string_view::npos) {
        if (!port_gueltig(ziel.substr(d + 1)))
            return false;
        name = ziel.substr(0, d);
    }
    if (name.empty() || name.front() == '-' || name.front() == '.' || name.back() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
    });
}

} // namespace

// The screen of this machine or of the run's PC (werkzeug.cpp).
Antwort lokal_ausfuehren(const Werkzeugkontext& k, const std::string& aktion, const json& a);

Antwort bildschirm_werkzeug(const Werkzeugkontext& k, const json& a) {
    const std::string aktion = text(a, "aktion");
    if (aktion.empty())
        return fehler(fmt::format("Feld „aktion“ fehlt ({}).", AKTIONEN_TEXT));
    if (std::find(AKTIONEN.begin(), AKTIONEN.end(), aktion) == AKTIONEN.end())
        return fehler(fmt::format("Aktion „{}“ gibt es nicht ({}).", aktion, AKTIONEN_TEXT));
    if (k.pc || (k.lokal && k.pfad_pruefen))
        return lokal_ausfuehren(k, aktion, a);
    return bildschirm_werkzeug(a);
}

Antwort bildschirm_werkzeug(const json& a) {
    const std::string aktion = text(a, "aktion");
    if (aktion.empty())
        return fehler(fmt::format("Feld „aktion“ fehlt ({}).", AKTIONEN_TEXT));
    if (std::find(AKTIONEN.begin(), AKTIONEN.end(), aktion) == AKTIONEN.end())
        return fehler(fmt::format("Aktion „{}“ gibt es nicht ({}).", aktion, AKTIONEN_TEXT));
    if (aktion == "klicken" || aktion == "scrollen") {
        if (!hat_zahl(a, "x") || !hat_zahl(a, "y"))
            return fehler(fmt::format("{} braucht x und y (Pixel im letzten Foto).", aktion));
        // Clicks go only into the area of the last photo, and no photo can be taken here.
        return fehler(
            "Erst ein Foto machen (aktion foto): Klicks gehen nur in den Ausschnitt des letzten Fotos.");
    }
    if (aktion == "fenster_fokus" && !hat_zahl(a, "id") && text(a, "id").empty())
        return fehler("fenster_fokus braucht id (aus fenster_liste).");
    return fehler(OHNE_APP);
}

Antwort rdp_werkzeug(const json& a) {
    const std::string aktion = text(a, "aktion");
    if (aktion.empty())
        return fehler("Feld „aktion“ fehlt (verbinden, befehl, trennen).");
    if (aktion == "verbinden") {
        if (!ziel_gueltig(text(a, "ziel")))
            return fehler("Ziel ungültig: Rechnername oder IP-Adresse, optional :Port.");
        return fehler("mstsc startet nicht: auf diesem System nicht vorhanden");
    }
    if (aktion == "befehl") {
        if (text(a, "befehl").empty())
            return fehler("Feld „befehl“ fehlt.");
        return fehler("Kein RDP-Fenster offen – erst rdp aktion=verbinden.");
    }
    if (aktion == "trennen")
        return fehler("Kein RDP-Fenster offen.");
    return fehler(fmt::format("Aktion „{}“ gibt es nicht (verbinden, befehl, trennen).", aktion));
}

} // namespace bildschirm
