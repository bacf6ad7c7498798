#pragma once
// Desktop entry files (.desktop): the shell links and autostart values of this platform.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace win32 {

// A desktop entry string value: "\" doubled, line breaks and tabs as escapes.
std::string eintrag_text(std::string_view wert);
// The value of a key of the [Desktop Entry] group, with the string escapes undone; none without one.
std::optional<std::string> eintrag_feld(std::string_view inhalt, std::string_view feld);
// The Exec= value of the [Desktop Entry] group, with the string escapes undone; none without one.
std::optional<std::string> exec_zeile(std::string_view inhalt);
// One Exec argument in double quotes: ", `, $ and \ get a backslash, % is doubled.
std::string exec_argument(std::string_view wert);
// Writes the file beside its place and renames it over, so an existing entry is replaced whole, with
// the modes rwxr-xr-x (desktops start only entries they may execute); none, or the error text.
std::optional<std::string> eintrag_schreiben(const std::filesystem::path& datei, const std::string& inhalt);

} // namespace win32
