// Memory bandwidth of the Q8_0 matrix-vector product on all cores, beside this machine's plain copy
// bandwidth: the product reads every weight once per token, so the copy rate is its ceiling.
#include "hip-geraet.hpp"
#include "matrix.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr int M = 8192, K = 8192; // 64 MiB of quants, 4 MiB of scales

void BM_Speicherkopie(benchmark::State& state) {
    const size_t n = size_t(M) * K;
    std::vector<char> a(n, 1), b(n, 0);
    // The copy is split over the cores like the product, so both use the whole machine.
    for (auto _ : state) {
        geraet::parallel(int64_t(n), int64_t(1) << 20, [&](int64_t von, int64_t bis) {
            std::memcpy(b.data() + von, a.data() + von, size_t(bis - von));
        });
        benchmark::DoNotOptimize(b.data());
    }
    // Bytes read; a copy also writes as many.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Speicherkopie)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GemvQ8(benchmark::State& state) {
    std::vector<int8_t> daten(size_t(M) * K);
    std::vector<uint16_t> skalen(size_t(M) * K / 32, 0x3c00);
    for (size_t i = 0; i < daten.size(); ++i)
        daten[i] = int8_t(i * 2654435761u >> 24);
    std::vector<int8_t> xq(K, 3);
    std::vector<float> xs(K / 32, 0.01f), y(M);
    Matrix m;
    m.daten = daten.data();
    m.skalen = skalen.data();
    m.M = M;
    m.K = K;
    for (auto _ : state) {
        m.gemv1(xq.data(), xs.data(), y.data(), false, nullptr);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(daten.size() + skalen.size() * 2));
}
BENCHMARK(BM_GemvQ8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
