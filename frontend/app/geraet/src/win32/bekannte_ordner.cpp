#include "win32/bekannte_ordner.hpp"

#include <cstdlib>

namespace win32 {

namespace {
const char* umgebung(const char* name) {
    const char* wert = std::getenv(name);
    return (wert && *wert) ? wert : nullptr;
}
} // namespace

std::filesystem::path install_ordner_vorgabe() {
    if (const char* xdg = umgebung("XDG_DATA_HOME"))
        return std::filesystem::path(xdg) / "Zelta OS";
    if (const char* heim = umgebung("HOME"))
        return std::filesystem::path(heim) / ".local" / "share" / "Zelta OS";
    return std::filesystem::path("Zelta OS");
}

} // namespace win32
