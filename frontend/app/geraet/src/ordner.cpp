#include "ordner.hpp"

#include "win32/bekannte_ordner.hpp"

#include <cstdlib>
#include <system_error>

namespace ordner {

namespace {
const char* gesetzt(const char* name) {
    const char* wert = std::getenv(name);
    return (wert && *wert) ? wert : nullptr;
}

bool existiert(const std::filesystem::path& pfad) {
    std::error_code fehler;
    return std::filesystem::exists(pfad, fehler);
}
} // namespace

std::filesystem::path install_ordner() {
    if (const char* wert = gesetzt("ZELTA_INSTALL_ORDNER"))
        return std::filesystem::path(wert);
    return win32::install_ordner_vorgabe();
}

std::filesystem::path app_ordner() {
    const char* wert = gesetzt("ZELTA_APP_ORDNER");
    std::filesystem::path wurzel = wert ? std::filesystem::path(wert) : install_ordner();
    auto daten = wurzel / "daten";
    if (existiert(daten))
        return daten;
    auto live = wurzel / "live";
    if (existiert(live))
        return live;
    return daten;
}

} // namespace ordner
