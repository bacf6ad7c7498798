// Benchmarks of the file tools: `lesen` of a 1 GiB file (its peak memory beside the time) and
// `grep` over 10,000 files; of the web tools: `seiten_lesen` of five slow pages against five reads
// one after another.
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "fake_anbieter.hpp"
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

// Five hits whose pages each take 300 ms: the tool reads them at once. The counter "verhaeltnis" is
// its time over the time of the same five pages read one after another in the same iteration.
void seiten_lesen_fuenf(benchmark::State& state) {
    test::FakeAnbieter seiten, suche;
    seiten.antworten(
        {{200, {{"Content-Type", "text/plain"}}, {"Inhalt der Seite"}, std::chrono::milliseconds(300)}});
    std::string html = "<html><body>";
    std::vector<std::string> urls;
    for (int i = 1; i <= 5; ++i) {
        urls.push_back(seiten.basis() + "/p" + std::to_string(i));
        html += "<a class=\"result__a\" href=\"" + urls.back() + "\">Seite " + std::to_string(i) +
                "</a><a class=\"result__snippet\" href=\"x\">Auszug</a>";
    }
    suche.antworten({{200, {{"Content-Type", "text/html"}}, {html + "</body></html>"}}});
    werkzeuge::Werkzeugumgebung u;
    u.suche_basis = suche.basis();
    u.takt_je_minute = 0;
    u.netz_ausnahmen = {"127.0.0.1:" + std::to_string(seiten.port())};
    const nlohmann::json argumente = {{"frage", "inhalt"}, {"anzahl", 5}};
    double parallel_s = 0, nacheinander_s = 0;
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        auto r = werkzeuge::werkzeug_ausfuehren("seiten_lesen", u, argumente);
        const auto b = std::chrono::steady_clock::now();
        for (const auto& url : urls)
            benchmark::DoNotOptimize(
                werkzeuge::netz::seite_lesen(url, std::string("inhalt"), u.netz_ausnahmen));
        const auto c = std::chrono::steady_clock::now();
        if (r.fehler) {
            state.SkipWithError(r.text.c_str());
            break;
        }
        const double p = std::chrono::duration<double>(b - a).count();
        parallel_s += p;
        nacheinander_s += std::chrono::duration<double>(c - b).count();
        state.SetIterationTime(p);
    }
    state.counters["nacheinander_ms"] =
        benchmark::Counter(nacheinander_s * 1000, benchmark::Counter::kAvgIterations);
    state.counters["verhaeltnis"] = nacheinander_s > 0 ? parallel_s / nacheinander_s : 0;
}
BENCHMARK(seiten_lesen_fuenf)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

BENCHMARK_MAIN();
