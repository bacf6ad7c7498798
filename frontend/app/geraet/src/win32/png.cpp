// The PNG encoder of screen photos: one fixed layout, fast enough for a full screen per step.
#include "bildschirm_aktionen.hpp"

#include <array>
#include <zlib.h>

namespace win32 {

namespace {

const std::array<uint32_t, 256>& crc_tabelle() {
    static const std::array<uint32_t, 256> tabelle = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return tabelle;
}

void be32(std::string& aus, uint32_t wert) {
    aus.push_back(static_cast<char>(wert >> 24));
    aus.push_back(static_cast<char>(wert >> 16));
    aus.push_back(static_cast<char>(wert >> 8));
    aus.push_back(static_cast<char>(wert));
}

} // namespace

void png_abschnitt_schreiben(std::string& puffer, std::string_view typ, std::string_view daten) {
    be32(puffer, static_cast<uint32_t>(daten.size()));
    const size_t anfang = puffer.size();
    puffer.append(typ.substr(0, 4));
    puffer.append(daten);
    const auto& t = crc_tabelle();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = anfang; i < puffer.size(); ++i)
        crc = t[(crc ^ static_cast<uint8_t>(puffer[i])) & 0xFF] ^ (crc >> 8);
    be32(puffer, crc ^ 0xFFFFFFFFu);
}

namespace {

// One PNG file of 8-bit samples: every row gets the Sub filter, the filtered rows go into one zlib
// stream at level 2 (fast enough for a full screen per step). `lesen(zeile, ziel)` writes the samples
// of one row, `kanaele` per pixel, in the file's order.
template <typename Lesen>
std::string png_bauen(uint32_t breite, uint32_t hoehe, size_t zeilen, int kanaele, char farbtyp,
                      Lesen lesen) {
    const size_t zeile_aus = static_cast<size_t>(breite) * kanaele;
    std::string roh(zeilen * (zeile_aus + 1), '\0');
    std::string samples(zeile_aus, '\0');
    for (size_t z = 0; z < zeilen; ++z) {
        auto* s = reinterpret_cast<uint8_t*>(samples.data());
        lesen(z, s);
        auto* d = reinterpret_cast<uint8_t*>(roh.data()) + z * (zeile_aus + 1);
        *d++ = 1; // Sub
        for (int k = 0; k < kanaele && static_cast<size_t>(k) < zeile_aus; ++k)
            d[k] = s[k];
        for (size_t i = kanaele; i < zeile_aus; ++i)
            d[i] = static_cast<uint8_t>(s[i] - s[i - kanaele]);
    }
    uLongf laenge = compressBound(static_cast<uLong>(roh.size()));
    std::string gepackt(laenge, '\0');
    compress2(reinterpret_cast<Bytef*>(gepackt.data()), &laenge, reinterpret_cast<const Bytef*>(roh.data()),
              static_cast<uLong>(roh.size()), 2);
    gepackt.resize(laenge);

    std::string aus("\x89PNG\r\n\x1a\n", 8);
    std::string kopf;
    be32(kopf, breite);
    be32(kopf, hoehe);
    kopf.append({8, farbtyp, 0, 0, 0});
    png_abschnitt_schreiben(aus, "IHDR", kopf);
    png_abschnitt_schreiben(aus, "IDAT", gepackt);
    png_abschnitt_schreiben(aus, "IEND", {});
    return aus;
}

} // namespace

std::string png_kodieren(std::string_view pixel, uint32_t breite, uint32_t hoehe) {
    const size_t zeile_ein = static_cast<size_t>(breite) * 4;
    const size_t zeilen = zeile_ein == 0 ? 0 : std::min<size_t>(hoehe, pixel.size() / zeile_ein);
    return png_bauen(breite, hoehe, zeilen, 3, 2, [&](size_t z, uint8_t* ziel) {
        const auto* p = reinterpret_cast<const uint8_t*>(pixel.data()) + z * zeile_ein;
        for (uint32_t s = 0; s < breite; ++s, p += 4, ziel += 3) {
            ziel[0] = p[2];
            ziel[1] = p[1];
            ziel[2] = p[0];
        }
    });
}

} // namespace win32
