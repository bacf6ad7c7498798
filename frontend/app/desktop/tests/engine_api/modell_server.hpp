// A stand-in of the server's local model routes on 127.0.0.1 (port 0): the catalogue GET
// /api/v1/lokale-engine and the files GET /api/v1/lokale-engine/datei/{name} with one "bytes=N-" range,
// both behind the account's bearer token. It records every request's path and head, and can refuse the
// account, break a connection after some bytes, send more than it lists, or send slowly.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace modell_server {

struct Anfrage {
    std::string pfad;
    std::map<std::string, std::string> kopf; // names in lower case
};

class ModellServer {
  public:
    // What the catalogue answers and which file bodies it serves.
    nlohmann::json katalog;
    std::map<std::string, std::string> dateien;
    std::string token = "zxpr_testkonto";
    std::atomic<bool> verweigern{false};       // 403 on every route
    std::atomic<bool> datei_verweigern{false}; // 403 only on the file route
    std::atomic<size_t> abbrechen_nach{0};     // first file answer: close after this many body bytes
    std::atomic<size_t> zusatz{0};             // bytes sent beyond the file's body
    std::atomic<int> pause_je_64k_ms{0};       // sends slowly
    std::atomic<size_t> gesendet{0};           // file body bytes sent so far
    std::string umleiten;                      // when set: 302 to this address plus the path

    ModellServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "ModellServer: bind/listen";
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        faden_ = std::thread([this] { annehmen(); });
    }
    ~ModellServer() {
        ende_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        faden_.join();
        std::lock_guard l(sperre_);
        for (auto& t : verbindungen_)
            t.join();
    }
    std::string adresse() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Anfrage> anfragen() {
        std::lock_guard l(sperre_);
        return log_;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> ende_{false};
    std::thread faden_;
    std::mutex sperre_;
    std::vector<std::thread> verbindungen_;
    std::vector<Anfrage> log_;
    std::atomic<bool> schon_abgebrochen_{false};

    void annehmen() {
        while (!ende_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                return;
            std::lock_guard l(sperre_);
            verbindungen_.emplace_back([this, c] {
                bedienen(c);
                ::close(c);
            });
        }
    }

    static bool alles_senden(int c, const char* d, size_t n) {
        while (n > 0) {
            const ssize_t k = ::send(c, d, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            d += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }
    static void antworten(int c, int status, const std::string& koerper, const std::string& kopf = "") {
        const std::string text = "HTTP/1.1 " + std::to_string(status) +
                                 " X\r\ncontent-length: " + std::to_string(koerper.size()) +
                                 "\r\nconnection: close\r\n" + kopf + "\r\n" + koerper;
        alles_senden(c, text.data(), text.size());
    }

    void bedienen(int c) {
        std::string kopf;
        char b[4096];
        while (kopf.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, b, sizeof b, 0);
            if (n <= 0)
                return;
            kopf.append(b, static_cast<size_t>(n));
        }
        Anfrage a;
        const size_t zeilenende = kopf.find("\r\n");
        const std::string erste = kopf.substr(0, zeilenende);
        const size_t l1 = erste.find(' '), l2 = erste.rfind(' ');
        a.pfad = erste.substr(l1 + 1, l2 - l1 - 1);
        for (size_t p = zeilenende + 2; p < kopf.size();) {
            const size_t e = kopf.find("\r\n", p);
            if (e == std::string::npos || e == p)
                break;
            const std::string z = kopf.substr(p, e - p);
            const size_t dp = z.find(':');
            if (dp != std::string::npos) {
                std::string name = z.substr(0, dp);
                for (char& ch : name)
                    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                a.kopf[name] = z.substr(z.find_first_not_of(' ', dp + 1));
            }
            p = e + 2;
        }
        {
            std::lock_guard l(sperre_);
            log_.push_back(a);
        }
        if (!umleiten.empty())
            return antworten(c, 302, "", "location: " + umleiten + a.pfad + "\r\n");
        const auto auth = a.kopf.find("authorization");
        if (auth == a.kopf.end() || auth->second != "Bearer " + token)
            return antworten(c, 401, R"({"fehler":"nicht_angemeldet","meldung":"Bitte anmelden."})");
        if (verweigern)
            return antworten(c, 403, R"({"fehler":"verboten","meldung":"Dafür fehlt dir das Recht."})");
        if (a.pfad == "/api/v1/lokale-engine")
            return antworten(c, 200, katalog.dump());
        const std::string vorn = "/api/v1/lokale-engine/datei/";
        if (a.pfad.rfind(vorn, 0) != 0 || !dateien.count(a.pfad.substr(vorn.size())))
            return antworten(c, 404, R"({"fehler":"nicht_gefunden","meldung":"Nicht gefunden."})");
        if (datei_verweigern)
            return antworten(c, 403, R"({"fehler":"verboten","meldung":"Dafür fehlt dir das Recht."})");
        const std::string inhalt = dateien.at(a.pfad.substr(vorn.size())) + std::string(zusatz.load(), 'z');
        size_t ab = 0;
        int status = 200;
        std::string zusatzkopf;
        if (auto r = a.kopf.find("range"); r != a.kopf.end()) {
            ab = std::stoull(r->second.substr(6));
            status = 206;
            zusatzkopf = "content-range: bytes " + std::to_string(ab) + "-" +
                         std::to_string(inhalt.size() - 1) + "/" + std::to_string(inhalt.size()) + "\r\n";
        }
        const std::string koerper = inhalt.substr(ab);
        const std::string text = "HTTP/1.1 " + std::to_string(status) +
                                 " X\r\ncontent-length: " + std::to_string(koerper.size()) +
                                 "\r\nconnection: close\r\n" + zusatzkopf + "\r\n";
        if (!alles_senden(c, text.data(), text.size()))
            return;
        size_t grenze = koerper.size();
        if (abbrechen_nach > 0 && !schon_abgebrochen_.exchange(true))
            grenze = std::min(grenze, abbrechen_nach.load());
        for (size_t p = 0; p < grenze && !ende_; p += 65536) {
            if (pause_je_64k_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_je_64k_ms.load()));
            const size_t stueck = std::min<size_t>(65536, grenze - p);
            if (!alles_senden(c, koerper.data() + p, stueck))
                return;
            gesendet += stueck;
        }
    }
};

} // namespace modell_server
