#include "lokal/lokal.hpp"

#include "fassung.hpp"
#include "geraet.hpp"
#include "ordner.hpp"
#include "update/protokoll.hpp"
#include "win/win.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Uhr = std::chrono::steady_clock;

namespace {
bool vorhanden(const fs::path& pfad) {
    std::error_code fehler;
    return fs::symlink_status(pfad, fehler).type() != fs::file_type::not_found && !fehler;
}
} // namespace

namespace desktop::main {

std::string lokale_adresse() {
    const char* wert = std::getenv("ZELTA_LOKAL_ADRESSE");
    if (wert && *wert) {
        std::string text(wert);
        // Valid UTF-8 only; nlohmann's checker tells invalid sequences apart.
        try {
            (void)nlohmann::json(text).dump();
            return text;
        } catch (const nlohmann::json::exception&) {
        }
    }
    return "127.0.0.1:3040";
}

} // namespace desktop::main

namespace desktop::lokal {

namespace {

// A numeric socket address "a.b.c.d:port" or "[v6]:port"; no name lookup.
std::optional<sockaddr_storage> adresse_lesen(std::string_view text, socklen_t& laenge) {
    const size_t doppelpunkt = text.rfind(':');
    if (doppelpunkt == std::string_view::npos || doppelpunkt + 1 == text.size())
        return std::nullopt;
    std::string host(text.substr(0, doppelpunkt));
    const std::string port_text(text.substr(doppelpunkt + 1));
    if (port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const unsigned long port = std::stoul(port_text);
    if (port > 65535)
        return std::nullopt;
    sockaddr_storage s{};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&s);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6->sin6_addr) != 1)
            return std::nullopt;
        laenge = sizeof(sockaddr_in6);
        return s;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&s);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1)
        return std::nullopt;
    laenge = sizeof(sockaddr_in);
    return s;
}

