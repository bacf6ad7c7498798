// Zip archives held in memory: reading the directory and the entries' bytes (stored or deflated),
// writing entries with their directory.
#include "basis/basis.hpp"
#include "basis/zip_schreiber.hpp"

#include <array>

#include <zlib.h>

namespace basis {

namespace {

uint32_t u16(std::string_view d, size_t i) {
    return static_cast<unsigned char>(d[i]) | (static_cast<unsigned char>(d[i + 1]) << 8);
}
uint32_t u32(std::string_view d, size_t i) {
    return u16(d, i) | (u16(d, i + 2) << 16);
}

void le16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void le32(std::string& s, uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
}

constexpr uint32_t DOS_DATUM = 0x0021; // 1980-01-01
constexpr uint32_t DOS_ZEIT = 0;

} // namespace

// The archive's directory; an error text when there is none.
std::optional<std::vector<ZipEintrag>> zip_verzeichnis(std::string_view d, std::string& fehler) {
    if (d.size() < 22) {
        fehler = "kein ZIP-Archiv";
        return std::nullopt;
    }
    size_t ende = std::string_view::npos;
    size_t grenze = d.size() > 22 + 65535 ? d.size() - 22 - 65535 : 0;
    for (size_t i = d.size() - 22 + 1; i-- > grenze;)
        if (u32(d, i) == 0x06054b50) {
            ende = i;
            break;
        }
    if (ende == std::string_view::npos) {
        fehler = "kein ZIP-Archiv (Verzeichnis fehlt)";
        return std::nullopt;
    }
    uint32_t anzahl = u16(d, ende + 10);
    size_t pos = u32(d, ende + 16);
    std::vector<ZipEintrag> liste;
    liste.reserve(anzahl);
    for (uint32_t k = 0; k < anzahl; ++k) {
        if (pos + 46 > d.size() || u32(d, pos) != 0x02014b50) {
            fehler = "ZIP-Verzeichnis beschädigt";
            return std::nullopt;
        }
        uint32_t n = u16(d, pos + 28), x = u16(d, pos + 30), c = u16(d, pos + 32);
        if (pos + 46 + n > d.size()) {
            fehler = "ZIP-Verzeichnis beschädigt";
            return std::nullopt;
        }
        liste.push_back({d.substr(pos + 46, n), u16(d, pos + 8), u16(d, pos + 10), u32(d, pos + 20),
                         u32(d, pos + 24), u32(d, pos + 42)});
        pos += 46 + n + x + c;
    }
    return liste;
}

// The unpacked bytes of one entry, at most `grenze`; an error text otherwise.
std::optional<std::string> zip_lesen(std::string_view d, const ZipEintrag& e, size_t grenze,
                                     std::string& fehler) {
    if (e.flags & 1) {
        fehler = "Eintrag ist verschlüsselt";
        return std::nullopt;
    }
    if (e.lokal + 30 > d.size() || u32(d, e.lokal) != 0x04034b50) {
        fehler = "ZIP-Eintrag beschädigt";
        return std::nullopt;
    }
    size_t anfang = e.lokal + 30 + u16(d, e.lokal + 26) + u16(d, e.lokal + 28);
    if (anfang > d.size() || e.gepackt > d.size() - anfang) {
        fehler = "ZIP-Eintrag beschädigt";
        return std::nullopt;
    }
    std::string_view gepackt = d.substr(anfang, e.gepackt);
    if (e.methode == 0) {
        if (gepackt.size() > grenze) {
            fehler = "Eintrag zu groß";
            return std::nullopt;
        }
        return std::string(gepackt);
    }
    if (e.methode != 8) {
        fehler = "unbekannte Kompression";
        return std::nullopt;
    }
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        fehler = "Entpacken nicht möglich";
        return std::nullopt;
    }
    std::string aus;
    std::array<char, 64 * 1024> puffer{};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gepackt.data()));
    z.avail_in = static_cast<uInt>(gepackt.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(puffer.data());
        z.avail_out = puffer.size();
        rc = inflate(&z, Z_NO_FLUSH);
        aus.append(puffer.data(), puffer.size() - z.avail_out);
        if (aus.size() > grenze) {
            inflateEnd(&z);
            fehler = "Eintrag zu groß";
            return std::nullopt;
        }
        if (rc == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        fehler = "Entpacken fehlgeschlagen";
        return std::nullopt;
    }
    return aus;
}

void ZipSchreiber::eintrag(std::string_view name, std::string_view daten, uint32_t crc, uint32_t groesse,
                           uint16_t flags, uint16_t methode) {
    const auto stelle = static_cast<uint32_t>(archiv.size());
    le32(archiv, 0x04034b50);
    le16(archiv, 20);
    le16(archiv, flags);
    le16(archiv, methode);
    le16(archiv, DOS_ZEIT);
    le16(archiv, DOS_DATUM);
    le32(archiv, crc);
    le32(archiv, static_cast<uint32_t>(daten.size()));
    le32(archiv, groesse);
    le16(archiv, static_cast<uint32_t>(name.size()));
    le16(archiv, 0); // no extra fields
    archiv += name;
    archiv += daten;
    le32(verzeichnis, 0x02014b50);
    le16(verzeichnis, 20); // made by MS-DOS: no Unix permissions
    le16(verzeichnis, 20);
    le16(verzeichnis, flags);
    le16(verzeichnis, methode);
    le16(verzeichnis, DOS_ZEIT);
    le16(verzeichnis, DOS_DATUM);
    le32(verzeichnis, crc);
    le32(verzeichnis, static_cast<uint32_t>(daten.size()));
    le32(verzeichnis, groesse);
    le16(verzeichnis, static_cast<uint32_t>(name.size()));
    le16(verzeichnis, 0); // extra
    le16(verzeichnis, 0); // comment
    le16(verzeichnis, 0); // disk
    le16(verzeichnis, 0); // internal attributes
    le32(verzeichnis, 0); // external attributes
    le32(verzeichnis, stelle);
    verzeichnis += name;
    ++anzahl;
}

std::string ZipSchreiber::abschliessen() && {
    const auto start = static_cast<uint32_t>(archiv.size());
    archiv += verzeichnis;
    le32(archiv, 0x06054b50);
    le16(archiv, 0);
    le16(archiv, 0);
    le16(archiv, anzahl);
    le16(archiv, anzahl);
    le32(archiv, static_cast<uint32_t>(verzeichnis.size()));
    le32(archiv, start);
    le16(archiv, 0);
    return std::move(archiv);
}

} // namespace basis
