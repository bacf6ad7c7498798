// The model-compatible stream against the fake provider on loopback: time to the first event of a
// streamed /v1/messages through the server (the claude road, relayed from the provider) beside the
// same request sent to the fake provider directly, in one run.
// Run by hand: build/backend/server-programm/bench/kompat_bench [requests]
#include "bench_hilfen.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace {

using bench::ms;
using bench::perzentil;
using bench::Uhr;
using nlohmann::json;

double erstes_ereignis(uint16_t port, const std::string& token, const std::string& koerper) {
    const auto start = Uhr::now();
    test::StromLeser leser(port, "/v1/messages", {.token = token, .koerper = koerper});
    auto rahmen = leser.naechster_rahmen(std::chrono::seconds(10));
    const double t = ms(Uhr::now() - start);
    if (!rahmen || rahmen->find("message_start") == std::string::npos)
        std::fprintf(stderr, "kein erstes Ereignis (Status %d)\n", leser.status());
    return t;
}

} // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 200;
    test::TempOrdner ordner;
    test::FakeAnbieter fake;
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {
        test::sse_anthropic({{{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 5}}}}}}}),
        test::sse_anthropic(
            {{{"type", "message_delta"}, {"usage", {{"output_tokens", 3}}}}, {{"type", "message_stop"}}})};
    fake.antworten({s});

    auto konfig = programm::konfig_vorgabe();
    konfig.arbeit = ordner / "arbeit";
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig);
    test::konto_anlegen(zustand, {.id = "a"});
    const std::string token =
        test::programm_token_anlegen(zustand, {.konto = "a", .name = "b", .bereich = "/v1/"});
    {
        auto db = zustand.db();
        db->exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.claude', '" +
                 fake.basis() + "')");
        SQLite::Statement a(db.verbindung(),
                            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, "
                            "im_pool, aktiv, erstellt_at, geaendert_at) VALUES ('ac', 'a', 'claude', "
                            "'abo', 'A', ?1, 0, 1, 't', 't')");
        a.bind(1, geheim::versiegeln(*zustand.schluessel, R"({"access_token":"tok","ablauf_ms":0})"));
        a.exec();
    }
    http::Router router = programm::router_bauen(zustand);
    auto lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    std::thread dienst([&] { lauscher.bedienen(router, zustand, 4); });

    const std::string koerper = json({{"model", "haiku"},
                                      {"max_tokens", 10},
                                      {"stream", true},
                                      {"messages", {{{"role", "user"}, {"content", "Hi"}}}}})
                                    .dump();
    // Warm both roads (connection caches, statement cache) before measuring.
    for (int i = 0; i < 5; ++i) {
        erstes_ereignis(fake.port(), "", koerper);
        erstes_ereignis(lauscher.port(), token, koerper);
    }
    // The server's own writer (another provider): its head events go out before the model call.
    const std::string eigen = json({{"model", "lokal/x"},
                                    {"max_tokens", 10},
                                    {"stream", true},
                                    {"messages", {{{"role", "user"}, {"content", "Hi"}}}}})
                                  .dump();
    std::vector<double> direkt, server, schreiber;
    for (int i = 0; i < n; ++i) {
        direkt.push_back(erstes_ereignis(fake.port(), "", koerper));
        server.push_back(erstes_ereignis(lauscher.port(), token, koerper));
        schreiber.push_back(erstes_ereignis(lauscher.port(), token, eigen));
    }
    const double d50 = perzentil(direkt, 0.5), s50 = perzentil(server, 0.5);
    std::printf("%d Anfragen, Zeit bis zum ersten Ereignis (ms)\n", n);
    std::printf("  Anbieter direkt:  Median %.3f  p90 %.3f\n", d50, perzentil(direkt, 0.9));
    std::printf("  über den Server:  Median %.3f  p90 %.3f\n", s50, perzentil(server, 0.9));
    std::printf("  Verhältnis Median: %.2fx\n", s50 / d50);
    std::printf("  eigener Schreiber: Median %.3f  p90 %.3f\n", perzentil(schreiber, 0.5),
                perzentil(schreiber, 0.9));
    lauscher.beenden();
    dienst.join();
    return 0;
}
