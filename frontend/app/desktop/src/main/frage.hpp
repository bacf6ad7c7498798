#pragma once
#include <cstdint>
#include <string>

namespace desktop::main {
// Asks the person at the PC in the main window (art "befehl" or "ordner"); blocks up to about 60 s
// plus the wait for an earlier question. "erlaubt", "immer", "abgelehnt" or "zeit"; "abgelehnt" too
// when the window cannot be reached.
std::string freigabe_fragen(const std::string& text, const std::string& art);
// The same with a given question id and time limit.
std::string freigabe_fragen_mit(const std::string& id, const std::string& text, const std::string& art,
                                int64_t sekunden);
} // namespace desktop::main
