// The diffs a review reads, taken with the machine's git: a commit, or the working state through an
// index file of its own, so that what the user staged stays as it is.
#include <system_error>

#include <fmt/format.h>

#include "eigen_git/mod.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "plaene/plaene.hpp"

namespace review {

namespace fs = std::filesystem;

namespace {

// Agents write these repositories: a git that hangs on a lock or a huge tree must not hold a
// request for ever.
constexpr int GIT_SEKUNDEN = 120;
constexpr const char* LEERER_BAUM = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

GitText git_lauf(const fs::path& ordner, const std::vector<std::string>& argumente, const fs::path* index) {
    std::vector<std::string> woerter = {"-c", "core.autocrlf=false", "-c", "core.quotepath=false"};
    woerter.insert(woerter.end(), argumente.begin(), argumente.end());
    // Hooks, fsmonitor, external diffs and text conversion are off, and a repository whose
    // configuration names a program (a filter, say) is refused before git reads a file.
    auto auftrag = eigen_git::fremdes_git_auftrag("git", woerter, ordner, GIT_SEKUNDEN);
    if (!auftrag.ok())
        return {false, std::string(lib::trimmen(auftrag.fehler))};
    if (index)
        auftrag->umgebung.push_back("GIT_INDEX_FILE=" + index->string());
    basis::ProzessErgebnis e = basis::prozess_ausfuehren(*auftrag);
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        return {false, fmt::format("Git fehlt? {}", e.fehler.message())};
    if (e.ende == basis::ProzessEnde::zeitlimit)
        return {false, fmt::format("git wurde nach {} s abgebrochen (Zeitlimit)", GIT_SEKUNDEN)};
    if (e.ende == basis::ProzessEnde::beendet && e.exit_code == 0)
        return {true, modelle::utf8_ersetzen(e.ausgabe)};
    return {false, std::string(lib::trimmen(modelle::utf8_ersetzen(e.fehlerausgabe)))};
}

} // namespace

GitText git_ausfuehren(const fs::path& ordner, const std::vector<std::string>& argumente) {
    return git_lauf(ordner, argumente, nullptr);
}

GitText git_mit_index(const fs::path& ordner, const fs::path& index,
                      const std::vector<std::string>& argumente) {
    return git_lauf(ordner, argumente, &index);
}

GitText commit_diff(const fs::path& ordner, const std::string& commit) {
    return git_ausfuehren(ordner, {"show", "--format=", "--no-color", "--end-of-options", commit});
}

GitText arbeitsstand_diff(const fs::path& ordner) {
    const fs::path index = ordner / ".git" / "zelta-pruef-index";
    std::error_code weg;
    fs::remove(index, weg);
    auto ergebnis = [&]() -> GitText {
        std::string basis = LEERER_BAUM;
        auto kopf = git_ausfuehren(ordner, {"rev-parse", "--verify", "-q", "HEAD"});
        if (kopf.ok && !lib::trimmen(kopf.text).empty()) {
            basis = std::string(lib::trimmen(kopf.text));
            auto lesen = git_mit_index(ordner, index, {"read-tree", "--end-of-options", basis});
            if (!lesen.ok)
                return lesen;
        }
        auto hinzu = git_mit_index(ordner, index, {"add", "-A"});
        if (!hinzu.ok)
            return hinzu;
        return git_mit_index(ordner, index, {"diff", "--cached", "--no-color", "--end-of-options", basis});
    }();
    fs::remove(index, weg);
    return ergebnis;
}

} // namespace review
