// The loopback proxy of the agent browser. The web view sends every request through it (plain http in
// absolute form, https and wss as CONNECT tunnels); it resolves the target, refuses it when an address
// lies in the own network, and connects to exactly the address it checked, so that a name cannot
// resolve to a public address for the check and to a private one for the connection.
#include "browser/browser.hpp"

#include "lib/lib.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

namespace desktop::browser {

namespace {

constexpr size_t KOPF_MAX = 64 * 1024;
constexpr int KOPF_FRIST_MS = 30'000;
constexpr int VERBINDEN_FRIST_MS = 15'000;
constexpr int LEERLAUF_FRIST_MS = 10 * 60'000;
constexpr int VERBINDUNGEN_MAX = 256;

bool alles_senden(int fd, std::string_view daten) {
    while (!daten.empty()) {
        ssize_t n = ::send(fd, daten.data(), daten.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        daten.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string antwort(int status, std::string_view grund, std::string_view text) {
    std::string koerper = fmt::format("<!doctype html><meta charset=\"utf-8\"><title>{}</title><p>{}</p>\n",
                                      status == 403 ? "Gesperrt" : "Fehler", text);
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                       "Connection: close\r\n\r\n{}",
                       status, grund, koerper.size(), koerper);
}

// Reads up to the end of the request head; the bytes after it stay in `rest`.
std::optional<std::string> kopf_lesen(int fd, std::string& rest) {
    std::string puffer;
    char block[8192];
    while (true) {
        size_t ende = puffer.find("\r\n\r\n");
        if (ende != std::string::npos) {
            rest = puffer.substr(ende + 4);
            puffer.resize(ende + 2);
            return puffer;
        }
        if (puffer.size() > KOPF_MAX)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, KOPF_FRIST_MS);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return std::nullopt;
        ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        puffer.append(block, static_cast<size_t>(n));
    }
}

struct Ziel {
    std::string host; // lower case, without brackets
    std::string port;
    std::string autoritaet;
};

std::optional<Ziel> ziel_lesen(std::string_view autoritaet, std::string_view standard_port) {
    Ziel z;
    z.autoritaet = std::string(autoritaet);
    if (autoritaet.find('@') != std::string_view::npos || autoritaet.empty())
        return std::nullopt;
    if (autoritaet.starts_with('[')) {
        size_t zu = autoritaet.find(']');
        if (zu == std::string_view::npos)
            return std::nullopt;
        z.host = std::string(autoritaet.substr(1, zu - 1));
        std::string_view danach = autoritaet.substr(zu + 1);
        if (!danach.empty() && !danach.starts_with(':'))
            return std::nullopt;
        z.port = danach.empty() ? std::string(standard_port) : std::string(danach.substr(1));
    } else {
        size_t dp = autoritaet.rfind(':');
        z.host = std::string(autoritaet.substr(0, dp));
        z.port = dp == std::string_view::npos ? std::string(standard_port)
                                              : std::string(autoritaet.substr(dp + 1));
    }
    z.host = basis::ascii_klein(z.host);
    if (z.host.empty() || z.port.empty() || z.port.size() > 5 ||
        !std::all_of(z.port.begin(), z.port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(z.port) == 0 || std::stoi(z.port) > 65535)
        return std::nullopt;
    return z;
}

std::string adresse_text(const sockaddr* a) {
    char puffer[INET6_ADDRSTRLEN] = {};
    if (a->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, puffer, sizeof puffer);
    else if (a->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, puffer, sizeof puffer);
    return puffer;
}

struct Gesperrt {};
using Aufloesung = std::variant<std::vector<sockaddr_storage>, std::string, Gesperrt>;

bool ausnahme(const std::vector<std::string>& ausnahmen, std::string_view text) {
    return std::any_of(ausnahmen.begin(), ausnahmen.end(),
                       [&](const std::string& a) { return basis::ascii_klein(a) == text; });
}

// The addresses to connect to, a failure text, or the refusal.
Aufloesung aufloesen(const Ziel& z, const std::vector<std::string>& ausnahmen) {
    const bool frei = ausnahme(ausnahmen, z.host) || ausnahme(ausnahmen, z.host + ":" + z.port) ||
                      ausnahme(ausnahmen, basis::ascii_klein(z.autoritaet));
    std::string ohne_punkt = z.host.ends_with('.') ? z.host.substr(0, z.host.size() - 1) : z.host;
    if (!frei && (ohne_punkt == "localhost" || ohne_punkt.ends_with(".localhost")))
        return Gesperrt{};
    addrinfo hinweis{};
    hinweis.ai_socktype = SOCK_STREAM;
    hinweis.ai_family = AF_UNSPEC;
    addrinfo* liste = nullptr;
    int rc = ::getaddrinfo(z.host.c_str(), z.port.c_str(), &hinweis, &liste);
    if (rc != 0 || !liste)
        return fmt::format("Adresse nicht auflösbar: {} ({})", z.host, rc != 0 ? gai_strerror(rc) : "leer");
    std::vector<sockaddr_storage> adressen;
    bool gesperrt = false;
    for (addrinfo* a = liste; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6)
            continue;
        if (!frei && lib::adresse_intern(a->ai_addr) && !ausnahme(ausnahmen, adresse_text(a->ai_addr)))
            gesperrt = true;
        sockaddr_storage s{};
        std::memcpy(&s, a->ai_addr, a->ai_addrlen);
        adressen.push_back(s);
    }
    ::freeaddrinfo(liste);
    if (gesperrt)
        return Gesperrt{};
    if (adressen.empty())
        return fmt::format("Adresse nicht auflösbar: {}", z.host);
    return adressen;
}

// Connects to the first address that answers; the socket or the last failure text.
std::variant<int, std::string> verbinden(const std::vector<sockaddr_storage>& adressen) {
    std::string fehler = "keine Adresse";
    for (const auto& a : adressen) {
        int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            fehler = std::strerror(errno);
            continue;
        }
        socklen_t laenge = a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), laenge);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            rc = ::poll(&p, 1, VERBINDEN_FRIST_MS) == 1 ? 0 : -1;
            int err = rc == 0 ? 0 : ETIMEDOUT;
            socklen_t l = sizeof err;
            if (rc == 0)
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
            errno = err;
            rc = err == 0 ? 0 : -1;
        }
        if (rc == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        fehler = std::strerror(errno);
        ::close(fd);
    }
    return fehler;
}

