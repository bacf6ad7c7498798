// The stored ZIP writer: entries go in unchanged (method 0, no flags) through the one archive
// writer of the base library, which collects the directory in a second buffer, so nothing is
// patched afterwards.
#include "design/ausgabe.hpp"

#include <zlib.h>

#include "basis/zip_schreiber.hpp"

namespace design {

std::string zip_packen(const std::vector<ZipEintrag>& eintraege) {
    size_t summe = 22;
    for (const auto& [name, daten] : eintraege)
        summe += 30 + 46 + 2 * name.size() + daten.size();
    basis::ZipSchreiber zip;
    zip.archiv.reserve(summe);
    for (const auto& [name, daten] : eintraege) {
        const auto crc =
            static_cast<uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(daten.data()), daten.size()));
        zip.eintrag(name, daten, crc, static_cast<uint32_t>(daten.size()), 0, 0);
    }
    return std::move(zip).abschliessen();
}

} // namespace design
