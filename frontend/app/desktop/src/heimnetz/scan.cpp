// The network scan of the home network: a ping sweep over a private network of at most 256 addresses,
// the PC's ARP table for MAC addresses and an SSDP search for device types and descriptions.
#include "heimnetz/auftrag.hpp"

#include "lib/lib.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <fmt/format.h>

namespace desktop::heimnetz {

namespace {

using nlohmann::json;

struct SsdpAntwort {
    in_addr absender{};
    std::string server, location, st;
};

uint32_t zahl(in_addr a) {
    return ntohl(a.s_addr);
}
in_addr adresse(uint32_t h) {
    in_addr a{};
    a.s_addr = htonl(h);
    return a;
}

std::vector<std::string> woerter(std::string_view zeile) {
    std::vector<std::string> w;
    std::istringstream ein{std::string(zeile)};
    for (std::string s; ein >> s;)
        w.push_back(std::move(s));
    return w;
}

bool mac_wort(const std::string& w) {
    if (w.size() <= 10)
        return false;
    size_t trenner = 0;
    for (char c : w) {
        if (c == ':' || c == '-')
            ++trenner;
        else if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return trenner == 5;
}

std::vector<SsdpAntwort> ssdp_suchen() {
    std::vector<SsdpAntwort> antworten;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return antworten;
    sockaddr_in lokal{};
    lokal.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&lokal), sizeof lokal) != 0) {
        ::close(fd);
        return antworten;
    }
    timeval frist{0, 400'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
    static constexpr std::string_view SUCHE = "M-SEARCH * HTTP/1.1\r\n"
                                              "HOST: 239.255.255.250:1900\r\n"
                                              "MAN: \"ssdp:discover\"\r\n"
                                              "MX: 2\r\n"
                                              "ST: ssdp:all\r\n"
                                              "\r\n";
    sockaddr_in gruppe{};
    gruppe.sin_family = AF_INET;
    gruppe.sin_port = htons(1900);
    ::inet_pton(AF_INET, "239.255.255.250", &gruppe.sin_addr);
    (void)::sendto(fd, SUCHE.data(), SUCHE.size(), 0, reinterpret_cast<sockaddr*>(&gruppe), sizeof gruppe);
    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char puffer[2048];
    while (std::chrono::steady_clock::now() < ende) {
        sockaddr_in von{};
        socklen_t laenge = sizeof von;
        const ssize_t n =
            ::recvfrom(fd, puffer, sizeof puffer, 0, reinterpret_cast<sockaddr*>(&von), &laenge);
        if (n < 0 || von.sin_family != AF_INET || !ist_privat(von.sin_addr))
            continue;
        const std::string text = utf8_ersetzt(std::string_view(puffer, size_t(n)));
        antworten.push_back(
            {von.sin_addr, kopf_wert(text, "server"), kopf_wert(text, "location"), kopf_wert(text, "st")});
    }
    ::close(fd);
    return antworten;
}

// "friendlyName / manufacturer / modelName" of the device description, when its address is the
// device's own.
std::string beschreibung(const std::string& ort, const std::string& geraet) {
    auto host = http_ziel_pruefen(ort);
    if (host.index() != 0 || std::get<0>(host) != geraet)
        return {};
    auto antwort = http_holen(ort, nullptr, 2, 60000);
    if (antwort.index() != 0)
        return {};
    const std::string xml = utf8_ersetzt(std::get<HttpErgebnis>(antwort).koerper);
    std::string aus;
    for (const char* feld : {"friendlyName", "manufacturer", "modelName"})
        if (auto wert = xml_feld(xml, feld))
            aus += (aus.empty() ? "" : " / ") + *wert;
    return aus;
}

} // namespace

std::vector<std::pair<in_addr, std::string>> arp_lesen(std::string_view text) {
    std::vector<std::pair<in_addr, std::string>> eintraege;
    while (!text.empty()) {
        const size_t ende = text.find('\n');
        std::string_view zeile = text.substr(0, ende);
        text = ende == std::string_view::npos ? std::string_view() : text.substr(ende + 1);
        std::optional<in_addr> ip;
        std::optional<std::string> mac;
        for (const std::string& w : woerter(zeile)) {
            std::string_view ohne(w);
            while (!ohne.empty() && (ohne.front() == '(' || ohne.front() == ')'))
                ohne.remove_prefix(1);
            while (!ohne.empty() && (ohne.back() == '(' || ohne.back() == ')'))
                ohne.remove_suffix(1);
            in_addr a{};
            if (!ip && ohne.size() < 16 && ::inet_pton(AF_INET, std::string(ohne).c_str(), &a) == 1)
                ip = a;
            if (!mac && mac_wort(w))
                mac = w;
        }
        if (!mac || !ip)
            continue;
        std::string klein = lib::klein_unicode(*mac);
        std::replace(klein.begin(), klein.end(), '-', ':');
        // Broadcast, and the zero address of an entry whose neighbour never answered (what /proc/net/arp
        // keeps of a ping without reply), name no device.
        if (klein == "ff:ff:ff:ff:ff:ff" || klein == "00:00:00:00:00:00")
            continue;
        eintraege.emplace_back(*ip, std::move(klein));
    }
    return eintraege;
}

