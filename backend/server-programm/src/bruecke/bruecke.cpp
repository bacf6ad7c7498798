#include "bruecke/bruecke.hpp"
#include "lib/lib.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace bruecke {

namespace {

// A key file is a few dozen bytes; anything far larger is not one.
constexpr std::streamsize TOKEN_DATEI_MAX = 64 * 1024;

std::string ohne_leerraum(std::string text) {
    const char* leer = " \t\r\n";
    auto anfang = text.find_first_not_of(leer);
    if (anfang == std::string::npos)
        return {};
    auto ende = text.find_last_not_of(leer);
    return text.substr(anfang, ende - anfang + 1);
}

std::optional<std::string> datei_lesen(const std::filesystem::path& pfad) {
    std::ifstream datei(pfad, std::ios::binary);
    if (!datei)
        return std::nullopt;
    std::string inhalt(TOKEN_DATEI_MAX + 1, '\0');
    datei.read(inhalt.data(), TOKEN_DATEI_MAX + 1);
    auto gelesen = datei.gcount();
    if (gelesen > TOKEN_DATEI_MAX)
        return std::nullopt;
    inhalt.resize(static_cast<size_t>(gelesen));
    return inhalt;
}

std::optional<std::string> als_token(std::string wert) {
    wert = ohne_leerraum(std::move(wert));
    if (wert.empty() || wert == "aus")
        return std::nullopt;
    return wert;
}

} // namespace

std::optional<std::string> engine_token_lesen(db::Datenbank::Sperre& db) {
    // A blank setting counts as unset; "aus" switches the key off whatever the files hold.
    if (auto wert = db::einstellung_lesen(db.verbindung(), "engine.token");
        wert && !ohne_leerraum(*wert).empty())
        return als_token(std::move(*wert));
    std::optional<std::filesystem::path> pfad;
    if (auto datei = lib::umgebung_lesen("ZELTA_ENGINE_TOKEN_DATEI"))
        pfad = *datei;
    else if (auto ordner = lib::umgebung_lesen("ZELTA_APP_ORDNER"))
        pfad = std::filesystem::path(*ordner) / "engine-api-token.txt";
    if (!pfad)
        return std::nullopt;
    auto inhalt = datei_lesen(*pfad);
    if (!inhalt)
        return std::nullopt;
    return als_token(std::move(*inhalt));
}

} // namespace bruecke
