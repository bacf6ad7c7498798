// The icon file zelta-os.ico: four renderings of the app icon (16, 32, 48, 256 px) as 32-bit bitmaps.
#include "einrichten/einrichten.hpp"
#include "symbol/symbol.hpp"

namespace desktop::einrichten {

namespace {

void u16(std::string& aus, uint32_t wert) {
    aus += static_cast<char>(wert & 0xff);
    aus += static_cast<char>((wert >> 8) & 0xff);
}
void u32(std::string& aus, uint32_t wert) {
    u16(aus, wert & 0xffff);
    u16(aus, wert >> 16);
}

} // namespace

std::string ico_bild(uint32_t n) {
    std::vector<uint8_t> pixel = symbol::rastern(n);
    const size_t maske = static_cast<size_t>(n) * (((n - 1) / 32) + 1) * 4;
    std::string aus;
    aus.reserve(40 + pixel.size() + maske);
    u32(aus, 40);
    u32(aus, n);
    u32(aus, 2 * n);
    u16(aus, 1);
    u16(aus, 32);
    for (int i = 0; i < 6; ++i)
        u32(aus, 0);
    for (uint32_t zeile = n; zeile-- > 0;)
        for (uint32_t x = 0; x < n; ++x) {
            const uint8_t* p = &pixel[(static_cast<size_t>(zeile) * n + x) * 4];
            aus += static_cast<char>(p[2]);
            aus += static_cast<char>(p[1]);
            aus += static_cast<char>(p[0]);
            aus += static_cast<char>(p[3]);
        }
    aus.append(maske, '\0');
    return aus;
}

std::string ico_datei() {
    const uint32_t groessen[] = {16, 32, 48, 256};
    std::string bilder[4];
    for (int i = 0; i < 4; ++i)
        bilder[i] = ico_bild(groessen[i]);
    std::string aus;
    u16(aus, 0);
    u16(aus, 1);
    u16(aus, 4);
    uint32_t versatz = 6 + 4 * 16;
    for (int i = 0; i < 4; ++i) {
        aus += static_cast<char>(groessen[i] == 256 ? 0 : groessen[i]);
        aus += static_cast<char>(groessen[i] == 256 ? 0 : groessen[i]);
        aus += '\0';
        aus += '\0';
        u16(aus, 1);
        u16(aus, 32);
        u32(aus, static_cast<uint32_t>(bilder[i].size()));
        u32(aus, versatz);
        versatz += static_cast<uint32_t>(bilder[i].size());
    }
    for (const auto& b : bilder)
        aus += b;
    return aus;
}

} // namespace desktop::einrichten
