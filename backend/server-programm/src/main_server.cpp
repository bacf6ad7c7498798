// zelta-server: the server entry for a machine that runs only the server.
#include "programm/programm.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
    std::vector<std::string> argumente(argv, argv + argc);
    int code = programm::server_starten(argumente);
    std::fflush(nullptr);
    std::_Exit(code);
}
