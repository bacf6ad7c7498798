#pragma once
// The platform operations of the desktop app on this system: processes through /proc and pidfds,
// registry values (the device library's), shell links as .desktop files, graphics
// adapters from /sys/class/drm. Failures of system calls are absorbed (none, false, an empty list)
// unless a function says otherwise.
#include "win32/registry.hpp"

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
// The registry of the device library's platform layer (registry.json in the app data folder).
using win32::Hive;
using win32::reg_schluessel_loeschen;
using win32::reg_unterschluessel;
using win32::reg_wert_lesen;
using win32::reg_wert_loeschen;
using win32::reg_wert_setzen;
using win32::reg_wert_vorhanden;
using win32::registry_datei;
using win32::RegWert;
using win32::RUN_SCHLUESSEL;
using win32::UNINSTALL_SCHLUESSEL;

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
