// HTTP throughput of the real server against nginx serving the same bytes, both on loopback and
// loaded by wrk in turn: /api/info, the signed-in chat list of an account with 50 and with 5,000
// chats, and a history page (300 of 10,000 messages) at 1, 4 and 16 connections. Also the server's
// memory idle, right after the runs and after a quiet while. nginx and wrk come from scripts/setup.
// Run by hand: build/backend/server-programm/bench/http_bench [seconds per run] [quiet seconds]
// [part of a target's name: only the runs of matching targets]
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Ziel {
    std::string name;
    std::string pfad;
    std::string token;
    std::string datei;      // nginx's copy of the body
    std::string nginx_pfad; // where nginx serves it
};

struct Messung {
    double pro_s = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    std::string fehler;
};

double dauer_ms(const std::string& wert) {
    double zahl = std::stod(wert);
    if (wert.ends_with("us"))
        return zahl / 1000;
    if (wert.ends_with("ms"))
        return zahl;
    if (wert.ends_with("s"))
        return zahl * 1000;
    return zahl;
}

// One wrk run: requests per second and latency percentiles from its --latency report.
Messung wrk(uint16_t port, const std::string& pfad, const std::string& token, int threads, int verbindungen,
            int sekunden) {
    std::string befehl = fmt::format("wrk -t{} -c{} -d{}s --latency", threads, verbindungen, sekunden);
    if (!token.empty())
        befehl += " -H 'Authorization: Bearer " + token + "'";
    befehl += fmt::format(" 'http://127.0.0.1:{}{}' 2>&1", port, pfad);
    Messung m;
    FILE* rohr = ::popen(befehl.c_str(), "r");
    if (!rohr) {
        m.fehler = "wrk nicht startbar";
        return m;
    }
    std::string ausgabe;
    char puffer[4096];
    while (size_t n = std::fread(puffer, 1, sizeof puffer, rohr))
        ausgabe.append(puffer, n);
    ::pclose(rohr);
    std::istringstream zeilen(ausgabe);
    std::string zeile;
    while (std::getline(zeilen, zeile)) {
        std::istringstream w(zeile);
        std::string erstes, zweites;
        w >> erstes >> zweites;
        if (erstes == "Requests/sec:")
            m.pro_s = std::stod(zweites);
        else if (erstes == "50%")
            m.p50_ms = dauer_ms(zweites);
        else if (erstes == "99%")
            m.p99_ms = dauer_ms(zweites);
        else if (erstes == "Non-2xx" || erstes == "Socket")
            m.fehler += zeile + " ";
    }
    if (m.pro_s == 0)
        m.fehler += ausgabe;
    return m;
}

