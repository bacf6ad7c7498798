// zelta-server: the server entry for a machine that runs only the server, with the built-in shell mode.
#include "programm/programm.hpp"

#include <cstdlib>

#include <malloc.h>

int main(int argc, char** argv) {
    std::vector<std::string> argumente(argv, argv + argc);
    // Commands of the tools run in the built-in shell of this same executable.
    if (argumente.size() >= 2 && argumente[1] == "--sh") {
        int code = programm::sh_modus(argumente);
        std::fflush(nullptr);
        std::_Exit(code);
    }
    // A few allocator arenas for all threads: with one per busy thread (I/O threads and the pool's)
    // the memory of a burst stays spread over dozens of arenas and is not given back when idle.
    ::mallopt(M_ARENA_MAX, 4);
    int code = programm::server_starten(argumente);
    std::fflush(nullptr);
    std::_Exit(code);
}
