#pragma once
// The platform operations of the desktop app on this system: processes through /proc and pidfds,
// registry values in registry.json of the app data folder, shell links as .desktop files, graphics
// adapters from /sys/class/drm. Failures of system calls are absorbed (none, false, an empty list)
// unless a function says otherwise.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace desktop::win {

// ---- processes ----

// The user a process runs as (its real uid), or none when it cannot be read.
std::optional<uint32_t> prozess_benutzer(pid_t pid);
// The program file of a process (without the " (deleted)" mark of a replaced file), or none.
std::optional<std::filesystem::path> prozess_programm(pid_t pid);
// Ends every other process of this process's user whose program file name, lower-cased, equals
// `name_klein` (SIGKILL, then up to 5 s waiting for each); the number ended.
size_t prozesse_beenden(std::string_view name_klein);
// When <ordner>/zelta-os exists: ends every other process of this user whose program file lies
// directly in the folder (any name), waiting up to 5 s for each, and 500 ms after the last.
void prozesse_im_ordner_beenden(const std::filesystem::path& ordner);
// The program files of all processes that can be read, this one included.
std::vector<std::string> prozess_pfade_lesen();
// Waits up to `frist` for the process to end; true when it has ended (or does not exist).
bool prozess_warten(pid_t pid, std::chrono::milliseconds frist);
// Ends the process (SIGKILL) and waits up to `frist`; true when it has ended (or does not exist).
bool prozess_beenden(pid_t pid, std::chrono::milliseconds frist);

// ---- registry ----

enum class Hive { lokale_maschine, aktueller_benutzer }; // HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER

// A typed value: REG_SZ text or REG_DWORD number.
struct RegWert {
    enum class Typ { text, zahl };
    Typ typ = Typ::text;
    std::string text;
    uint32_t zahl = 0;
    static RegWert als_text(std::string wert) { return {Typ::text, std::move(wert), 0}; }
    static RegWert als_zahl(uint32_t wert) { return {Typ::zahl, {}, wert}; }
};

// The per-user autostart key; its values are the XDG autostart entries of the user
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), one <name lower-cased, blanks as "-">.desktop
// file per value whose Exec= line is the value's text.
inline constexpr std::string_view RUN_SCHLUESSEL = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The per-user Uninstall entries ("Uninstall\<name>" below it).
inline constexpr std::string_view UNINSTALL_SCHLUESSEL =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// registry.json in the app data folder: {"HKEY_CURRENT_USER": {"<key path>": {"<name>": {"typ":
// "REG_SZ", "wert": "..."} or {"typ": "REG_DWORD", "wert": 1}}}, "HKEY_LOCAL_MACHINE": {...}}. Key
// paths and value names compare with ASCII case ignored, as the registry does.
std::filesystem::path registry_datei();
std::optional<RegWert> reg_wert_lesen(Hive hive, std::string_view schluessel, std::string_view name);
bool reg_wert_vorhanden(Hive hive, std::string_view schluessel, std::string_view name);
// Creates the key when missing and replaces the value; none, or the error text.
std::optional<std::string> reg_wert_setzen(Hive hive, std::string_view schluessel, std::string_view name,
                                           const RegWert& wert);
// True when the value existed and is gone.
bool reg_wert_loeschen(Hive hive, std::string_view schluessel, std::string_view name);
// Removes the key with all keys below it; true when one existed.
bool reg_schluessel_loeschen(Hive hive, std::string_view schluessel);
// Names of the keys directly below the key, in the order they were created.
std::vector<std::string> reg_unterschluessel(Hive hive, std::string_view schluessel);

// ---- shell links ----

enum class BekannterOrdner { desktop, programme }; // the user's desktop, the user's applications menu

// XDG_DESKTOP_DIR of user-dirs.dirs (else ~/Desktop); $XDG_DATA_HOME/applications (else
// ~/.local/share/applications). None without a home folder.
std::optional<std::filesystem::path> bekannter_ordner(BekannterOrdner ordner);
// Writes a .desktop link (name and comment "Zelta OS", Exec the program, Path the working folder, Icon
// the icon file), replacing an existing file; none, or the system's error text.
std::optional<std::string> verknuepfung_anlegen(const std::filesystem::path& datei,
                                                const std::filesystem::path& programm,
                                                const std::filesystem::path& ordner,
                                                const std::filesystem::path& symbol);
// The program of a .desktop file's Exec= line, unquoted; none when it has none.
std::optional<std::string> verknuepfung_ziel(std::string_view inhalt);

// ---- graphics adapters ----

struct GpuAdapter {
    std::string name;
    uint32_t luid_niedrig = 0; // the card number
    int32_t luid_hoch = 0;
    uint64_t videospeicher = 0; // dedicated video memory in bytes (0 when the driver tells none)
    uint32_t subsystem_id = 0;  // PCI subsystem device << 16 | subsystem vendor
    bool zeigt_an = false;      // a connector of the card is connected
    bool erster = false;
};
// The hardware adapters of /sys/class/drm (cards with a PCI vendor), in card order, at most 32.
std::vector<GpuAdapter> gpu_adapter_lesen();
// The same from another folder laid out like /sys/class/drm.
std::vector<GpuAdapter> gpu_adapter_lesen_aus(const std::filesystem::path& drm);

} // namespace desktop::win
