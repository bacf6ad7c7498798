// The markup pipeline of a screen (sanitise, number, token check) over 1 MB of markup, against one
// plain RE2 pass over the same text (the removal of "javascript:" the sanitiser itself runs).
// Run: design_bench --benchmark_counters_tabular=true; compare the bytes_per_second columns.
#include <benchmark/benchmark.h>

#include <re2/re2.h>

#include "design/inhalt.hpp"

namespace {

// A clean card grid: every colour a token, one handler per card, so the check has to read all of it.
const std::string& bildschirm() {
    static const std::string text = [] {
        const std::string karte =
            "<section class=\"karte\" style=\"background: var(--a-flaeche); border: var(--a-linie-dicke) "
            "solid "
            "var(--a-linie); border-radius: var(--a-radius-l); padding: "
            "var(--a-abstand-5)\"><h3>Titel</h3><p "
            "style=\"color: var(--a-text-leise)\">Ein Absatz mit etwas Text, <b>fett</b> und einem <a "
            "href=\"#x\" "
            "onclick=\"go()\">Link</a>.</p><button data-ziel=\"details\" style=\"background: "
            "var(--a-akzent); color: "
            "var(--a-text-auf-akzent); border: none; padding: var(--a-abstand-3)\">Öffnen</button><br><img "
            "src=\"bild.png\" alt=\"\"></section>\n";
        std::string t = "<main style=\"padding: var(--a-abstand-6); display: grid\"><style>.karte { color: "
                        "var(--a-text); }</style>";
        while (t.size() < (1u << 20))
            t += karte;
        return t + "</main>";
    }();
    return text;
}

void Pipeline(benchmark::State& state) {
    const std::string& t = bildschirm();
    for (auto _ : state) {
        std::string m = design::elemente_nummerieren(design::html_bereinigen(t));
        benchmark::DoNotOptimize(design::markup_pruefen(m));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(Pipeline)->Unit(benchmark::kMillisecond);

void Re2Durchgang(benchmark::State& state) {
    const std::string& t = bildschirm();
    static const RE2 muster("(?i)javascript:");
    for (auto _ : state) {
        std::string kopie = t;
        benchmark::DoNotOptimize(RE2::GlobalReplace(&kopie, muster, ""));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(Re2Durchgang)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
