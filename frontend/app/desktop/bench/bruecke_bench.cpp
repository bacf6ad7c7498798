// First-token time and decode rate of a streamed chat completion through the device bridge (the
// server's bridge routes in process, the app's real link over loopback WebSocket, the tunnel on the
// app's side) against the same request answered by the tunnel handler in process, alternated in one
// run on one emulated card (or two: argument "2" after the rounds) with the engine's larger generated
// test model. Run by hand; prints figures.
#include "bruecke_server.hpp"

#include "basis/basis.hpp"
#include "bruecke/link.hpp"
#include "engine_api/tunnel.hpp"
#include "engine_api/wirt.hpp"

#include "kern-zustand.hpp"
#include "testmodelle.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace ek = desktop::engine_kern;
namespace ea = desktop::engine_api;
using nlohmann::json;
using Uhr = std::chrono::steady_clock;

const std::string FRAGE =
    R"({"model":"gross","messages":[{"role":"user","content":"Erzähl mir etwas."}],)"
    R"("max_tokens":256,"denken":"aus","stream":true,"stream_options":{"include_usage":true}})";

// One answer as it arrived: seconds to the first content piece, seconds in all, completion tokens. The
// rate is taken over the whole answer: the text layer may hold content back and send it in few pieces.
struct Messung {
    double erstes = 0;
    double gesamt = 0;
    size_t token = 0;
};

struct Sammler {
    Uhr::time_point beginn = Uhr::now();
    std::optional<Uhr::time_point> erstes;
    std::string text;
    void stueck(const std::string& s) {
        if (!erstes && s.find("\"content\":\"") != std::string::npos &&
            s.find("\"content\":\"\"") == std::string::npos)
            erstes = Uhr::now();
        text += s;
    }
    Messung fertig() const {
        Messung m;
        const auto ende = Uhr::now();
        m.gesamt = std::chrono::duration<double>(ende - beginn).count();
        m.erstes = std::chrono::duration<double>(erstes.value_or(ende) - beginn).count();
        const size_t p = text.rfind("\"completion_tokens\":");
        m.token = p == std::string::npos ? 0 : std::strtoull(text.c_str() + p + 20, nullptr, 10);
        return m;
    }
};

Messung ueber_bruecke() {
    Sammler s;
    if (auto fehler =
            bench_server::anfragen("/v1/chat/completions", FRAGE, [&](const std::string& t) { s.stueck(t); }))
        std::fprintf(stderr, "Bruecke: %s\n", fehler->c_str());
    return s.fertig();
}

Messung im_prozess() {
    Sammler s;
    const json anfrage = {{"typ", "engine.anfrage"},
                          {"id", "bench"},
                          {"methode", "POST"},
                          {"pfad", "/v1/chat/completions"},
                          {"body", basis::base64(FRAGE)}};
    ea::anfrage_weiterleiten(anfrage, [&](const json& n) {
        if (n["typ"] == "engine.teil")
            s.stueck(*basis::base64_lesen(n["daten"].get<std::string>()));
        return true;
    });
    return s.fertig();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void ausgeben(const char* name, const std::vector<Messung>& m) {
    std::vector<double> erstes, rate;
    double token = 0, sekunden = 0;
    for (const Messung& x : m) {
        erstes.push_back(x.erstes * 1000);
        rate.push_back(double(x.token) / x.gesamt);
        token += double(x.token);
        sekunden += x.gesamt;
    }
    std::printf(
        "%-12s erstes Token %.1f ms (Median), %.1f Token/s (Median), %.1f Token/s (gesamt), %.0f Token je "
        "Antwort\n",
        name, median(erstes), median(rate), token / sekunden, token / double(m.size()));
}

} // namespace

int main(int argc, char** argv) {
    const int runden = argc > 1 ? std::atoi(argv[1]) : 8;
    // With two cards the engine serves batched and reports each step's tokens; on one card its line
    // mode reports an answer's tokens with its end, so the first piece comes with the last.
    const bool zwei = argc > 2 && std::string(argv[2]) == "2";
    const auto ordner =
        std::filesystem::temp_directory_path() / ("desktop-bruecke-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(ordner / "modelle");
    setenv("ZELTA_HIP_KARTEN", zwei ? "1:24,2:24" : "1:24", 1);
    setenv("ZELTA_KI_KERN", "bibliothek", 1);
    setenv("ZELTA_KI_ORDNER", (ordner / "ki").c_str(), 1);
    setenv("ZELTA_KI_MODELLE", (ordner / "modelle").c_str(), 1);
    setenv("ZELTA_APP_ORDNER", (ordner / "app").c_str(), 1);
    kern::protokollPfadSetzen((ordner / "kern.log").string());
    testgguf::testmodell(testgguf::grosseForm(), testgguf::Speicher::Q8_0, 1)
        .schreiben((ordner / "modelle" / "gross.gguf").string());

    const bench_server::Server server = bench_server::starten(ordner);
    std::thread([&] {
        while (true) {
            (void)desktop::bruecke::verbindung_fuehren("http://127.0.0.1:" + std::to_string(server.port),
                                                       server.token);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }).detach();
    if (!bench_server::engine_da(std::chrono::seconds(20))) {
        std::fprintf(stderr, "die App meldet keine Engine\n");
        return 1;
    }
    for (int i = 0; i < 200; ++i) {
        if (ek::laden({{"modell", "gross"}, {"karten", zwei ? json::array({"1", "2"}) : json::array({"1"})}})
                .status == 200)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    while (ek::laden_status()["zustand"] == "laedt")
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)im_prozess(); // warm-up of both ways
    (void)ueber_bruecke();
    std::vector<Messung> bruecke, prozess;
    for (int i = 0; i < runden; ++i) {
        // Each side goes first every other time, so neither gains from the other's warm-up.
        if (i % 2) {
            bruecke.push_back(ueber_bruecke());
            prozess.push_back(im_prozess());
        } else {
            prozess.push_back(im_prozess());
            bruecke.push_back(ueber_bruecke());
        }
    }
    ausgeben("Bruecke", bruecke);
    ausgeben("im Prozess", prozess);
    double rb = 0, rp = 0;
    for (size_t i = 0; i < bruecke.size(); ++i) {
        rb += double(bruecke[i].token) / bruecke[i].gesamt;
        rp += double(prozess[i].token) / prozess[i].gesamt;
    }
    std::printf("Anteil Bruecke/im Prozess (Token/s): %.3f\n", rb / rp);
    ek::entladen();
    std::filesystem::remove_all(ordner);
    std::fflush(stdout);
    std::_Exit(0);
}
