// The markup pipeline of a screen (sanitise, number, token check) over 1 MB of markup, against one
// plain RE2 pass over the same text (the removal of "javascript:" the sanitiser itself runs).
// The comparison of a hand-over: two 1920×1080 PNGs decoded and compared (three-panel picture
// encoded), against Debian's python3 with PIL decoding the same pair in the same run.
// Run: design_bench --benchmark_counters_tabular=true; compare the bytes_per_second columns, and for
// the pictures the column "zu_pil" (our processor time per pair over PIL's).
#include <benchmark/benchmark.h>

#include <time.h>

#include <re2/re2.h>

#include "../kind_hilfen.hpp"
#include "artefakte/artefakte.hpp"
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

// A screen-like picture pair: gradients, panels, text-like noise; the second has one panel changed.
// Written once by PIL; prints PIL's mean processor time to decode the pair, in seconds (processor
// time on both sides, so that a busy machine does not tilt the ratio).
constexpr const char* PAAR = R"PY(
import sys, os, time, random
from PIL import Image, ImageDraw
ziel = sys.argv[1]
random.seed(7)
a = Image.new('RGBA', (1920, 1080))
d = ImageDraw.Draw(a)
for y in range(1080):
    d.line([(0, y), (1919, y)], fill=(240 - y // 10, 244 - y // 20, 250, 255))
for i in range(40):
    x, y = random.randrange(0, 1700), random.randrange(0, 950)
    d.rounded_rectangle([x, y, x + random.randrange(80, 220), y + random.randrange(40, 130)], 8,
                        fill=(random.randrange(256), random.randrange(256), random.randrange(256), 255))
for i in range(3000):
    x, y = random.randrange(0, 1900), random.randrange(0, 1070)
    d.rectangle([x, y, x + random.randrange(2, 9), y + random.randrange(2, 12)], fill=(20, 20, 30, 255))
b = a.copy()
ImageDraw.Draw(b).rectangle([300, 200, 900, 600], fill=(30, 120, 200, 255))
for n, im in (('a.png', a), ('b.png', b)):
    im.save(os.path.join(ziel, n))
def paar():
    for n in ('a.png', 'b.png'):
        with Image.open(os.path.join(ziel, n)) as im:
            im.load()
paar()
runden = 20
t = time.process_time()
for _ in range(runden):
    paar()
print((time.process_time() - t) / runden)
)PY";

struct Paar {
    std::string a, b;
    double pil_s = 0;
};
const Paar& paar() {
    static const Paar p = [] {
        std::error_code ec;
        const auto ordner =
            std::filesystem::temp_directory_path(ec) / ("zelta-bench-" + lib::zufall_kennung(6));
        std::filesystem::create_directories(ordner);
        const auto lauf = test::python(PAAR, {ordner.string()});
        if (lauf.code != 0)
            throw std::runtime_error("python3 mit PIL: " + lauf.fehler);
        Paar q{*artefakte::ganz_lesen(ordner / "a.png"), *artefakte::ganz_lesen(ordner / "b.png"),
               std::stod(lauf.aus)};
        std::filesystem::remove_all(ordner, ec);
        return q;
    }();
    return p;
}

// Processor seconds of this single-threaded process.
double prozesszeit() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

design::Rasterbild lesen(const std::string& png) {
    return std::get<design::Rasterbild>(design::png_lesen(png));
}

void PngPaarVergleichen(benchmark::State& state) {
    const Paar& p = paar();
    const double anfang = prozesszeit();
    for (auto _ : state) {
        const design::Rasterbild a = lesen(p.a), b = lesen(p.b);
        benchmark::DoNotOptimize(design::bilder_vergleichen(a, b));
    }
    const double je_paar = (prozesszeit() - anfang) / static_cast<double>(state.iterations());
    state.counters["pil_ms"] = p.pil_s * 1000;
    state.counters["zu_pil"] = je_paar / p.pil_s;
}
BENCHMARK(PngPaarVergleichen)->Unit(benchmark::kMillisecond);

// The parts: decoding alone, and the comparison with its encoding alone.
void PngPaarLesen(benchmark::State& state) {
    const Paar& p = paar();
    for (auto _ : state) {
        benchmark::DoNotOptimize(lesen(p.a));
        benchmark::DoNotOptimize(lesen(p.b));
    }
    state.counters["pil_ms"] = p.pil_s * 1000;
}
BENCHMARK(PngPaarLesen)->Unit(benchmark::kMillisecond);

void BilderVergleichen(benchmark::State& state) {
    const design::Rasterbild a = lesen(paar().a), b = lesen(paar().b);
    for (auto _ : state)
        benchmark::DoNotOptimize(design::bilder_vergleichen(a, b));
}
BENCHMARK(BilderVergleichen)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
