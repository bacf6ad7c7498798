// The gathering of the device project sync for one project of many files: the walk with the
// SHA-256 of every file, as a local install does it before each upload. Run by hand:
// build/backend/server-programm/bench/abgleich_bench [files] [bytes per file] [runs]
#include "bench_hilfen.hpp"
#include "projekte/projekte.hpp"
#include "test_hilfen.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const int dateien = argc > 1 ? std::stoi(argv[1]) : 10000;
    const int groesse = argc > 2 ? std::stoi(argv[2]) : 2048;
    const int laeufe = argc > 3 ? std::stoi(argv[3]) : 5;
    test::TempOrdner ordner;
    const std::filesystem::path projekt = ordner.pfad() / "projekt";
    // 100 files a folder, as source trees tend to be.
    for (int i = 0; i < dateien; ++i) {
        const auto unter = projekt / ("ordner" + std::to_string(i / 100));
        if (i % 100 == 0)
            std::filesystem::create_directories(unter);
        test::datei_schreiben(unter / ("datei" + std::to_string(i) + ".txt"),
                              std::string(static_cast<size_t>(groesse), static_cast<char>('a' + i % 26)));
    }
    std::vector<double> zeiten;
    size_t eintraege = 0;
    for (int l = 0; l < laeufe; ++l) {
        const auto start = bench::Uhr::now();
        eintraege = projekt_abgleich::baum_lesen(projekt).size();
        zeiten.push_back(bench::ms(bench::Uhr::now() - start));
    }
    std::printf("%d Dateien zu %d Bytes, %zu Einträge: Median %.1f ms, schnellster %.1f ms (%d Läufe)\n",
                dateien, groesse, eintraege, bench::perzentil(zeiten, 0.5), bench::perzentil(zeiten, 0),
                laeufe);
    return 0;
}
