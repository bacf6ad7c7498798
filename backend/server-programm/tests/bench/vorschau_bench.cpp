// One supervision fingerprint of a project folder of 5000 files against a plain walk of the same
// tree (std::filesystem, regular files counted, no links followed), and against the same walk that
// reads each file's metadata once (lstat), as the fingerprint must: in the same run, the tree in the
// page cache for all three.
#include <sys/stat.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "test_hilfen.hpp"
#include "vorschau/vorschau.hpp"

namespace {

namespace fs = std::filesystem;

// 5000 small files in 50 folders of two levels, beside a node_modules folder the fingerprint skips.
const fs::path& baum() {
    static test::TempOrdner ordner;
    static const fs::path wurzel = [] {
        const fs::path w = ordner.pfad() / "projekt";
        for (int i = 0; i < 5000; ++i)
            test::datei_schreiben(w / fmt::format("src/teil{}/modul{}/datei{:04}.js", i % 10, i % 5, i), "x");
        return w;
    }();
    return wurzel;
}

void BM_fingerabdruck(benchmark::State& state) {
    const fs::path& w = baum();
    for (auto _ : state)
        benchmark::DoNotOptimize(vorschau::ordner_fingerabdruck(w));
}

void BM_einfacher_gang(benchmark::State& state) {
    const fs::path& w = baum();
    for (auto _ : state) {
        size_t dateien = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(w, ec); it != fs::recursive_directory_iterator();
             it.increment(ec))
            dateien += it->is_regular_file(ec);
        benchmark::DoNotOptimize(dateien);
    }
}

void BM_gang_mit_metadaten(benchmark::State& state) {
    const fs::path& w = baum();
    for (auto _ : state) {
        uint64_t summe = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(w, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            struct stat st {};
            if (it->is_regular_file(ec) && ::lstat(it->path().c_str(), &st) == 0)
                summe += static_cast<uint64_t>(st.st_size) + static_cast<uint64_t>(st.st_mtim.tv_nsec);
        }
        benchmark::DoNotOptimize(summe);
    }
}

BENCHMARK(BM_einfacher_gang)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gang_mit_metadaten)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fingerabdruck)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
