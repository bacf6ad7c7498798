#pragma once
// The engine's HTTP service for the tests, on 127.0.0.1 with a port the system chose: scripted JSON
// per method and target (path with its query), a log of every request, and a switch that makes it
// take requests and close the connection without an answer, as an engine that is not running.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "test_hilfen.hpp"

namespace test {

class FakeEngine {
  public:
    struct Antwort {
        int status = 200;
        std::string koerper;
    };
    struct Anfrage {
        std::string methode;
        std::string ziel;
        std::string koerper;
        bool beantwortet = true;
    };

    FakeEngine() {
        std::tie(fd_, port_) = lauschen();
        if (fd_ >= 0)
            faden_ = std::thread([this] { annehmen(); });
    }
    ~FakeEngine() {
        ende_ = true;
        if (faden_.joinable())
            faden_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    uint16_t port() const { return port_; }
    // The provider base address as the server's setting names it.
    std::string basis() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

    // Answers for "METHOD target" in order; the last one serves every further request.
    void setzen(const std::string& schluessel, std::vector<Antwort> folge) {
        std::lock_guard l(mutex_);
        skripte_[schluessel] = {std::move(folge), 0};
    }
    void setzen(const std::string& schluessel, int status, std::string koerper) {
        setzen(schluessel, std::vector<Antwort>{{status, std::move(koerper)}});
    }
    // While off, every request is read and logged, and the connection closed without an answer.
    void aus(bool aus) { aus_ = aus; }
    std::vector<Anfrage> anfragen() {
        std::lock_guard l(mutex_);
        return log_;
    }
    // The logged requests as "METHOD target", in order.
    std::vector<std::string> ziele() {
        std::vector<std::string> liste;
        for (const auto& a : anfragen())
            liste.push_back(a.methode + " " + a.ziel);
        return liste;
    }
    void leeren() {
        std::lock_guard l(mutex_);
        log_.clear();
    }

  private:
    void annehmen() {
        while (!ende_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int verbindung = ::accept(fd_, nullptr, nullptr);
            if (verbindung < 0)
                continue;
            bedienen(verbindung);
            ::close(verbindung);
        }
    }
    static bool lesen(int fd, std::string& puffer) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0)
            return false;
        char block[8192];
        ssize_t n = ::read(fd, block, sizeof block);
        if (n <= 0)
            return false;
        puffer.append(block, static_cast<size_t>(n));
        return true;
    }
    void bedienen(int fd) {
        std::string roh;
        size_t kopf_ende;
        while ((kopf_ende = roh.find("\r\n\r\n")) == std::string::npos)
            if (!lesen(fd, roh))
                return;
        const std::string kopf = roh.substr(0, kopf_ende);
        size_t laenge = 0;
        for (size_t i = kopf.find("\r\n"); i != std::string::npos; i = kopf.find("\r\n", i + 2)) {
            std::string zeile = kopf.substr(i + 2, kopf.find("\r\n", i + 2) - i - 2);
            std::string klein;
            for (char c : zeile)
                klein += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (klein.rfind("content-length:", 0) == 0)
                laenge = std::stoul(zeile.substr(15));
        }
        while (roh.size() < kopf_ende + 4 + laenge)
            if (!lesen(fd, roh))
                return;
        Anfrage anfrage;
        const std::string erste = kopf.substr(0, kopf.find("\r\n"));
        anfrage.methode = erste.substr(0, erste.find(' '));
        anfrage.ziel = erste.substr(erste.find(' ') + 1, erste.rfind(' ') - erste.find(' ') - 1);
        anfrage.koerper = roh.substr(kopf_ende + 4, laenge);
        anfrage.beantwortet = !aus_;
        Antwort antwort{404, R"({"fehler":"unbekannt"})"};
        {
            std::lock_guard l(mutex_);
            log_.push_back(anfrage);
            if (auto it = skripte_.find(anfrage.methode + " " + anfrage.ziel); it != skripte_.end()) {
                auto& [folge, naechste] = it->second;
                antwort = folge[std::min(naechste, folge.size() - 1)];
                ++naechste;
            }
        }
        if (aus_)
            return;
        std::string text = "HTTP/1.1 " + std::to_string(antwort.status) +
                           " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(antwort.koerper.size()) + "\r\n\r\n" + antwort.koerper;
        for (size_t gesendet = 0; gesendet < text.size();) {
            ssize_t n = ::send(fd, text.data() + gesendet, text.size() - gesendet, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            gesendet += static_cast<size_t>(n);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> ende_{false};
    std::atomic<bool> aus_{false};
    std::thread faden_;
    std::mutex mutex_;
    std::map<std::string, std::pair<std::vector<Antwort>, size_t>> skripte_;
    std::vector<Anfrage> log_;
};

} // namespace test