// A connected socket within the time limit, or -1 (also for an address that does not parse).
int verbinden(std::string_view adresse, std::chrono::milliseconds frist) {
    socklen_t laenge = 0;
    auto ziel = adresse_lesen(adresse, laenge);
    if (!ziel)
        return -1;
    const int fd = ::socket(ziel->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&*ziel), laenge) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int fehler = 0;
        socklen_t fl = sizeof fehler;
        if (::poll(&p, 1, static_cast<int>(frist.count())) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &fehler, &fl) != 0 || fehler != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool nimmt_an(std::string_view adresse) {
    const int fd = verbinden(adresse, std::chrono::milliseconds(300));
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// GET /api/info with a 2 s limit; the body, or none when the request fails.
std::optional<std::string> info_holen(std::string_view adresse) {
    const auto ende = Uhr::now() + std::chrono::seconds(2);
    const int fd = verbinden(adresse, std::chrono::milliseconds(2000));
    if (fd < 0)
        return std::nullopt;
    const std::string anfrage =
        "GET /api/info HTTP/1.1\r\nHost: " + std::string(adresse) + "\r\nConnection: close\r\n\r\n";
    size_t gesendet = 0;
    std::string antwort;
    bool ok = true;
    while (ok) {
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - Uhr::now()).count();
        if (rest <= 0) {
            ok = false;
            break;
        }
        pollfd p{fd, static_cast<short>(gesendet < anfrage.size() ? POLLOUT : POLLIN), 0};
        if (::poll(&p, 1, static_cast<int>(rest)) != 1) {
            ok = false;
            break;
        }
        if (gesendet < anfrage.size()) {
            const ssize_t n = ::send(fd, anfrage.data() + gesendet, anfrage.size() - gesendet, MSG_NOSIGNAL);
            if (n <= 0)
                ok = false;
            else
                gesendet += static_cast<size_t>(n);
            continue;
        }
        char puffer[4096];
        const ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
        if (n == 0)
            break;
        if (n < 0 || antwort.size() > (1u << 20))
            ok = false;
        else
            antwort.append(puffer, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t kopf_ende = antwort.find("\r\n\r\n");
    if (!ok || antwort.rfind("HTTP/", 0) != 0 || kopf_ende == std::string::npos)
        return std::nullopt;
    std::string kopf = antwort.substr(0, kopf_ende);
    std::string koerper = antwort.substr(kopf_ende + 4);
    for (char& c : kopf)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (kopf.find("transfer-encoding: chunked") != std::string::npos) {
        std::string roh = std::move(koerper);
        koerper.clear();
        size_t i = 0;
        while (i < roh.size()) {
            const size_t zeile = roh.find("\r\n", i);
            if (zeile == std::string::npos)
                break;
            const size_t groesse = std::strtoul(roh.substr(i, zeile - i).c_str(), nullptr, 16);
            if (groesse == 0)
                break;
            koerper += roh.substr(zeile + 2, groesse);
            i = zeile + 2 + groesse + 2;
        }
    }
    return koerper;
}

// An /api/info answer of a local server of another app version.
bool veraltet(const std::string& koerper) {
    const auto info = nlohmann::json::parse(koerper, nullptr, false);
    if (!info.is_object())
        return false;
    const auto art = info.find("art");
    if (art == info.end() || !art->is_string() || *art != "lokal")
        return false;
    const auto app = info.find("app");
    return app == info.end() || !app->is_string() || *app != FASSUNG;
}

// Until the port refuses or 5 s have passed.
void port_frei_warten(std::string_view adresse) {
    const auto anfang = Uhr::now();
    socklen_t laenge = 0;
    while (true) {
        if (!adresse_lesen(adresse, laenge))
            return;
        if (!nimmt_an(adresse))
            return;
        if (Uhr::now() - anfang >= std::chrono::seconds(5))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}

std::string fremd_text(std::string_view adresse) {
    return "Auf " + std::string(adresse) + " lauscht ein Programm eines anderen Benutzers.";
}

// The address as /proc/net/tcp prints it: the 32-bit words of the address in host order, "%08X" each.
std::string tabellen_form(const sockaddr_storage& s) {
    char text[40] = {0};
    if (s.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
        std::snprintf(text, sizeof text, "%08X", v4.sin_addr.s_addr);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
        uint32_t w[4];
        std::memcpy(w, &v6.sin6_addr, sizeof w);
        std::snprintf(text, sizeof text, "%08X%08X%08X%08X", w[0], w[1], w[2], w[3]);
    }
    return text;
}

uint16_t port_von(const sockaddr_storage& s) {
    return ntohs(s.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(s).sin_port
                                        : reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
}

} // namespace

bool ist_lokale_adresse(std::string_view basis) {
    while (!basis.empty() && basis.back() == '/')
        basis.remove_suffix(1);
    return basis == "http://" + main::lokale_adresse();
}

std::optional<fs::path> programm_datei() {
    auto datei = win::prozess_programm(::getpid());
    if (!datei)
        return std::nullopt;
    std::error_code fehler;
    if (!fs::exists(*datei, fehler))
        return std::nullopt;
    return datei;
}

std::vector<uint32_t> lauscher_benutzer(std::string_view tabelle, std::string_view adresse) {
    std::vector<uint32_t> benutzer;
    socklen_t laenge = 0;
    const auto ziel = adresse_lesen(adresse, laenge);
    if (!ziel)
        return benutzer;
    const std::string eigen = tabellen_form(*ziel);
    const std::string ueberall(eigen.size(), '0');
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%04X", port_von(*ziel));
    std::istringstream zeilen{std::string(tabelle)};
    std::string zeile;
    while (std::getline(zeilen, zeile)) {
        std::istringstream felder(zeile);
        std::string nr, lokal, fern, zustand, warteschlangen, zeit, neu, uid;
        if (!(felder >> nr >> lokal >> fern >> zustand >> warteschlangen >> zeit >> neu >> uid) ||
            zustand != "0A")
            continue;
        const size_t trenner = lokal.find(':');
        if (trenner == std::string::npos || lokal.substr(trenner + 1) != port_text)
            continue;
        const std::string adr = lokal.substr(0, trenner);
        if (adr != eigen && adr != ueberall)
            continue;
        try {
            benutzer.push_back(static_cast<uint32_t>(std::stoul(uid)));
        } catch (...) {
        }
    }
    return benutzer;
}

bool fremder_lauscher(std::string_view adresse) {
    const uint32_t selbst = ::getuid();
    for (const char* datei : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream ein(datei);
        std::stringstream text;
        text << ein.rdbuf();
        for (uint32_t uid : lauscher_benutzer(text.str(), adresse))
            if (uid != selbst)
                return true;
    }
    return false;
}

StartErgebnis server_starten() {
    const std::string adresse = main::lokale_adresse();

    if (auto programm = win::prozess_programm(::getpid()); programm && programm->has_parent_path()) {
        const fs::path ordner = programm->parent_path();
        update::alte_engine_datei_entfernen(ordner);
        if (update::alte_server_datei_entfernen(ordner))
            port_frei_warten(adresse);
    }

    if (nimmt_an(adresse)) {
        // Another user's program on the port is never taken for this app's server, nor asked or ended.
        if (fremder_lauscher(adresse))
            return fremd_text(adresse);
        if (auto info = info_holen(adresse); info && veraltet(*info)) {
            win::prozesse_beenden("zelta-os");
            port_frei_warten(adresse);
        }
    }
    if (nimmt_an(adresse)) {
        if (fremder_lauscher(adresse))
            return fremd_text(adresse);
        return Laeuft{};
    }

    const auto programm = programm_datei();
    if (!programm)
        return std::string("Programmdatei der App nicht gefunden.");
    const fs::path server_ordner = ordner::app_ordner() / "server";
    std::error_code fehler;
    fs::create_directories(server_ordner, fehler);
    if (fehler)
        return fehler.message();

    auto befehl = geraet::befehl_neu(programm->string());
    befehl.argumente = {"--server"};
    std::vector<std::pair<std::string, std::string>> dazu = {
        {"ZELTA_APP_FASSUNG", FASSUNG},
        {"ZELTA_ART", "lokal"},
        {"ZELTA_ADRESSE", adresse},
        {"ZELTA_DB", (server_ordner / "zelta.db").string()},
        {"ZELTA_ARBEIT", (server_ordner / "arbeit").string()},
        {"ZELTA_WORKSPACE", ordner::workspace_ordner().string()},
    };
    const fs::path programm_ordner = programm->parent_path();
    if (vorhanden(programm_ordner / "oberflaeche"))
        dazu.emplace_back("ZELTA_OBERFLAECHE", (programm_ordner / "oberflaeche").string());
    if (vorhanden(programm_ordner / "design-tokens"))
        dazu.emplace_back("ZELTA_DESIGN", (programm_ordner / "design-tokens").string());
    for (const auto& [name, wert] : dazu) {
        std::erase_if(befehl.umgebung, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
        befehl.umgebung.push_back(name + "=" + wert);
    }
    const auto start = Uhr::now();
    const auto kind = geraet::befehl_starten(befehl);
    if (const auto* f = std::get_if<std::error_code>(&kind))
        return "Server-Teil startet nicht: " + f->message();
    while (true) {
        if (Uhr::now() - start >= std::chrono::seconds(20))
            return std::string("Server-Teil antwortet nicht.");
        if (nimmt_an(adresse)) {
            // The child did not get the port when another user's program holds it.
            if (fremder_lauscher(adresse))
                return fremd_text(adresse);
            return std::get<pid_t>(kind);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}

} // namespace desktop::lokal

namespace desktop::update {

bool alte_engine_datei_entfernen(const fs::path& ordner) {
    bool gut = true;
    for (const fs::path& pfad : {ordner / "zelta-kern.so", ordner / "zelta-kern.so.alt"}) {
        if (!vorhanden(pfad))
            continue;
        std::error_code fehler;
        fs::remove(pfad, fehler);
        if (fehler) {
            protokoll_schreiben("Alte Engine-Datei " + pfad.string() +
                                " bleibt bis zum naechsten Start liegen: " + fehler.message());
            gut = false;
        }
    }
    return gut;
}

bool alte_server_datei_entfernen(const fs::path& ordner) {
    const fs::path server = ordner / "zelta-server";
    const fs::path alt = ordner / "zelta-server.alt";
    if (!vorhanden(server) && !vorhanden(alt))
        return false;
    if (vorhanden(server))
        win::prozesse_beenden("zelta-server");
    for (const fs::path& pfad : {server, alt}) {
        if (!vorhanden(pfad))
            continue;
        for (int versuch = 1; versuch <= 5; ++versuch) {
            std::error_code fehler;
            fs::remove(pfad, fehler);
            if (!fehler)
                break;
            if (versuch == 5) {
                protokoll_schreiben("Alte Server-Datei " + pfad.string() +
                                    " bleibt liegen: " + fehler.message());
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    return true;
}

} // namespace desktop::update
