#pragma once
// Hooks: commands an account attaches to events of agent work. They run in the built-in shell with
// the event's data on standard input; exit code 2 stops the work.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace kontrolle {

struct HookErgebnis {
    std::string ausgabe;     // standard output, at most 20000 characters
    std::string fehler;      // standard error, at most 20000 characters, plus the time-limit note
    std::optional<int> code; // absent when the time limit ended the run
    uint64_t dauer_ms = 0;
};

// How long a hook command may run.
struct HookStart {
    std::chrono::seconds zeitlimit{30};
};

// Whether the account may have commands run on the server: always outside the cloud deployment,
// there only for staff accounts. The caller holds the lock; a database error gives false.
bool befehle_erlaubt(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                     const std::string& konto_id);

// Runs one hook command in the work folder (created first) with the input as compact JSON on
// standard input. Never fails: what goes wrong is in `fehler` and `code`.
HookErgebnis hook_befehl_ausfuehren(const std::string& befehl, const nlohmann::json& eingabe,
                                    const std::string& ordner, const HookStart& start);
// The same with the limit of 30 seconds.
HookErgebnis hook_befehl_ausfuehren(const std::string& befehl, const nlohmann::json& eingabe,
                                    const std::string& ordner);

// Writes one row of the hook log and keeps the hook's newest 200 rows; failures are dropped.
void hook_protokollieren(db::Datenbank::Sperre& db, const std::string& hook_id, const nlohmann::json& eingabe,
                         const HookErgebnis& ergebnis, bool test);

// Runs the account's enabled hooks for the event in order (oldest first) and logs every run; stops
// after the first hook that exits with code 2. Takes the database lock itself only to read the
// hooks and to log; never holds it while a hook runs.
std::vector<HookErgebnis> hooks_ausfuehren(const ereignisse::ServerZustand& zustand,
                                           const std::string& konto_id, const std::string& ereignis,
                                           const nlohmann::json& nutzlast, const std::string& arbeitswurzel);
std::vector<HookErgebnis> hooks_ausfuehren(const ereignisse::ServerZustand& zustand,
                                           const std::string& konto_id, const std::string& ereignis,
                                           const nlohmann::json& nutzlast, const std::string& arbeitswurzel,
                                           const HookStart& start);

// The same for a tool call: nothing runs unless the account has an enabled hook of the event, and a
// hook with a pattern runs only when the pattern matches the call.
std::vector<HookErgebnis> hooks_ausloesen(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id, const std::string& ereignis,
                                          const nlohmann::json& nutzlast, const std::string& arbeitswurzel,
                                          std::string_view name, const nlohmann::json& args);

// --- permission rules ---

struct Regel {
    std::string art; // "erlauben", "fragen" or "verbieten"
    std::string muster;
};
// The telling argument of a call (the command of `shell`, the path of the file tools, ...); empty
// when the tool has none or it is not a text.
std::string haupt_argument(std::string_view name, const nlohmann::json& args);
// The tools whose telling argument is a path.
bool pfad_werkzeug(std::string_view name);
// Every simple command of a shell text, its words joined by one space; none when it does not parse.
std::vector<std::string> einfache_befehle(const std::string& text);
// A pattern "werkzeug(muster)" taken apart: the tool name lowercased with its aliases applied
// ("Bash" is "shell"), and the trimmed argument pattern, none when the parentheses are missing or
// empty.
struct MusterTeile {
    std::string werkzeug;
    std::optional<std::string> argument;
};
// The parts, or the German text why the pattern is refused (empty or over 300 characters, an open
// parenthesis, a tool that does not exist).
std::variant<MusterTeile, std::string> muster_zerlegen(std::string_view muster);
// How widely an argument pattern reaches. Refusing and asking also meet a path as written and every
// simple command of a shell text; allowing meets only the folded path of a path tool (so
// "schreiben(src/**)" does not allow "src/../config.json") and only the whole shell text.
enum class Abgleich { weit, erlauben };
// Whether a rule pattern matches the call. Path tools compare their path as a glob (case counts);
// other tools their telling argument as text with "*" for anything, case ignored. The call's
// resolved `pfade` (relative to the work folder) count as its path too.
bool muster_passt(std::string_view muster, std::string_view name, const nlohmann::json& args,
                  const std::vector<std::string>& pfade = {}, Abgleich abgleich = Abgleich::weit);
// The first rule of the account that applies to the run (account, project, chat) and matches the
// call, trying "verbieten", then "fragen", then "erlauben"; none on a database failure.
std::optional<Regel> regeln_pruefen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                    const std::optional<std::string>& projekt_id,
                                    const std::optional<std::string>& chat_id, std::string_view name,
                                    const nlohmann::json& args, const std::vector<std::string>& pfade = {});
