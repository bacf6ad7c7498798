// Conversions between f32 and the 16-bit float forms of model files and caches.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace kern {

// f32 to fp16, to the nearest value, ties to even; overflow gives infinity.
inline uint16_t zuHalb(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    uint32_t vz = (x >> 16) & 0x8000;
    uint32_t eRoh = (x >> 23) & 0xff;
    int32_t e = static_cast<int32_t>(eRoh) - 127 + 15;
    uint32_t m = x & 0x7fffff;
    if (eRoh == 0xff)
        return static_cast<uint16_t>(vz | 0x7c00 | (m ? 0x200 : 0));
    if (e >= 31)
        return static_cast<uint16_t>(vz | 0x7c00);
    if (e <= 0) {
        if (e < -10)
            return static_cast<uint16_t>(vz);
        m |= 0x800000;
        uint32_t schieben = static_cast<uint32_t>(14 - e);
        uint32_t h = m >> schieben;
        uint32_t rest = m & ((1u << schieben) - 1);
        uint32_t mitte = 1u << (schieben - 1);
        if (rest > mitte || (rest == mitte && (h & 1)))
            ++h;
        return static_cast<uint16_t>(vz | h);
    }
    uint32_t h = (static_cast<uint32_t>(e) << 10) | (m >> 13);
    uint32_t rest = m & 0x1fff;
    if (rest > 0x1000 || (rest == 0x1000 && (h & 1)))
        ++h; // a carry into the exponent is the correct rounding up
    return static_cast<uint16_t>(vz | h);
}

inline float ausHalb(uint16_t h) {
    uint32_t vz = static_cast<uint32_t>(h & 0x8000) << 16;
    uint32_t e = (h >> 10) & 0x1f;
    uint32_t m = h & 0x3ff;
    uint32_t x;
    if (e == 0) {
        if (m == 0)
            x = vz;
        else {
            float f = std::ldexp(static_cast<float>(m), -24);
            std::memcpy(&x, &f, 4);
            x |= vz;
        }
    } else if (e == 31)
        x = vz | 0x7f800000 | (m << 13);
    else
        x = vz | ((e + 112) << 23) | (m << 13);
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

// f32 to bf16, to the nearest value, ties to even; NaN stays NaN.
inline uint16_t zuBf16(float f) {
    uint32_t x;
    std::memcpy(&x, &f, 4);
    if ((x & 0x7fffffff) > 0x7f800000)
        return static_cast<uint16_t>((x >> 16) | 0x40);
    x += 0x7fff + ((x >> 16) & 1);
    return static_cast<uint16_t>(x >> 16);
}

inline float ausBf16(uint16_t b) {
    uint32_t x = static_cast<uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

} // namespace kern
