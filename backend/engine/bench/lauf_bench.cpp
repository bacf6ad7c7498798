// Prefill and decode tokens per second of the run entry on the larger generated model (about 115 MB of
// Q8_0 weights), on one emulated card, on two cards by layers and by tensors, and with multi-token
// prediction against plain decoding, also in a batch of four. The figures come from the run's own
// report line.
#include "kanal.hpp"
#include "kern-lauf.hpp"
#include "matrix.hpp"
#include "ressourcen.hpp"
#include "testmodelle.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The run's output lines, collected instead of printed.
struct Sammler : kern::Kanal {
    std::vector<std::string> zeilen;
    void schreiben(const std::string& z) override { zeilen.push_back(z); }
    bool lesen(std::string&) override { return false; }
    void schliessen() override {}
};

const std::string& modellPfad() {
    static const std::string pfad = [] {
        testgguf::Form form = testgguf::grosseForm();
        // Small layers and a prediction head that follows the model: the drafts of multi-token
        // prediction are mostly right, as with a trained model; the work per token is the same.
        form.schichtSkala = 0.1;
        form.mtpFolgtHaupt = true;
        const std::string p = (std::filesystem::temp_directory_path() /
                               ("kern-laufbench-" + std::to_string(getpid()) + ".gguf"))
                                  .string();
        testgguf::testmodell(form, testgguf::Speicher::Q8_0, 1).schreiben(p);
        std::atexit([] { std::filesystem::remove(modellPfad()); });
        return p;
    }();
    return pfad;
}

double feld(const std::string& z, const std::string& name) {
    const size_t p = z.find("\"" + name + "\":");
    return p == std::string::npos ? 0.0 : std::atof(z.c_str() + p + name.size() + 3);
}

// One run: a prompt of 256 tokens in blocks of 64, 64 generated tokens; a batch run takes `folgen`
// such prompts and reports the decode rate of all its slots together.
void laufen(benchmark::State& state, const std::string& karten, std::vector<std::string> mehr,
            int folgen = 1) {
    const std::string& m = modellPfad();
    std::string prompt;
    for (int f = 0; f < folgen; ++f) {
        if (f)
            prompt += ";";
        for (int i = 0; i < 256; ++i)
            prompt += (i ? "," : "") + std::to_string((i * 37 + 11 + 5 * f) % 8000);
    }
    std::vector<std::string> args = {"kern-lauf", "--modell", m,    "--ctx",  "1024", "--stueck",
                                     "64",        "--gen",    "64", "--toks", prompt};
    args.insert(args.end(), mehr.begin(), mehr.end());
    double pp = 0, tg = 0, angenommen = 0;
    int n = 0;
    for (auto _ : state) {
        geraet::einrichten(karten);
        Sammler s;
        kern::kanalSetzen(&s);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int r = zeltaKernLauf(int(args.size()), argv.data());
        kern::kanalSetzen(nullptr);
        for (int k = 0; k < 4; ++k)
            kern::karteFreigeben(k, nullptr);
        kern_lauf::hostPufferFreigeben();
        kern::hostAlleFreigeben(nullptr);
        kern_gemv::bfAbmelden();
        if (r != 0 || s.zeilen.size() < 2) {
            state.SkipWithError("Lauf gescheitert");
            return;
        }
        const std::string& z = s.zeilen.back();
        const bool batch = z.find("\"tgGesamt\":") != std::string::npos;
        pp += batch ? folgen * 256 * 1000.0 / std::max(1.0, feld(z, "ppMs")) : feld(z, "pp");
        tg += feld(z, batch ? "tgGesamt" : "tg");
        // Drafts accepted per step: a single run counts them, a batch run with drafts reports its slot's
        // confirmed tokens and steps.
        angenommen += z.find("\"erzeugtGesamt\":") != std::string::npos
                          ? feld(z, "erzeugtGesamt") / std::max(1.0, feld(z, "schritte")) - 1.0
                          : feld(z, "mtpAngenommen") / std::max(1.0, feld(z, "mtpSchritte"));
        ++n;
    }
    state.counters["Prefill_Tok/s"] = pp / n;
    state.counters["Decode_Tok/s"] = tg / n;
    if (angenommen > 0)
        state.counters["Angenommen/Schritt"] = angenommen / n;
}

void BM_EineKarte(benchmark::State& s) {
    laufen(s, "1:8", {});
}
void BM_ZweiKartenSchichten(benchmark::State& s) {
    laufen(s, "1:8,2:8", {"--karten", "0,1"});
}
void BM_ZweiKartenTensorparallel(benchmark::State& s) {
    laufen(s, "1:8,2:8", {"--karten", "0,1", "--tp", "1"});
}
void BM_EineKarteMtp1(benchmark::State& s) {
    laufen(s, "1:8", {"--mtp", "1"});
}
void BM_EineKarteMtp3(benchmark::State& s) {
    laufen(s, "1:8", {"--mtp", "3"});
}
void BM_ZweiKartenTensorparallelMtp1(benchmark::State& s) {
    laufen(s, "1:8,2:8", {"--karten", "0,1", "--tp", "1", "--mtp", "1"});
}

void BM_ZweiKartenTensorparallelBatch4(benchmark::State& s) {
    laufen(s, "1:8,2:8", {"--karten", "0,1", "--tp", "1", "--batch", "4"}, 4);
}

void BM_ZweiKartenTensorparallelBatch4Mtp1(benchmark::State& s) {
    laufen(s, "1:8,2:8", {"--karten", "0,1", "--tp", "1", "--batch", "4", "--mtp", "1"}, 4);
}

BENCHMARK(BM_EineKarte)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_ZweiKartenSchichten)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_ZweiKartenTensorparallel)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_EineKarteMtp1)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_EineKarteMtp3)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_ZweiKartenTensorparallelMtp1)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_ZweiKartenTensorparallelBatch4)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_ZweiKartenTensorparallelBatch4Mtp1)->Unit(benchmark::kSecond)->Iterations(3);

} // namespace
