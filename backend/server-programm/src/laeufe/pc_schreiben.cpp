// The command lines by which a run writes a file on the user's PC: the desktop app takes only shell
// lines of bounded length, so the content goes as base64 pieces into a temporary file that replaces
// the target in one move after the last piece.
#include "laeufe/laeufe.hpp"

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

#include <fmt/format.h>

namespace lauf_pc {

std::string schreib_befehl(std::string_view ziel, std::string_view temp, std::string_view stueck, size_t i,
                           size_t n) {
    const std::string ziel_wort = werkzeuge::shell_zitieren(ziel),
                      temp_wort = werkzeuge::shell_zitieren(temp);
    std::string zeile = "set -e;";
    if (i == 0)
        zeile += fmt::format("mkdir -p \"$(dirname {})\";", ziel_wort);
    zeile += fmt::format("printf %s '{}' | base64 -d {} {}", stueck, i == 0 ? ">" : ">>", temp_wort);
    if (i + 1 == n)
        zeile += fmt::format(";mv -f {} {}", temp_wort, ziel_wort);
    return zeile;
}

std::vector<std::string> schreib_befehle(std::string_view pfad, std::string_view inhalt) {
    const std::string text = geheim::base64(inhalt);
    const std::string temp = std::string(pfad) + ".zelta-neu";
    const size_t n = std::max<size_t>(1, (text.size() + SCHREIB_STUECK - 1) / SCHREIB_STUECK);
    std::vector<std::string> zeilen;
    zeilen.reserve(n);
    for (size_t i = 0; i < n; ++i)
        zeilen.push_back(schreib_befehl(
            pfad, temp,
            std::string_view(text).substr(std::min(text.size(), i * SCHREIB_STUECK), SCHREIB_STUECK), i, n));
    return zeilen;
}

} // namespace lauf_pc
