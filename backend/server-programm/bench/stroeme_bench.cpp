// Benchmark of open event streams against the real server on loopback: 10,000 streams on one
// account, then 10,000 spread over 100 accounts. Prints how long an event takes to reach all of its
// subscribers (p50, p99), the server's memory and threads, and how fast /api/info answers
// meanwhile. Run by hand: build/backend/server-programm/bench/stroeme_bench [streams]
#include "bench_hilfen.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using bench::ms;
using bench::perzentil;
using bench::Uhr;

struct Strom {
    int fd = -1;
    size_t konto = 0;
    std::string gelesen;
    size_t gesehen = 0; // events "chats" seen so far
};

class Stroeme {
  public:
    explicit Stroeme(uint16_t port) : port_(port), ep_(epoll_create1(0)) {}
    ~Stroeme() {
        for (auto& s : alle_)
            close(s.fd);
        close(ep_);
    }

    void oeffnen(const std::string& token, size_t konto, size_t anzahl) {
        for (size_t i = 0; i < anzahl; ++i) {
            int fd = test::ereignisstrom_oeffnen(port_, token);
            if (fd < 0) {
                std::perror("connect");
                std::exit(1);
            }
            alle_.push_back({fd, konto, {}, 0});
        }
    }

    void anmelden_beim_epoll() {
        for (size_t i = 0; i < alle_.size(); ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = i;
            epoll_ctl(ep_, EPOLL_CTL_ADD, alle_[i].fd, &e);
        }
    }

    // Reads until every stream of `konto` (all when npos) holds `text` `n` times; the time each
    // got there, or an empty list after the wait.
    std::vector<Uhr::time_point> warten(const std::string& text, size_t n, size_t konto,
                                        std::chrono::seconds frist) {
        std::vector<Uhr::time_point> zeiten;
        size_t offen = 0;
        for (auto& s : alle_)
            offen += betrifft(s, konto) && zaehlen(s, text) < n;
        auto ende = Uhr::now() + frist;
        epoll_event ereignisse[512];
        char puffer[8192];
        while (offen > 0 && Uhr::now() < ende) {
            int k = epoll_wait(ep_, ereignisse, 512, 100);
            auto jetzt = Uhr::now();
            for (int j = 0; j < k; ++j) {
                Strom& s = alle_[ereignisse[j].data.u64];
                for (;;) {
                    ssize_t r = recv(s.fd, puffer, sizeof puffer, 0);
                    if (r <= 0)
                        break;
                    bool vorher = zaehlen(s, text) >= n;
                    s.gelesen.append(puffer, static_cast<size_t>(r));
                    if (!vorher && betrifft(s, konto) && zaehlen(s, text) >= n) {
                        zeiten.push_back(jetzt);
                        --offen;
                    }
                }
            }
        }
        return offen == 0 ? zeiten : std::vector<Uhr::time_point>{};
    }

    size_t anzahl() const { return alle_.size(); }

  private:
    static bool betrifft(const Strom& s, size_t konto) {
        return konto == std::string::npos || s.konto == konto;
    }
    static size_t zaehlen(const Strom& s, const std::string& text) {
        size_t n = 0;
        for (size_t p = s.gelesen.find(text); p != std::string::npos; p = s.gelesen.find(text, p + 1))
            ++n;
        return n;
    }

    uint16_t port_;
    int ep_;
    std::vector<Strom> alle_;
};

void info_messen(uint16_t port, const char* wann) {
    std::vector<double> dauer;
    for (int i = 0; i < 200; ++i) {
        auto t0 = Uhr::now();
        auto a = test::anfrage(port, "GET", "/api/info");
        dauer.push_back(ms(Uhr::now() - t0));
        if (a.status != 200)
            std::printf("  /api/info: Status %d\n", a.status);
    }
    std::printf("  /api/info %s: p50 %.2f ms, p99 %.2f ms\n", wann, perzentil(dauer, 0.5),
                perzentil(dauer, 0.99));
}

