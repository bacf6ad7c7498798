// Test entry for the window and sync modes until the program entry hands them over itself: the same
// option words, the same exit codes.
#include "browser/browser.hpp"
#include "hinweis/hinweis.hpp"
#include "lokal_laeufe/lokal_laeufe.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int code = 2;
    std::string modus = argc > 1 ? argv[1] : "";
    if (modus == "--browser")
        code = desktop::browser::browser_modus();
    else if (modus == "--hinweis")
        code = desktop::hinweis::hinweis_modus(std::vector<std::string>(argv, argv + argc));
    else if (modus == "--sync-laeufe-einmal")
        code = desktop::lokal_laeufe::sync_einmal_modus();
    else if (modus == "--lokal-laeufe-einmal")
        code = desktop::lokal_laeufe::einmal_senden();
    std::fflush(nullptr);
    std::_Exit(code);
}
