// Decode rate of a 256-token completion through the engine tunnel's handler and a probe collector,
// against the same prompt ids sent straight to the engine, alternated in one run on one and on two
// emulated cards. The model is the engine's larger generated test model (about 115 MB of Q8_0).
#include "basis/basis.hpp"
#include "engine_api/tunnel.hpp"
#include "engine_api/wirt.hpp"
#include "lokale_engine/probe.hpp"

#include "kern-zustand.hpp"
#include "testmodelle.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace {

namespace ek = desktop::engine_kern;
namespace ea = desktop::engine_api;
namespace le = desktop::lokale_engine;
using nlohmann::json;
using Uhr = std::chrono::steady_clock;

const std::filesystem::path& ordner() {
    static const std::filesystem::path o = [] {
        auto p = std::filesystem::temp_directory_path() / ("desktop-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(p / "modelle");
        setenv("ZELTA_HIP_KARTEN", "1:24,2:24", 1);
        setenv("ZELTA_KI_KERN", "bibliothek", 1);
        setenv("ZELTA_KI_ORDNER", (p / "ki").c_str(), 1);
        setenv("ZELTA_KI_MODELLE", (p / "modelle").c_str(), 1);
        kern::protokollPfadSetzen((p / "kern.log").string());
        testgguf::testmodell(testgguf::grosseForm(), testgguf::Speicher::Q8_0, 1)
            .schreiben((p / "modelle" / "gross.gguf").string());
        std::atexit([] { std::filesystem::remove_all(ordner()); });
        return p;
    }();
    return o;
}

const std::string FRAGE =
    R"({"model":"gross","messages":[{"role":"user","content":"Erzähl mir etwas."}],)"
    R"("max_tokens":256,"denken":"aus","stream":true,"stream_options":{"include_usage":true}})";

void laden(const json& karten) {
    ordner();
    ek::entladen();
    for (int i = 0; i < 200; ++i) {
        ek::EngineAntwort a = ek::laden({{"modell", "gross"}, {"karten", karten}});
        if (a.status == 200)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    while (ek::laden_status()["zustand"] == "laedt")
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Tokens the engine generated for the ids and the seconds from the submit to the engine's report.
std::pair<size_t, double> direkt(const std::vector<uint32_t>& ids) {
    const auto beginn = Uhr::now();
    auto [id, kanal] = ek::anfrage_anmelden(ek::verteiler());
    desktop::main::kern_tabelle()->senden(id, 256, ids, std::nullopt);
    size_t n = 0;
    for (;;) {
        auto e = kanal->empfangen(std::chrono::seconds(120));
        if (!e || e->art != ek::KernEreignis::Art::token)
            break;
        n += e->token.size();
    }
    ek::anfrage_abmelden(ek::verteiler(), id);
    return {n, std::chrono::duration<double>(Uhr::now() - beginn).count()};
}

// The same prompt as a streamed chat completion through the tunnel handler into the probe's lean
// collector: the completion tokens of its usage chunk and the seconds of the whole call.
std::pair<size_t, double> getunnelt(const json& anfrage) {
    const auto beginn = Uhr::now();
    auto teile = std::make_shared<le::ProbeTeile>();
    ea::anfrage_weiterleiten(anfrage, le::probe_teile_sammler(teile));
    const double s = std::chrono::duration<double>(Uhr::now() - beginn).count();
    const std::string& t = teile->text;
    const size_t p = t.rfind("\"completion_tokens\":");
    return {p == std::string::npos ? 0 : std::strtoull(t.c_str() + p + 20, nullptr, 10), s};
}

void BM_TunnelGegenDirekt(benchmark::State& state) {
    const int karten = int(state.range(0));
    laden(karten == 1 ? json::array({"1"}) : json::array({"1", "2"}));
    auto tok = ek::tokenizer_laden(ordner() / "modelle" / "gross.gguf");
    auto a = engine::text_anfrage::anfrage_lesen(FRAGE, true, "high", nullptr, 0);
    auto ids64 = engine::tokenizer::kodieren_mit_sondertokens(tok.wert, a.wert.prompt).wert;
    const std::vector<uint32_t> ids(ids64.begin(), ids64.end());
    const json anfrage = {{"typ", "engine.anfrage"},
                          {"id", "bench"},
                          {"methode", "POST"},
                          {"pfad", "/v1/chat/completions"},
                          {"body", basis::base64(FRAGE)}};
    double tok_direkt = 0, s_direkt = 0, tok_tunnel = 0, s_tunnel = 0;
    bool tunnel_zuerst = false;
    for (auto _ : state) {
        // Alternated, each side going first every other time, so neither gains from the other's warm-up.
        std::pair<size_t, double> a, b;
        if (tunnel_zuerst) {
            b = getunnelt(anfrage);
            a = direkt(ids);
        } else {
            a = direkt(ids);
            b = getunnelt(anfrage);
        }
        tunnel_zuerst = !tunnel_zuerst;
        auto [n1, s1] = a;
        auto [n2, s2] = b;
        tok_direkt += double(n1);
        s_direkt += s1;
        tok_tunnel += double(n2);
        s_tunnel += s2;
    }
    state.counters["direkt_tok_s"] = tok_direkt / s_direkt;
    state.counters["tunnel_tok_s"] = tok_tunnel / s_tunnel;
    state.counters["anteil"] = (tok_tunnel / s_tunnel) / (tok_direkt / s_direkt);
    state.counters["token_direkt"] = tok_direkt / double(state.iterations());
    state.counters["token_tunnel"] = tok_tunnel / double(state.iterations());
    ek::entladen();
}
BENCHMARK(BM_TunnelGegenDirekt)->Arg(1)->Arg(2)->Iterations(8)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
