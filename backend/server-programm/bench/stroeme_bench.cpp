// Benchmark of open event streams against the real server on loopback: 10,000 streams on one
// account, then 10,000 spread over 100 accounts. Prints how long the request that publishes an
// event (POST /api/v1/chats) takes without streams and with them, how long the event takes to reach
// all of its subscribers (p50, p99), the server's memory and threads (also right after the streams
// ended and after a quiet while), and how fast /api/info answers meanwhile.
// Run by hand: build/backend/server-programm/bench/stroeme_bench [streams] [quiet seconds]
#include "bench_hilfen.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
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
    std::string text;    // what gesehen counts
    size_t gesehen = 0;  // times `text` was seen so far
    size_t geprueft = 0; // where the next count starts in gelesen
};

// The reading side spreads the streams over a few threads, each with its own epoll: one thread
// reading 10,000 sockets would measure its own pace, not the server's.
constexpr size_t LESER = 8;

class Stroeme {
  public:
    explicit Stroeme(uint16_t port) : port_(port) {
        for (auto& ep : ep_)
            ep = epoll_create1(0);
    }
    ~Stroeme() {
        for (auto& s : alle_)
            close(s.fd);
        for (int ep : ep_)
            close(ep);
    }

    void oeffnen(const std::string& token, size_t konto, size_t anzahl) {
        for (size_t i = 0; i < anzahl; ++i) {
            int fd = test::ereignisstrom_oeffnen(port_, token);
            if (fd < 0) {
                std::perror("connect");
                std::exit(1);
            }
            alle_.push_back({fd, konto, {}, {}, 0, 0});
        }
    }

    void anmelden_beim_epoll() {
        for (size_t i = 0; i < alle_.size(); ++i) {
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = i;
            epoll_ctl(ep_[i % LESER], EPOLL_CTL_ADD, alle_[i].fd, &e);
        }
    }

    // Reads until every stream of `konto` (all when npos) holds `text` `n` times; the time each
    // got there, or an empty list after the wait.
    std::vector<Uhr::time_point> warten(const std::string& text, size_t n, size_t konto,
                                        std::chrono::seconds frist) {
        auto ende = Uhr::now() + frist;
        std::vector<std::vector<Uhr::time_point>> je_leser(LESER);
        std::vector<char> fertig(LESER, 0);
        std::vector<std::thread> leser;
        for (size_t l = 0; l < LESER; ++l)
            leser.emplace_back([&, l] { fertig[l] = lesen(l, text, n, konto, ende, je_leser[l]); });
        for (auto& t : leser)
            t.join();
        std::vector<Uhr::time_point> zeiten;
        for (size_t l = 0; l < LESER; ++l) {
            if (!fertig[l])
                return {};
            zeiten.insert(zeiten.end(), je_leser[l].begin(), je_leser[l].end());
        }
        return zeiten;
    }

    size_t anzahl() const { return alle_.size(); }

  private:
    // One reader's share: the streams i with i % LESER == l.
    bool lesen(size_t l, const std::string& text, size_t n, size_t konto, Uhr::time_point ende,
               std::vector<Uhr::time_point>& zeiten) {
        size_t offen = 0;
        for (size_t i = l; i < alle_.size(); i += LESER) {
            Strom& s = alle_[i];
            if (s.text != text) {
                s.text = text;
                s.gesehen = 0;
                s.geprueft = 0;
                zaehlen(s, text);
            }
            offen += betrifft(s, konto) && s.gesehen < n;
        }
        epoll_event ereignisse[512];
        char puffer[8192];
        while (offen > 0 && Uhr::now() < ende) {
            int k = epoll_wait(ep_[l], ereignisse, 512, 100);
            for (int j = 0; j < k; ++j) {
                Strom& s = alle_[ereignisse[j].data.u64];
                for (;;) {
                    ssize_t r = recv(s.fd, puffer, sizeof puffer, MSG_DONTWAIT);
                    if (r <= 0)
                        break;
                    bool vorher = s.gesehen >= n;
                    s.gelesen.append(puffer, static_cast<size_t>(r));
                    zaehlen(s, text);
                    if (!vorher && betrifft(s, konto) && s.gesehen >= n) {
                        zeiten.push_back(Uhr::now());
                        --offen;
                    }
                }
            }
        }
        return offen == 0;
    }

    static bool betrifft(const Strom& s, size_t konto) {
        return konto == std::string::npos || s.konto == konto;
    }
    // Counts `text` in what came since the last count: the reader of 10,000 streams must not
    // rescan every buffer from the start on each read, or its own time is what gets measured. A
    // match starting before `geprueft` lay wholly in data already counted.
    static void zaehlen(Strom& s, const std::string& text) {
        for (size_t p = s.gelesen.find(text, s.geprueft); p != std::string::npos;
             p = s.gelesen.find(text, p + 1))
            ++s.gesehen;
        s.geprueft = s.gelesen.size() >= text.size() ? s.gelesen.size() - text.size() + 1 : 0;
    }

    uint16_t port_;
    std::array<int, LESER> ep_{};
    std::vector<Strom> alle_;
};

double eigene_cpu_s() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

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

