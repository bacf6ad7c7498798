// zelta-os: the program entry with its modes: --sh (the built-in shell), --server and --lokal-probe.
#include "lokale_engine/eintrag.hpp"
#include "programm/programm.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> argumente(argv, argv + argc);
    if (argumente.size() >= 2 && argumente[1] == "--sh") {
        int code = programm::sh_modus(argumente);
        std::fflush(nullptr);
        std::_Exit(code);
    }
    for (size_t i = 1; i < argumente.size(); ++i) {
        if (argumente[i] == "--server") {
            argumente.erase(argumente.begin() + static_cast<std::ptrdiff_t>(i));
            int code = programm::server_starten(argumente);
            std::fflush(nullptr);
            std::_Exit(code == 0 ? 0 : code);
        }
    }
    for (size_t i = 1; i < argumente.size(); ++i) {
        if (argumente[i] == "--lokal-probe") {
            int code = lokale_engine::lokal_probe(std::vector<std::string>(
                argumente.begin() + static_cast<std::ptrdiff_t>(i) + 1, argumente.end()));
            std::fflush(nullptr);
            std::_Exit(code);
        }
    }
    std::fputs("Aufruf: zelta-os --server [befehl ...]\n", stderr);
    return 2;
}
