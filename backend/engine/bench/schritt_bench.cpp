// Decode steps per second of a generated model of about 110 MB of Q8_0 weights on one emulated card.
#include "abschnitt.hpp"
#include "ressourcen.hpp"
#include "testmodelle.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

void BM_Dekodierschritt(benchmark::State& state) {
    geraet::einrichten("1:8");
    const testgguf::Form form = testgguf::grosseForm();
    const std::string pfad =
        (std::filesystem::temp_directory_path() / ("kern-bench-" + std::to_string(getpid()) + ".gguf"))
            .string();
    testgguf::testmodell(form, testgguf::Speicher::Q8_0, 1).schreiben(pfad);
    {
        kern::GgufModell modell = kern::ggufOeffnen(pfad);
        kern::Modellform f = kern::hyperparameterLesen(modell);
        Abschnitt ab;
        ab.einzelkarteLaden(modell, f, 4096);
        Steuer* st = ab.steuer;
        st->tok[0] = 17;
        st->n = 1;
        state.counters["MB"] = double(ab.w.block.groesse) / 1e6;
        int schritte = 0;
        for (auto _ : state) {
            if (schritte == 3000) { // stay inside the cache
                ab.zustandLeeren();
                st->n = 1;
                schritte = 0;
            }
            ab.schritt();
            hipStreamSynchronize(ab.st);
            ++schritte;
        }
        state.counters["Schritte/s"] =
            benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
        kern::karteFreigeben(0, nullptr);
        kern::hostAlleFreigeben(nullptr);
    }
    std::filesystem::remove(pfad);
}
BENCHMARK(BM_Dekodierschritt)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace
