// The Q8_0 and BF16 matrix-vector products on 1, 4 and all threads beside the machine's read bandwidth
// on the same threads: a vectorised sum over a buffer larger than the caches. A product reads every
// weight once per token, so that sum is its ceiling (a copy would count its writes too).
#include "bench-modelle.hpp"
#include "hip-geraet.hpp"

#include <benchmark/benchmark.h>

#include <immintrin.h>
#include <vector>

namespace {

constexpr int M = 8192, K = 8192; // Q8_0: 64 MiB of quants and 4 MiB of scales; BF16: 128 MiB

// Args: the pool's threads, 0 = as many as the process may use.
void faedenArgumente(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
}

int faedenSetzen(const benchmark::State& state) {
    geraet::faedenSetzen(int(state.range(0)));
    return geraet::faeden();
}

__attribute__((target("avx2"))) int summe(const uint8_t* p, int64_t n) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (int64_t i = 0; i + 128 <= n; i += 128) {
        a = _mm256_add_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
        b = _mm256_add_epi32(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
        c = _mm256_add_epi32(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
        d = _mm256_add_epi32(d, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
    }
    const __m256i s = _mm256_add_epi32(_mm256_add_epi32(a, b), _mm256_add_epi32(c, d));
    return _mm256_extract_epi32(s, 0) ^ _mm256_extract_epi32(s, 7);
}

void BM_Lesebandbreite(benchmark::State& state) {
    const int n = faedenSetzen(state);
    const int64_t groesse = int64_t(M) * K * 2;
    std::vector<uint8_t> puffer(size_t(groesse), 1);
    for (auto _ : state) {
        geraet::parallel(groesse, int64_t(1) << 20, [&](int64_t von, int64_t bis) {
            int s = summe(puffer.data() + von, bis - von);
            benchmark::DoNotOptimize(s);
        });
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * groesse);
    state.counters["Faeden"] = n;
    geraet::faedenSetzen(0);
}
BENCHMARK(BM_Lesebandbreite)->Apply(faedenArgumente);

void BM_GemvQ8(benchmark::State& state) {
    const int n = faedenSetzen(state);
    kern_bench::Q8Matrix q(M, K, 1.0f);
    std::vector<int8_t> xq(K, 3);
    std::vector<float> xs(K / 32, 0.01f), y(M);
    for (auto _ : state) {
        q.m.gemv1(xq.data(), xs.data(), y.data(), false, nullptr);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(q.daten.size() + q.skalen.size() * 2));
    state.counters["Faeden"] = n;
    geraet::faedenSetzen(0);
}
BENCHMARK(BM_GemvQ8)->Apply(faedenArgumente);

void BM_GemvBf16(benchmark::State& state) {
    const int n = faedenSetzen(state);
    kern_bench::Bf16Matrix b(M, K, kern_bench::werte(size_t(M) * K, 3));
    std::vector<int8_t> xq(K, 3);
    std::vector<float> xf(K, 0.01f), y(M);
    for (auto _ : state) {
        b.m.gemv1(xq.data(), nullptr, y.data(), false, nullptr, xf.data());
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.daten.size() * 2));
    state.counters["Faeden"] = n;
    geraet::faedenSetzen(0);
}
BENCHMARK(BM_GemvBf16)->Apply(faedenArgumente);

} // namespace

BENCHMARK_MAIN();
