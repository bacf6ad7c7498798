// Benchmarks of the file tools: `lesen` of a 1 GiB file (its peak memory beside the time) and
// `grep` over 10,000 files.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;

namespace {

fs::path ordner_anlegen(const char* name) {
    fs::path o = fs::temp_directory_path() / name;
    fs::create_directories(o);
    return o;
}

long spitze_kib() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

void lesen_1gib(benchmark::State& state) {
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = ordner_anlegen("zelta-bench-lesen");
    const fs::path datei = u.arbeitsordner / "gross.txt";
    if (!fs::exists(datei) || fs::file_size(datei) < (1ull << 30)) {
        std::ofstream aus(datei, std::ios::binary);
        std::string zeile(99, 'x');
        zeile += '\n';
        std::string block;
        for (int i = 0; i < 10'000; ++i)
            block += zeile;
        for (uint64_t n = 0; n < (1ull << 30); n += block.size())
            aus << block;
    }
    const long vorher = spitze_kib();
    for (auto _ : state) {
        auto r = werkzeuge::werkzeug_ausfuehren("lesen", u, {{"pfad", "gross.txt"}});
        benchmark::DoNotOptimize(r.text);
    }
    state.counters["spitze_zuwachs_kib"] = static_cast<double>(spitze_kib() - vorher);
    state.counters["spitze_kib"] = static_cast<double>(spitze_kib());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(fs::file_size(datei)));
}
BENCHMARK(lesen_1gib)->Unit(benchmark::kMillisecond)->Iterations(3);

void grep_10000(benchmark::State& state) {
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = ordner_anlegen("zelta-bench-grep");
    for (int i = 0; i < 10'000; ++i) {
        fs::path p = u.arbeitsordner / ("o" + std::to_string(i % 100)) / ("d" + std::to_string(i) + ".txt");
        if (fs::exists(p))
            continue;
        fs::create_directories(p.parent_path());
        std::ofstream aus(p);
        for (int z = 0; z < 40; ++z)
            aus << "zeile " << z << " ohne den gesuchten begriff\n";
        if (i % 1000 == 0)
            aus << "hier steht Treffer" << i << "\n";
    }
    for (auto _ : state) {
        auto r = werkzeuge::werkzeug_ausfuehren("grep", u, {{"muster", "Treffer[0-9]+"}});
        benchmark::DoNotOptimize(r.text);
    }
}
BENCHMARK(grep_10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
