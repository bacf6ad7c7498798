// zelta-server: the server entry for a machine that runs only the server, with the built-in shell mode.
#include "programm/programm.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
    std::vector<std::string> argumente(argv, argv + argc);
    // Commands of the tools run in the built-in shell of this same executable.
    if (argumente.size() >= 2 && argumente[1] == "--sh") {
        int code = programm::sh_modus(argumente);
        std::fflush(nullptr);
        std::_Exit(code);
    }
    int code = programm::server_starten(argumente);
    std::fflush(nullptr);
    std::_Exit(code);
}
