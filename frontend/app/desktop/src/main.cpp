// zelta-os: the desktop app, the server (--server), the built-in shell (--sh), the installer and the
// one-shot modes in one program file.
#include "main/main.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> argumente(argv, argv + argc);
    const int code = desktop::main::main(argumente);
    std::fflush(nullptr);
    // The server's and the window's threads are never joined: the process ends here.
    std::_Exit(code);
}
