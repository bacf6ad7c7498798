// Fuzz target: any byte sequence must parse or fail with a text, never crash or exhaust the stack.
#include "eigen_sh/parser.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t laenge) {
    std::string text(reinterpret_cast<const char*>(daten), laenge);
    auto e = eigen_sh::parser::skript_parsen(text);
    if (!e.ok() && e.fehler.empty())
        __builtin_trap();
    size_t pos = 0;
    (void)eigen_sh::parser::anfuehrung_lesen(text, pos, true);
    (void)eigen_sh::parser::wort_lesen(text);
    return 0;
}
