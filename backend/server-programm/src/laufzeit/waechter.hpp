#pragma once
// The watchdog: it nudges stalled project managers, parks the questions only the owner may answer,
// recovers manager work orphaned by a restart and reports what it did.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace laufzeit {

// A waiting task from an outside order (trimmed text, 1 to 20000 characters, else "Auftrag leer
// oder zu lang."); an open task of the same order is reused and gets the preset. The task id or
// the error text. `jetzt` is the creation time.
std::variant<std::string, std::string> auftrag_anlegen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                                       const std::string& agent_id, const std::string& text,
                                                       const std::string& quelle,
                                                       const std::optional<nlohmann::json>& vorgabe,
                                                       const std::string& jetzt);
// Enters an open owner question (one line, secrets masked, 4000 characters; manager 60). The row id
// or the database's error.
std::variant<int64_t, std::string> owner_frage_eintragen(SQLite::Database& verbindung,
                                                         std::string_view manager, std::string_view text,
                                                         const std::string& quelle);
// The watchdog's pause file: ZELTA_WAECHTER_PAUSE, else the installation's default.
std::string waechter_pause_pfad();
// Closes the manager tasks left running by a process that is gone (started more than `alter_s`
// seconds before `jetzt_ms`, no live answer in this process, not on a PC) and, when allowed, queues
// the manager's "Nach Neustart weitermachen: …" order. Gives the number of orders queued.
uint64_t nach_neustart_fortsetzen(ereignisse::ServerZustand& zustand, int32_t alter_s, bool neue_erlaubt,
                                  int64_t jetzt_ms);

struct Dienste;
// A helper task that may have stopped showing signs of life.
struct HelferKandidat {
    std::string aufgabe, konto_id, helfer, chat_id, nachricht_id;
    std::string grund; // filled by the watch
    std::optional<std::string> manager_id, manager_zustand;
    int64_t leerlauf_min = 0;
    bool werkzeug_laeuft = false; // the answer's newest tool call still runs
};
// The helper tasks of the condition with their idle minutes at `jetzt`; throws the database error.
std::vector<HelferKandidat> helfer_leerlauf_lesen(SQLite::Database& verbindung, const std::string& bedingung,
                                                  const std::string& jetzt);
// Those put back to waiting by a restart that never started again.
std::vector<HelferKandidat> neustart_helfer_lesen(SQLite::Database& verbindung, const std::string& jetzt);
// Ends the answer message, its open tool calls and the task; the task rows changed (0 or 1).
int helferaufgabe_beenden(SQLite::Database& verbindung, const HelferKandidat& kandidat,
                          const std::string& jetzt);
// The planner's helper watch: a running helper task idle 20 minutes (100 while a tool call runs) or
// one not resumed 30 minutes after a restart is ended; audit, event, the manager's notice and a line
// on standard error follow.
void beendete_helfer_pruefen(ereignisse::ServerZustand& zustand, const Dienste& dienste, int64_t jetzt_ms);

} // namespace laufzeit

namespace waechter {

inline constexpr std::string_view NEUSTART_FEHLER = "durch Neustart abgebrochen";

enum class Art { frage = 0, fehler = 1, weiter = 2 };
std::string_view art_text(Art art);

struct Folge {
    std::string art;
    uint32_t anzahl = 0;
    int64_t alter_s = 0;
};

// What the pass knows of one manager.
struct Lage {
    bool anstoss_da = false;
    int64_t seit_anstoss_s = 0;
    std::string text; // whitespace folded
    std::optional<std::string> letzter_zustand;
    std::optional<Folge> folge;
    int64_t seit_aufgabe_s = 0;
    int64_t offene_schritte = 0;
    int64_t fehlerserie = 0;
    uint32_t heute = 0;
    bool stopp = false;
    bool offene_arbeit = false;
    bool schon_behandelt = false;
};

struct Anstoss {
    std::string text;
    Art art;
};
struct OwnerFrage {
    std::string text;
};
struct Nichts {
    std::string grund;
};
using Aktion = std::variant<Anstoss, OwnerFrage, Nichts>;

bool ist_frage(std::string_view text);
bool ist_owner_thema(std::string_view text);
bool meldet_blockiert(std::string_view text);
bool fehler_fuer_owner(std::string_view text);

// The decision for one manager; reads and writes nothing.
Aktion entscheiden(const Lage& lage);

// One line on standard output and an audit row (account as author too, agent as target, the detail
// cut to 120 characters).
void vermerken(SQLite::Database& verbindung, const std::string& konto_id, const std::string& agent_id,
               std::string_view aktion, std::string_view detail);
// Writes the manager's record; a database error is dropped.
void stand_schreiben(SQLite::Database& verbindung, const std::string& agent_id, const nlohmann::json& stand);

// One pass over the active project managers, the database locked per manager. Gives every manager's
// name with the decision, in name order.
std::vector<std::pair<std::string, Aktion>> manager_pruefen(ereignisse::ServerZustand& zustand,
                                                            int64_t jetzt_ms);

// What the watchdog of one planner keeps between ticks.
struct TaktStand {
    std::optional<int64_t> start_ms;   // the first tick call
    std::optional<int64_t> letzter_ms; // the last effective tick
};
// The planner's watchdog job: nothing in the first 120 s, then at most every 180 s the restart
// recovery and the pass, or only the summary while the watchdog is off.
void takt_ausfuehren(ereignisse::ServerZustand& zustand, TaktStand& stand, int64_t jetzt_ms);

// The report of `waechter zeigen`.
std::string stand_zeigen(SQLite::Database& verbindung, int64_t jetzt_ms);

} // namespace waechter
