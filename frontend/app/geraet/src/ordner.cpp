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

namespace {
std::filesystem::path app_basis() {
    const char* wert = gesetzt("ZELTA_APP_ORDNER");
    return wert ? std::filesystem::path(wert) : install_ordner();
}

std::filesystem::path daten_unter(const std::filesystem::path& wurzel) {
    auto daten = wurzel / "daten";
    if (existiert(daten))
        return daten;
    auto live = wurzel / "live";
    if (existiert(live))
        return live;
    return daten;
}
} // namespace

std::filesystem::path app_ordner() {
    return daten_unter(app_basis());
}

std::filesystem::path werkzeug_ordner_unter(const std::filesystem::path& basis) {
    auto tools = basis / "tools";
    if (existiert(tools))
        return tools;
    auto werkzeuge = daten_unter(basis) / "werkzeuge";
    if (existiert(werkzeuge))
        return werkzeuge;
    return tools;
}

std::filesystem::path werkzeug_ordner() {
    return werkzeug_ordner_unter(app_basis());
}

} // namespace ordner
