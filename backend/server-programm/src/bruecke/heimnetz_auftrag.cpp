// The job of a `heimnetz` tool call: the arguments checked and normalised. Everything the server
// lets through to the home network is a literal private IPv4 address; what the PC app then does
// with the job is its own decision.
#include "bruecke/bruecke.hpp"
#include "lib/lib.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace heimnetz {

namespace {

using nlohmann::json;

constexpr std::string_view AKTIONEN = "(messen, scan, http, tcp, adb, shell)";

// Dotted decimal with four parts of at most three digits, no leading zeros, nothing after it.
std::optional<std::array<unsigned, 4>> ipv4_lesen(std::string_view text) {
    std::array<unsigned, 4> teile{};
    size_t pos = 0;
    for (size_t i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        size_t anfang = pos;
        unsigned wert = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - anfang < 3)
            wert = wert * 10 + static_cast<unsigned>(text[pos++] - '0');
        size_t laenge = pos - anfang;
        if (laenge == 0 || wert > 255 || (laenge > 1 && text[anfang] == '0'))
            return std::nullopt;
        teile[i] = wert;
    }
    if (pos != text.size())
        return std::nullopt;
    return teile;
}

bool privat(const std::array<unsigned, 4>& a) {
    return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
}

// An unsigned decimal of at most `hoechstens`, one leading "+" allowed.
std::optional<uint64_t> zahl_bis(std::string_view text, uint64_t hoechstens) {
    auto wert = lib::dezimal_lesen(text);
    if (!wert || *wert > hoechstens)
        return std::nullopt;
    return wert;
}

bool hat_elternschritt(std::string_view pfad) {
    size_t anfang = 0;
    for (size_t i = 0; i <= pfad.size(); ++i)
        if (i == pfad.size() || pfad[i] == '/' || pfad[i] == '\\') {
            if (pfad.substr(anfang, i - anfang) == "..")
                return true;
            anfang = i + 1;
        }
    return false;
}

json oder_null(const std::optional<std::string>& text) {
    return text ? json(*text) : json(nullptr);
}

} // namespace

std::optional<std::string> adresse_pruefen(std::string_view eingabe) {
    std::string adresse = lib::trimmen_unicode(eingabe);
    size_t vorne = adresse.find_first_not_of('[');
    adresse.erase(0, vorne == std::string::npos ? adresse.size() : vorne);
    while (!adresse.empty() && adresse.back() == ']')
        adresse.pop_back();
    in6_addr v6{};
    auto v4 = ipv4_lesen(adresse);
    if (v4 && privat(*v4))
        return std::nullopt;
    if (v4 || inet_pton(AF_INET6, adresse.c_str(), &v6) == 1)
        return fmt::format(
            "Adresse {} ist nicht privat – nur 10.x, 172.16–31.x, 192.168.x und 169.254.x sind erlaubt.",
            adresse);
    return fmt::format(
        "„{}“ ist keine IP-Adresse – bitte die private IP-Adresse (z. B. 192.168.1.20) angeben.", adresse);
}

std::optional<std::string> url_pruefen(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://"))
        rest = url.substr(7);
    else if (url.starts_with("https://"))
        rest = url.substr(8);
    else
        return "Adresse muss mit http:// oder https:// beginnen.";
    std::string_view autoritaet = rest.substr(0, rest.find_first_of("/?#"));
    if (autoritaet.find('@') != std::string_view::npos)
        return "Adresse mit Zugangsdaten (name@host) ist nicht erlaubt.";
    std::string_view host = autoritaet;
    if (autoritaet.starts_with('[')) {
        host = autoritaet.substr(1);
        host = host.substr(0, host.find(']'));
    } else if (size_t doppelpunkt = autoritaet.find(':'); doppelpunkt != std::string_view::npos) {
        std::string_view port = autoritaet.substr(doppelpunkt + 1);
        if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            host = autoritaet.substr(0, doppelpunkt);
    }
    return adresse_pruefen(host);
}

std::variant<std::string, std::string> netz_pruefen(std::string_view eingabe) {
    std::string netz = lib::trimmen_unicode(eingabe);
    std::string adresse = netz;
    uint64_t praefix = 24;
    if (size_t strich = netz.find('/'); strich != std::string::npos) {
        adresse = netz.substr(0, strich);
        auto wert = zahl_bis(std::string_view(netz).substr(strich + 1), 255);
        if (!wert)
            return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                          fmt::format("Netz „{}“ ungültig.", eingabe));
        praefix = *wert;
    }
    if (auto fehler = adresse_pruefen(adresse))
        return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(*fehler));
    if (praefix < 24 || praefix > 32)
        return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      "Netz zu groß – höchstens ein /24 (256 Adressen).");
    return std::variant<std::string, std::string>(std::in_place_index<0>, lib::trimmen_unicode(adresse) +
                                                                              "/" + std::to_string(praefix));
}

