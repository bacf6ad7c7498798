#include "engine_api/start.hpp"

#include "engine_api/dienst.hpp"
#include "engine_api/wirt.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "engine_kern/wache.hpp"
#include "lokale_engine/stand.hpp"
#include "utf8.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace desktop::engine_api {

namespace {

std::atomic<bool> umschalter_gestartet{false};

// Sleeps 10 s between passes; 30 attempts at most, and a pass with the switch off is none.
void umschalter() {
    for (int versuche = 0;;) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        if (KI_STOPP || versuche >= 30)
            return;
        if (!ki_eingeschaltet() || KI_DIENST_GESTARTET)
            continue;
        ++versuche;
        if (auto fehler = engine_starten())
            std::fprintf(stderr, "ki: Umschalter: %s\n", fehler->c_str());
    }
}

} // namespace

bool antwortet(std::string_view adresse, std::chrono::milliseconds grenze) {
    const auto doppelpunkt = adresse.rfind(':');
    if (doppelpunkt == std::string_view::npos || doppelpunkt == 0 || doppelpunkt + 1 == adresse.size() ||
        adresse.size() - doppelpunkt - 1 > 5)
        return false;
    std::string host(adresse.substr(0, doppelpunkt));
    unsigned long port = 0;
    for (char c : adresse.substr(doppelpunkt + 1)) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535)
        return false;
    sockaddr_storage ziel{};
    socklen_t laenge = 0;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&ziel);
        if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1)
            return false;
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        laenge = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&ziel);
        if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1)
            return false;
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        laenge = sizeof(sockaddr_in);
    }
    const int fd = ::socket(ziel.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    bool offen = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ziel), laenge) == 0) {
        offen = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(grenze.count())) == 1) {
            int fehler = 0;
            socklen_t n = sizeof fehler;
            offen = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &fehler, &n) == 0 && fehler == 0;
        }
    }
    ::close(fd);
    return offen;
}

std::string dienst_adresse() {
    const char* wert = std::getenv("ZELTA_ENGINE_ADRESSE");
    return wert && *wert && engine::utf8::gueltig(wert) ? std::string(wert) : std::string("127.0.0.1:7750");
}

std::optional<std::string> engine_starten() {
    if (bibliothek_gewaehlt()) {
        // The listing creates a missing models folder; the guard thread starts once per process.
        (void)engine_kern::modelle_auflisten();
        engine_kern::wache_starten();
        return std::nullopt;
    }
    if (ki_eingeschaltet()) {
        if (auto fehler = dienste_starten())
            return fehler;
        // After the family start the service answers; otherwise a silent one is started now. A started
        // child runs on inside the list.
        const DienstStart start = dienst_starten(dienst_adresse(), ki_ordner());
        if (const auto* fehler = std::get_if<std::string>(&start))
            return *fehler;
        return std::nullopt;
    }
    // An older service that runs outside the app's control is used.
    if (antwortet(dienst_adresse(), std::chrono::milliseconds(300)))
        return std::nullopt;
    return std::string("Die KI der App ist noch nicht eingeschaltet (Datei „aktiv“ im KI-Ordner) und es "
                       "laeuft keine alte Instanz.");
}

} // namespace desktop::engine_api

namespace lokale_engine {

void host_starten() {
    // The state report fixes the way default before the way choice below reads it.
    (void)desktop::lokale_engine::stand_melden();
    if (auto fehler = desktop::engine_api::engine_starten())
        std::fprintf(stderr, "engine: %s\n", fehler->c_str());
    if (!desktop::engine_api::umschalter_gestartet.exchange(true))
        std::thread(desktop::engine_api::umschalter).detach();
}

} // namespace lokale_engine
