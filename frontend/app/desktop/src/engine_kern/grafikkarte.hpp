// The graphics card gate of the local models: whether this PC has a fitting AMD card, decided once per
// process from the display adapters the registry lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop::main {

// Below HKEY_LOCAL_MACHINE: per subkey of the key, the named values as optional texts (numbers as
// decimal text), in the order of the names. On this platform the display adapter class lists the
// adapters of registry.json and then the kernel's DRM cards.
std::vector<std::vector<std::optional<std::string>>>
registrierung_lesen(const std::string& schluessel, const std::vector<std::string>& namen);

} // namespace desktop::main

namespace desktop::lokale_engine {

struct GrafikAdapter {
    std::string id; // MatchingDeviceId in upper case
    uint64_t speicher = 0;
    std::string name;
};

// Passed with the chosen card's description, or failed with the reason.
struct KartenUrteil {
    bool passt = false;
    std::string text;
};

// The verdict of this process, computed at the first call.
KartenUrteil karte();
KartenUrteil karte_pruefen(const std::vector<GrafikAdapter>& adapter);
// One registry subkey's MatchingDeviceId, HardwareInformation.qwMemorySize and DriverDesc; none without
// an id.
std::optional<GrafikAdapter> adapter_lesen(const std::optional<std::string>& id,
                                           const std::optional<std::string>& speicher,
                                           const std::optional<std::string>& name);

} // namespace desktop::lokale_engine
