#pragma once
// The one place a browser photo is stored, for the extension's browser and the agent window.
#include <string>
#include <string_view>
#include <variant>

#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge {

// Writes a browser photo under the work folder: to `datei`, or "bilder/browser-<8 hex>.png" when it
// is blank. The name written to, or the refusal of the path guard or of the write.
std::variant<std::string, std::string> browser_foto_speichern(const Werkzeugumgebung& u, std::string datei,
                                                              std::string_view bytes);

} // namespace werkzeuge
