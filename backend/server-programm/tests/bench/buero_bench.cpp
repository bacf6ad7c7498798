// How long the own workbook reader takes for a workbook of 200,000 cells, against openpyxl's
// read-only load of the same file (every cell value visited), in the same run; and the peak
// memory of each, each measured in a child process of its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "test_hilfen.hpp"

namespace {

using Uhr = std::chrono::steady_clock;

std::string ausgabe_von(const std::string& befehl) {
    std::string aus;
    FILE* p = ::popen(befehl.c_str(), "r");
    char puffer[4096];
    while (size_t n = std::fread(puffer, 1, sizeof puffer, p))
        aus.append(puffer, n);
    ::pclose(p);
    return aus;
}

} // namespace

int main() {
    test::TempOrdner ordner;
    const std::string datei = ordner / "gross.xlsx";
    const std::string skript = ordner / "mappe.py";
    // 10,000 rows of 20 cells: numbers, texts (shared strings) and dates, as office programs write them.
    test::datei_schreiben(skript, R"(
import sys, time, datetime, resource, openpyxl
if sys.argv[1] == 'bauen':
    wb = openpyxl.Workbook()
    ws = wb.active
    for r in range(10000):
        ws.append([r * 1.5 if c % 3 == 0 else ('Text %d' % (r % 500) if c % 3 == 1 else datetime.date(2024, 1, 1 + r % 28)) for c in range(20)])
    wb.save(sys.argv[2])
else:
    t = time.monotonic()
    wb = openpyxl.load_workbook(sys.argv[2], read_only=True)
    n = 0
    for ws in wb.worksheets:
        for row in ws.iter_rows(values_only=True):
            n += len(row)
    d = time.monotonic() - t
    print('%d %.3f %d' % (n, d, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
)");
    ausgabe_von("/usr/bin/python3 " + skript + " bauen " + datei);
    std::ifstream ein(datei, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());

    for (int lauf = 0; lauf < 3; ++lauf) {
        // Own reader in a child, so that its peak memory is its own.
        int rohr[2];
        if (::pipe(rohr) != 0)
            return 1;
        const pid_t kind = ::fork();
        if (kind == 0) {
            const auto start = Uhr::now();
            auto ergebnis = buero::xlsx::lesen(bytes);
            const double s = std::chrono::duration<double>(Uhr::now() - start).count();
            size_t zellen = 0;
            if (auto* f = buero::fehler_von(ergebnis)) {
                std::fprintf(stderr, "%s\n", f->text.c_str());
                ::_exit(1);
            }
            for (const auto& blatt : std::get<nlohmann::json>(ergebnis))
                for (const auto& zeile : blatt["zeilen"])
                    zellen += zeile.size();
            const std::string zeile = fmt::format("{} {:.3f}", zellen, s);
            if (::write(rohr[1], zeile.data(), zeile.size()) < 0)
                ::_exit(1);
            ::_exit(0);
        }
        ::close(rohr[1]);
        char puffer[128] = {};
        const ssize_t n = ::read(rohr[0], puffer, sizeof puffer - 1);
        ::close(rohr[0]);
        int status = 0;
        rusage nutzung{};
        ::wait4(kind, &status, 0, &nutzung);
        if (n <= 0)
            return 1;
        size_t eigene_zellen = 0;
        double eigene_s = 0;
        std::sscanf(puffer, "%zu %lf", &eigene_zellen, &eigene_s);

        const auto fremd = ausgabe_von("/usr/bin/python3 " + skript + " lesen " + datei);
        size_t fremde_zellen = 0;
        double fremde_s = 0;
        long fremd_kb = 0;
        std::sscanf(fremd.c_str(), "%zu %lf %ld", &fremde_zellen, &fremde_s, &fremd_kb);
        std::printf("Lauf %d: buero::xlsx::lesen %zu Zellen in %.3f s, Spitze %ld MiB | openpyxl read_only "
                    "%zu Zellen "
                    "in %.3f s, Spitze %ld MiB | Verhältnis %.2f\n",
                    lauf + 1, eigene_zellen, eigene_s, nutzung.ru_maxrss / 1024, fremde_zellen, fremde_s,
                    fremd_kb / 1024, eigene_s / fremde_s);
    }
    return 0;
}
