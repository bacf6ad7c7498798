// Decode steps per second of the generated Q8_0 models of about 120 and 900 MB on one emulated card,
// and the weight bytes they read per second against the machine's read bandwidth (BM_Lesebandbreite).
#include "abschnitt.hpp"
#include "bench-modelle.hpp"
#include "ressourcen.hpp"

#include <benchmark/benchmark.h>

namespace {

// Arg 0: the 120 MB model, 1: the 900 MB one; Arg 1: the pool's threads, 0 = all the process may use.
void BM_Dekodierschritt(benchmark::State& state) {
    const bool gross = state.range(0) != 0;
    geraet::faedenSetzen(int(state.range(1)));
    geraet::einrichten("1:8");
    {
        kern::GgufModell modell = kern::ggufOeffnen(kern_bench::modellPfad(gross));
        kern::Modellform f = kern::hyperparameterLesen(modell);
        Abschnitt ab;
        ab.einzelkarteLaden(modell, f, 4096);
        Steuer* st = ab.steuer;
        st->tok[0] = 17;
        st->n = 1;
        const double mb = double(ab.w.block.groesse) / 1e6;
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
        state.counters["MB"] = mb;
        state.counters["Faeden"] = geraet::faeden();
        state.counters["Schritte/s"] =
            benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
        state.counters["Gewichte_GB/s"] =
            benchmark::Counter(double(state.iterations()) * mb / 1e3, benchmark::Counter::kIsRate);
        kern::karteFreigeben(0, nullptr);
        kern::hostAlleFreigeben(nullptr);
    }
    geraet::faedenSetzen(0);
}
BENCHMARK(BM_Dekodierschritt)
    ->ArgsProduct({{0, 1}, {1, 4, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

} // namespace
