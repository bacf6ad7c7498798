// The runner of the Windows built-ins on this system: processes over /proc, ping by an ICMP datagram
// socket, downloads by libcurl. Commands this system has no counterpart for answer that.
#include "eigen_sh/winbefehle.hpp"
#include "eigen_sh/winbefehle_system.hpp"

#include "basis/basis.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <curl/curl.h>
#include <filesystem>
#include <fstream>
#include <netdb.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace eigen_sh::winbefehle::win {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Prozess {
    std::string name;
    uint32_t pid = 0;
    uint64_t speicher = 0;
};

// The processes of /proc: program file name (the command name when the file cannot be read), resident
// memory.
std::vector<Prozess> prozesse_auflisten() {
    std::vector<Prozess> aus;
    std::error_code f;
    for (const auto& e : fs::directory_iterator("/proc", f)) {
        const std::string n = e.path().filename().string();
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos)
            continue;
        Prozess p;
        p.pid = static_cast<uint32_t>(std::stoul(n));
        std::error_code g;
        const auto exe = fs::read_symlink(e.path() / "exe", g);
        if (!g)
            p.name = exe.filename().string();
        else
            std::getline(std::ifstream(e.path() / "comm"), p.name);
        std::ifstream statm(e.path() / "statm");
        uint64_t gesamt = 0, resident = 0;
        if (statm >> gesamt >> resident)
            p.speicher = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        if (!p.name.empty())
            aus.push_back(std::move(p));
    }
    return aus;
}

json mb(uint64_t bytes) {
    const double w = std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
    return std::isfinite(w) ? json(w) : json(nullptr);
}

std::optional<uint32_t> pid_lesen(std::string_view t) {
    if (!t.empty() && t[0] == '+')
        t.remove_prefix(1);
    if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const uint64_t n = std::stoull(std::string(t));
    if (n > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(n);
}

WinErgebnis prozesse(const WinAufruf& a) {
    const std::string filter = a.woerter.empty() ? "" : basis::ascii_klein(a.woerter[0]);
    auto liste = prozesse_auflisten();
    std::erase_if(liste, [&](const Prozess& p) {
        return basis::ascii_klein(p.name).find(filter) == std::string::npos;
    });
    std::stable_sort(liste.begin(), liste.end(), [](const Prozess& x, const Prozess& y) {
        const auto kx = basis::ascii_klein(x.name), ky = basis::ascii_klein(y.name);
        return kx != ky ? kx < ky : x.pid < y.pid;
    });
    json aus = json::array();
    for (const auto& p : liste)
        aus.push_back({{"name", p.name}, {"pid", p.pid}, {"speicher_mb", mb(p.speicher)}});
    return aus;
}

WinErgebnis beenden(const WinAufruf& a) {
    const std::string& ziel = a.woerter[0];
    std::vector<uint32_t> ids;
    if (auto pid = pid_lesen(ziel)) {
        ids.push_back(*pid);
    } else {
        const std::string klein = basis::ascii_klein(ziel);
        const std::string mit_exe = klein.ends_with(".exe") ? klein : klein + ".exe";
        for (const auto& p : prozesse_auflisten()) {
            const std::string n = basis::ascii_klein(p.name);
            if (n == klein || n == mit_exe)
                ids.push_back(p.pid);
        }
        if (ids.empty())
            return std::string("kein Prozess '" + ziel + "'");
    }
    const auto eigene = static_cast<uint32_t>(::getpid());
    for (uint32_t id : ids)
        if (id == eigene)
            return std::string("die App beendet sich nicht selbst");
    json beendet = json::array(), fehler = json::array();
    for (uint32_t id : ids) {
        // Without -f the program is asked to end (SIGTERM), as closing its windows asks it on Windows.
        if (::kill(static_cast<pid_t>(id), a.hart ? SIGKILL : SIGTERM) == 0)
            beendet.push_back(id);
        else if (errno == EPERM)
            fehler.push_back("pid " + std::to_string(id) +
                             ": keine Berechtigung (App als Administrator starten)");
        else
            fehler.push_back("pid " + std::to_string(id) + ": " + std::strerror(errno));
    }
    if (beendet.empty()) {
        std::string text;
        for (const auto& f : fehler)
            text += (text.empty() ? "" : "; ") + f.get<std::string>();
        return text;
    }
    return json{{"art", a.hart ? "hart" : "Fenster geschlossen"}, {"beendet", beendet}, {"fehler", fehler}};
}

WinErgebnis ping(const WinAufruf& a) {
    const std::string& host = a.woerter[0];
    addrinfo hinweis{};
    hinweis.ai_socktype = SOCK_DGRAM;
    addrinfo* ergebnis = nullptr;
    if (const int f = ::getaddrinfo(host.c_str(), "0", &hinweis, &ergebnis); f != 0)
        return host + ": Name nicht aufloesbar (" + ::gai_strerror(f) + ")";
    std::optional<sockaddr_in> ziel;
    for (addrinfo* i = ergebnis; i && !ziel; i = i->ai_next)
        if (i->ai_family == AF_INET)
            ziel = *reinterpret_cast<sockaddr_in*>(i->ai_addr);
    ::freeaddrinfo(ergebnis);
    if (!ziel)
        return host + ": keine IPv4-Adresse";
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ziel->sin_addr, ip, sizeof ip);
    // The unprivileged ICMP socket when the system allows it, else a raw one (its replies carry the IP
    // header, its requests need identifier and checksum).
    bool roh = false;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (s < 0 && (errno == EACCES || errno == EPERM)) {
        s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        roh = s >= 0;
    }
    if (s < 0)
        return std::string("ICMP: ") + std::strerror(errno);
    const uint16_t kennung = static_cast<uint16_t>(::getpid());
    json zeiten = json::array();
    int empfangen = 0;
    for (int n = 1; n <= a.anzahl; ++n) {
        unsigned char paket[8 + 32] = {};
        icmphdr kopf{};
        kopf.type = ICMP_ECHO;
        kopf.un.echo.sequence = htons(static_cast<uint16_t>(n));
        kopf.un.echo.id = htons(kennung);
        std::memcpy(paket, &kopf, sizeof kopf);
        std::memset(paket + 8, 'a', 32);
        if (roh) {
            uint32_t summe = 0;
            for (size_t i = 0; i < sizeof paket; i += 2)
                summe += static_cast<uint32_t>(paket[i] << 8 | paket[i + 1]);
            while (summe >> 16)
                summe = (summe & 0xFFFF) + (summe >> 16);
            const uint16_t pruef = htons(static_cast<uint16_t>(~summe));
            std::memcpy(paket + 2, &pruef, 2);
        }
        const auto start = std::chrono::steady_clock::now();
        bool beantwortet = false;
        if (::sendto(s, paket, sizeof paket, 0, reinterpret_cast<sockaddr*>(&*ziel), sizeof *ziel) > 0) {
            const auto ende = start + std::chrono::milliseconds(2000);
            while (!beantwortet) {
                const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                    ende - std::chrono::steady_clock::now());
                pollfd p{s, POLLIN, 0};
                if (rest.count() <= 0 || ::poll(&p, 1, static_cast<int>(rest.count())) <= 0)
                    break;
                unsigned char antwort[1500];
                const ssize_t r = ::recv(s, antwort, sizeof antwort, 0);
                const size_t ab = roh && r > 0 ? static_cast<size_t>(antwort[0] & 0x0F) * 4 : 0;
                icmphdr ak{};
                if (r >= static_cast<ssize_t>(ab + sizeof ak)) {
                    std::memcpy(&ak, antwort + ab, sizeof ak);
                    beantwortet = ak.type == ICMP_ECHOREPLY && ntohs(ak.un.echo.sequence) == n &&
                                  (!roh || ntohs(ak.un.echo.id) == kennung);
                }
            }
        }
        if (beantwortet) {
            ++empfangen;
            zeiten.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
        } else {
            zeiten.push_back(nullptr);
        }
        if (n < a.anzahl)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::close(s);
    if (empfangen == 0)
        return host + " (" + ip + "): keine Antwort";
    return json{
        {"empfangen", empfangen}, {"gesendet", a.anzahl}, {"host", host}, {"ip", ip}, {"zeiten_ms", zeiten}};
}

