// The pixel comparison of a draft's picture with the built page's: the share of differing pixels
// and a three-panel picture (draft, built page, difference).
#include "design/inhalt.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace design {

namespace {

// A colour channel still counts as equal up to this distance.
constexpr int GLEICH_BIS = 24;
constexpr unsigned char ROT[4] = {220, 30, 30, 255};

} // namespace

uint64_t vergleich_bytes(const Rasterbild& a, const Rasterbild& b) {
    const uint64_t w = std::max(a.breite, b.breite), h = std::max(a.hoehe, b.hoehe);
    return 12 * w * h; // both below 2^32: no overflow
}

Bildvergleich bilder_vergleichen(const Rasterbild& a, const Rasterbild& b) {
    const size_t w = std::max(a.breite, b.breite), h = std::max(a.hoehe, b.hoehe);
    Bildvergleich v;
    if (w == 0 || h == 0)
        return v;
    const auto* pa = reinterpret_cast<const unsigned char*>(a.pixel.data());
    const auto* pb = reinterpret_cast<const unsigned char*>(b.pixel.data());
    std::atomic<uint64_t> anders = 0;
    // Each row of the three panels is put together as the encoder asks for it (from several threads)
    // and counted on the way: the 12 · W · H bytes of the whole canvas are never held at once.
    const auto zeile = [&](uint32_t y, unsigned char* ziel) -> const unsigned char* {
        unsigned char* links = ziel;
        unsigned char* mitte = ziel + 4 * w;
        unsigned char* diff = ziel + 8 * w;
        const size_t wa = y < a.hoehe ? a.breite : 0, wb = y < b.hoehe ? b.breite : 0;
        const unsigned char* za = pa + y * size_t{a.breite} * 4;
        const unsigned char* zb = pb + y * size_t{b.breite} * 4;
        // White where a picture has no pixel.
        if (wa)
            std::memcpy(links, za, 4 * wa);
        std::memset(links + 4 * wa, 255, 4 * (w - wa));
        if (wb)
            std::memcpy(mitte, zb, 4 * wb);
        std::memset(mitte + 4 * wb, 255, 4 * (w - wb));
        // Where both pictures have the pixel, its colours decide; everywhere else it differs.
        const size_t beide = std::min(wa, wb);
        uint64_t hier = w - beide;
        for (size_t x = 0; x < beide; ++x) {
            const unsigned char* e = za + 4 * x;
            const unsigned char* g = zb + 4 * x;
            unsigned char* d = diff + 4 * x;
            if (std::abs(e[0] - g[0]) > GLEICH_BIS || std::abs(e[1] - g[1]) > GLEICH_BIS ||
                std::abs(e[2] - g[2]) > GLEICH_BIS) {
                std::memcpy(d, ROT, 4);
                ++hier;
            } else {
                const auto grau = static_cast<unsigned char>(128 + (e[0] + e[1] + e[2]) / 6);
                d[0] = d[1] = d[2] = grau;
                d[3] = 255;
            }
        }
        for (size_t x = beide; x < w; ++x)
            std::memcpy(diff + 4 * x, ROT, 4);
        anders.fetch_add(hier, std::memory_order_relaxed);
        return ziel;
    };
    v.bild = png_schreiben_zeilen(static_cast<uint32_t>(3 * w), static_cast<uint32_t>(h), zeile);
    v.abweichung =
        std::round(static_cast<double>(anders.load()) * 10000.0 / static_cast<double>(w * h)) / 100.0;
    return v;
}

} // namespace design
