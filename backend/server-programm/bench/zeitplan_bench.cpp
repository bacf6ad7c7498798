// The cron search's worst case: an expression that never matches ("0 0 30 2 *", the 30th of
// February) walks the whole search window of a year, with the zone's offset looked up per minute.
// For comparison the same search in UTC and an everyday expression that matches within a day.
// Run by hand: build/backend/server-programm/bench/zeitplan_bench [runs]
#include "laufzeit/zeitplaene.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Fall {
    const char* ausdruck;
    const char* zone;
    bool treffer;
};

} // namespace

int main(int argc, char** argv) {
    const int laeufe = argc > 1 ? std::stoi(argv[1]) : 20;
    const int64_t jetzt = 1'903'860'000'000; // 2030-05-01T10:00:00Z
    for (const auto& f : {Fall{"0 0 30 2 *", "Europe/Berlin", false}, Fall{"0 0 30 2 *", "UTC", false},
                          Fall{"30 9 * * 1-5", "Europe/Berlin", true}}) {
        std::vector<double> zeiten;
        bool gefunden = false;
        for (int l = 0; l < laeufe; ++l) {
            const auto start = std::chrono::steady_clock::now();
            const auto naechste =
                laufzeit::naechste_zeit_berechnen("cron", f.ausdruck, f.zone, std::nullopt, jetzt);
            zeiten.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            gefunden = naechste.has_value();
        }
        if (gefunden != f.treffer) {
            std::fprintf(stderr, "Cron-Suche \"%s\" (%s): unerwartetes Ergebnis\n", f.ausdruck, f.zone);
            return 1;
        }
        std::sort(zeiten.begin(), zeiten.end());
        std::printf("Cron-Suche \"%s\" (%s): %s, Median %.3f ms, kleinster %.3f ms (%d Läufe)\n", f.ausdruck,
                    f.zone, gefunden ? "Treffer" : "kein Treffer", zeiten[zeiten.size() / 2], zeiten.front(),
                    laeufe);
    }
    return 0;
}