struct Laden {
    std::FILE* datei = nullptr;
    uint64_t geschrieben = 0;
    bool zu_gross = false;
};

size_t laden_schreiben(char* daten, size_t g, size_t n, void* ziel) {
    auto* l = static_cast<Laden*>(ziel);
    // Downloads are capped at 1 GiB.
    if (l->geschrieben + g * n > (uint64_t{1} << 30)) {
        l->zu_gross = true;
        return 0;
    }
    l->geschrieben += g * n;
    return std::fwrite(daten, g, n, l->datei);
}

WinErgebnis laden(const WinAufruf& a, const std::string& arbeitsordner) {
    const std::string& url = a.woerter[0];
    const fs::path ziel = pfad_aufloesen(arbeitsordner, a.woerter[1]);
    Laden l;
    l.datei = std::fopen(ziel.c_str(), "wb");
    if (!l.datei)
        return "Download: " + ziel.string() + ": " + std::strerror(errno);
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, laden_schreiben);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &l);
    const CURLcode r = curl_easy_perform(c);
    curl_easy_cleanup(c);
    std::fclose(l.datei);
    if (r != CURLE_OK) {
        std::error_code f;
        fs::remove(ziel, f);
        return std::string("Download: ") + (l.zu_gross ? "mehr als 1 GiB" : curl_easy_strerror(r));
    }
    return json{{"bytes", l.geschrieben}, {"datei", ziel.string()}, {"ok", true}};
}

} // namespace

WinErgebnis winbefehl_ausfuehren(const WinAufruf& a, const std::string& arbeitsordner) {
    if (a.hilfe)
        return json(hilfe_zeile(a.befehl));
    if (a.befehl == "prozesse")
        return prozesse(a);
    if (a.befehl == "beenden")
        return beenden(a);
    if (a.befehl == "ping")
        return ping(a);
    if (a.befehl == "laden")
        return laden(a, arbeitsordner);
    if (a.befehl == "reg")
        return reg_befehl(a);
    if (a.befehl == "umgebung")
        return umgebung_befehl(a);
    if (a.befehl == "programme")
        return programme_befehl(a);
    if (a.befehl == "systeminfo")
        return systeminfo_befehl();
    if (a.befehl == "laufwerke")
        return laufwerke_befehl();
    if (a.befehl == "netz")
        return netz_befehl();
    if (a.befehl == "starten")
        return starten_befehl(a, arbeitsordner);
    if (a.befehl == "verknuepfung")
        return verknuepfung_befehl(a, arbeitsordner);
    if (a.befehl == "fenster")
        return fenster_befehl();
    if (a.befehl == "dienste" || a.befehl == "dienst" || a.befehl == "attrib" || a.befehl == "zwischenablage")
        return std::string("auf diesem System nicht verfügbar");
    return std::string("kein Windows-Befehl");
}

} // namespace eigen_sh::winbefehle::win