// POST /api/v1/chats of the first account, `runden` times: p50 and p99 of its answer time.
void anlegen_messen(uint16_t port, const std::string& token, int runden, const char* wann) {
    std::vector<double> dauer;
    for (int i = 0; i < runden; ++i) {
        auto t0 = Uhr::now();
        auto a = test::anfrage(port, "POST", "/api/v1/chats",
                               {.token = token, .koerper = R"({"anbieter":"claude","modell":"m"})"});
        dauer.push_back(ms(Uhr::now() - t0));
        if (a.status != 201)
            std::printf("  Chat anlegen: Status %d\n", a.status);
    }
    std::printf("  POST /api/v1/chats %s: p50 %.2f ms, p99 %.2f ms\n", wann, perzentil(dauer, 0.5),
                perzentil(dauer, 0.99));
}

// Publishes `runden` events, each to one account, and reports the time until every subscriber of
// that account had it, and how long the publishing request took.
void verteilen(uint16_t port, Stroeme& stroeme, const std::vector<std::string>& tokens, size_t konten,
               int runden) {
    std::vector<double> p99_je_runde, alle, antwort;
    std::vector<size_t> gesendet(konten, 0);
    const double cpu_vorher = eigene_cpu_s();
    const auto wand_vorher = Uhr::now();
    for (int r = 0; r < runden; ++r) {
        size_t konto = static_cast<size_t>(r) % konten;
        auto t0 = Uhr::now();
        auto a = test::anfrage(port, "POST", "/api/v1/chats",
                               {.token = tokens[konto], .koerper = R"({"anbieter":"claude","modell":"m"})"});
        antwort.push_back(ms(Uhr::now() - t0));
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
    std::printf("  POST /api/v1/chats, der das Ereignis sendet: p50 %.2f ms, p99 %.2f ms\n",
                perzentil(antwort, 0.5), perzentil(antwort, 0.99));
    std::printf("  Leser (Bench-Prozess): CPU %.2f s in %.2f s Wandzeit\n", eigene_cpu_s() - cpu_vorher,
                ms(Uhr::now() - wand_vorher) / 1000);
}

// The server's resident memory, and how much of it is its own heap rather than mapped files (the
// program's pages count as resident once touched, and stay so).
std::string speicher(int pid) {
    auto kb = [&](const char* feld) {
        std::string wert = test::prozess_status(pid, feld);
        return wert == "?" ? wert : std::to_string(std::stoll(wert) / 1024) + " MB";
    };
    return kb("VmRSS:") + " (anonym " + kb("RssAnon:") + ")";
}

void szenario(const char* name, size_t stroeme_gesamt, size_t konten, int ruhe) {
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
    test::Server server(test::server_umgebung(0, db_pfad, ordner.pfad().string()));
    if (!server.warten_auf("(DB")) {
        std::printf("Server startet nicht: %s\n", server.fehlerausgabe().c_str());
        std::exit(1);
    }
    const uint16_t port = server.port();
    std::printf("%s: %zu Ströme über %zu Konten (Server-Prozess %d)\n", name, stroeme_gesamt, konten,
                server.pid());
    std::printf("  Server im Leerlauf: RSS %s, Threads%s\n", speicher(server.pid()).c_str(),
                test::prozess_status(server.pid(), "Threads:").c_str());
    info_messen(port, "ohne Ströme");
    anlegen_messen(port, tokens[0], 50, "ohne Ströme");

    auto stroeme_ptr = std::make_unique<Stroeme>(port);
    Stroeme& stroeme = *stroeme_ptr;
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
    std::printf("  Server mit offenen Strömen: RSS %s, Threads%s\n", speicher(server.pid()).c_str(),
                test::prozess_status(server.pid(), "Threads:").c_str());
    verteilen(port, stroeme, tokens, konten, konten == 1 ? 20 : 100);
    info_messen(port, "mit offenen Strömen");
    std::printf("  danach: RSS %s\n", speicher(server.pid()).c_str());
    stroeme_ptr.reset();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("  Ströme geschlossen: RSS %s, Threads%s\n", speicher(server.pid()).c_str(),
                test::prozess_status(server.pid(), "Threads:").c_str());
    std::this_thread::sleep_for(std::chrono::seconds(ruhe));
    std::printf("  %d s später: RSS %s, Threads%s\n", ruhe, speicher(server.pid()).c_str(),
                test::prozess_status(server.pid(), "Threads:").c_str());
}

} // namespace

int main(int argc, char** argv) {
    size_t anzahl = argc > 1 ? std::stoul(argv[1]) : 10000;
    int ruhe = argc > 2 ? std::stoi(argv[2]) : 20;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    rlimit grenze{};
    getrlimit(RLIMIT_NOFILE, &grenze);
    grenze.rlim_cur = grenze.rlim_max;
    setrlimit(RLIMIT_NOFILE, &grenze);
    if (grenze.rlim_cur < anzahl + 100) {
        std::printf("Die Dateigrenze (%llu) reicht nicht für %zu Ströme.\n",
                    static_cast<unsigned long long>(grenze.rlim_cur), anzahl);
        return 1;
    }
    szenario("Ein Konto", anzahl, 1, ruhe);
    szenario("Hundert Konten", anzahl, 100, ruhe);
}
