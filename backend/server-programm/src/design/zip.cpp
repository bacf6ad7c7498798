// The stored ZIP writer: local headers with their data, then the central directory collected in a
// second buffer, then the end record; nothing is patched afterwards.
#include "design/ausgabe.hpp"

#include <zlib.h>

namespace design {

namespace {

constexpr uint16_t VERSION = 20;
constexpr uint16_t DOS_DATUM = 0x0021; // 1980-01-01, time 00:00:00

void le16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& s, uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
}

} // namespace

std::string zip_packen(const std::vector<ZipEintrag>& eintraege) {
    size_t summe = 22;
    for (const auto& [name, daten] : eintraege)
        summe += 30 + 46 + 2 * name.size() + daten.size();
    std::string archiv, verzeichnis;
    archiv.reserve(summe);
    for (const auto& [name, daten] : eintraege) {
        const auto crc =
            static_cast<uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(daten.data()), daten.size()));
        const auto laenge = static_cast<uint32_t>(daten.size());
        const auto offset = static_cast<uint32_t>(archiv.size());
        le32(archiv, 0x04034B50);
        le16(archiv, VERSION);
        le16(archiv, 0); // flags
        le16(archiv, 0); // stored
        le16(archiv, 0); // time
        le16(archiv, DOS_DATUM);
        le32(archiv, crc);
        le32(archiv, laenge);
        le32(archiv, laenge);
        le16(archiv, static_cast<uint32_t>(name.size()));
        le16(archiv, 0);
        archiv += name;
        archiv += daten;

        le32(verzeichnis, 0x02014B50);
        le16(verzeichnis, VERSION); // made by: MS-DOS attribute form
        le16(verzeichnis, VERSION);
        le16(verzeichnis, 0);
        le16(verzeichnis, 0);
        le16(verzeichnis, 0);
        le16(verzeichnis, DOS_DATUM);
        le32(verzeichnis, crc);
        le32(verzeichnis, laenge);
        le32(verzeichnis, laenge);
        le16(verzeichnis, static_cast<uint32_t>(name.size()));
        le16(verzeichnis, 0); // extra
        le16(verzeichnis, 0); // comment
        le16(verzeichnis, 0); // disk
        le16(verzeichnis, 0); // internal attributes
        le32(verzeichnis, 0); // external attributes
        le32(verzeichnis, offset);
        verzeichnis += name;
    }
    const auto anfang = static_cast<uint32_t>(archiv.size());
    archiv += verzeichnis;
    le32(archiv, 0x06054B50);
    le16(archiv, 0);
    le16(archiv, 0);
    le16(archiv, static_cast<uint32_t>(eintraege.size()));
    le16(archiv, static_cast<uint32_t>(eintraege.size()));
    le32(archiv, static_cast<uint32_t>(verzeichnis.size()));
    le32(archiv, anfang);
    le16(archiv, 0);
    return archiv;
}

} // namespace design
