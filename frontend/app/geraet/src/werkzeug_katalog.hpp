#pragma once
// The outside tools the system can install for agents and its own shell (a portable git, node and
// python): one zip archive each, checked against a fixed SHA-256 digest and unpacked into a folder of
// its own below the tools folder, with a marker file once everything is in place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace eigen_sh {
struct ShellErgebnis;
struct ShellOptionen;
} // namespace eigen_sh

namespace werkzeug_katalog {

struct KatalogEintrag {
    std::string name;               // lower case; also the folder below the tools folder
    std::string adresse;            // download address of the zip archive
    std::string sha256;             // expected digest, 64 lower-case hex digits
    std::vector<std::string> pfade; // program folders relative to the tool folder ("" the folder itself)
    std::string programm;           // the main program relative to the tool folder, "/" separated
};

// Given an address: the whole content, or the error text.
using Herunterlader = std::function<std::variant<std::string, std::string>(const std::string& adresse)>;

// The tools this system installs from archives, in order; none on Linux, whose packages bring them.
const std::vector<KatalogEintrag>& katalog();
// Replaces the catalogue before any tool is looked up: tests install their own entries with it.
void katalog_setzen(std::vector<KatalogEintrag> eintraege);
// The name trimmed and its ASCII letters lower-cased, compared exactly with the catalogue names.
std::optional<KatalogEintrag> eintrag_finden(std::string_view name);
// Marker ".fertig" and the program both present as files.
bool ist_installiert(const std::filesystem::path& werkzeug_ordner, const KatalogEintrag& eintrag);
// The installed program below `ordner::werkzeug_ordner`, or none.
std::optional<std::filesystem::path> programm_pfad(std::string_view name);

// The program folders of the tools installed in the tools folder, in catalogue order.
std::vector<std::filesystem::path> werkzeug_pfade(const std::filesystem::path& werkzeug_ordner);
// Those folders before the entries of `pfad` (a PATH value), joined with ":"; none when no tool is
// installed or a folder holds ":" (the value could not say it).
std::optional<std::string> pfad_mit_werkzeugen(const std::filesystem::path& werkzeug_ordner,
                                               std::string_view pfad);
// The same for this installation's tools folder and the process's PATH.
std::optional<std::string> pfad_mit_werkzeugen();

// Runs the script in the built-in shell in `ordner`; a context without a PATH of its own gets the
// tools' folders first (else the process's PATH).
eigen_sh::ShellErgebnis shell_mit_werkzeugen(const std::string& skript, const std::filesystem::path& ordner,
                                             eigen_sh::ShellOptionen optionen);

// Installs the named tool (or finds it installed): the answer {name, neu, pfad, programm[, dateien]},
// or the German failure text. Blocks; a lock file per tool in the tools folder lets one process
// unpack it at a time.
std::variant<nlohmann::json, std::string> werkzeug_einrichten(const std::filesystem::path& werkzeug_ordner,
                                                              std::string_view name,
                                                              const Herunterlader& herunterladen);
// The same for one given entry.
std::variant<nlohmann::json, std::string> eintrag_einrichten(const std::filesystem::path& werkzeug_ordner,
                                                             const KatalogEintrag& eintrag,
                                                             const Herunterlader& herunterladen);

// Unpacks the archive below `ziel` (entries that would leave it are refused): the number of files
// written, or the failure text. Files written before a failure stay.
std::variant<uint64_t, std::string> zip_entpacken(std::string_view archiv, const std::filesystem::path& ziel);

// The local package of a tool: "werkzeuge-paket/<name>.zip" beside the running program file, when it
// is a file.
std::optional<std::filesystem::path> lokales_paket(std::string_view name);
// A download that ignores the address and reads the file: its bytes, or "<path>: <reason>".
Herunterlader paket_lesen(std::filesystem::path datei);
// Sets one tool up in this installation's tools folder, from its local package when there is one
// (and by `herunterladen` when that fails): "<name>: neu eingerichtet", "<name>: bereit" or
// "<name>: <error>".
std::string einrichten_mit_paket(const KatalogEintrag& eintrag, const Herunterlader& herunterladen);
// The setup at the app's start: the old busybox removed, then "sh: eingebaut" and one line per
// catalogue tool. Never fails.
std::vector<std::string> alle_einrichten(const Herunterlader& herunterladen);

// A child process for a command text: the program and its arguments.
struct ProzessBefehl {
    std::filesystem::path programm;
    std::vector<std::string> argumente;
};
// The direct start of a text that is one plain program call, found on PATH (the tools first, else the
// process's PATH) from `ordner` (else the current folder, else the temporary folder); none for
// anything the shell has to run (pipelines, redirections, assignments, substitutions, built-ins).
std::optional<ProzessBefehl> befehl_planen(const std::string& text,
                                           const std::optional<std::filesystem::path>& ordner = std::nullopt);
// The command of the server's shell tool: the direct start when there is one, else `programm` (the
// running program file when none is given) with "--sh", "-c" and the text; or "Shell: App-Datei
// nicht gefunden: …" when the program file cannot be told.
std::variant<ProzessBefehl, std::string>
shell_befehl_bauen(const std::string& text, const std::optional<std::filesystem::path>& ordner = std::nullopt,
                   const std::optional<std::filesystem::path>& programm = std::nullopt);

// Removes what an older version shipped of busybox: the file `busybox` in the program folder and the
// folder `busybox` in the tools folder. Failures are ignored.
void busybox_entfernen(const std::filesystem::path& programm_ordner,
                       const std::filesystem::path& werkzeug_ordner);

} // namespace werkzeug_katalog
