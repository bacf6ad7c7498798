// Answers through the real server against the fake provider asked directly, on loopback: time to
// the first token of one send (on a fresh database and beside a chat of 10,000 messages), 100
// sends at once with 500 tokens each (wall time, first tokens, CPU), and the server's memory
// before, right after and a while after the runs.
// Run by hand: build/backend/server-programm/bench/antwort_bench [parallel sends] [quiet seconds]
#include "bench_hilfen.hpp"
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using bench::ms;
using bench::perzentil;
using bench::Uhr;
using nlohmann::json;

constexpr int TOKENS = 500;

// 500 tokens, one chunk each, 2 ms apart: about one second per answer.
test::Skript langsame_antwort() {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    for (int i = 0; i < TOKENS; ++i)
        s.stuecke.push_back(test::sse_openai({{{"choices", {{{"delta", {{"content", "wort "}}}}}}}}, false));
    s.stuecke.push_back(test::sse_openai(
        {{{"choices", json::array()}, {"usage", {{"prompt_tokens", 30}, {"completion_tokens", TOKENS}}}}}));
    s.pause = std::chrono::milliseconds(2);
    return s;
}

struct Zeiten {
    double erstes_ms = -1; // first token
    double ende_ms = -1;
};

// One POST on its own connection, read until the end marker or the close; when the first token
// and the end came.
Zeiten strom_messen(uint16_t port, const std::string& pfad, const std::string& token,
                    const std::string& koerper, const std::string& erstes, const std::string& ende) {
    Zeiten z;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(port);
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int eins = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &eins, sizeof eins);
    auto start = Uhr::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) {
        ::close(fd);
        return z;
    }
    std::string anfrage = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                      "Content-Type: application/json\r\nContent-Length: {}\r\n",
                                      pfad, koerper.size());
    if (!token.empty())
        anfrage += "Authorization: Bearer " + token + "\r\n";
    anfrage += "\r\n" + koerper;
    if (::send(fd, anfrage.data(), anfrage.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(anfrage.size())) {
        ::close(fd);
        return z;
    }
    std::string gelesen;
    char puffer[16384];
    for (;;) {
        ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
        if (n <= 0)
            break;
        size_t vorher = gelesen.size() > 64 ? gelesen.size() - 64 : 0;
        gelesen.append(puffer, static_cast<size_t>(n));
        if (z.erstes_ms < 0 && gelesen.find(erstes, vorher) != std::string::npos)
            z.erstes_ms = ms(Uhr::now() - start);
        if (gelesen.find(ende, vorher) != std::string::npos)
            break;
    }
    z.ende_ms = ms(Uhr::now() - start);
    ::close(fd);
    if (gelesen.find(ende) == std::string::npos) {
        std::printf("  ohne Ende: %s\n", gelesen.substr(0, 300).c_str());
        z.ende_ms = -1;
    }
    return z;
}

const std::string FAKE_ERSTES = "\"content\"";
const std::string FAKE_ENDE = "[DONE]";
const std::string SERVER_ERSTES = "event: text";
const std::string SERVER_ENDE = "event: ende";

Zeiten direkt(const test::FakeAnbieter& fake) {
    json anfrage = {{"model", "qwen-test"},
                    {"stream", true},
                    {"messages", json::array({{{"role", "user"}, {"content", "Hallo"}}})}};
    return strom_messen(fake.port(), "/v1/chat/completions", "", anfrage.dump(), FAKE_ERSTES, FAKE_ENDE);
}

// The body the server sent last (system text, tools, history: some 60 KB), sent directly: the
// provider's own work on a larger request is then on both sides of the comparison.
Zeiten direkt_wie_der_server(test::FakeAnbieter& fake) {
    const auto anfragen = fake.anfragen();
    for (auto it = anfragen.rbegin(); it != anfragen.rend(); ++it)
        if (it->koerper.find("\"tools\"") != std::string::npos)
            return strom_messen(fake.port(), "/v1/chat/completions", "", it->koerper, FAKE_ERSTES, FAKE_ENDE);
    return direkt(fake);
}

Zeiten ueber_server(uint16_t port, const std::string& token, const std::string& chat, int i) {
    return strom_messen(port, "/api/v1/chats/" + chat + "/nachrichten", token,
                        json{{"text", "Frage " + std::to_string(i)}}.dump(), SERVER_ERSTES, SERVER_ENDE);
}

double eigene_cpu_s() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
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

// Time to first token, one send after the other: median and p90 added by the server, against a
// short request and against the server's own body.
void erstes_token_messen(const char* titel, test::FakeAnbieter& fake, uint16_t port, const std::string& token,
                         const std::string& chat) {
    constexpr int RUNDEN = 15;
    std::vector<double> d, g, s;
    for (int i = 0; i < RUNDEN; ++i) {
        d.push_back(direkt(fake).erstes_ms);
        g.push_back(direkt_wie_der_server(fake).erstes_ms);
        s.push_back(ueber_server(port, token, chat, i).erstes_ms);
    }
    std::printf("%s: erstes Token direkt p50 %.2f ms, über den Server p50 %.2f ms (p90 %.2f), Zuschlag p50 "
                "%.2f ms; direkt mit dem Körper des Servers p50 %.2f ms, Zuschlag dagegen p50 %.2f ms\n",
                titel, perzentil(d, 0.5), perzentil(s, 0.5), perzentil(s, 0.9),
                perzentil(s, 0.5) - perzentil(d, 0.5), perzentil(g, 0.5),
                perzentil(s, 0.5) - perzentil(g, 0.5));
}

} // namespace