// The patterns of the account's "verbieten" rules for the run that can refuse one command inside
// the shell: those of the shell tool (or of every tool) with an argument pattern. Empty on a
// database failure.
std::vector<std::string> shell_verbote(db::Datenbank::Sperre& db, const std::string& konto_id,
                                       const std::optional<std::string>& projekt_id,
                                       const std::optional<std::string>& chat_id);
// The first of these patterns whose argument pattern matches a command the shell is about to run
// (its expanded words joined by one space, the command word also without its folder); none when
// the command may run.
std::optional<std::string> shell_verbot_finden(const std::vector<std::string>& muster,
                                               const std::vector<std::string>& woerter);
// Stores a rule unless the same one exists; its id. Throws on a database failure.
std::string regel_anlegen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& bereich,
                          const std::optional<std::string>& ziel, const std::string& art,
                          const std::string& muster);
// Stores the rules of a chat just created, one per pattern, without looking for existing ones: a new
// chat has none, and the lookup would scan every chat rule of the account. Throws on a database
// failure.
void neue_chat_regeln_anlegen(db::Datenbank::Sperre& db, const std::string& konto_id,
                              const std::string& chat_id, const std::string& art,
                              const std::vector<std::string>& muster);
// A rewind state holds at most this many bytes of one file, and a chat's states together this many:
// whole copies of big files would swell the database and stall everything that waits for it.
inline constexpr uint64_t STAND_DATEI_MAX = uint64_t{8} << 20;
inline constexpr uint64_t STAND_CHAT_MAX = uint64_t{64} << 20;
// What became of a file's state: kept (now or earlier in the answer; also when a failure dropped
// it), or not kept because the file or the chat's states are over their bound, or because the file
// is there but could not be read.
enum class StandMerken { gemerkt, datei_zu_gross, chat_voll, unlesbar };
// Keeps the file's bytes before an answer's first write to it (none when it does not exist), once per
// answer and path, for rewinding. The file is read with no database lock held; the lock is taken
// only for the look-up and the insert. Failures are dropped; a file over the bound is not read.
StandMerken datei_stand_merken(db::Datenbank& datenbank, const std::string& chat_id,
                               const std::string& nachricht_id, const std::filesystem::path& ordner,
                               const std::filesystem::path& voll);
// The same for a file that lies away from the server (on a worker node): the caller read its bytes
// there (none: missing or unreadable) and names it by its display path and a `voll` that no path of
// the server's disk can equal.
StandMerken datei_stand_merken(db::Datenbank::Sperre& db, const std::string& chat_id,
                               const std::string& nachricht_id, const std::string& pfad,
                               const std::string& voll, const std::optional<std::string>& inhalt);
// The note for the tool result when a change cannot be rewound; none when its state was kept.
std::optional<std::string> stand_hinweis(StandMerken stand, std::string_view pfad);
// Whether the answer already keeps a state of the file, so a costly read of it can be spared.
bool datei_stand_gemerkt(db::Datenbank::Sperre& db, const std::string& nachricht_id, const std::string& voll);

// The reason of a stop (exit code 2): standard error trimmed and cut to 500 characters, or
// "ohne Grund"; nothing for any other result.
std::optional<std::string> stopp_grund(const HookErgebnis& ergebnis);
// The context text of a hook that exited with 0: its trimmed standard output, or the "kontext" text
// when that output is a JSON object; nothing when blank or when the object has no such text.
std::optional<std::string> hook_kontext_lesen(const HookErgebnis& ergebnis);

// The sample input of a hook's test run for its event.
nlohmann::json test_eingabe(std::string_view ereignis);

// --- routes ---

// What the routes need from above this folder.
struct Dienste {
    // The account's work root on this server: hooks tested from the API run there, and every file a
    // rewind, discard or undo writes back must still lie below it.
    std::function<std::filesystem::path(const ereignisse::ServerZustand&, const std::string& konto_id)>
        arbeitswurzel;
};
// Rules (/api/v1/rechte), hooks (/api/v1/hooks with switch, log and test run), the chat rewind
// (/api/v1/chats/{id}/zurueck) and the project discard with its undo (/api/v1/projekte/{id}/verwerfen,
// /rueckgaengig).
http::Router router(Dienste dienste);
// The same with another time limit for the hook test run.
http::Router router(Dienste dienste, HookStart start);

// The plan of a plan-mode answer: {"dateien": file names it mentions (at most 40, first
// appearance, "\\" as "/"), "schritte": its list lines (at most 40), "text": the answer}.
nlohmann::json plan_erkennen(std::string_view text);

} // namespace kontrolle
