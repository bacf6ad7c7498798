// Where the app keeps its local engine (the KI folder with its models, expert data, state and run-time
// folders), which of the two engine ways is in force, and whether the app's KI is switched on.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace desktop::lokale_engine {

// The engine folder layout.
struct KiPfade {
    std::filesystem::path ki_ordner;
    std::filesystem::path modelle;
    std::filesystem::path moe;
    std::filesystem::path zustand;
    std::filesystem::path laufzeit;
};

// Reads the environment and the app data folder anew at every call.
KiPfade ki_pfade();

} // namespace desktop::lokale_engine

namespace desktop::engine_api {

std::filesystem::path ki_ordner();
std::filesystem::path moe_pause_datei();

// The way choice when ZELTA_KI_KERN does not decide: true is the library way. The local engine state
// report sets it; the local probe sets it to true.
extern std::atomic<bool> KI_BIBLIOTHEK_VORGABE;

// Whether a configuration text selects the library way ("bibliothek", any ASCII case, white space
// around it allowed).
bool ist_bibliothek(const std::string& text);
// The way choice from the variable's value (none when unset or not UTF-8) and the default flag.
bool bibliothek_aus(const std::optional<std::string>& kern, bool vorgabe);
// True for the library way. ZELTA_KI_KERN is read once per process.
bool bibliothek_gewaehlt();
// The KI switch: ZELTA_KI_APP "1"/"an" or "0"/"aus", otherwise the file or folder "aktiv" in the KI
// folder.
bool ki_eingeschaltet();

} // namespace desktop::engine_api
