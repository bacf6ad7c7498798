// What the engine host tells beside the engine itself: the PC values of GET /v1/pc (processor load and
// temperature, memory in use and in total) and the reload of the last model that was loaded.
#pragma once

#include "engine_api/wirt.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace desktop::engine_kern {

// {"cpuLast", "cpuTempC", "ramBelegtGB", "ramGesamtGB"}; a value this PC cannot tell is null.
nlohmann::json pc_werte();

// The busy and total jiffies of the "cpu" line of /proc/stat.
struct CpuZeiten {
    uint64_t belegt = 0;
    uint64_t gesamt = 0;
};
std::optional<CpuZeiten> cpu_zeiten(const std::string& proc_stat);
// Load in percent between two readings, none when no time passed.
std::optional<double> cpu_last(const CpuZeiten& vorher, const CpuZeiten& nachher);
// (in use, total) in GB from /proc/meminfo text.
std::optional<std::pair<double, double>> ram_gb(const std::string& meminfo);
// The processor's temperature in °C from the thermal zones below the folder (/sys/class/thermal): a
// zone whose type names the processor package first, else the first zone with a reading.
std::optional<double> cpu_temperatur(const std::filesystem::path& thermal);

// POST /v1/zuletzt-laden: the load job again with the body of the last load that reached "geladen".
EngineAntwort zuletzt_laden();

} // namespace desktop::engine_kern
