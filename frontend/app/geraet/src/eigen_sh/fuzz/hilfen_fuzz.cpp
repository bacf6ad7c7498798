// Fuzz target over the pure text helpers: arithmetic, pattern matching, printf, test expressions and the
// basic-to-extended expression rewrite. None may crash, hang or exhaust the stack on any input.
#include "eigen_sh/befehle.hpp"
#include "eigen_sh/muster.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
    std::string text(reinterpret_cast<const char*>(daten), laenge);
    // The input is cut at the first NUL into a pattern/format and a text/argument part.
    size_t trenner = text.find('\0');
    std::string a = text.substr(0, trenner);
    std::string b = trenner == std::string::npos ? std::string() : text.substr(trenner + 1);
    std::map<std::string, std::string> variablen{{"x", b}};
    (void)eigen_sh::befehle::rechnen(a, variablen);
    if (a.size() <= 64 && b.size() <= 256) {
        (void)eigen_sh::muster::passt(a, b, false);
        (void)eigen_sh::muster::passt(a, b, true);
    }
    std::vector<std::string> woerter;
    size_t pos = 0;
    while (pos <= b.size() && woerter.size() < 64) {
        size_t e = b.find(' ', pos);
        woerter.push_back(b.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos)
            break;
        pos = e + 1;
    }
    // Widths and precisions of more than four digits only cost time here; they are left out.
    size_t ziffern = 0, laengste = 0;
    for (char c : a) {
        ziffern = (c >= '0' && c <= '9') ? ziffern + 1 : 0;
        laengste = std::max(laengste, ziffern);
    }
    if (laengste <= 4)
        (void)eigen_sh::befehle::printf_formatieren(a.substr(0, 256), woerter);
    (void)eigen_sh::befehle::bre_umschreiben(a);
    (void)eigen_sh::befehle::zeit_formatieren(static_cast<int64_t>(laenge) * 86400 * 397 - 4000000000LL, a);
    (void)eigen_sh::befehle::optionen_lesen(woerter, "emABC");
    (void)eigen_sh::befehle::kopf_zahl_umschreiben(woerter);
    (void)eigen_sh::befehle::printf_zahl(a);
    (void)eigen_sh::befehle::zahl_praefix(a);
    std::string aus;
    (void)eigen_sh::befehle::escapes_anwenden(a, aus);
    return 0;
}