// Publishes `runden` events, each to one account, and reports the time until every subscriber of
// that account had it.
void verteilen(uint16_t port, Stroeme& stroeme, const std::vector<std::string>& tokens, size_t konten,
               int runden) {
    std::vector<double> p99_je_runde, alle;
    std::vector<size_t> gesendet(konten, 0);
    for (int r = 0; r < runden; ++r) {
        size_t konto = static_cast<size_t>(r) % konten;
        auto t0 = Uhr::now();
        auto a = test::anfrage(port, "POST", "/api/v1/chats",
                               {.token = tokens[konto], .koerper = R"({"anbieter":"claude","modell":"m"})"});
        if (a.status != 201) {
            std::printf("  Chat anlegen: Status %d %s\n", a.status, a.koerper.c_str());
            return;
        }
        ++gesendet[konto];
        auto zeiten = stroeme.warten("event: chats", gesendet[konto], konten == 1 ? std::string::npos : konto,
                                     std::chrono::seconds(30));
        if (zeiten.empty()) {
            std::printf("  Runde %d: nicht alle Abonnenten erreicht\n", r);
            return;
        }
        std::vector<double> d;
        for (auto t : zeiten)
            d.push_back(ms(t - t0));
        alle.insert(alle.end(), d.begin(), d.end());
        p99_je_runde.push_back(perzentil(d, 0.99));
    }
    std::printf("  Ereignis bis zum Abonnenten: p50 %.1f ms, p99 %.1f ms (über %zu Zustellungen); "
                "schlechteste Runde p99 %.1f ms\n",
                perzentil(alle, 0.5), perzentil(alle, 0.99), alle.size(),
                *std::max_element(p99_je_runde.begin(), p99_je_runde.end()));
}

void szenario(const char* name, size_t stroeme_gesamt, size_t konten) {
    test::TempOrdner ordner;
    std::string db_pfad = ordner / "zelta.db";
    std::vector<std::string> tokens;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        for (size_t k = 0; k < konten; ++k) {
            std::string id = "k" + std::to_string(k);
            test::konto_anlegen(db, {.id = id});
            tokens.push_back(test::sitzung_anlegen(db, {.konto = id}));
        }
    }
    uint16_t port = test::freier_port();
    test::Server server(test::server_umgebung(port, db_pfad, ordner.pfad().string()));
    if (!server.warten_auf("(DB")) {
        std::printf("Server startet nicht: %s\n", server.fehlerausgabe().c_str());
        std::exit(1);
    }
    std::printf("%s: %zu Ströme über %zu Konten\n", name, stroeme_gesamt, konten);
    std::printf("  Server im Leerlauf: RSS%s, Threads%s\n",
                test::prozess_status(server.pid(), "VmRSS:").c_str(),
                test::prozess_status(server.pid(), "Threads:").c_str());
    info_messen(port, "ohne Ströme");

    Stroeme stroeme(port);
    auto t0 = Uhr::now();
    for (size_t k = 0; k < konten; ++k)
        stroeme.oeffnen(tokens[k], k, stroeme_gesamt / konten);
    stroeme.anmelden_beim_epoll();
    auto verbunden = stroeme.warten("event: verbunden", 1, std::string::npos, std::chrono::seconds(120));
    if (verbunden.empty()) {
        std::printf("  nicht alle Ströme verbunden\n");
        std::exit(1);
    }
    std::printf("  %zu Ströme verbunden in %.0f ms\n", stroeme.anzahl(), ms(Uhr::now() - t0));
    std::printf("  Server mit offenen Strömen: RSS%s, Threads%s\n",
                test::prozess_status(server.pid(), "VmRSS:").c_str(),
                test::prozess_status(server.pid(), "Threads:").c_str());
    verteilen(port, stroeme, tokens, konten, konten == 1 ? 20 : 100);
    info_messen(port, "mit offenen Strömen");
    std::printf("  danach: RSS%s\n", test::prozess_status(server.pid(), "VmRSS:").c_str());
}

} // namespace

int main(int argc, char** argv) {
    size_t anzahl = argc > 1 ? std::stoul(argv[1]) : 10000;
    rlimit grenze{};
    getrlimit(RLIMIT_NOFILE, &grenze);
    grenze.rlim_cur = grenze.rlim_max;
    setrlimit(RLIMIT_NOFILE, &grenze);
    if (grenze.rlim_cur < anzahl + 100) {
        std::printf("Die Dateigrenze (%llu) reicht nicht für %zu Ströme.\n",
                    static_cast<unsigned long long>(grenze.rlim_cur), anzahl);
        return 1;
    }
    szenario("Ein Konto", anzahl, 1);
    szenario("Hundert Konten", anzahl, 100);
}
