// Fuzz target over the GGUF reader: any bytes are either read or refused with a runtime error,
// never read past their end. Reading the model form on top covers the lookups of parsed tables.
#include "gguf.hpp"
#include "modellform.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t groesse) {
    // A copy of exactly the input's size, so that the sanitizer sees every read past the end.
    std::vector<uint8_t> kopie(daten, daten + groesse);
    try {
        kern::GgufModell m = kern::ggufLesen(kopie.data(), kopie.size());
        for (const auto& [name, t] : m.tensoren) {
            volatile uint8_t summe = 0;
            if (t.bytes > 0) {
                summe = summe + t.daten[0];
                summe = summe + t.daten[t.bytes - 1];
            }
        }
        try {
            kern::hyperparameterLesen(m);
        } catch (const std::runtime_error&) {
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
