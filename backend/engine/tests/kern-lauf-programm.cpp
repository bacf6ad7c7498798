// The run entry as a program: the tests and the benchmark start it with the options as command line
// and talk to it over standard input and output.
#include "kern-lauf.hpp"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    // A model file that cannot be read or a weight the engine refuses ends the run with the reason as
    // an exception; the program reports it and ends with status 1 instead of aborting.
    try {
        return zeltaKernLauf(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
