// The home-network job loop: fetches the server's jobs over HTTP, runs them and posts the results.
#include "bruecke/felder.hpp"
#include "heimnetz/heimnetz.hpp"

#include "basis/basis.hpp"
#include "geraet.hpp"
#include "lib/text.hpp"
#include "ordner.hpp"
#include "pc_dateien/pc_dateien.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace desktop::heimnetz {

namespace {

using nlohmann::json;

std::string kodieren(const std::string& name) {
    static const char* HEX = "0123456789ABCDEF";
    std::string aus;
    for (unsigned char c : name) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
            aus.push_back(char(c));
        else {
            aus.push_back('%');
            aus.push_back(HEX[c >> 4]);
            aus.push_back(HEX[c & 15]);
        }
    }
    return aus;
}

// A TCP connection to host:port within 3 s.
std::pair<bool, std::string> tcp_pruefen(const std::string& host, int64_t port) {
    addrinfo hinweis{};
    hinweis.ai_socktype = SOCK_STREAM;
    addrinfo* liste = nullptr;
    if (int e = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hinweis, &liste); e != 0)
        return {false, "tcp " + host + ":" + std::to_string(port) + ": " + gai_strerror(e)};
    std::string fehler = "keine Adresse";
    bool offen = false;
    for (addrinfo* a = liste; a && !offen; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            offen = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 3000) == 1) {
                int so = 0;
                socklen_t l = sizeof so;
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &l);
                offen = so == 0;
                if (!offen)
                    fehler = std::strerror(so);
            } else {
                fehler = "Zeitlimit (3 s)";
            }
        } else {
            fehler = std::strerror(errno);
        }
        ::close(fd);
    }
    freeaddrinfo(liste);
    const std::string ziel = host + ":" + std::to_string(port);
    return offen ? std::pair{true, "tcp " + ziel + ": offen"}
                 : std::pair{false, "tcp " + ziel + ": " + fehler};
}

} // namespace

std::pair<bool, std::string> auftrag_ausfuehren(const json& auftrag) {
    const std::string aktion = felder::text(auftrag, "aktion");
    std::pair<bool, std::string> ergebnis;
    if (aktion == "ping") {
        const std::string host = felder::text(auftrag, "host");
        if (host.empty() || host.starts_with("-"))
            ergebnis = {false, "Feld „host“ fehlt."};
        else {
            auto befehl = geraet::befehl_neu("ping");
            befehl.argumente = {"-c", "1", "-W", "2", "--", host};
            befehl.umgebung = basis::umgebung_uebernehmen({"PATH", "LANG"});
            befehl.zeitlimit = std::chrono::seconds(10);
            befehl.behalten_max = 64u << 10;
            auto e = basis::prozess_ausfuehren(befehl);
            if (e.ende == basis::ProzessEnde::nicht_gestartet)
                ergebnis = {false, "ping startet nicht: " + e.fehler.message()};
            else
                ergebnis = {e.ende == basis::ProzessEnde::beendet && e.exit_code == 0,
                            lib::trimmen_unicode(e.ausgabe + e.fehlerausgabe)};
        }
    } else if (aktion == "tcp") {
        const auto port =
            auftrag.is_object() && auftrag.contains("port") && auftrag["port"].is_number_integer()
                ? auftrag["port"].get<int64_t>()
                : 0;
        if (port < 1 || port > 65535)
            ergebnis = {false, "Feld „port“ (1–65535) fehlt."};
        else
            ergebnis = tcp_pruefen(felder::text(auftrag, "host"), port);
    } else if (aktion == "http") {
        HttpKlient klient(15);
        const std::string methode = felder::text(auftrag, "methode") == "POST" ? "POST" : "GET";
        const std::string koerper = felder::text(auftrag, "body");
        HttpKlient::Antwort a;
        if (!klient.gueltig())
            ergebnis = {false, "HTTP-Client lässt sich nicht anlegen"};
        else if (auto f = klient.anfragen(methode.c_str(), felder::text(auftrag, "url"), "",
                                          methode == "POST" ? &koerper : nullptr, 20000, a))
            ergebnis = {false, *f};
        else
            ergebnis = {true,
                        "HTTP " + std::to_string(a.status) + "\n" + lib::zeichen_anfang(a.koerper, 20000)};
    } else {
        ergebnis = {false, "Aktion „" + aktion + "“ kann dieser PC noch nicht ausführen."};
    }
    pc_dateien::protokoll_zeile(ordner::app_ordner() / "heimnetz-protokoll.log",
                                aktion.empty() ? "?" : aktion, felder::text(auftrag, "id"),
                                (ergebnis.first ? "ok: " : "fehler: ") + ergebnis.second);
    return ergebnis;
}

Fehlertext einmal_abholen(HttpKlient& klient, const std::string& server, const std::string& token) {
    HttpKlient::Antwort a;
    if (auto f = klient.anfragen("GET", server + "/api/v1/heimnetz/abholen?name=" + kodieren(rechnername()),
                                 token, nullptr, 64u << 20, a))
        return f;
    if (a.status < 200 || a.status > 299)
        return "abholen: " + std::to_string(a.status) + " " + a.grund;
    json antwort = json::parse(a.koerper, nullptr, false);
    if (antwort.is_discarded())
        return std::string("abholen: Antwort ist kein JSON");
    if (antwort.is_object() && antwort.contains("an") && antwort["an"] == json(false)) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return std::nullopt;
    }
    if (!antwort.is_object() || !antwort.contains("auftrag") || !antwort["auftrag"].is_object() ||
        !antwort["auftrag"].contains("id") || !antwort["auftrag"]["id"].is_string())
        return std::nullopt;
    const json& auftrag = antwort["auftrag"];
    auto [ok, text] = auftrag_ausfuehren(auftrag);
    const std::string ergebnis = json{{"id", auftrag["id"]}, {"ok", ok}, {"text", text}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    HttpKlient::Antwort b;
    if (auto f = klient.anfragen("POST", server + "/api/v1/heimnetz/ergebnis", token, &ergebnis, 1u << 20, b))
        return f;
    if (b.status < 200 || b.status > 299)
        return "ergebnis: " + std::to_string(b.status) + " " + b.grund;
    return std::nullopt;
}

void abholschleife() {
    HttpKlient klient(40);
    if (!klient.gueltig())
        return;
    std::chrono::seconds pause{2};
    while (true) {
        const json werte = einstellungen_lesen();
        const std::string token = felder::text(werte, "token"), server = felder::text(werte, "server");
        if (!werte.is_object() || token.empty() || server.empty() ||
            (werte.contains("an") && werte["an"] == json(false))) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            continue;
        }
        if (einmal_abholen(klient, server, token)) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::seconds(30));
        } else {
            pause = std::chrono::seconds(2);
        }
    }
}

} // namespace desktop::heimnetz
