#pragma once
// How much dedicated memory the graphics cards hold, in all and for this process. On this system the
// kernel's DRM layer is the source: each card's memory in use and sensors as the driver reports them in
// sysfs, and this process's share from the memory lines of its open DRM files. The card maker's own
// library is not present here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace eigen_sh::winbefehle::win {

// One card of a reading. The card's PCI address ("0000:03:00.0") identifies its adapter where the
// sysfs tree and the process's DRM files meet; a card without one has no adapter.
struct KartenMessung {
    std::optional<double> temperatur_kante;
    std::optional<double> temperatur_hotspot;
    std::optional<uint64_t> belegt_bytes; // in use on the card by all processes
    std::optional<uint64_t> eigen_bytes;  // in use on the card by this process
    std::string name;
    int32_t bus = 0;
    std::optional<std::string> adresse;
    uint8_t hat_anzeige = 2;    // 0 or 1; 2: no adapter
    uint8_t erster_adapter = 2; // 0 or 1; 2: no adapter
};

// The open measurement: where the cards and this process's open files are read.
struct GpuSpeicherMessung {
    std::filesystem::path drm;
    std::filesystem::path prozess;
};

// The DRM folder and the process's file info are the kernel's unless a test gives trees laid out
// like them.
GpuSpeicherMessung gpu_speicher_lesen(const std::filesystem::path& drm = "/sys/class/drm",
                                      const std::filesystem::path& prozess = "/proc/self/fdinfo");
// The AMD cards sorted by bus, each bus once; none when the DRM folder cannot be read.
std::optional<std::vector<KartenMessung>> gpu_messung_lesen(GpuSpeicherMessung& messung);

} // namespace eigen_sh::winbefehle::win
