#pragma once
// The screen of the user's PC: screen actions of agents (keys, typing, clicks, scrolling, windows,
// program start) with their guards, windows and monitors, screen photos as PNG. On this system the
// screen is the X display named by DISPLAY.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace geraet {

// A screen region in pixels of the virtual desktop; breite and hoehe at least 1.
struct Bereich {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t breite = 1;
    uint32_t hoehe = 1;
};

struct FensterInfo {
    std::string prozess;
    std::string titel;
    uint64_t id = 0;
    Bereich rechteck;
};

struct MonitorInfo {
    std::string name;
    uint32_t nr = 0;
    Bereich bereich;
    int32_t dpi = 96;
    bool haupt = false;
};

// Nothing (success) or a German failure text.
using Fehler = std::optional<std::string>;
template <class T> using ErgebnisOder = std::variant<T, std::string>;

// ---- screen actions ----
// Carries out one action object ({"aktion": ..., ...}) on the calling thread: a JSON object with
// "text" (and "bereich" for fenster_foto), or a failure text ("PAUSE:passwort" asks for the user).
std::variant<nlohmann::json, std::string> aktion_ausfuehren(const nlohmann::json& aktion);

// ---- keyboard and mouse ----
struct Tastenkombination {
    std::vector<uint16_t> modifikatoren;
    uint16_t haupttaste = 0;
};
std::optional<Tastenkombination> tastenkombination_lesen(std::string_view text);
std::optional<uint16_t> modifikator_code(std::string_view name);
Fehler tasten_senden(const std::vector<uint16_t>& modifikatoren, std::optional<uint16_t> haupttaste);
Fehler text_tippen(std::string_view text);
Fehler maus_klicken(int32_t x, int32_t y, bool rechts, bool doppelt);
void maus_scrollen(std::optional<int32_t> x, std::optional<int32_t> y, int32_t dy);
// Whether a key is held down on the desktop, by its Windows virtual-key code (Esc 0x1B, Ctrl 0x11,
// Alt 0x12, Pause 0x13, and the codes of the chord table); false without a desktop.
bool taste_gedrueckt(uint16_t vk);
// The innermost window at the point, or none.
std::optional<uint64_t> fenster_am_punkt(int32_t x, int32_t y);

// ---- windows and monitors ----
std::optional<Bereich> bereich_lesen(const nlohmann::json& wert);
nlohmann::json bereich_json(const Bereich& b);
ErgebnisOder<std::vector<FensterInfo>> fenster_auflisten();
nlohmann::json fenster_json(const FensterInfo& f, const std::vector<MonitorInfo>& monitore);
Fehler fenster_nach_vorn(uint64_t fenster);
ErgebnisOder<Bereich> fenster_rechteck(uint64_t fenster);
// The process behind the window now (0: none, or the window has gone).
uint32_t fenster_pid(uint64_t fenster);
// The window in front (0: none).
uint64_t fenster_vorne();
ErgebnisOder<std::vector<MonitorInfo>> monitore_lesen();
nlohmann::json monitor_json(const MonitorInfo& m);
std::optional<MonitorInfo> monitor_aus_json(const nlohmann::json& wert);
ErgebnisOder<MonitorInfo> monitor_waehlen(const std::vector<MonitorInfo>& monitore,
                                          const nlohmann::json* auswahl);

// ---- guards and program start ----
bool ist_eigenes_fenster(uint64_t fenster);
Fehler ziel_pruefen(uint64_t ziel, uint64_t vorne);
Fehler klick_pruefen(int64_t x, int64_t y, const std::optional<Bereich>& freigabe);
// Whether the keyboard focus is in a password field, or why that cannot be told.
ErgebnisOder<bool> passwortfeld_pruefen();
bool programmname_gueltig(std::string_view name);
// ok false: the text is the refusal or the start failure.
struct Start {
    bool ok = false;
    std::string text;
};
Start programm_starten(const std::string& name);

// ---- photos ----
struct Foto {
    std::string png;
    Bereich bereich; // the area captured
};
// The area of the screen (without one: the whole screen) as a PNG file; parts off the screen are black.
ErgebnisOder<Foto> bildschirm_aufnehmen(const std::optional<Bereich>& bereich = std::nullopt);

} // namespace geraet

namespace win32 {

// A PNG file (8-bit RGB, Sub filter, one zlib stream at level 2) of top-down rows of
// blue-green-red-x pixels.
std::string png_kodieren(std::string_view pixel, uint32_t breite, uint32_t hoehe);
void png_abschnitt_schreiben(std::string& puffer, std::string_view typ, std::string_view daten);
// The program file stem of a process (empty when it cannot be read).
std::string prozess_name(uint32_t pid);

} // namespace win32
