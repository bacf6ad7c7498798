#pragma once
// A fake engine service of a PC on loopback, as the server reaches it directly: one scripted JSON
// answer per path (404 for others), every request logged.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/lib.hpp"
#include "test_hilfen.hpp"

namespace test {

class FakeEngine {
  public:
    struct Anfrage {
        std::string methode, pfad, koerper;
    };
    FakeEngine() {
        std::tie(fd_, port_) = test::lauschen();
        faden_ = std::thread([this] { annehmen(); });
    }
    ~FakeEngine() {
        ende_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        faden_.join();
    }
    std::string basis() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void setzen(const std::string& pfad, int status, nlohmann::json koerper) {
        std::lock_guard l(mutex_);
        antworten_[pfad] = {status, std::move(koerper)};
    }
    std::vector<Anfrage> anfragen() {
        std::lock_guard l(mutex_);
        return log_;
    }

  private:
    void annehmen() {
        while (!ende_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            bedienen(c);
            ::close(c);
        }
    }
    void bedienen(int c) {
        std::string roh;
        char puffer[4096];
        size_t kopf_ende = std::string::npos;
        size_t laenge = 0;
        while (true) {
            if (kopf_ende == std::string::npos && (kopf_ende = roh.find("\r\n\r\n")) != std::string::npos) {
                std::string klein = lib::klein_unicode(roh.substr(0, kopf_ende));
                if (auto p = klein.find("content-length:"); p != std::string::npos)
                    laenge = std::stoul(klein.substr(p + 15));
            }
            if (kopf_ende != std::string::npos && roh.size() >= kopf_ende + 4 + laenge)
                break;
            ssize_t n = ::recv(c, puffer, sizeof puffer, 0);
            if (n <= 0)
                return;
            roh.append(puffer, static_cast<size_t>(n));
        }
        const auto zeile = roh.substr(0, roh.find("\r\n"));
        const auto erstes = zeile.find(' '), zweites = zeile.find(' ', erstes + 1);
        Anfrage a{zeile.substr(0, erstes), zeile.substr(erstes + 1, zweites - erstes - 1),
                  roh.substr(kopf_ende + 4, laenge)};
        std::pair<int, nlohmann::json> antwort{404, nlohmann::json{{"fehler", "unbekannt"}}};
        {
            std::lock_guard l(mutex_);
            log_.push_back(a);
            if (auto it = antworten_.find(a.pfad.substr(0, a.pfad.find('?'))); it != antworten_.end())
                antwort = it->second;
        }
        const std::string body = antwort.second.dump();
        const std::string text =
            "HTTP/1.1 " + std::to_string(antwort.first) +
            " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, text.data(), text.size(), MSG_NOSIGNAL);
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> ende_{false};
    std::thread faden_;
    std::mutex mutex_;
    std::map<std::string, std::pair<int, nlohmann::json>> antworten_;
    std::vector<Anfrage> log_;
};

} // namespace test
