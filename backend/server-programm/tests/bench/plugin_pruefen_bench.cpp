// How long the file check of a plugin of 2,000 files takes, against sha256sum over the same files,
// in the same run (best of five each; the files are in the page cache for both).
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "erweiterungen/erweiterungen.hpp"
#include "lib/lib.hpp"
#include "test_hilfen.hpp"

namespace {

using Uhr = std::chrono::steady_clock;
constexpr int DATEIEN = 2000;

} // namespace

int main() {
    test::TempOrdner ordner;
    const std::filesystem::path plugin = ordner / "plugin";
    nlohmann::json summen = nlohmann::json::object();
    std::string liste;
    for (int i = 0; i < DATEIEN; ++i) {
        // Files of a few kilobytes in a few folders, as the texts and skills of a plugin are.
        const std::string pfad = fmt::format("teil{}/datei{:04}.md", i % 20, i);
        std::string inhalt;
        for (int z = 0; z < 40 + i % 60; ++z)
            inhalt += fmt::format("Zeile {} der Datei {}: etwas Anleitung für den Skill.\n", z, i);
        test::datei_schreiben(plugin / pfad, inhalt);
        summen[pfad] = lib::sha256_hex(inhalt);
        liste += pfad + "\n";
    }
    const std::string summen_text = summen.dump();
    test::datei_schreiben(ordner / "liste", liste);
    const std::string sha_befehl = fmt::format("cd '{}' && xargs -a '{}' -d '\\n' sha256sum > /dev/null",
                                               plugin.string(), ordner / "liste");

    double eigen = 1e9, fremd = 1e9;
    for (int lauf = 0; lauf < 5; ++lauf) {
        auto start = Uhr::now();
        auto falsch = erweiterungen::dateien_pruefen(plugin, summen_text);
        eigen = std::min(eigen, std::chrono::duration<double>(Uhr::now() - start).count());
        if (falsch) {
            std::fprintf(stderr, "Prüfung fand %s verändert\n", falsch->c_str());
            return 1;
        }
        start = Uhr::now();
        if (std::system(sha_befehl.c_str()) != 0)
            return 1;
        fremd = std::min(fremd, std::chrono::duration<double>(Uhr::now() - start).count());
    }
    std::printf("Dateiprüfung %d Dateien: %.1f ms, sha256sum: %.1f ms, Verhältnis %.2f (Ziel <= 1,5)\n",
                DATEIEN, eigen * 1000, fremd * 1000, eigen / fremd);
    return 0;
}
