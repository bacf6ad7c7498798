#pragma once
// Operations: the model test bench, which gives one provider and model a fixed series of small tool
// tasks through the ordinary agent turn loop, books per task whether it was passed, and is started
// and read by staff over HTTP; the deployable states the main user may choose for the outside
// deployment step.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"

namespace pruefstand {

// What a check sees: the task's work folder, the agent's whole final answer and the tools it called
// (in the order the calls began, repeats kept). Nothing: passed; else the German reason.
using Pruefung =
    std::function<std::optional<std::string>(const std::filesystem::path& ordner, const std::string& antwort,
                                             const std::vector<std::string>& werkzeuge)>;

struct PruefAufgabe {
    std::string_view id;
    std::string_view titel;
    std::string_view auftrag;
    std::vector<std::pair<std::string_view, std::string_view>> dateien; // relative path, content
    Pruefung pruefen;
};

// The five tasks in their fixed order: lesen, schreiben, aendern, suchen, shell.
std::vector<PruefAufgabe> aufgaben();
// The tasks that apply at a place of work: all on "geraet", elsewhere those whose tool is no device
// tool (so no `shell` on a server).
std::vector<PruefAufgabe> aufgaben_fuer_ort(std::string_view ort);
// The tasks of the place as the bench view lists them: [{"id", "titel"}, …] in task order.
nlohmann::json aufgaben_ansicht(std::string_view ort);

std::optional<std::string> lesen_pruefen(const std::filesystem::path& ordner, const std::string& antwort,
                                         const std::vector<std::string>& werkzeuge);
std::optional<std::string> schreiben_pruefen(const std::filesystem::path& ordner, const std::string& antwort,
                                             const std::vector<std::string>& werkzeuge);
std::optional<std::string> aendern_pruefen(const std::filesystem::path& ordner, const std::string& antwort,
                                           const std::vector<std::string>& werkzeuge);
std::optional<std::string> suchen_pruefen(const std::filesystem::path& ordner, const std::string& antwort,
                                          const std::vector<std::string>& werkzeuge);
std::optional<std::string> shell_pruefen(const std::filesystem::path& ordner, const std::string& antwort,
                                         const std::vector<std::string>& werkzeuge);

// Whole limit of one bench turn, on the state's clock.
inline constexpr std::chrono::seconds ZEITLIMIT{240};

// One bench run of the account for a provider and a model (trimmed) under the run id `lauf`: the
// tasks of the place of work one after another, each in a fresh folder <work root>/_pruefstand/
// <lauf>/<task>, one agent turn with the tools of an agent chat in the mode "automatisch", its
// check, one row of `pruefstand`, the folder removed. Returns the result objects {aufgabe,
// bestanden, dauer_ms, werkzeuge, antwort, fehler} in task order. Runs on the caller's thread.
// Throws lib::Fehler when the run ends early (folder not creatable, model access refused, a
// subscription's renewal refused: 502, a failed insert); the rows written so far stay.
std::vector<nlohmann::ordered_json> lauf(const ereignisse::ServerZustand& zustand,
                                         const std::string& konto_id, const std::string& anbieter,
                                         const std::string& modell, const std::string& lauf);

// The pairs "{anbieter}|{modell}" whose run is in progress, in the order they were started; lives
// only in memory. Lock order: this list before the database, never the other way round.
struct LaufendeListe {
    std::mutex mutex;
    std::vector<std::string> schluessel;
};
extern LaufendeListe LAUFENDE_PRUEFSTAENDE;

// The body of a started run's detached task: the run, then, when it ended early, one failed row
// per task it did not book (with the run's error text), and last the pair's key taken out of
// LAUFENDE_PRUEFSTAENDE. Never throws.
void lauf_und_austragen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const std::string& anbieter, const std::string& modell, const std::string& lauf,
                        const std::string& schluessel);

// GET and POST /api/v1/pruefstand, for staff: the newest result of every pair and task with the
// running pairs, and the start of a run (202 {"lauf"}).
http::Antwort ergebnisse(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort starten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Router routen();

} // namespace pruefstand

namespace http {
class Router;
}

namespace staende {

// The folder of deployable states: $ZELTA_STAENDE, else the built-in folder.
std::filesystem::path ordner();
// The wish file the outside deployment step reads: $ZELTA_STAND_WUNSCH, else "stand-wunsch" beside
// the database file ($ZELTA_DB, default "zelta.db").
std::filesystem::path wunsch_datei();
// 1 to 64 characters of 0-9, a-f and "-".
bool id_gueltig(std::string_view id);
// The `stand.json` object of a state folder (links followed); nothing when the entry is no folder,
// the file is missing or unreadable, or it holds no object with a valid text `id`.
std::optional<nlohmann::json> stand_lesen(const std::filesystem::directory_entry& eintrag);
// The states of the folder, greatest `zeit` first (compared as bytes, missing counts as ""; equal
// keys in listing order), at most ten; empty when the folder cannot be listed.
std::vector<nlohmann::json> staende_lesen(const std::filesystem::path& ordner);
// GET /api/v1/verwaltung/staende and POST /api/v1/verwaltung/staende/{id}/aktivieren, both for
// the main user only.
http::Router routen();

} // namespace staende
