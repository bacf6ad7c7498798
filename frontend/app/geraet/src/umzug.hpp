#pragma once
// Bringing older app folders into the current layout below the install folder: merging folders entry
// by entry without ever overwriting (a taken name gets a free ".alt" name), moving git worktrees only
// as a whole, deleting program files older versions left behind, and moving the program files of a
// copy started elsewhere into the program folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace ordner {

// One line of a migration run: a problem or an info.
struct Meldung {
    bool problem = false;
    std::string text;
    bool operator==(const Meldung&) const = default;
};
using Meldungen = std::vector<Meldung>;

// What one merge did.
struct Umzugsbilanz {
    std::vector<std::string> geblieben; // entries that stay where they are
    std::vector<std::string> worktrees; // "<old> -> <new>" of git worktrees that moved
    uint64_t verschoben = 0;
};

// For an entry name of a source folder: where it goes, or none (it stays).
using Namensziel = std::function<std::optional<std::filesystem::path>(const std::string& name)>;

// Names that belong to the program, not to the data (ASCII case ignored).
bool ist_programmteil(std::string_view name);
// The app-folder mapping for install folder `i` (data folder: daten, else live).
Namensziel ziel_im_app_ordner(const std::filesystem::path& i);
// The list mapping: ["*"] lets every name through, a non-empty list exactly its names, the empty list
// every name but the program's own.
Namensziel ziel_nach_liste(std::vector<std::string> liste, std::filesystem::path ziel);

// The first path beside `p` that does not exist: "<name>.alt", "<name>.alt2", ...
std::filesystem::path freier_name(const std::filesystem::path& p);
// Copies a file or a folder tree, checking that every copied file has its source's size.
std::error_code kopieren(const std::filesystem::path& von, const std::filesystem::path& nach);
// Git worktree folders in `s` (its .git is a file): `s` itself, or sub-folders up to two levels.
std::vector<std::filesystem::path> worktrees_finden(const std::filesystem::path& s);
// Moves one entry without overwriting: folders meeting folders merge, worktrees move only whole,
// a failed rename falls back to entry-by-entry moves or a checked copy. Never fails: problems end
// in the left-behind list.
void verschieben(const std::filesystem::path& s, const std::filesystem::path& t, Umzugsbilanz& bilanz);
// Every entry of `s` the mapping sends somewhere is moved there; an empty `s` is removed.
std::variant<Umzugsbilanz, std::string> zusammenfuehren(const std::filesystem::path& s, const Namensziel& m);
Meldungen umzug_meldungen(const std::filesystem::path& s, const std::filesystem::path& gezeigt,
                          const std::variant<Umzugsbilanz, std::string>& r);

// Older app folders that may hold data: ~/KI/Zelta-OS, $LOCALAPPDATA/Zelta OS,
// $LOCALAPPDATA/Programs/Zelta OS, and the app folder of the running program.
std::vector<std::filesystem::path> alte_ordner();
// Steps A to C of a run: older folders merged into `i`, its inner layout consolidated (with
// `angleichen`), the server's older work folders merged into the workspace.
Meldungen alte_ordner_zusammenfuehren(const std::vector<std::filesystem::path>& alte,
                                      const std::filesystem::path& i, bool angleichen);
Meldungen aufbau_angleichen(const std::filesystem::path& i);
// The shortcuts pinned by the user that start `programm`. This platform has no pinned shortcuts.
std::vector<std::filesystem::path> angepinnte_verknuepfungen(const std::filesystem::path& appdata,
                                                             const std::filesystem::path& programm);
Meldungen programmreste_loeschen(const std::filesystem::path& p);
Meldungen alte_fassung_entfernen(const std::filesystem::path& p);
// One migration run (with or without the consolidation step).
Meldungen umziehen(bool angleichen);
// The run at the desktop start: nothing when ZELTA_APP_ORDNER is set and not empty.
Meldungen umziehen_beim_start();

// Result of the program move: nothing to do (monostate), the installed program file, or a failure.
struct Umzugsfehler {
    std::string text;
};
using Programmumzug = std::variant<std::monostate, std::filesystem::path, Umzugsfehler>;
// Copies the program items of an app folder `s` into `i`/Programm unless an installed program file
// there is at least as new.
Programmumzug programm_umziehen(const std::filesystem::path& s, const std::filesystem::path& i);

// Whether a shell link (a .desktop file) starts `programm`: its Exec= program is that path.
bool verknuepfung_zeigt_auf(std::string_view bytes, const std::filesystem::path& programm);

} // namespace ordner