Ausgang scan_ausfuehren(const json& auftrag) {
    in_addr basis{};
    uint64_t praefix = 24;
    if (auto netz = lib::text_getrimmt(auftrag, "netz")) {
        const size_t strich = netz->find('/');
        const std::string adresstext = netz->substr(0, strich);
        if (strich != std::string::npos) {
            std::string_view p = std::string_view(*netz).substr(strich + 1);
            if (p.starts_with('+'))
                p.remove_prefix(1);
            uint64_t wert = 0;
            for (char c : p) {
                if (c < '0' || c > '9' || (wert = wert * 10 + uint64_t(c - '0')) > 255)
                    return misserfolg("Netz ungültig");
            }
            if (p.empty())
                return misserfolg("Netz ungültig");
            praefix = wert;
        }
        if (praefix < 24 || praefix > 32)
            return misserfolg("Netz zu groß – höchstens /24");
        auto geprueft = private_adresse(adresstext);
        if (auto* f = std::get_if<std::string>(&geprueft))
            return misserfolg(std::move(*f));
        basis = std::get<in_addr>(geprueft);
    } else if (auto eigen = eigene_adresse()) {
        basis = *eigen;
    } else {
        return misserfolg("Kein privates Netz gefunden (PC hat keine 10.x/172.16–31.x/192.168.x-Adresse).");
    }
    const uint32_t groesse = uint32_t(1) << (32 - praefix);
    const uint32_t netzadresse = zahl(basis) & ~(groesse - 1);

    std::vector<uint32_t> hosts;
    for (uint32_t i = 0; i < groesse; ++i) {
        const uint32_t h = netzadresse + i;
        if (groesse >= 4 && ((h & 0xff) == 0 || (h & 0xff) == 255))
            continue;
        hosts.push_back(h);
    }

    // Ping sweep in batches of 32 threads; a thread that cannot start counts as no answer.
    std::vector<uint32_t> erreichbar;
    for (size_t anfang = 0; anfang < hosts.size(); anfang += 32) {
        std::vector<std::future<bool>> stapel;
        const size_t ende = std::min(hosts.size(), anfang + 32);
        for (size_t i = anfang; i < ende; ++i) {
            try {
                stapel.push_back(std::async(std::launch::async, [h = hosts[i]] { return ping(adresse(h)); }));
            } catch (const std::system_error&) {
                stapel.emplace_back();
            }
        }
        for (size_t i = anfang; i < ende; ++i) {
            auto& f = stapel[i - anfang];
            bool ja = false;
            try {
                ja = f.valid() && f.get();
            } catch (const std::exception&) {
            }
            if (ja)
                erreichbar.push_back(hosts[i]);
        }
    }

    // The kernel's neighbour table stands for "arp -a": same addresses, same MAC column.
    std::string arp_text;
    if (std::ifstream ein("/proc/net/arp"); ein) {
        std::stringstream s;
        s << ein.rdbuf();
        arp_text = utf8_ersetzt(s.str());
    }
    const auto arp = arp_lesen(arp_text);
    const auto ssdp = ssdp_suchen();

    auto im_netz = [&](uint32_t h) { return std::binary_search(hosts.begin(), hosts.end(), h); };
    std::vector<uint32_t> geraete = erreichbar;
    auto hinzu = [&](uint32_t h) {
        if (im_netz(h) && std::find(geraete.begin(), geraete.end(), h) == geraete.end())
            geraete.push_back(h);
    };
    for (const auto& [ip, mac] : arp)
        hinzu(zahl(ip));
    for (const auto& a : ssdp)
        hinzu(zahl(a.absender));
    std::sort(geraete.begin(), geraete.end());

    std::vector<std::string> zeilen;
    for (uint32_t h : geraete) {
        std::string zeile = punktform(adresse(h));
        if (auto e = std::find_if(arp.begin(), arp.end(), [h](const auto& p) { return zahl(p.first) == h; });
            e != arp.end())
            zeile += "  MAC " + e->second;
        std::vector<std::string> orte;
        for (const auto& a : ssdp) {
            if (zahl(a.absender) != h)
                continue;
            if (!a.location.empty()) {
                if (std::find(orte.begin(), orte.end(), a.location) != orte.end())
                    continue;
                orte.push_back(a.location);
                if (std::string b = beschreibung(a.location, punktform(adresse(h))); !b.empty())
                    zeile += "  " + b;
            }
            if (!a.server.empty())
                zeile += "  [" + a.server + "]";
            if (!a.st.empty() && orte.size() == 1)
                zeile += "  (" + a.st + ")";
        }
        zeilen.push_back(std::move(zeile));
    }

    std::string text;
    if (auto eigen = eigene_adresse())
        text = "Dieser PC: " + punktform(*eigen) + "\n";
    text += fmt::format("Netz {}/{}: {} Geräte gefunden\n", punktform(adresse(netzadresse)), praefix,
                        geraete.size());
    for (size_t i = 0; i < zeilen.size(); ++i)
        text += (i ? "\n" : "") + zeilen[i];
    return erfolg(text_kuerzen(std::move(text)));
}

} // namespace desktop::heimnetz
