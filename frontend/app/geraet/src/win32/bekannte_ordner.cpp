#include "win32/bekannte_ordner.hpp"

#include <cstdlib>
#include <system_error>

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

std::optional<std::filesystem::path> programm_datei() {
    std::error_code fehler;
    auto pfad = std::filesystem::read_symlink("/proc/self/exe", fehler);
    if (fehler || pfad.empty())
        return std::nullopt;
    return pfad;
}

std::filesystem::path temp_ordner() {
    std::error_code fehler;
    auto pfad = std::filesystem::temp_directory_path(fehler);
    return fehler ? std::filesystem::path("/tmp") : pfad;
}

} // namespace win32
