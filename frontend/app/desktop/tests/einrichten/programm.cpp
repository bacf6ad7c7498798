// The old version in the update tests: an update check whose event loop prints the page's statuses
// and restarts into the new version (the app's window is not needed for it).
#include "fassung.hpp"
#include "update/selbst.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

bool hat(const std::vector<std::string>& a, std::string_view wort) {
    for (size_t i = 1; i < a.size(); ++i)
        if (a[i] == wort)
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    using namespace desktop;
    std::vector<std::string> a(argv, argv + argc);
    if (hat(a, "--probe")) {
        std::printf("zelta-os %s\n", FASSUNG);
        return 0;
    }
    if (hat(a, "--update-pruefen")) {
        update::reste_entfernen();
        update::Schleife schleife;
        schleife.skript = [](std::string s) {
            std::printf("skript %s\n", s.c_str());
            std::fflush(stdout);
        };
        schleife.neustart = [&a] {
            update::neu_starten(std::vector<std::string>(a.begin() + 1, a.end()));
            std::fflush(nullptr);
            std::_Exit(0);
        };
        // The number of the PC's runs comes from a file the test writes (none: 0).
        std::string laeufe;
        for (size_t i = 1; i + 1 < a.size(); ++i)
            if (a[i] == "--laeufe-datei")
                laeufe = a[i + 1];
        schleife.laeufe_anzahl = [laeufe]() -> size_t {
            std::FILE* f = laeufe.empty() ? nullptr : std::fopen(laeufe.c_str(), "r");
            unsigned n = 0;
            if (f) {
                if (std::fscanf(f, "%u", &n) != 1)
                    n = 0;
                std::fclose(f);
            }
            return n;
        };
        update::update_starten("", true, schleife, hat(a, "--still-pruefen"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (update::update_laeuft())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::puts("keine Aenderung");
        return 3;
    }
    return 2;
}
