// The address rules of the home-network jobs and the small probes and readers of the scan.
#include "heimnetz/auftrag.hpp"

#include "basis/basis.hpp"
#include "geraet.hpp"
#include "lib/lib.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <unicode/unistr.h>

namespace desktop::heimnetz {

namespace {

using nlohmann::json;

bool ascii_gleich(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

} // namespace

bool wahr(const json& auftrag, const char* name) {
    if (!auftrag.is_object())
        return false;
    auto it = auftrag.find(name);
    return it != auftrag.end() && *it == json(true);
}

bool ist_privat(in_addr a) {
    const uint32_t h = ntohl(a.s_addr);
    const unsigned b0 = h >> 24, b1 = (h >> 16) & 0xff;
    return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168) ||
           (b0 == 169 && b1 == 254);
}

std::string punktform(in_addr a) {
    char puffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, puffer, sizeof puffer);
    return puffer;
}

std::variant<in_addr, std::string> private_adresse(std::string_view text) {
    std::string t = lib::trimmen_unicode(text);
    std::string_view rest(t);
    while (rest.starts_with('['))
        rest.remove_prefix(1);
    while (rest.ends_with(']'))
        rest.remove_suffix(1);
    // inet_pton takes exactly dotted decimal with four parts; nothing may follow.
    in_addr a{};
    if (::inet_pton(AF_INET, std::string(rest).c_str(), &a) == 1 && ist_privat(a))
        return a;
    return "Adresse „" + t + "“ ist nicht privat – abgelehnt.";
}

std::variant<std::string, std::string> http_ziel_pruefen(std::string_view url) {
    using Aus = std::variant<std::string, std::string>;
    std::string_view rest;
    if (url.starts_with("http://"))
        rest = url.substr(7);
    else if (url.starts_with("https://"))
        rest = url.substr(8);
    else
        return Aus(std::in_place_index<1>, "Adresse muss mit http:// oder https:// beginnen.");
    const std::string_view autoritaet = rest.substr(0, rest.find_first_of("/?#"));
    if (autoritaet.find('@') != std::string_view::npos)
        return Aus(std::in_place_index<1>, "Zugangsdaten in der Adresse sind nicht erlaubt.");
    std::string_view host = autoritaet;
    if (size_t d = autoritaet.rfind(':'); d != std::string_view::npos) {
        std::string_view port = autoritaet.substr(d + 1);
        if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            host = autoritaet.substr(0, d);
    }
    auto geprueft = private_adresse(host);
    if (auto* f = std::get_if<std::string>(&geprueft))
        return Aus(std::in_place_index<1>, std::move(*f));
    return Aus(std::in_place_index<0>, std::string(host));
}

std::optional<in_addr> eigene_adresse() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<in_addr> aus;
    sockaddr_in lokal{};
    lokal.sin_family = AF_INET;
    sockaddr_in ziel{};
    ziel.sin_family = AF_INET;
    ziel.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &ziel.sin_addr);
    socklen_t laenge = sizeof lokal;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&lokal), sizeof lokal) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&ziel), sizeof ziel) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&lokal), &laenge) == 0 && lokal.sin_family == AF_INET &&
        ist_privat(lokal.sin_addr))
        aus = lokal.sin_addr;
    ::close(fd);
    return aus;
}

bool ping(in_addr a) {
    auto befehl = geraet::befehl_neu("ping");
    befehl.argumente = {"-c", "1", "-W", "1", punktform(a)};
    befehl.umgebung = basis::umgebung_uebernehmen({"PATH", "LANG"});
    befehl.ausgabe_empfang = [](std::string_view) {};
    befehl.fehler_empfang = [](std::string_view) {};
    befehl.zeitlimit = std::chrono::seconds(5);
    const auto e = basis::prozess_ausfuehren(befehl);
    return e.ende == basis::ProzessEnde::beendet && e.exit_code == 0;
}

std::string kopf_wert(std::string_view kopf, std::string_view name) {
    while (!kopf.empty()) {
        const size_t ende = kopf.find('\n');
        std::string_view zeile = kopf.substr(0, ende);
        kopf = ende == std::string_view::npos ? std::string_view() : kopf.substr(ende + 1);
        if (zeile.ends_with('\r'))
            zeile.remove_suffix(1);
        const size_t d = zeile.find(':');
        if (d == std::string_view::npos)
            continue;
        if (ascii_gleich(lib::trimmen_unicode(zeile.substr(0, d)), name))
            return lib::trimmen_unicode(zeile.substr(d + 1));
    }
    return {};
}

std::optional<std::string> xml_feld(std::string_view xml, std::string_view name) {
    const std::string auf = "<" + std::string(name) + ">", zu = "</" + std::string(name) + ">";
    const size_t a = xml.find(auf);
    if (a == std::string_view::npos)
        return std::nullopt;
    const size_t anfang = a + auf.size();
    const size_t e = xml.find(zu, anfang);
    if (e == std::string_view::npos)
        return std::nullopt;
    std::string wert = lib::trimmen_unicode(xml.substr(anfang, e - anfang));
    if (wert.empty())
        return std::nullopt;
    return wert;
}

std::string utf8_ersetzt(std::string_view bytes) {
    std::string aus;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), int32_t(bytes.size()))).toUTF8String(aus);
    return aus;
}

std::string text_kuerzen(std::string text) {
    constexpr size_t GRENZE = 8000;
    if (text.size() <= GRENZE)
        return text;
    size_t ende = GRENZE;
    // Back to the first byte of a character: continuation bytes are 10xxxxxx.
    while (ende > 0 && (static_cast<unsigned char>(text[ende]) & 0xC0) == 0x80)
        --ende;
    text.resize(ende);
    text += "\n… (gekürzt)";
    return text;
}

} // namespace desktop::heimnetz