bool kopfname_ist(std::string_view zeile, std::string_view name) {
    return zeile.size() > name.size() && zeile[name.size()] == ':' &&
           basis::ascii_klein(zeile.substr(0, name.size())) == name;
}

std::vector<std::string_view> zeilen(std::string_view kopf) {
    std::vector<std::string_view> aus;
    size_t von = 0;
    while (von < kopf.size()) {
        size_t p = kopf.find("\r\n", von);
        if (p == std::string_view::npos)
            p = kopf.size();
        aus.push_back(kopf.substr(von, p - von));
        von = p + 2;
    }
    return aus;
}

// The head without the hop-by-hop fields and with the connection's end fixed: the proxy serves one
// request per connection, so that every request on it is checked.
std::string kopf_umschreiben(const std::vector<std::string_view>& z, std::string erste, bool upgrade,
                             const std::string* host) {
    std::string aus = std::move(erste) + "\r\n";
    for (size_t i = 1; i < z.size(); ++i) {
        auto l = z[i];
        if (kopfname_ist(l, "connection") || kopfname_ist(l, "proxy-connection") ||
            kopfname_ist(l, "keep-alive") || kopfname_ist(l, "proxy-authorization") ||
            (host && kopfname_ist(l, "host")))
            continue;
        aus.append(l).append("\r\n");
    }
    if (host)
        aus += "Host: " + *host + "\r\n";
    aus += upgrade ? "Connection: Upgrade\r\n\r\n" : "Connection: close\r\n\r\n";
    return aus;
}

