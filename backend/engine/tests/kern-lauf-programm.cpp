// The run entry as a program: the tests and the benchmark start it with the options as command line
// and talk to it over standard input and output.
#include "kern-lauf.hpp"

int main(int argc, char** argv) {
    return zeltaKernLauf(argc, argv);
}
