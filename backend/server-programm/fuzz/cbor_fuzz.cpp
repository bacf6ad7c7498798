// Fuzz target over the CBOR reader: any bytes are either read into one item, with the end position
// inside the input, or refused with a text; never read past their end, never nested without bound.
#include "zugang/cbor.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

size_t zaehlen(const passkey::CborWert& w, int tiefe) {
    if (tiefe > passkey::CBOR_TIEFE_MAX)
        std::abort();
    size_t n = 1 + w.daten.size();
    for (const auto& e : w.liste)
        n += zaehlen(e, tiefe + 1);
    for (const auto& e : w.karte)
        n += zaehlen(e, tiefe + 1);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t groesse) {
    // A copy of exactly the input's size, so that the sanitizer sees every read past the end.
    std::string kopie(reinterpret_cast<const char*>(daten), groesse);
    size_t pos = 0;
    while (pos < kopie.size()) {
        auto r = passkey::cbor_lesen(kopie, pos);
        if (r.index() != 0)
            break;
        const auto& [wert, weiter] = std::get<0>(r);
        if (weiter <= pos || weiter > kopie.size() || zaehlen(wert, 0) > 2 * kopie.size() + 1)
            std::abort();
        passkey::cbor_feld(wert, std::string_view("authData"));
        passkey::cbor_feld(wert, int64_t{-2});
        pos = weiter;
    }
    return 0;
}
