// The activation form every matrix product takes: 32 values share one f32 scale, the values are
// int8. The scale is the group's largest magnitude / 127, so that value stays exactly representable;
// the quants round to the nearest integer.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kern {

inline void gruppeQuantisieren(const float* h, int8_t* q, float* s) {
    float amax = 0;
    for (int j = 0; j < 32; ++j)
        amax = std::max(amax, std::fabs(h[j]));
    const float d = amax / 127.0f;
    const float id = d > 0 ? 1.0f / d : 0.0f;
    *s = d;
    for (int j = 0; j < 32; ++j)
        q[j] = static_cast<int8_t>(std::clamp(std::nearbyint(h[j] * id), -127.0f, 127.0f));
}

} // namespace kern
