// heimnetz.json: the switches of the home-network function and the pairing with its server.
#include "heimnetz/heimnetz.hpp"

#include "basis/basis.hpp"
#include "lib/lib.hpp"
#include "ordner.hpp"
#include "update/protokoll.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace desktop::heimnetz {

namespace fs = std::filesystem;
using nlohmann::json;

json einstellungsdatei_lesen(const std::string& name) {
    std::ifstream ein(ordner::app_ordner() / name, std::ios::binary);
    if (!ein)
        return json::object();
    std::stringstream text;
    text << ein.rdbuf();
    json wert = lib::json_fremd_lesen(text.str(), 128);
    return wert.is_discarded() ? json::object() : wert;
}

void einstellungsdatei_schreiben(const std::string& name, const json& wert) {
    const fs::path ordner = ordner::app_ordner();
    std::error_code fehler;
    fs::create_directories(ordner, fehler);
    // Written beside and renamed over the file: a reader never sees half of it.
    const fs::path neu = ordner / (name + ".neu-" + std::to_string(::getpid()));
    {
        std::ofstream aus(neu, std::ios::binary | std::ios::trunc);
        aus << wert.dump(-1, ' ', false, json::error_handler_t::replace);
        if (!aus) {
            fs::remove(neu, fehler);
            return;
        }
    }
    fs::rename(neu, ordner / name, fehler);
    if (fehler)
        fs::remove(neu, fehler);
}

json einstellungen_lesen() {
    return einstellungsdatei_lesen("heimnetz.json");
}

std::string rechnername() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME", "HOST"}) {
        auto wert = lib::umgebung_lesen(name);
        if (!wert || !lib::utf8_gueltig(*wert))
            continue;
        // A variable set to blanks still decides: the name is then unknown.
        return lib::trimmen_unicode(*wert).empty() ? "PC" : *wert;
    }
    return "PC";
}

bool http_erlaubt(const std::string& server) {
    std::string_view rest(server);
    size_t schema = rest.find("://");
    if (schema == std::string_view::npos)
        return false;
    rest.remove_prefix(schema + 3);
    std::string_view autoritaet = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = autoritaet.rfind('@'); at != std::string_view::npos)
        autoritaet.remove_prefix(at + 1);
    std::string host;
    if (autoritaet.starts_with('[')) {
        size_t zu = autoritaet.find(']');
        if (zu == std::string_view::npos)
            return false;
        host = std::string(autoritaet.substr(1, zu - 1));
    } else {
        host = basis::ascii_klein(autoritaet.substr(0, autoritaet.find(':')));
    }
    std::string ohne_punkt = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
    if (ohne_punkt == "localhost" || ohne_punkt.ends_with(".localhost"))
        return true;
    in_addr v4{};
    in6_addr v6{};
    const bool numerisch =
        ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    return numerisch && lib::adresse_intern(host);
}

Fehlertext einstellung_aendern(const std::string& nutzlast) {
    json werte = einstellungen_lesen();
    if (!werte.is_object())
        werte = json::object();
    static const std::pair<const char*, std::pair<const char*, bool>> SCHALTER[] = {
        {"an", {"an", true}},
        {"aus", {"an", false}},
        {"shell:an", {"shell_an", true}},
        {"shell:aus", {"shell_an", false}},
        {"freigabe:an", {"shell_schreiben", true}},
        {"freigabe:aus", {"shell_schreiben", false}},
        {"shell_schreiben:an", {"shell_schreiben", true}},
        {"shell_schreiben:aus", {"shell_schreiben", false}},
    };
    bool geschaltet = false;
    for (const auto& [wort, aenderung] : SCHALTER)
        if (nutzlast == wort) {
            werte[aenderung.first] = aenderung.second;
            geschaltet = true;
        }
    if (!geschaltet) {
        json daten = lib::json_fremd_lesen(nutzlast, 64);
        if (!daten.is_object() || !daten.contains("token") || !daten["token"].is_string() ||
            !daten.contains("server") || !daten["server"].is_string())
            return std::nullopt;
        const std::string token = daten["token"].get<std::string>();
        std::string server = daten["server"].get<std::string>();
        const bool http = server.starts_with("http://");
        if (!token.starts_with("zxpr_") || (!http && !server.starts_with("https://")))
            return std::nullopt;
        // The program token travels in every request: in clear text only inside the own network.
        if (http && !http_erlaubt(server)) {
            update::protokoll_schreiben(std::string("heimnetz: Kopplung abgelehnt: ") + NUR_HTTPS);
            return std::string(NUR_HTTPS);
        }
        while (server.ends_with('/'))
            server.pop_back();
        werte["token"] = token;
        werte["server"] = server;
    }
    einstellungsdatei_schreiben("heimnetz.json", werte);
    return std::nullopt;
}

json zustand_json() {
    json werte = einstellungen_lesen();
    if (!werte.is_object())
        werte = json::object();
    auto wahr = [&](const char* name) { return werte.contains(name) && werte[name] == true; };
    return {{"an", werte.contains("an") && werte["an"].is_boolean() ? werte["an"].get<bool>() : true},
            {"gekoppelt", werte.contains("token") && werte["token"].is_string() &&
                              !werte["token"].get<std::string>().empty()},
            {"pc", rechnername()},
            {"shell", wahr("shell_an")},
            {"shell_schreiben", wahr("shell_schreiben")}};
}

} // namespace desktop::heimnetz
