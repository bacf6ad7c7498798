#pragma once
// Small measuring helpers shared by the benchmark programs.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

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

// User and system CPU seconds the process has used so far (from /proc).
inline double prozess_cpu_s(int pid) {
    std::ifstream datei("/proc/" + std::to_string(pid) + "/stat");
    std::string inhalt((std::istreambuf_iterator<char>(datei)), std::istreambuf_iterator<char>());
    const size_t klammer = inhalt.rfind(')');
    if (klammer == std::string::npos)
        return 0;
    std::istringstream felder(inhalt.substr(klammer + 2));
    std::string feld;
    double utime = 0, stime = 0;
    for (int i = 3; felder >> feld; ++i) {
        if (i == 14)
            utime = std::stod(feld);
        if (i == 15) {
            stime = std::stod(feld);
            break;
        }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace bench
