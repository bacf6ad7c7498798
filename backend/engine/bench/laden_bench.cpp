// Load, memory and prefill of the generated Q8_0 models: the cold load of the 900 MB file (its pages
// dropped from the page cache first) beside a sequential read of the same file; the run entry as a
// child process with a 512-token prompt, its prefill and decode rates and its peak resident memory
// against the file; the tile products of prefill on the 120 MB model's shapes in GFLOP/s, beside
// OpenBLAS sgemm on the same shapes and threads where the library is there.
#include "abschnitt.hpp"
#include "bench-modelle.hpp"
#include "matrix.hpp"
#include "ressourcen.hpp"
#include "zahlen.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#ifdef KERN_BENCH_OPENBLAS
#include <cblas.h>
extern "C" void openblas_set_num_threads(int);
#endif

namespace {

double sekundenSeit(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Drops the file's pages from the page cache (written back first, dirty pages would stay).
void seitenVerwerfen(const std::string& pfad) {
    const int fd = open(pfad.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

void BM_KaltLaden900(benchmark::State& state) {
    const std::string& pfad = kern_bench::modellPfad(true);
    geraet::einrichten("1:8");
    double lesen = 0, laden = 0;
    int n = 0;
    std::vector<char> puffer(size_t(8) << 20);
    for (auto _ : state) {
        seitenVerwerfen(pfad);
        auto t0 = std::chrono::steady_clock::now();
        const int fd = open(pfad.c_str(), O_RDONLY);
        while (read(fd, puffer.data(), puffer.size()) > 0) {
        }
        close(fd);
        lesen += sekundenSeit(t0);
        seitenVerwerfen(pfad);
        t0 = std::chrono::steady_clock::now();
        {
            kern::GgufModell modell = kern::ggufOeffnen(pfad);
            kern::Modellform f = kern::hyperparameterLesen(modell);
            Abschnitt ab;
            if (!ab.einzelkarteLaden(modell, f, 1024)) {
                state.SkipWithError("Laden gescheitert");
                return;
            }
            hipDeviceSynchronize();
            laden += sekundenSeit(t0);
            kern::karteFreigeben(0, nullptr);
            kern::hostAlleFreigeben(nullptr);
        }
        ++n;
    }
    state.counters["Lesen_s"] = lesen / n;
    state.counters["Laden_s"] = laden / n;
    state.counters["Laden/Lesen"] = laden / lesen;
}
BENCHMARK(BM_KaltLaden900)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

double feld(const std::string& z, const std::string& name) {
    const size_t p = z.rfind("\"" + name + "\":");
    return p == std::string::npos ? 0.0 : std::atof(z.c_str() + p + name.size() + 3);
}

// kern-lauf as a child: a 512-token prompt prefilled in one block, 32 generated tokens; its report
// line and the peak resident memory the kernel counted for it. Args: model (0: 120 MB, 1: 900 MB),
// threads (0 = all).
void BM_Lauf512(benchmark::State& state) {
    const bool gross = state.range(0) != 0;
    const std::string faeden = std::to_string(state.range(1) ? state.range(1) : geraet::faedenVorgabe());
    const std::string& pfad = kern_bench::modellPfad(gross);
    std::string prompt;
    for (int i = 0; i < 512; ++i)
        prompt += (i ? "," : "") + std::to_string((i * 37 + 11) % 8000);
    double pp = 0, tg = 0, rss = 0;
    int n = 0;
    for (auto _ : state) {
        int rohr[2];
        if (pipe(rohr) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        const pid_t kind = fork();
        if (kind == 0) {
            dup2(rohr[1], 1);
            close(rohr[0]);
            close(rohr[1]);
            setenv("ZELTA_HIP_KARTEN", "1:8", 1);
            execl(KERN_LAUF_PROGRAMM, "kern-lauf", "--modell", pfad.c_str(), "--ctx", "1024", "--gen", "32",
                  "--stueck", "512", "--faeden", faeden.c_str(), "--toks", prompt.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(rohr[1]);
        std::string aus;
        char b[4096];
        for (ssize_t r; (r = read(rohr[0], b, sizeof b)) > 0;)
            aus.append(b, size_t(r));
        close(rohr[0]);
        int status = 0;
        rusage ru{};
        wait4(kind, &status, 0, &ru);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("kern-lauf gescheitert");
            return;
        }
        pp += feld(aus, "pp");
        tg += feld(aus, "tg");
        rss = std::max(rss, double(ru.ru_maxrss) * 1024.0);
        ++n;
    }
    const double datei = double(std::filesystem::file_size(pfad));
    state.counters["Prefill_Tok/s"] = pp / n;
    state.counters["Decode_Tok/s"] = tg / n;
    state.counters["Datei_MB"] = datei / 1e6;
    state.counters["SpitzeRSS_MB"] = rss / 1e6;
    state.counters["RSS/Datei"] = rss / datei;
    state.counters["Faeden"] = std::atof(faeden.c_str());
}
BENCHMARK(BM_Lauf512)->ArgsProduct({{0, 1}, {4, 0}})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The prefill shapes of the 120 MB model (rows x inputs): FFN gate/up, FFN down, DeltaNet input; 512
// tokens. Args: shape, threads (0 = all).
constexpr int formen[3][2] = {{4096, 1024}, {1024, 4096}, {2048, 1024}};
constexpr int tokens = 512;

void kachelArgumente(benchmark::internal::Benchmark* b) {
    b->ArgsProduct({{0, 1, 2}, {1, 4, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void gflops(benchmark::State& state, int M, int K) {
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * M * K * tokens * double(state.iterations()) / 1e9,
                                                   benchmark::Counter::kIsRate);
    state.counters["Faeden"] = geraet::faeden();
    geraet::faedenSetzen(0);
}

void BM_KachelQ8(benchmark::State& state) {
    const int M = formen[state.range(0)][0], K = formen[state.range(0)][1];
    geraet::faedenSetzen(int(state.range(1)));
    kern_bench::Q8Matrix q(M, K, 0.01f);
    std::vector<int8_t> xq(size_t(tokens) * K);
    std::vector<float> xs(size_t(tokens) * K / 32, 0.01f), y(size_t(tokens) * M);
    for (size_t i = 0; i < xq.size(); ++i)
        xq[i] = int8_t(int(i * 40503u >> 8) % 255 - 127);
    for (auto _ : state) {
        q.m.gemm(xq.data(), xs.data(), tokens, y.data(), M, false, nullptr);
        benchmark::DoNotOptimize(y.data());
    }
    gflops(state, M, K);
}
BENCHMARK(BM_KachelQ8)->Apply(kachelArgumente);

void BM_KachelBf16(benchmark::State& state) {
    const int M = formen[state.range(0)][0], K = formen[state.range(0)][1];
    geraet::faedenSetzen(int(state.range(1)));
    kern_bench::Bf16Matrix b(M, K, kern_bench::werte(size_t(M) * K, 1));
    const std::vector<float> x = kern_bench::werte(size_t(tokens) * K, 2);
    std::vector<float> y(size_t(tokens) * M);
    for (auto _ : state) {
        b.m.gemmBf(x.data(), tokens, y.data(), M, false, nullptr);
        benchmark::DoNotOptimize(y.data());
    }
    gflops(state, M, K);
}
BENCHMARK(BM_KachelBf16)->Apply(kachelArgumente);

#ifdef KERN_BENCH_OPENBLAS
// OpenBLAS starts a thread per core that polls for work for a while after each call: outside its own
// benchmark it runs on one thread, so that its threads do not take cores from the engine's figures.
const bool openblasEinFaden = (openblas_set_num_threads(1), true);

// y (tokens x M) = x (tokens x K) times w^T (w: M x K), as the tile products compute it.
void BM_Sgemm(benchmark::State& state) {
    const int M = formen[state.range(0)][0], K = formen[state.range(0)][1];
    const int t = state.range(1) ? int(state.range(1)) : geraet::faedenVorgabe();
    openblas_set_num_threads(t);
    const std::vector<float> w = kern_bench::werte(size_t(M) * K, 1),
                             x = kern_bench::werte(size_t(tokens) * K, 2);
    std::vector<float> y(size_t(tokens) * M);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, tokens, M, K, 1.0f, x.data(), K, w.data(), K,
                    0.0f, y.data(), M);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * M * K * tokens * double(state.iterations()) / 1e9,
                                                   benchmark::Counter::kIsRate);
    state.counters["Faeden"] = t;
    openblas_set_num_threads(1);
}
BENCHMARK(BM_Sgemm)->Apply(kachelArgumente);
#endif

} // namespace
