#pragma once
// The one writer of zip archives in memory, apart from the base header so that only its users see it.
#include <cstdint>
#include <string>
#include <string_view>

namespace basis {

// Writing an archive in memory: each entry's local header and data go into `archiv`, its directory
// header into `verzeichnis`; `abschliessen` appends the directory and the end record. Every time and
// date field is 1980-01-01 00:00:00, versions 20 (made by MS-DOS), no extra fields, so the same
// entries give the same bytes. Sizes and counts are the caller's to keep within 32 and 16 bits.
struct ZipSchreiber {
    std::string archiv;
    std::string verzeichnis;
    uint32_t anzahl = 0;

    // `daten` as stored (already packed for method 8); crc and groesse of the unpacked bytes.
    void eintrag(std::string_view name, std::string_view daten, uint32_t crc, uint32_t groesse,
                 uint16_t flags, uint16_t methode);
    std::string abschliessen() &&;
};

} // namespace basis
