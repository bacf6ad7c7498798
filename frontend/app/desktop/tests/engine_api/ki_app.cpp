// A stand-in of the desktop app for the test of its engine children: starts the engine on the way the
// environment chooses, writes "gestartet" (or the failure) to standard output and waits to be killed.
#include "engine_api/start.hpp"

#include <cstdio>
#include <unistd.h>

int main() {
    const auto fehler = desktop::engine_api::engine_starten();
    std::printf("%s\n", fehler ? fehler->c_str() : "gestartet");
    std::fflush(stdout);
    while (true)
        pause();
}
