// The guard of the in-process engine: its settings, the judgement of one cycle's readings of the PC's
// memory and of the graphics cards, the admission of a card to a load, the card measurer, and the guard
// thread "engine-wache" that publishes readings and verdict and unloads the model when they say so.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace desktop::engine_kern {

// ---- settings ----

struct RamGrenzen {
    uint64_t engine_max = 32ull << 30;
    uint64_t gesamt_max = 110ull << 30;
    uint64_t engine_frei = 30ull << 30;
    uint64_t gesamt_frei = 100ull << 30;
    uint64_t frei_warten_ms = 30000;
    uint32_t frei_takte = 2;
};

struct WachenGrenzen {
    RamGrenzen ram;
    uint64_t vram_grenze = 0; // bytes per card
    uint64_t vram_nachsicht_ms = 5000;
    uint64_t vram_spielraum = 500000000;
    double kern_max_c = 85.0;
    double hotspot_max_c = 105.0;
    uint64_t ohne_messung_max_ms = 30000;
};

// Built afresh at every use: the limit in GB (23.9 unless strictly between 1 and 1024), lowered by
// ZELTA_KI_WACHE_GB; the RAM limits from ZELTA_KI_RAM_GIB.
WachenGrenzen wachen_grenzen(double grenze_gb);
RamGrenzen ram_grenzen();
// "a, b, c, d" in GiB: engine limit, total limit, engine release level, total release level.
std::optional<RamGrenzen> ram_grenzen_lesen(const std::string& text);

// ---- readings ----

struct RamMessung {
    uint64_t gesamt = 0;
    uint64_t belegt = 0;
    uint64_t zusage = 0;
    uint64_t engine = 0; // this process's private bytes
};

// One reading of one graphics card.
struct Kartenmessung {
    std::optional<double> kern_c;
    std::optional<double> hotspot_c;
    std::optional<uint64_t> belegt_alle;
    std::optional<uint64_t> belegt_eigen;
    int64_t bus = 0;
    std::optional<bool> bildschirm;
    std::optional<bool> haupt_karte;
};

// ---- evaluation ----

struct RamVerlauf {
    uint64_t seit = 0;
    uint32_t takte = 0;
    bool gesperrt = false;
};

// What the evaluation keeps from cycle to cycle (times in ms since the guard thread started).
struct WachenVerlauf {
    std::optional<uint64_t> ohne_messung_seit;
    std::optional<uint64_t> vram_ueber_seit;
    RamVerlauf ram;
};

struct WachenUrteil {
    std::optional<std::string> stopp;  // unload the running model at once
    std::optional<std::string> sperre; // refuse new loads
};

struct WachenPruefung {
    uint64_t jetzt_ms = 0;
    const std::optional<RamMessung>* ram = nullptr;
    const std::optional<std::vector<Kartenmessung>>* karten = nullptr;
    const std::vector<int64_t>* busse = nullptr; // the cards of the loaded or loading model
    bool aktiv = false;
};

WachenUrteil wache_pruefen(const WachenPruefung& p, WachenVerlauf& verlauf, const WachenGrenzen& g);
std::optional<std::string> ram_pruefen(uint64_t jetzt_ms, uint64_t engine, uint64_t belegt, bool aktiv,
                                       RamVerlauf& verlauf, const RamGrenzen& g);
// Bytes in GiB with one decimal and a decimal comma.
std::string gib_text(uint64_t bytes);

// Whether the guard's reading of a card lets a model onto it: nothing, or the refusal text.
std::optional<std::string> karte_zulassen(const Kartenmessung& m, const std::vector<std::string>& spiele,
                                          const WachenGrenzen& g);

// ---- card measurer ----

// Reads the cards of the engine's card list (emulated cards: memory from the engine, temperatures from
// ZELTA_KARTEN_TEMP "bus:kern[:hotspot]", else 40 °C) and the AMD cards the kernel's DRM layer shows
// (memory and temperatures from sysfs and hwmon).
class KartenMesser {
  public:
    virtual ~KartenMesser() = default;
    virtual std::optional<std::vector<Kartenmessung>> messen() = 0;
};
// The DRM folder is the kernel's unless a test gives a tree laid out like it.
std::unique_ptr<KartenMesser> gpu_speicher_lesen(const std::filesystem::path& drm = "/sys/class/drm");
std::optional<std::vector<Kartenmessung>> karten_messen(KartenMesser& messer);

// The PC's memory and this process's private bytes; none when they cannot be read.
std::optional<RamMessung> ram_messen();
// The PCI subsystem id in a device identification text ("...SUBSYS_xxxxxxxx...").
std::optional<uint32_t> pci_subsys_lesen(const std::string& geraet);

// ---- guard thread ----

// The record the guard publishes each cycle; readers take its mutex and copy.
struct WachenStand {
    std::optional<RamMessung> ram;
    std::vector<std::string> spiele;
    std::string letzte_aktion;
    std::optional<std::vector<Kartenmessung>> karten;
    std::optional<std::string> sperre;
    std::optional<std::chrono::steady_clock::time_point> letzte_messung;
    uint64_t takte = 0;
    double dauer_ms = 0;
    double grenze_gb = 0.0;
    bool gestartet = false;
};
struct WachenZelle {
    std::mutex sperre;
    WachenStand stand;
};
WachenZelle& wachen_zelle();

// The engine host's load state as the guard sees it.
struct LadeBlick {
    bool aktiv = false;                               // "geladen" or "laedt"
    std::vector<int64_t> busse;                       // its card texts read as bus numbers
    std::vector<std::pair<uint32_t, int64_t>> karten; // (HIP index, bus) of the load
};
// What the engine host gives the guard: a copy of its load state (taken under the load state's lock),
// the unload, and the booking of a stop (state "fehler" with the reason). Unset parts count as no model
// and do nothing.
struct WachenAnbindung {
    std::function<LadeBlick()> lade_blick;
    std::function<void()> entladen;
    std::function<void(const std::string&)> gestoppt;
};
void wache_anbinden(WachenAnbindung anbindung);

// The thread's own memory from cycle to cycle.
struct WachenLauf {
    std::unique_ptr<KartenMesser> messer;
    uint64_t takt = 0;
    std::vector<std::string> spiele;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    WachenVerlauf verlauf;
};
// One cycle without its sleep.
void wache_takt(WachenLauf& lauf);
// Starts the thread "engine-wache" once, on the library way only.
void wache_starten();
[[noreturn]] void wache_schleife();

} // namespace desktop::engine_kern

namespace desktop {

// The names of the games among program image paths (Unicode lower case, each once, in order of first
// appearance): programs in the game stores' install folders, not their launchers.
std::vector<std::string> laufende_spiele(const std::vector<std::string>& pfade);

} // namespace desktop