bool adb_befehl_erlaubt(std::string_view befehl) {
    return befehl.find_first_of("\n\r$&();<>\\`|") == std::string_view::npos;
}

std::variant<json, std::string> heimnetz_werkzeug(const json& args) {
    using Aus = std::variant<json, std::string>;
    auto fehler = [](std::string text) { return Aus(std::in_place_index<1>, std::move(text)); };
    auto aktion = lib::text_getrimmt(args, "aktion");
    if (!aktion)
        return fehler(fmt::format("Feld „aktion“ fehlt {}.", AKTIONEN));
    json auftrag = {{"aktion", *aktion}};
    if (*aktion == "messen")
        return auftrag;
    if (*aktion == "scan") {
        auftrag["netz"] = nullptr;
        if (auto netz = lib::text_getrimmt(args, "netz")) {
            auto geprueft = netz_pruefen(*netz);
            if (geprueft.index() == 1)
                return fehler(std::get<1>(std::move(geprueft)));
            auftrag["netz"] = std::get<0>(std::move(geprueft));
        }
        return auftrag;
    }
    if (*aktion == "http") {
        auto url = lib::text_getrimmt(args, "url");
        if (!url)
            return fehler("Feld „url“ fehlt.");
        if (auto nein = url_pruefen(*url))
            return fehler(std::move(*nein));
        std::string methode = lib::text_getrimmt(args, "methode").value_or("GET");
        std::transform(methode.begin(), methode.end(), methode.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (methode != "GET" && methode != "POST")
            return fehler("Methode nur GET oder POST.");
        auftrag["url"] = *url;
        auftrag["methode"] = methode;
        auftrag["body"] = oder_null(lib::text_getrimmt(args, "body"));
        return auftrag;
    }
    if (*aktion == "tcp") {
        auto host = lib::text_getrimmt(args, "host");
        if (!host)
            return fehler("Feld „host“ fehlt.");
        if (auto nein = adresse_pruefen(*host))
            return fehler(std::move(*nein));
        auto port = args.find("port");
        bool ganz = port != args.end() && port->is_number_integer();
        int64_t wert = ganz && port->is_number_unsigned()
                           ? static_cast<int64_t>(std::min<uint64_t>(port->get<uint64_t>(), 70000))
                       : ganz ? port->get<int64_t>()
                              : 0;
        if (wert < 1 || wert > 65535)
            return fehler("Feld „port“ (1–65535) fehlt.");
        auftrag["host"] = *host;
        auftrag["port"] = wert;
        return auftrag;
    }
    if (*aktion == "adb") {
        auto befehl = lib::text_getrimmt(args, "befehl");
        if (!befehl)
            return fehler("Feld „befehl“ fehlt (z. B. devices oder shell getprop ro.product.model).");
        if (!adb_befehl_erlaubt(*befehl))
            return fehler("Sonderzeichen (; | & ` $ > < \\ ( )) sind im adb-Befehl nicht erlaubt.");
        auto ziel = lib::text_getrimmt(args, "ziel");
        if (ziel) {
            size_t doppelpunkt = ziel->find(':');
            if (auto nein = adresse_pruefen(ziel->substr(0, doppelpunkt)))
                return fehler(std::move(*nein));
            std::string port = doppelpunkt == std::string::npos ? "5555" : ziel->substr(doppelpunkt + 1);
            if (!zahl_bis(port, 65535))
                return fehler("Port im Ziel ungültig.");
        }
        auftrag["befehl"] = *befehl;
        auftrag["ziel"] = oder_null(ziel);
        return auftrag;
    }
    if (*aktion == "shell") {
        auto befehl = lib::text_getrimmt(args, "befehl");
        if (!befehl)
            return fehler("Feld „befehl“ fehlt.");
        if (lib::zeichen_zaehlen(*befehl) > 2000)
            return fehler("befehl zu lang (max. 2000 Zeichen).");
        auto ordner = lib::text_getrimmt(args, "ordner");
        if (ordner && (ordner->starts_with('/') || ordner->starts_with('\\') ||
                       ordner->find(':') != std::string::npos || hat_elternschritt(*ordner)))
            return fehler(
                "ordner muss ein Unterordner von zelta-arbeit sein (kein .., kein absoluter Pfad).");
        auftrag["befehl"] = *befehl;
        auftrag["ordner"] = oder_null(ordner);
        return auftrag;
    }
    return fehler(fmt::format("Aktion „{}“ gibt es nicht {}.", *aktion, AKTIONEN));
}

} // namespace heimnetz
