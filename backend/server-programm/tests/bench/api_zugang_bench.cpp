// Time to the first streamed byte of a chat completion: through the per-user endpoint (key check,
// gates, log record, forwarding to the engine address) against the same fake engine asked
// directly, in the same run. Each request opens its own connection, as a client without pooling.
// The argument is the fake engine's time to its first token in milliseconds (0: at once; 20: a
// short prefill), so the endpoint's own share shows against both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "api_zugang/api_zugang.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "http/http.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;

const std::string KOERPER = json{{"model", "lokal-7b"},
                                 {"stream", true},
                                 {"messages", json::array({{{"role", "user"}, {"content", "Hallo"}}})}}
                                .dump();

std::atomic<int> erste_ms{0};

test::Skript strom(const test::AufgezeichneteAnfrage&) {
    test::Skript s;
    s.pause = std::chrono::milliseconds(erste_ms.load());
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(
                     {{{"choices", json::array({{{"index", 0}, {"delta", {{"content", "Hal"}}}}})}}}, false),
                 test::sse_openai({{{"choices", json::array()},
                                    {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}}})};
    return s;
}

// Seconds from connecting until the first "data:" of the body has arrived; the rest is read away.
double erstes_byte(uint16_t port, const std::string& ziel, const std::string& host,
                   const std::string& schluessel) {
    const auto start = std::chrono::steady_clock::now();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int eins = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &eins, sizeof eins);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    std::string text = "POST " + ziel + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
                       (schluessel.empty() ? "" : "Authorization: Bearer " + schluessel + "\r\n") +
                       "Content-Type: application/json\r\nContent-Length: " + std::to_string(KOERPER.size()) +
                       "\r\n\r\n" + KOERPER;
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string roh;
    char puffer[16384];
    double sekunden = -1;
    for (;;) {
        ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
        if (n <= 0)
            break;
        roh.append(puffer, static_cast<size_t>(n));
        if (sekunden < 0) {
            size_t kopf = roh.find("\r\n\r\n");
            if (kopf != std::string::npos && roh.find("data:", kopf) != std::string::npos)
                sekunden = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        // The fake engine keeps its connections open: the last chunk ends the answer.
        if (roh.ends_with("\r\n0\r\n\r\n"))
            break;
    }
    ::close(fd);
    return sekunden;
}

struct Aufbau {
    test::TempOrdner ordner;
    test::FakeAnbieter engine;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    http::Router router = programm::router_bauen(zustand);
    std::thread dienst;
    std::string schluessel;

    ereignisse::ServerKonfig konfig() {
        auto c = programm::konfig_vorgabe();
        c.arbeit = ordner / "arbeit";
        return c;
    }
    Aufbau() {
        engine.antworten_mit(strom);
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 4); });
        test::konto_anlegen(zustand,
                            {.id = "k", .anzeigename = "Team7", .rolle = "staff", .hauptnutzer = true});
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "api.engine_basis", engine.basis() + "/v1");
        db::einstellung_setzen(db.verbindung(), "engine.token", "aus");
        // The minute window would refuse the benchmark's requests after the first 120.
        db::einstellung_setzen(db.verbindung(), "api.limit_pro_minute", "1000000000");
        auto neu = api_zugang::schluessel_anlegen(db, "k", "Bench", std::nullopt, std::nullopt);
        schluessel = std::get<0>(neu).schluessel;
    }
    ~Aufbau() {
        lauscher.beenden();
        dienst.join();
    }
};

Aufbau& aufbau() {
    static Aufbau* a = new Aufbau();
    return *a;
}

void direkt(benchmark::State& state) {
    auto& a = aufbau();
    erste_ms = static_cast<int>(state.range(0));
    for (auto _ : state)
        state.SetIterationTime(erstes_byte(a.engine.port(), "/v1/chat/completions", "127.0.0.1", ""));
}
BENCHMARK(direkt)->UseManualTime()->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(20)->Iterations(300);

void endpunkt(benchmark::State& state) {
    auto& a = aufbau();
    erste_ms = static_cast<int>(state.range(0));
    for (auto _ : state)
        state.SetIterationTime(
            erstes_byte(a.lauscher.port(), "/team7/v1/chat/completions", "api.localhost", a.schluessel));
}
BENCHMARK(endpunkt)->UseManualTime()->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(20)->Iterations(300);

} // namespace

BENCHMARK_MAIN();
