#include "engine_api/pc.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace desktop::engine_kern {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string lesen(const fs::path& p) {
    std::ifstream ein(p, std::ios::binary);
    std::ostringstream s;
    s << ein.rdbuf();
    return s.str();
}

json gerundet(std::optional<double> w, double faktor) {
    return w && std::isfinite(*w) ? json(std::round(*w * faktor) / faktor) : json();
}

} // namespace

std::optional<CpuZeiten> cpu_zeiten(const std::string& proc_stat) {
    std::istringstream zeilen(proc_stat);
    std::string zeile;
    while (std::getline(zeilen, zeile)) {
        if (zeile.rfind("cpu ", 0) != 0)
            continue;
        std::istringstream felder(zeile.substr(4));
        std::vector<uint64_t> werte;
        for (uint64_t w; felder >> w;)
            werte.push_back(w);
        if (werte.size() < 4)
            return std::nullopt;
        CpuZeiten z;
        // user nice system idle iowait irq softirq steal; guest times are already inside user and nice.
        for (size_t i = 0; i < werte.size() && i < 8; ++i)
            z.gesamt += werte[i];
        const uint64_t ruhe = werte[3] + (werte.size() > 4 ? werte[4] : 0);
        z.belegt = z.gesamt - ruhe;
        return z;
    }
    return std::nullopt;
}

std::optional<double> cpu_last(const CpuZeiten& vorher, const CpuZeiten& nachher) {
    if (nachher.gesamt <= vorher.gesamt || nachher.belegt < vorher.belegt)
        return std::nullopt;
    const double last = 100.0 * static_cast<double>(nachher.belegt - vorher.belegt) /
                        static_cast<double>(nachher.gesamt - vorher.gesamt);
    return std::clamp(last, 0.0, 100.0);
}

std::optional<std::pair<double, double>> ram_gb(const std::string& meminfo) {
    std::optional<uint64_t> gesamt, verfuegbar;
    std::istringstream zeilen(meminfo);
    std::string zeile;
    while (std::getline(zeilen, zeile)) {
        std::istringstream felder(zeile);
        std::string name;
        uint64_t kb = 0;
        if (!(felder >> name >> kb))
            continue;
        if (name == "MemTotal:")
            gesamt = kb;
        else if (name == "MemAvailable:")
            verfuegbar = kb;
    }
    if (!gesamt || !verfuegbar || *verfuegbar > *gesamt)
        return std::nullopt;
    return std::pair{static_cast<double>(*gesamt - *verfuegbar) * 1024.0 / 1e9,
                     static_cast<double>(*gesamt) * 1024.0 / 1e9};
}

std::optional<double> cpu_temperatur(const fs::path& thermal) {
    std::error_code f;
    std::vector<fs::path> zonen;
    for (fs::directory_iterator it(thermal, f), ende; !f && it != ende; it.increment(f))
        if (it->path().filename().string().rfind("thermal_zone", 0) == 0)
            zonen.push_back(it->path());
    std::sort(zonen.begin(), zonen.end());
    std::optional<double> erste, paket;
    for (const fs::path& z : zonen) {
        std::istringstream wert(lesen(z / "temp"));
        long long milli = 0;
        if (!(wert >> milli))
            continue;
        const double grad = static_cast<double>(milli) / 1000.0;
        std::string art = lesen(z / "type");
        for (char& c : art)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const bool prozessor = art.find("pkg") != std::string::npos || art.find("cpu") != std::string::npos ||
                               art.find("k10temp") != std::string::npos ||
                               art.find("coretemp") != std::string::npos;
        if (prozessor && !paket)
            paket = grad;
        if (!erste)
            erste = grad;
    }
    return paket ? paket : erste;
}

json pc_werte() {
    const auto vorher = cpu_zeiten(lesen("/proc/stat"));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto nachher = cpu_zeiten(lesen("/proc/stat"));
    const auto last = vorher && nachher ? cpu_last(*vorher, *nachher) : std::nullopt;
    const auto ram = ram_gb(lesen("/proc/meminfo"));
    return {{"cpuLast", gerundet(last, 10)},
            {"cpuTempC", gerundet(cpu_temperatur("/sys/class/thermal"), 10)},
            {"ramBelegtGB", ram ? gerundet(ram->first, 100) : json()},
            {"ramGesamtGB", ram ? gerundet(ram->second, 100) : json()}};
}

EngineAntwort zuletzt_laden() {
    auto koerper = zuletzt_geladen_koerper();
    if (!koerper)
        return fehler_antwort(409, "Es wurde noch kein Modell geladen.");
    return laden(*koerper);
}

} // namespace desktop::engine_kern
