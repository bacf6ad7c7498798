#pragma once
// Names of the Windows built-ins of the shell.
#include <string>

namespace eigen_sh::winbefehle {

// True exactly for the 17 Windows built-in names (exact, case-sensitive comparison).
bool ist_winbefehl(const std::string& wort);
inline bool ist_windows_befehl(const std::string& wort) {
    return ist_winbefehl(wort);
}

} // namespace eigen_sh::winbefehle
