// Encoding and decoding of one KV cache row (hd values of one head at one position) in the four cache
// forms. q8: hd int8 then one fp16 scale per 32; q5: hd/2 bytes of low nibbles, hd/8 bytes of fifth
// bits, then the scales; q4: hd/2 bytes of nibbles, then the scales. Value 2j sits in the low nibble
// of byte j, value 2j+1 in the high one; the fifth bit of value i is bit i % 8 of byte i / 8.
#pragma once

#include "formen.hpp"
#include "zahlen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kern {

inline void kvZeileSchreiben(uint8_t* z, int form, int hd, const float* v) {
    if (form == 0) {
        for (int i = 0; i < hd; ++i) {
            uint16_t h = zuHalb(v[i]);
            std::memcpy(z + 2 * i, &h, 2);
        }
        return;
    }
    // Symmetric levels: q8 -127..127, q5 -16..15, q4 -8..7; the scale maps the group's largest
    // magnitude onto the largest positive level.
    const int oben = form == 1 ? 127 : form == 2 ? 15 : 7;
    const int unten = form == 1 ? -127 : form == 2 ? -16 : -8;
    uint8_t* skalen = z + (form == 1 ? hd : form == 2 ? hd / 2 + hd / 8 : hd / 2);
    if (form != 1)
        std::memset(z, 0, size_t(skalen - z));
    for (int g = 0; g < hd / 32; ++g) {
        float amax = 0;
        for (int j = 0; j < 32; ++j)
            amax = std::max(amax, std::fabs(v[g * 32 + j]));
        const uint16_t dh = zuHalb(amax / float(oben));
        const float d = ausHalb(dh);
        const float id = d > 0 ? 1.0f / d : 0.0f;
        std::memcpy(skalen + 2 * g, &dh, 2);
        for (int j = 0; j < 32; ++j) {
            const int i = g * 32 + j;
            const int q = std::clamp(int(std::nearbyint(v[i] * id)), unten, oben);
            if (form == 1) {
                z[i] = uint8_t(int8_t(q));
                continue;
            }
            const int u = q - unten; // 0..15 or 0..31
            z[i / 2] |= uint8_t((u & 15) << (4 * (i & 1)));
            if (form == 2 && (u & 16))
                z[hd / 2 + i / 8] |= uint8_t(1u << (i % 8));
        }
    }
}

inline void kvZeileLesen(const uint8_t* z, int form, int hd, float* v) {
    if (form == 0) {
        for (int i = 0; i < hd; ++i) {
            uint16_t h;
            std::memcpy(&h, z + 2 * i, 2);
            v[i] = ausHalb(h);
        }
        return;
    }
    const int unten = form == 1 ? -127 : form == 2 ? -16 : -8;
    const uint8_t* skalen = z + (form == 1 ? hd : form == 2 ? hd / 2 + hd / 8 : hd / 2);
    for (int i = 0; i < hd; ++i) {
        uint16_t dh;
        std::memcpy(&dh, skalen + 2 * (i / 32), 2);
        int q;
        if (form == 1)
            q = int8_t(z[i]);
        else {
            int u = (z[i / 2] >> (4 * (i & 1))) & 15;
            if (form == 2 && ((z[hd / 2 + i / 8] >> (i % 8)) & 1))
                u |= 16;
            q = u + unten;
        }
        v[i] = float(q) * ausHalb(dh);
    }
}

} // namespace kern
