#pragma once
// Desktop entry files (.desktop) as the shell links and autostart values of this platform.
#include <optional>
#include <string>
#include <string_view>

namespace desktop::win {

// A desktop entry string value: "\" doubled, line breaks and tabs as escapes.
std::string eintrag_text(std::string_view wert);
// The Exec= value of the [Desktop Entry] group, with the string escapes undone; none without one.
std::optional<std::string> exec_zeile(std::string_view inhalt);

} // namespace desktop::win
