#pragma once
// The registry of this platform: values in registry.json of the app data folder, shared by the desktop
// app and the shell's reg, umgebung and programme commands. The per-user Run key is the user's XDG
// autostart folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace win32 {

// HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_USERS.
enum class Hive { lokale_maschine, aktueller_benutzer, klassen, benutzer };

// A typed value: REG_SZ, REG_EXPAND_SZ (unexpanded), REG_MULTI_SZ, REG_DWORD or REG_QWORD.
struct RegWert {
    enum class Typ { text, text_erweitert, mehrfach, zahl, zahl64 };
    Typ typ = Typ::text;
    std::string text;               // text, text_erweitert
    uint64_t zahl = 0;              // zahl (32 bits), zahl64
    std::vector<std::string> liste; // mehrfach
    static RegWert als_text(std::string wert) { return {Typ::text, std::move(wert), 0, {}}; }
    static RegWert als_zahl(uint32_t wert) { return {Typ::zahl, {}, wert, {}}; }
};

// The per-user autostart key; its values are the XDG autostart entries of the user
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), one <name lower-cased, blanks as "-">.desktop
// file per value whose Exec= line is the value's text.
inline constexpr std::string_view RUN_SCHLUESSEL = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The per-user Uninstall entries ("Uninstall\<name>" below it).
inline constexpr std::string_view UNINSTALL_SCHLUESSEL =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The user's lasting environment.
inline constexpr std::string_view UMGEBUNG_SCHLUESSEL = "Environment";

// registry.json in the app data folder: {"HKEY_CURRENT_USER": {"<key path>": {"<name>": {"typ":
// "REG_SZ", "wert": "..."}, ...}}, "HKEY_LOCAL_MACHINE": {...}, ...}; "wert" is a text for REG_SZ and
// REG_EXPAND_SZ, a list of texts for REG_MULTI_SZ, a number for REG_DWORD and REG_QWORD. Key paths and
// value names compare with ASCII case ignored, as the registry does; the empty name is the key's
// default value. Every change reads, changes and replaces the whole file under an exclusive lock, so
// that writers of several processes do not lose each other's values.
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
// Whether the key exists: the root always, a key that was written, or one that has keys below it.
bool reg_schluessel_vorhanden(Hive hive, std::string_view schluessel);
// Names of the keys directly below the key, in the order they were first written.
std::vector<std::string> reg_unterschluessel(Hive hive, std::string_view schluessel);
// The key's values in the order they were written; a value of a type this layer does not know is
// listed without value.
std::vector<std::pair<std::string, std::optional<RegWert>>> reg_werte(Hive hive, std::string_view schluessel);

// The user's lasting environment (HKCU\Environment) over the given one: each of its text values
// replaces or adds its variable; in a REG_EXPAND_SZ value every %NAME% of a variable already present
// is replaced by its value. "NAME=wert" texts in, the same out.
std::vector<std::string> umgebung_mit_benutzer(std::vector<std::string> umgebung);

} // namespace win32