int main(int argc, char** argv) {
    const int parallel = argc > 1 ? std::stoi(argv[1]) : 100;
    const int ruhe = argc > 2 ? std::stoi(argv[2]) : 20;
    test::TempOrdner ordner;
    test::FakeAnbieter fake;
    fake.antworten({langsame_antwort()});
    const std::string db_pfad = ordner / "zelta.db";
    std::string token;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .hauptnutzer = true});
        token = test::sitzung_anlegen(db, {.konto = "a"});
        for (int i = 0; i < parallel; ++i)
            test::chat_anlegen(
                db, {.id = "c" + std::to_string(i), .titel = "", .anbieter = "lokal", .modell = "qwen-test"});
        db::einstellung_setzen(db, "modell.basis.lokal", fake.basis() + "/v1/");
    }
    auto umgebung = test::server_umgebung(
        0, db_pfad, ordner.pfad().string(),
        {{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}, {"ZELTA_ARBEIT", ordner / "arbeit"}});
    std::optional<test::Server> server;
    server.emplace(umgebung);
    if (!server->warten_auf("(DB")) {
        std::printf("Server startet nicht: %s\n", server->fehlerausgabe().c_str());
        return 1;
    }
    const uint16_t port = server->port();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rss_leer = rss_mb(server->pid());
    const std::string threads_leer = test::prozess_status(server->pid(), "Threads:");
    std::printf("Last vorher: %s\n", last().c_str());

    // A first send warms up what a server start leaves cold.
    ueber_server(port, token, "c0", 0);
    erstes_token_messen("Frische Datenbank", fake, port, token, "c0");

    // Another chat with 10,000 messages beside it.
    {
        test::DbZiel db(db_pfad);
        db::Transaktion t(db.verbindung());
        test::chat_anlegen(db.verbindung(), {.id = "gross", .anbieter = "lokal", .modell = "qwen-test"});
        const std::string absatz(400, 'x');
        for (int i = 0; i < 10000; ++i) {
            bool ki = i % 2 == 1;
            test::nachricht_anlegen(
                db.verbindung(),
                {.chat = "gross",
                 .rolle = ki ? "ki" : "nutzer",
                 .text = absatz,
                 .ts = fmt::format("2026-02-01T{:02}:{:02}:{:02}.000Z", i / 3600, (i / 60) % 60, i % 60),
                 .tokens_ein = ki ? std::optional<int64_t>(900) : std::nullopt});
        }
        t.commit();
    }
    erstes_token_messen("Neben 10.000 Nachrichten", fake, port, token, "c1");

    // Many at once: first the fake alone, then the same through the server, one chat each.
    auto gleichzeitig = [&](const char* titel, auto&& einzeln, int pid) {
        std::vector<Zeiten> zeiten(static_cast<size_t>(parallel));
        double cpu_server = pid > 0 ? bench::prozess_cpu_s(pid) : 0;
        double cpu_eigen = eigene_cpu_s();
        auto start = Uhr::now();
        std::vector<std::thread> faeden;
        for (int i = 0; i < parallel; ++i)
            faeden.emplace_back([&, i] { zeiten[static_cast<size_t>(i)] = einzeln(i); });
        for (auto& f : faeden)
            f.join();
        double wand = ms(Uhr::now() - start);
        std::vector<double> erste;
        int fehlend = 0;
        for (const auto& z : zeiten) {
            erste.push_back(z.erstes_ms);
            fehlend += z.ende_ms < 0;
        }
        std::printf("%s: %d gleichzeitig, Wandzeit %.0f ms, erstes Token p50 %.1f ms / max %.1f ms, "
                    "CPU Bench-Prozess (Fake und Leser) %.2f s",
                    titel, parallel, wand, perzentil(erste, 0.5), perzentil(erste, 1.0),
                    eigene_cpu_s() - cpu_eigen);
        if (pid > 0)
            std::printf(", CPU Server %.2f s", bench::prozess_cpu_s(pid) - cpu_server);
        std::printf(", ohne Ende %d\n", fehlend);
        return wand;
    };
    double wand_fake = gleichzeitig(
        "Fake direkt", [&](int) { return direkt(fake); }, 0);
    double wand_server = gleichzeitig(
        "Über den Server", [&](int i) { return ueber_server(port, token, "c" + std::to_string(i), i); },
        server->pid());
    std::printf("Wandzeit Server / Fake: %.2fx\n", wand_server / wand_fake);
    std::printf("Last nachher: %s\n", last().c_str());

    const double rss_nach = rss_mb(server->pid());
    const std::string threads_nach = test::prozess_status(server->pid(), "Threads:");
    std::this_thread::sleep_for(std::chrono::seconds(ruhe));
    std::printf("Server-RSS: %.1f MB im Leerlauf, %.1f MB nach den Läufen, %.1f MB nach %d s Ruhe\n",
                rss_leer, rss_nach, rss_mb(server->pid()), ruhe);
    std::printf("Server-Threads: %s im Leerlauf, %s nach den Läufen, %s nach der Ruhe\n",
                threads_leer.c_str(), threads_nach.c_str(),
                test::prozess_status(server->pid(), "Threads:").c_str());
    server.reset();
    return 0;
}