int nginx_starten(const test::TempOrdner& ordner, uint16_t port, const std::vector<Ziel>& ziele) {
    std::string orte;
    for (const auto& z : ziele) {
        orte += fmt::format("    location = {} {{ default_type application/json; alias {}; }}\n",
                            z.nginx_pfad, z.datei);
    }
    std::string konfig =
        fmt::format("{}worker_processes auto;\npid {}/nginx.pid;\nerror_log {}/nginx.err warn;\ndaemon off;\n"
                    "events {{ worker_connections 4096; }}\n"
                    "http {{\n  access_log off;\n  client_body_temp_path {}/t;\n  proxy_temp_path {}/t;\n"
                    "  fastcgi_temp_path {}/t;\n  uwsgi_temp_path {}/t;\n  scgi_temp_path {}/t;\n"
                    "  server {{\n    listen 127.0.0.1:{};\n{}  }}\n}}\n",
                    ::geteuid() == 0 ? "user root;\n" : "", ordner.pfad().string(), ordner.pfad().string(),
                    ordner.pfad().string(), ordner.pfad().string(), ordner.pfad().string(),
                    ordner.pfad().string(), ordner.pfad().string(), port, orte);
    std::ofstream(ordner / "nginx.conf") << konfig;
    std::string c = ordner / "nginx.conf";
    std::string p = ordner.pfad().string() + "/";
    std::vector<char*> argv = {const_cast<char*>("nginx"),
                               const_cast<char*>("-p"),
                               p.data(),
                               const_cast<char*>("-c"),
                               c.data(),
                               nullptr};
    // nginx writes nothing to the bench's output, so a pipe behind it closes with the bench.
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    posix_spawn_file_actions_addopen(&aktionen, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&aktionen, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int fehler = ::posix_spawnp(&pid, "nginx", &aktionen, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&aktionen);
    return fehler == 0 ? pid : -1;
}

double rss_mb(int pid) {
    std::string wert = test::prozess_status(pid, "VmRSS:");
    return wert == "?" ? -1 : std::stod(wert) / 1024;
}

std::string last() {
    std::ifstream datei("/proc/loadavg");
    std::string a, b, c;
    datei >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace

int main(int argc, char** argv) {
    const int sekunden = argc > 1 ? std::stoi(argv[1]) : 5;
    const int ruhe = argc > 2 ? std::stoi(argv[2]) : 20;
    const std::string nur = argc > 3 ? argv[3] : "";
    test::TempOrdner ordner;
    const std::string db_pfad = ordner / "zelta.db";
    std::vector<Ziel> ziele;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        db::Transaktion t(db);
        const std::string absatz(400, 'x');
        auto konto_mit_chats = [&](const std::string& konto, int chats) {
            test::konto_anlegen(db, {.id = konto});
            for (int i = 0; i < chats; ++i) {
                std::string chat = fmt::format("{}-{}", konto, i);
                std::string zeit = fmt::format("2026-01-01T00:{:02}:{:02}.{:03}Z", (i / 60000) % 60,
                                               (i / 1000) % 60, i % 1000);
                test::chat_anlegen(db, {.id = chat,
                                        .konto = konto,
                                        .titel = "Chat " + std::to_string(i),
                                        .erstellt_at = zeit,
                                        .geaendert_at = zeit});
                test::nachricht_anlegen(db, {.chat = chat, .text = "Frage", .ts = zeit});
                test::nachricht_anlegen(db, {.chat = chat, .rolle = "ki", .text = "Antwort", .ts = zeit});
            }
            return test::sitzung_anlegen(db, {.konto = konto});
        };
        std::string token50 = konto_mit_chats("k50", 50);
        std::string token5000 = konto_mit_chats("k5000", 5000);
        test::konto_anlegen(db, {.id = "h"});
        test::chat_anlegen(db, {.id = "verlauf", .konto = "h", .anbieter = "lokal", .modell = "qwen-test"});
        for (int i = 0; i < 10000; ++i) {
            std::string zeit =
                fmt::format("2026-02-01T{:02}:{:02}:{:02}.000Z", i / 3600, (i / 60) % 60, i % 60);
            bool ki = i % 2 == 1;
            test::nachricht_anlegen(db,
                                    {.chat = "verlauf",
                                     .rolle = ki ? "ki" : "nutzer",
                                     .text = absatz + std::to_string(i),
                                     .ts = zeit,
                                     .anbieter = ki ? std::optional<std::string>("lokal") : std::nullopt,
                                     .modell = ki ? std::optional<std::string>("qwen-test") : std::nullopt,
                                     .tokens_ein = ki ? std::optional<int64_t>(900 + i) : std::nullopt,
                                     .tokens_aus = ki ? std::optional<int64_t>(120) : std::nullopt});
        }
        std::string token_h = test::sitzung_anlegen(db, {.konto = "h"});
        t.commit();
        ziele = {
            {"GET /api/info", "/api/info", "", ordner / "info.json", "/api/info"},
            {"Chatliste, 50 Chats", "/api/v1/chats", token50, ordner / "chats50.json", "/chats50"},
            {"Chatliste, 5.000 Chats", "/api/v1/chats", token5000, ordner / "chats5000.json", "/chats5000"},
            {"Verlaufsseite 300 von 10.000", "/api/v1/chats/verlauf", token_h, ordner / "verlauf.json",
             "/verlauf"}};
    }

    test::Server server(test::server_umgebung(0, db_pfad, ordner.pfad().string(),
                                              {{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}}));
    if (!server.warten_auf("(DB")) {
        std::printf("Server startet nicht: %s\n", server.fehlerausgabe().c_str());
        return 1;
    }
    const uint16_t port = server.port();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("Server-Prozess: %d\n", server.pid());
    std::fflush(stdout);
    const double rss_start = rss_mb(server.pid());
    // nginx serves exactly the bytes the server answered.
    for (const auto& z : ziele) {
        test::HttpAntwort a;
        try {
            a = test::anfrage(port, "GET", z.pfad, {.token = z.token});
        } catch (const std::exception& e) {
            std::printf("%s: %s\n%s\n", z.pfad.c_str(), e.what(), server.fehlerausgabe().c_str());
            return 1;
        }
        if (a.status != 200) {
            std::printf("%s: %d %s\n", z.pfad.c_str(), a.status, a.koerper.c_str());
            return 1;
        }
        std::ofstream(z.datei, std::ios::binary) << a.koerper;
    }
    // nginx cannot report a port it chose itself: it gets one the system just handed out and
    // released, and a start that lost that port to another process in between is tried again.
    uint16_t nginx_port = 0;
    int nginx = -1;
    bool nginx_laeuft = false;
    for (int versuch = 0; versuch < 5 && !nginx_laeuft; ++versuch) {
        auto [fd, frei] = test::lauschen();
        if (fd < 0)
            break;
        ::close(fd);
        nginx_port = frei;
        nginx = nginx_starten(ordner, nginx_port, ziele);
        nginx_laeuft = nginx > 0 && test::warten_bis([&] {
                           if (::waitpid(nginx, nullptr, WNOHANG) == nginx) {
                               nginx = -1;
                               return true;
                           }
                           try {
                               return test::anfrage(nginx_port, "GET", "/api/info").status == 200;
                           } catch (const std::exception&) {
                               return false;
                           }
                       }) &&
                       nginx > 0;
        if (!nginx_laeuft && nginx > 0) {
            ::kill(nginx, SIGQUIT);
            ::waitpid(nginx, nullptr, 0);
            nginx = -1;
        }
    }
    // nginx ends with the bench, also when it leaves early.
    std::unique_ptr<int, void (*)(int*)> nginx_ende(&nginx, [](int* pid) {
        if (*pid > 0) {
            ::kill(*pid, SIGQUIT);
            ::waitpid(*pid, nullptr, 0);
        }
    });
    if (!nginx_laeuft) {
        std::printf("nginx startet nicht\n");
        return 1;
    }

    std::printf("Last vorher: %s\n", last().c_str());
    std::printf("%-32s %5s %12s %9s %9s %12s %9s %9s %7s\n", "Ziel", "Verb.", "Server/s", "p50 ms", "p99 ms",
                "nginx/s", "p50 ms", "p99 ms", "Anteil");
    struct Lauf {
        size_t ziel;
        int threads, verbindungen;
    };
    const std::vector<Lauf> laeufe = {{0, 4, 64}, {1, 4, 64}, {2, 4, 64}, {3, 1, 1}, {3, 4, 4}, {3, 4, 16}};
    for (const auto& l : laeufe) {
        const Ziel& z = ziele[l.ziel];
        if (z.name.find(nur) == std::string::npos)
            continue;
        Messung s = wrk(port, z.pfad, z.token, l.threads, l.verbindungen, sekunden);
        Messung n = wrk(nginx_port, z.nginx_pfad, z.token, l.threads, l.verbindungen, sekunden);
        std::printf("%-32s %5d %12.0f %9.2f %9.2f %12.0f %9.2f %9.2f %6.2fx\n", ziele[l.ziel].name.c_str(),
                    l.verbindungen, s.pro_s, s.p50_ms, s.p99_ms, n.pro_s, n.p50_ms, n.p99_ms,
                    n.pro_s > 0 ? s.pro_s / n.pro_s : 0.0);
        if (!s.fehler.empty())
            std::printf("  Server: %s\n", s.fehler.c_str());
        if (!n.fehler.empty())
            std::printf("  nginx: %s\n", n.fehler.c_str());
    }
    std::printf("Last nachher: %s\n", last().c_str());
    const double rss_nach = rss_mb(server.pid());
    std::this_thread::sleep_for(std::chrono::seconds(ruhe));
    std::printf(
        "Server-RSS: %.1f MB im Leerlauf, %.1f MB nach den Läufen, %.1f MB nach %d s Ruhe (davon anonym "
        "%s, Dateien %s)\n",
        rss_start, rss_nach, rss_mb(server.pid()), ruhe,
        test::prozess_status(server.pid(), "RssAnon:").c_str(),
        test::prozess_status(server.pid(), "RssFile:").c_str());
    return 0;
}