// Copies both ways until both sides have ended. With `antwort_kopf`, the heads of the server's answer
// are rewritten to end the connection (an upgrade answer 101 stays as it is).
void pumpen(int client, int server, bool antwort_kopf, bool upgrade) {
    bool client_offen = true, server_offen = true;
    bool kopf_offen = antwort_kopf;
    std::string kopfpuffer;
    char block[65536];
    while (client_offen || server_offen) {
        pollfd p[2] = {{client, static_cast<short>(client_offen ? POLLIN : 0), 0},
                       {server, static_cast<short>(server_offen ? POLLIN : 0), 0}};
        int r = ::poll(p, 2, LEERLAUF_FRIST_MS);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        for (int seite = 0; seite < 2; ++seite) {
            if (!(p[seite].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            int von = seite == 0 ? client : server, nach = seite == 0 ? server : client;
            ssize_t n = ::recv(von, block, sizeof block, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    return;
                (seite == 0 ? client_offen : server_offen) = false;
                ::shutdown(nach, SHUT_WR);
                continue;
            }
            std::string_view daten(block, static_cast<size_t>(n));
            if (seite == 1 && kopf_offen) {
                kopfpuffer.append(daten);
                while (kopf_offen) {
                    size_t ende = kopfpuffer.find("\r\n\r\n");
                    if (ende == std::string::npos) {
                        if (kopfpuffer.size() > KOPF_MAX)
                            return;
                        break;
                    }
                    auto z = zeilen(std::string_view(kopfpuffer).substr(0, ende + 2));
                    std::string_view status = z.empty() ? "" : z[0];
                    int code = status.size() >= 12 ? std::atoi(std::string(status.substr(9, 3)).c_str()) : 0;
                    std::string neu = code == 101 && upgrade
                                          ? kopfpuffer.substr(0, ende + 4)
                                          : kopf_umschreiben(z, std::string(status), false, nullptr);
                    if (!alles_senden(client, neu))
                        return;
                    kopfpuffer.erase(0, ende + 4);
                    // Interim answers (100 Continue) come before the real head.
                    kopf_offen = code >= 100 && code < 200 && code != 101;
                }
                if (!kopf_offen && !kopfpuffer.empty()) {
                    if (!alles_senden(client, kopfpuffer))
                        return;
                    kopfpuffer.clear();
                }
                continue;
            }
            if (!alles_senden(nach, daten))
                return;
        }
    }
}

void gesperrt_melden(std::string_view ziel) {
    std::string zeile = fmt::format("browser: gesperrt (eigenes Netz): {}\n", ziel);
    std::fwrite(zeile.data(), 1, zeile.size(), stderr);
    std::fflush(stderr);
}

} // namespace

struct NetzProxy::Innen {
    std::vector<std::string> ausnahmen;
    int lausch = -1;
    std::thread annehmer;
    std::mutex mutex;
    std::condition_variable leer;
    std::set<int> offen;
    int laufend = 0;
    bool ende = false;

    void annehmen();
    void bedienen(int client);
    void merken(int fd) {
        std::lock_guard l(mutex);
        offen.insert(fd);
    }
    void schliessen(int fd) {
        {
            std::lock_guard l(mutex);
            offen.erase(fd);
        }
        ::close(fd);
    }
};

void NetzProxy::Innen::annehmen() {
    while (true) {
        int fd = ::accept4(lausch, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            return;
        }
        std::unique_lock l(mutex);
        if (ende || laufend >= VERBINDUNGEN_MAX) {
            l.unlock();
            ::close(fd);
            if (ende)
                return;
            continue;
        }
        ++laufend;
        offen.insert(fd);
        l.unlock();
        std::thread([this, fd] {
            bedienen(fd);
            schliessen(fd);
            std::lock_guard g(mutex);
            if (--laufend == 0)
                leer.notify_all();
        }).detach();
    }
}

void NetzProxy::Innen::bedienen(int client) {
    std::string rest;
    auto kopf = kopf_lesen(client, rest);
    if (!kopf)
        return;
    auto z = zeilen(*kopf);
    if (z.empty())
        return;
    std::string_view erste = z[0];
    size_t l1 = erste.find(' '), l2 = erste.rfind(' ');
    if (l1 == std::string_view::npos || l2 == l1) {
        alles_senden(client, antwort(400, "Bad Request", "Anfrage unlesbar."));
        return;
    }
    std::string_view methode = erste.substr(0, l1), ziel = erste.substr(l1 + 1, l2 - l1 - 1),
                     version = erste.substr(l2 + 1);
    const bool tunnel = methode == "CONNECT";
    std::optional<Ziel> z_ziel;
    std::string pfad;
    if (tunnel) {
        z_ziel = ziel_lesen(ziel, "");
    } else if (basis::ascii_klein(ziel.substr(0, 7)) == "http://") {
        std::string_view nach = ziel.substr(7);
        size_t schnitt = nach.find_first_of("/?#");
        z_ziel = ziel_lesen(nach.substr(0, schnitt), "80");
        pfad = schnitt == std::string_view::npos ? "/" : std::string(nach.substr(schnitt));
        if (pfad.starts_with('?'))
            pfad.insert(0, "/");
        if (auto raute = pfad.find('#'); raute != std::string::npos)
            pfad.resize(raute);
    }
    if (!z_ziel) {
        alles_senden(client, antwort(400, "Bad Request", "Adresse unbrauchbar."));
        return;
    }
    auto aufgeloest = aufloesen(*z_ziel, ausnahmen);
    if (std::holds_alternative<Gesperrt>(aufgeloest)) {
        gesperrt_melden(tunnel ? std::string(ziel) : std::string(ziel.substr(0, ziel.find_first_of("?#"))));
        alles_senden(client, antwort(403, "Forbidden", GESPERRT));
        return;
    }
    if (auto* fehler = std::get_if<std::string>(&aufgeloest)) {
        alles_senden(client, antwort(502, "Bad Gateway", *fehler));
        return;
    }
    auto verbunden = verbinden(std::get<0>(aufgeloest));
    if (auto* fehler = std::get_if<std::string>(&verbunden)) {
        alles_senden(client, antwort(502, "Bad Gateway", "Verbindung fehlgeschlagen: " + *fehler));
        return;
    }
    int server = std::get<int>(verbunden);
    merken(server);
    if (tunnel) {
        if (alles_senden(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
            (rest.empty() || alles_senden(server, rest)))
            pumpen(client, server, false, false);
    } else {
        bool upgrade = std::any_of(z.begin() + 1, z.end(),
                                   [](std::string_view l) { return kopfname_ist(l, "upgrade"); });
        std::string neu = kopf_umschreiben(z, fmt::format("{} {} {}", methode, pfad, version), upgrade,
                                           &z_ziel->autoritaet);
        if (alles_senden(server, neu) && (rest.empty() || alles_senden(server, rest)))
            pumpen(client, server, true, upgrade);
    }
    schliessen(server);
}

NetzProxy::NetzProxy(std::vector<std::string> ausnahmen) : innen_(new Innen) {
    innen_->ausnahmen = std::move(ausnahmen);
}

NetzProxy::~NetzProxy() {
    {
        std::lock_guard l(innen_->mutex);
        innen_->ende = true;
        for (int fd : innen_->offen)
            ::shutdown(fd, SHUT_RDWR);
    }
    if (innen_->lausch >= 0)
        ::shutdown(innen_->lausch, SHUT_RDWR);
    if (innen_->annehmer.joinable())
        innen_->annehmer.join();
    {
        std::unique_lock l(innen_->mutex);
        for (int fd : innen_->offen)
            ::shutdown(fd, SHUT_RDWR);
        innen_->leer.wait(l, [&] { return innen_->laufend == 0; });
    }
    if (innen_->lausch >= 0)
        ::close(innen_->lausch);
    delete innen_;
}

bool NetzProxy::starten() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t laenge = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &laenge) != 0) {
        ::close(fd);
        return false;
    }
    innen_->lausch = fd;
    port_ = ntohs(a.sin_port);
    innen_->annehmer = std::thread([this] { innen_->annehmen(); });
    return true;
}

} // namespace desktop::browser
