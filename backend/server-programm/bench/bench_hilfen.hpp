#pragma once
// Small measuring helpers shared by the benchmark programs.
#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

using Uhr = std::chrono::steady_clock;

inline double ms(Uhr::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The value below which the share p of the values lies (0 for none).
inline double perzentil(std::vector<double> werte, double p) {
    if (werte.empty())
        return 0;
    std::sort(werte.begin(), werte.end());
    return werte[std::min(werte.size() - 1, static_cast<size_t>(p * static_cast<double>(werte.size())))];
}

} // namespace bench
