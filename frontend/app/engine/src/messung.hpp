// Dedicated graphics memory in use per adapter, keyed by the adapter's locally unique identifier. The
// counter items come from the platform: on this system the DRM memory counters of the cards under
// /sys/class/drm stand in for the performance counters, each card named like a counter instance
// ("luid_0x00000000_0x<card number>_phys_0").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace engine::messung {

struct Luid {
    uint32_t LowPart = 0;
    int32_t HighPart = 0;
    bool operator<(const Luid& o) const {
        return LowPart != o.LowPart ? LowPart < o.LowPart : HighPart < o.HighPart;
    }
    bool operator==(const Luid& o) const = default;
};

// One item of a counter array: the instance name, its status (0 good) and its value.
struct ZaehlerEintrag {
    std::optional<std::string> name;
    uint32_t status = 0;
    int64_t wert = 0;
};

std::optional<Luid> luid_aus_name(const std::string& name);
// The bytes per adapter; several instances of one adapter add up; nothing when the reading failed.
std::optional<std::map<Luid, int64_t>>
speicher_je_luid(const std::optional<std::vector<ZaehlerEintrag>>& eintraege);
// The counter items of the DRM cards under the given sysfs class folder (mem_info_vram_used of each
// card's device); nothing when no card reports its memory.
std::optional<std::vector<ZaehlerEintrag>> drm_zaehler(const std::string& ordner = "/sys/class/drm");

} // namespace engine::messung
