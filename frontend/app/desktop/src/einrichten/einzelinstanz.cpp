#include "einrichten/einzelinstanz.hpp"

#include "fassung.hpp"
#include "lokal/lokal.hpp"
#include "ordner.hpp"
#include "update/protokoll.hpp"
#include "win/win.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace desktop::einrichten {

namespace {

constexpr std::string_view ZEIGEN = "zelta-zeigen\n";

std::optional<uint64_t> dezimal(std::string_view text, uint64_t hoechstens) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    uint64_t wert = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        wert = wert * 10 + static_cast<uint64_t>(c - '0');
        if (wert > hoechstens)
            return std::nullopt;
    }
    return wert;
}

sockaddr_in instanz_adresse() {
    sockaddr_in adr{};
    adr.sin_family = AF_INET;
    adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adr.sin_port = htons(instanz_port());
    return adr;
}

std::optional<int> binden() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // On this system the address reuse only lets a new listener past connections that are still closing
    // (TIME_WAIT after the last show message); a port with a live listener stays refused.
    const int an = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &an, sizeof an);
    const sockaddr_in adr = instanz_adresse();
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&adr), sizeof adr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return fd;
}

std::optional<uint32_t> alte_pid_aus_laeuft_json() {
    std::ifstream ein(ordner::app_ordner() / "laeuft.json");
    if (!ein)
        return std::nullopt;
    std::stringstream text;
    text << ein.rdbuf();
    const auto inhalt = nlohmann::json::parse(text.str(), nullptr, false);
    if (!inhalt.is_object())
        return std::nullopt;
    const auto pid = inhalt.find("pid");
    if (pid == inhalt.end() || !pid->is_number_unsigned() || pid->get<uint64_t>() > UINT32_MAX)
        return std::nullopt;
    const auto wert = pid->get<uint32_t>();
    if (wert == static_cast<uint32_t>(::getpid()))
        return std::nullopt;
    return wert;
}

void alte_fassung_abwarten(uint32_t pid) {
    const auto p = static_cast<pid_t>(pid);
    if (win::prozess_warten(p, std::chrono::milliseconds(8000))) {
        update::protokoll_schreiben("Neustart nach Update: alte Fassung " + std::to_string(pid) +
                                    " ist beendet");
        return;
    }
    const bool beendet = win::prozess_beenden(p, std::chrono::milliseconds(5000));
    update::protokoll_schreiben("Neustart nach Update: alte Fassung " + std::to_string(pid) +
                                " nicht von selbst beendet, beendet (" + (beendet ? "true" : "false") + ")");
}

} // namespace

uint16_t instanz_port() {
    const char* wert = std::getenv("ZELTA_INSTANZ_PORT");
    if (wert)
        if (auto port = dezimal(wert, 65535))
            return static_cast<uint16_t>(*port);
    return 1240;
}

std::optional<uint32_t> alte_pid_aus_argumenten(const std::vector<std::string>& argumente) {
    for (size_t i = 0; i < argumente.size(); ++i) {
        if (argumente[i] != "--nach-update")
            continue;
        if (i + 1 >= argumente.size())
            return std::nullopt;
        if (auto pid = dezimal(argumente[i + 1], UINT32_MAX))
            return static_cast<uint32_t>(*pid);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<int> einzelinstanz_pruefen(const std::vector<std::string>& argumente) {
    const bool nach_update = std::getenv("ZELTA_NACH_UPDATE") != nullptr;
    auto alt = alte_pid_aus_argumenten(argumente);
    if (!alt && nach_update)
        alt = alte_pid_aus_laeuft_json();
    if (alt)
        alte_fassung_abwarten(*alt);
    if (alt || nach_update) {
        const auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < frist) {
            if (auto fd = binden())
                return fd;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    if (auto fd = binden())
        return fd;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        const sockaddr_in adr = instanz_adresse();
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&adr), sizeof adr) == 0)
            (void)::send(fd, ZEIGEN.data(), ZEIGEN.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    return std::nullopt;
}

void zeigen_lauschen(int socket, main::Proxy proxy) {
    while (true) {
        const int verbindung = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (verbindung < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        timeval frist{2, 0};
        ::setsockopt(verbindung, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
        char puffer[32];
        const ssize_t n = ::recv(verbindung, puffer, sizeof puffer, 0);
        if (n >= 12 && std::string_view(puffer, 12) == ZEIGEN.substr(0, 12))
            proxy.senden({main::Art::Zeigen});
        ::close(verbindung);
    }
}

void laeuft_schreiben(const std::string& basis) {
    nlohmann::ordered_json inhalt;
    const auto programm = lokal::programm_datei();
    if (programm)
        inhalt["exe"] = programm->string();
    else
        inhalt["exe"] = nullptr;
    inhalt["pid"] = static_cast<int64_t>(::getpid());
    inhalt["plattform"] = PLATTFORM;
    inhalt["server"] = basis;
    inhalt["version"] = FASSUNG;
    std::error_code fehler;
    std::filesystem::create_directories(ordner::app_ordner(), fehler);
    std::ofstream(ordner::app_ordner() / "laeuft.json", std::ios::trunc)
        << inhalt.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace desktop::einrichten
