// The fuzz target of the text helpers runs no Windows built-in: they reach the system through the
// device library, which the target does not link.
#include "eigen_sh/winbefehle.hpp"

#include <nlohmann/json.hpp>

namespace eigen_sh::winbefehle::win {

WinErgebnis winbefehl_ausfuehren(const WinAufruf&, const std::string&) {
    return std::string("im Fuzz-Ziel nicht ausgeführt");
}

} // namespace eigen_sh::winbefehle::win
