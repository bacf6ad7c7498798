#pragma once
// Workflows and the account's tool settings: the work root of an account and the agent types that
// helper chats are set up from.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "plaene/plaene.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace http {
class Router;
struct Antwort;
} // namespace http

namespace workflows {

// The account's work root: on a local install with a local work path, that path; otherwise the
// configured root of the work folders (or "zelta-arbeit" in the temporary folder) joined with the
// account id. Never fails.
std::filesystem::path arbeitswurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id);

// The account's tool context for a tool run on the server outside a chat: its work root, the search
// services, the work-place limits and the image provider (xai, then openai: the subscription the
// pool chooses, its sealed access opened). No remote place, no released folders. Never fails.
werkzeuge::Werkzeugumgebung suche_vorbereiten(const ereignisse::ServerZustand& zustand,
                                              const std::string& konto_id);

// The account's image provider: xai, then openai, each the subscription the pool chooses (the shared
// pool only on a cloud server) whose sealed access opens to a key; the model of the setting
// `werkzeuge.bild_modell.<anbieter>`. None without such a subscription or without the server key.
std::optional<werkzeuge::Bildmodell> bildmodell_waehlen(const ereignisse::ServerZustand& zustand,
                                                        const std::string& konto_id);

// ---------------------------------------------------------------- definitions

// Limits of one run; each optional.
struct WorkflowBudget {
    std::optional<int64_t> tokens;
    std::optional<double> kosten_usd;
    std::optional<int64_t> sekunden;
    std::optional<int64_t> agenten;
};
// What starts a workflow by itself.
struct WorkflowAusloeser {
    bool push = false;
    bool webhook = false;
    std::vector<std::string> dateien; // globs as written
    std::optional<std::string> nach;  // the workflow whose end starts this one
};
// A step runs only when the output of an earlier step holds (or lacks) a text; exactly one is set.
struct WorkflowBedingung {
    std::string schritt;
    std::optional<std::string> enthaelt;
    std::optional<std::string> nicht_enthaelt;
};
struct FuerJeden {
    enum Art { keiner, liste, schritt } art = keiner;
    std::vector<std::string> eintraege; // liste
    std::string schritt_id;             // schritt: the earlier step whose output lines are the entries
};
struct BeiFehler {
    enum Art { abbrechen, weiter, wiederholen } art = abbrechen;
    uint32_t anzahl = 0; // wiederholen: 1 to 5
};
struct WorkflowSchritt {
    std::string id;
    std::string auftrag; // trimmed, never empty
    std::optional<std::string> typ;
    std::optional<std::string> anbieter; // one of modelle::ANBIETER
    std::optional<std::string> modell;
    std::optional<WorkflowBedingung> wenn;
    FuerJeden fuer_jeden;
    BeiFehler bei_fehler;
};
// A checked definition: 1 to 50 steps with unique ids; conditions, repetitions and placeholders name
// only earlier steps, `ausgabe` only steps of the definition.
struct Workflow {
    std::string name;
    std::string beschreibung;
    bool zweig = false;
    WorkflowBudget budget;
    WorkflowAusloeser ausloeser;
    std::vector<WorkflowSchritt> schritte;
    std::vector<std::string> ausgabe;
};
// The first fault of a definition text and the line (from 1) it concerns.
struct WorkflowFehler {
    std::string meldung;
    uint64_t zeile = 1;
};
// One file of a project's definition folder; `text` is empty when the file could not be read.
struct WorkflowEintrag {
    std::string name;
    std::string text;
    std::variant<Workflow, WorkflowFehler> ergebnis;
};

// 1 to 60 bytes of a-z, 0-9, "-" and "_": definition names loaded by name, step ids, `nach`.
bool name_gueltig(std::string_view name);
// The byte position, at or after `ab`, of the first `"key"` followed by optional blanks and a colon
// (at whatever depth); none when there is none.
std::optional<size_t> schluessel_stelle(std::string_view text, std::string_view schluessel, size_t ab);
// Reads and checks one definition text under the given name; only the first fault is reported.
std::variant<Workflow, WorkflowFehler> definition_lesen(const std::string& name, std::string_view text);
// Every "*.json" in the project's ".zelta/workflows", read (faulty ones with their fault), sorted by
// name; an unlistable folder gives none. Never fails.
std::vector<WorkflowEintrag> workflows_lesen(const std::filesystem::path& ordner);
// The definition of that name in the project folder. Throws lib::Fehler: 404 nicht_gefunden for a
// name outside the name rule or an unreadable file, 400 workflow_format "Zeile {}: {}" for a fault.
Workflow workflow_laden(const std::filesystem::path& ordner, const std::string& name);
// A step's order with its placeholders filled: {{eingabe}} the run's input, {{eintrag}} the entry
// (empty without one), any other name the output of the step of that id (empty when there is none).
// Inserted texts are not filled again.
std::string auftrag_fuellen(std::string_view auftrag, const std::string& eingabe,
                            const std::optional<std::string>& eintrag,
                            const std::map<std::string, std::string>& ausgaben);

// ---------------------------------------------------------------- agent types

// The columns every reader of `agenten_typen` selects, in the order the view reads them.
inline constexpr const char* TYP_SPALTEN =
    "id, projekt_id, name, beschreibung, system_text, anbieter, modell, werkzeuge, rechte_modus, budget, "
    "erstellt_at";

// One row of TYP_SPALTEN as the type's JSON view (members in byte order of their names). Tool list
// and budget that are no JSON read as null; a NULL or non-text value in a text column throws
// std::runtime_error.
nlohmann::json agenten_typ_ansicht(SQLite::Statement& zeile);

// The account's type of that name (trimmed, ASCII letters without regard to case): the project's own
// before an account-wide one; without a project only account-wide ones. None when there is no such
// type and on any database failure. The caller holds the lock.
std::optional<nlohmann::json> agenten_typ_nach_name(SQLite::Database& verbindung, const std::string& konto_id,
                                                    const std::optional<std::string>& projekt_id,
                                                    std::string_view name);

// What a helper chat is set up from.
struct LaufVorgaben {
    std::string anbieter;
    std::string modell;
    std::string system;
    std::string rechte_modus = "automatisch";
    // None: every tool; an empty list: none.
    std::optional<std::vector<std::string>> werkzeuge;
    std::optional<int64_t> token_grenze;
};

// The settings of a type's view; wrongly typed members give their defaults. Never fails.
LaufVorgaben agenten_typ_aus_json(const nlohmann::json& typ);

// ---------------------------------------------------------------- helper chats and runs of a type

// Creates the chat a run set up from LaufVorgaben works in: its row with the run description, its
// place under a manager and, with a tool list, a prohibition in this chat for every catalogue tool
// the list leaves out, all in one transaction. The project is stored only when it is the account's.
// Throws lib::Fehler: 400 modell_ungueltig without a known provider and a model, the database error
// (nothing stored).
std::string helfer_chat_anlegen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                const std::string& agent_id, std::string_view titel,
                                const LaufVorgaben& vorgaben, const std::filesystem::path& ordner,
                                const std::optional<std::string>& projekt_id);

// The send of an order into a helper chat, carried out above this folder: the started answer, or
// the failure text ("Konto fehlt." when the account cannot be loaded).
using AuftragSenden = std::function<std::variant<laufzeit::Gestartet, std::string>(
    ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& chat_id,
    const std::string& text)>;

// What a run of an agent type came to.
struct TypErgebnis {
    std::string zustand; // fertig, budget, gestoppt, fehler
    std::string text;
    std::optional<std::string> fehler;
    int64_t tokens_ein = 0;
    int64_t tokens_aus = 0;
    int64_t kosten_mikro = 0;
};

// How the wait for a type's answer ended.
struct TypAbgewartet {
    enum Art { beendet, zeit_um, abgebrochen } art = beendet;
    TypErgebnis ergebnis; // only for `beendet`
};
// Follows the answer's live channel to its end event (or its close), then reads the answer's text,
// failure and booked cost. Ends early when the shared clock passed the limit, counted from
// `beginn_ms` (the clock when the order was given), or `abgebrochen` says so, both looked at every
// 250 ms; the lock is free while it waits.
TypAbgewartet typ_antwort_abwarten(ereignisse::ServerZustand& zustand, const laufzeit::Gestartet& lauf,
                                   int64_t beginn_ms, double grenze_s,
                                   const std::function<bool()>& abgebrochen);
// The tool's answer for the outcome of the type of that name: the answer text when it finished,
// else the failure.
agent::WerkzeugErgebnis typ_ergebnis_melden(const TypErgebnis& ergebnis, std::string_view name);

// ---------------------------------------------------------------- helpers of a manager

// The `auftrag` of a helper that the delegation made itself starts with this marker.
inline constexpr std::string_view AUTOMATISCH_MARKE = "Automatischer Helfer";

// The manager's helper of that name (ASCII letters without regard to case); none, or the database
// error's text. The caller holds the lock.
std::variant<std::optional<std::string>, std::string>
helfer_nach_name(SQLite::Database& verbindung, const std::string& manager_id, const std::string& name);
// Whether the agent is a helper the delegation made itself; false without the row or on failure.
bool ist_automatischer_helfer(SQLite::Database& verbindung, const std::string& agent_id);
// The task whose answer message this is; none without one or on failure.
std::optional<std::string> aufgabe_zur_nachricht(SQLite::Database& verbindung,
                                                 const std::optional<std::string>& nachricht_id);
// An automatic helper for the work: the given one when idle, else the first idle one, else (with
// four or more) the given or first one although busy, else a new one with a chat of its own. None
// while the manager has a named helper; the failure text for a database error or an unknown manager.
// The caller holds the lock.
std::variant<std::optional<std::string>, std::string>
helfer_anlegen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& manager_id,
               const std::optional<std::string>& vorhanden);
// The refusal of an order the manager still waits for: the first record of this manager for the same
// helper or the same order (trimmed) whose task is still open.
std::optional<std::string> doppelauftrag_pruefen(ereignisse::ServerZustand& zustand,
                                                 const std::vector<laufzeit::Nachreichen>& offen,
                                                 const std::string& manager_id, const std::string& helfer_id,
                                                 const std::string& auftrag);

// What a helper's task came to.
struct AufgabeAusgang {
    enum Art { fertig, beendet, laeuft } art = laeuft;
    std::string text;
};
// "fertig" with the result, "beendet" with "Helfer {}: gestoppt.", "Helfer {}: Fehler – {}" or the
// read's failure text (no row included), "laeuft" otherwise. Takes the lock for its one statement.
AufgabeAusgang aufgabe_ergebnis_lesen(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id,
                                      std::string_view helfer);

// How a wait for a helper's task ended.
struct Abgewartet {
    enum Art { fertig, beendet, zeit_um, abgebrochen } art = zeit_um;
    std::string text;
};
// Reads the task at once and then every 250 ms (ceil(limit × 4) more times, none for a limit that is
// not positive) until it ended; `abgebrochen` is asked before each sleep. The lock is free while it
// sleeps.
Abgewartet aufgabe_abwarten(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id,
                            std::string_view helfer, double grenze_s,
                            const std::function<bool()>& abgebrochen);

// The manager's way to an agent type of that name: none when the manager has a helper of that name,
// is unknown or its account has no such type; else the run of the type in a new helper chat with its
// result (a failure after the limit: the run goes on in its chat).
std::optional<agent::WerkzeugErgebnis> typ_beauftragen(ereignisse::ServerZustand& zustand,
                                                       const std::string& manager_id,
                                                       const std::string& helfer, const std::string& auftrag,
                                                       const AuftragSenden& senden, double grenze_s,
                                                       const std::function<bool()>& abgebrochen);

// A manager's order to one of its helpers: an agent type of that name (when no helper bears it),
// else the helper of that name or an automatic one; its task, then the wait for the result. What
// comes too late is delivered as a message through the stored record. Choosing the helper and
// creating its task run one call of a manager at a time.
agent::WerkzeugErgebnis helfer_beauftragen(ereignisse::ServerZustand& zustand,
                                           const laufzeit::Dienste& dienste, const std::string& manager_id,
                                           const std::string& helfer, const std::string& auftrag,
                                           const std::string& plan, const std::string& schritt,
                                           const std::optional<std::string>& nachricht_id, double grenze_s,
                                           const std::function<bool()>& abgebrochen,
                                           const AuftragSenden& senden = {});

// ---------------------------------------------------------------- run branches

// The time bounds of the branch runner, one record for the process; tests shorten them.
struct Grenzen {
    // One git command; past it git's whole process group ends.
    std::chrono::milliseconds git_zeit{std::chrono::minutes(10)};
};
Grenzen& grenzen();

// The identity of every commit the branch runner makes.
inline constexpr std::string_view GIT_NAME = "Zelta OS";
inline constexpr std::string_view GIT_EMAIL = "zelta-os@localhost";

// The outcome of one git command: whether git ran and ended with 0; its output followed by its error
// output, trimmed ("Git fehlt? …" when git could not be started).
struct GitErgebnis {
    bool ok = false;
    std::string text;
};
// Runs the `git` of the search path in the folder with the fixed identity, no line-ending
// conversion, no prompts, empty input and the time limit of `grenzen()` ("Git-Zeitgrenze {} s
// überschritten."); hooks, fsmonitor and helper programs off. `umgebung` ("NAME=wert") comes on top
// of the child's environment.
GitErgebnis git_ausfuehren(const std::filesystem::path& ordner, const std::vector<std::string>& argumente,
                           const std::vector<std::string>& umgebung = {});
// A failed git step as 502 git_fehler with git's text (at most 2,000 characters); nothing for a
// successful one.
void git_fehler_melden(const GitErgebnis& ergebnis);

struct NeuerZweig {
    std::string id; // 10 hex digits; the branch is "zelta/lauf-<id>"
    std::filesystem::path ordner;
};
// A branch "zelta/lauf-<id>" from the project's HEAD (an empty repository first gets the commit
// "Anfang (Zelta OS)") in the worktree "<work root>/.zweige/lauf-<id>", recorded as open; only when
// the project folder is the top of a repository of its own. Throws lib::Fehler: 404 for another
// account's or a missing project, 502 git_fehler with git's text (at most 2,000 characters) or "Der
// Projekt-Ordner ist kein eigenes Git-Repository.", 500 for a folder that cannot be made or the
// database error.
NeuerZweig zweig_anlegen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                         const std::string& projekt_id, const std::string& quelle,
                         const std::string& quelle_id, const std::string& titel);

// What a worktree holds beyond its branch's last commit.
struct ZweigDiff {
    std::string stat;
    std::string diff; // at most 40,000 characters, then " …"
    std::vector<std::string> dateien;
};
// Stages every change of the worktree into a temporary copy of its index and reads summary, diff and
// changed paths from it, so the worktree's own index stays as it was; the text of the first git
// command that failed.
std::variant<ZweigDiff, std::string> zweig_diff(const std::filesystem::path& ordner);
// The account's branch with its project's name and folder (members id, projekt_id, zweig, ordner,
// quelle, quelle_id, titel, zustand, erstellt_at, ende_at, projekt, projekt_ordner). Throws
// lib::Fehler: 404 when there is none, the database error. The caller holds the lock.
nlohmann::json zweig_laden(SQLite::Database& verbindung, const std::string& konto_id,
                           const std::string& zweig_id);
// Records the branch of the view as merged or discarded, with the time; failures are ignored.
void zweig_zustand_setzen(ereignisse::ServerZustand& zustand, const nlohmann::json& ansicht,
                          std::string_view neu);
// Removes the worktree (its folder directly when git refuses) and the branch; never fails.
void zweig_entfernen(const std::filesystem::path& projekt_ordner, const std::filesystem::path& ordner,
                     const std::string& zweig);
// Removes the worktrees of closed branches and every other folder under ".zweige" that no open branch
// keeps (by its name "lauf-<id>" or its canonical path), for the account or (none) for every account
// with branches; the number of folders removed.
uint64_t zweige_aufraeumen(ereignisse::ServerZustand& zustand, const std::optional<std::string>& konto_id);

// ---------------------------------------------------------------- interval loop

// The start of a workflow run the watch asks for: the error text of a failed start.
using LaufStart = decltype(werkzeuge::BeobachtungsDienste::lauf_starten);

inline constexpr std::chrono::milliseconds TAKT{250};
// The branch clean-up runs on the first pass and then on every this many.
inline constexpr uint64_t AUFRAEUMEN_ALLE = 14400;

// What the loop keeps between passes; a failed pass leaves an empty one.
struct BeobachterStand {
    uint64_t durchlaeufe = 0;
    werkzeuge::ProjektBeobachtung beobachtung;
};
// What the watch needs of this server: work roots, the project's definitions, the emergency stop, the
// given run start and the automatic review of a new commit with the given access choice (none: no
// review is started).
werkzeuge::BeobachtungsDienste beobachtungs_dienste(const ereignisse::ServerZustand& zustand,
                                                    LaufStart starten, review::ZugangWaehlen waehlen = {});
// One pass: counts it, runs the watch, and on passes 1, 14401, … cleans up all accounts' branches.
void beobachter_lauf(ereignisse::ServerZustand& zustand, const werkzeuge::BeobachtungsDienste& dienste,
                     BeobachterStand& stand);
// Every 250 ms (missed ticks at once, one after the other) a pass on the worker pool, waited for;
// returns when `aufhoeren` says so, asked before each pass.
void takt_schleife(ereignisse::ServerZustand zustand, LaufStart starten, std::function<bool()> aufhoeren,
                   review::ZugangWaehlen waehlen = {});
// ---------------------------------------------------------------- workflow runs

// A project of the account and its folder: the account's work root joined with the project's
// `ordner` (an absolute one stands for itself); whether the folder exists is not looked at. Throws
// lib::Fehler: 404 nicht_gefunden (also for a project of another account), the database error. Takes
// the lock itself, so the caller must not hold it.
struct ProjektOrdner {
    std::string name;
    std::filesystem::path ordner;
};
ProjektOrdner projekt_ordner_lesen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                   const std::string& projekt_id);

// How one sent order ended: fertig, budget, gestoppt or fehler, with the answer's text, failure,
// counts and booked cost.
using AntwortAusgang = TypErgebnis;
// Sends the text into the chat and follows the answer's live channel to its end value (or its close),
// handing the follower a start value {"art": "start", "nachricht_id", "chat"} and then every value of
// the channel; there is no time limit. Never fails: a missing account or a refused send give
// "fehler" with that text. The lock is free while it waits.
AntwortAusgang senden_und_abwarten(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                   const std::string& chat_id, const std::string& text,
                                   const AuftragSenden& senden,
                                   const std::function<void(const nlohmann::json&)>& verfolgen);

// The steering of one running run, shared by the registry, the run loop, the time-limit timer and
// the step executions. The flags are read without a lock; each collection has a lock of its own.
struct LaufSteuerung {
    // Step row id to the chat its agent answers in, while the answer runs.
    std::map<std::string, std::string> chats;
    std::mutex chats_sperre;
    // Step rows the user stopped one by one.
    std::set<std::string> gestoppte_schritte;
    std::mutex gestoppt_sperre;
    std::atomic<bool> nutzer_stopp{false};
    std::atomic<bool> zeit_abgelaufen{false};
    // The workflows whose finished runs led to this one as follow-ups, first one first; set before
    // the loop starts, read only by it.
    std::vector<std::string> kette;

    std::vector<std::string> chats_kopieren();
};
// The steering of a registered run; none after its loop ended (or after a restart).
std::shared_ptr<LaufSteuerung> laufsteuerung_finden(const std::string& lauf_id);

// The run columns of the run queries, read by position; they follow "SELECT " and precede
// " FROM workflow_laeufe l JOIN projekte p ON p.id=l.projekt_id".
inline constexpr const char* LAUF_SPALTEN =
    "l.id, l.projekt_id, l.workflow, l.quelle, l.eingabe, l.zustand, l.ausgabe, l.meldung, l.hinweis, "
    "l.zweig_id, l.tokens, l.kosten_mikro, l.agenten, l.start_at, l.ende_at, p.name, l.definition";
// One row of LAUF_SPALTEN as the run object (16 members; the stored definition is left out). A NULL
// in a text column throws the row's read error.
nlohmann::json lauf_ansicht(SQLite::Statement& zeile);
// Tells the account's web interface that the run (empty: a definition) changed.
void lauf_melden(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                 const std::string& lauf_id);

// Where a run works: its folder and the branch it works in, if any.
struct LaufOrt {
    std::filesystem::path ordner;
    std::optional<std::string> zweig_id;
};
// The one choice of a new run's work folder: a branch of its own when the definition asks for one
// (its failure ends the start), otherwise the project folder.
LaufOrt lauf_ort_waehlen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                         const std::string& projekt_id, const std::string& lauf_id, const Workflow& workflow,
                         const std::filesystem::path& projekt_ordner);

// Starts a run of the project's workflow: checks the emergency stop, the project, the definition and
// its agent types, writes the run row in "laeuft", registers its steering, sets its time limit and
// starts its loop on a thread of its own; returns the new run id without waiting for any step.
// `senden` carries the orders into the agents' chats. Throws lib::Fehler: 423 not_aus, 404
// nicht_gefunden, 400 workflow_format, 400 typ_fehlt, the database error (nothing started).
std::string lauf_starten(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                         const std::string& projekt_id, const std::string& workflow,
                         const std::string& eingabe, const std::string& quelle, const AuftragSenden& senden);

// What one step execution came to: fertig, budget, gestoppt, gestoppt_schritt or fehler, with the
// answer's text (for fehler the last failure).
struct SchrittErgebnis {
    std::string zustand;
    std::string ergebnis;
};
// One agent working on one step (one entry of it): a row and a chat of its own per attempt, the order
// sent into that chat and its answer followed live; a failure is retried when the step says
// "wiederholen". Never fails.
SchrittErgebnis schritt_ausfuehren(ereignisse::ServerZustand zustand, const std::string& konto_id,
                                   const std::string& lauf_id, const std::string& projekt_id,
                                   const WorkflowSchritt& schritt, int64_t nr,
                                   const std::optional<std::string>& eintrag, const std::string& auftrag,
                                   const std::filesystem::path& ordner, const LaufVorgaben& typ,
                                   const std::shared_ptr<LaufSteuerung>& steuerung,
                                   const AuftragSenden& senden);
// Sets the run's time limit on the shared clock: after the seconds (at least 1) a still registered
// run is marked as out of time and the running answers of its chats are aborted.
void zeitgrenze_ueberwachen(const ereignisse::ServerZustand& zustand, const std::string& lauf_id,
                            int64_t sekunden, const std::shared_ptr<LaufSteuerung>& steuerung);

// The largest used share of the run's limits and its text ("Token: 5 von 10"); 0 and the empty text
// without limits. A failed read counts as nothing used. The caller holds the lock.
std::pair<double, std::string> budget_stand(SQLite::Database& verbindung, const std::string& lauf_id,
                                            const WorkflowBudget& budget, double sekunden);
// The run loop: the steps in order with their conditions, repetitions, budget and failure rules,
// then the run's end state and output, and for a finished run the workflows that follow it.
void lauf_ausfuehren(ereignisse::ServerZustand zustand, const std::string& konto_id,
                     const std::string& projekt_id, const std::string& lauf_id, const std::string& eingabe,
                     const Workflow& workflow, const std::filesystem::path& ordner,
                     const std::shared_ptr<LaufSteuerung>& steuerung, const AuftragSenden& senden);

// The access to the review's provider for the automatic review of a finished branch run; set once by
// the program (none: no review is started).
void review_zugang_setzen(review::ZugangWaehlen waehlen);
// The automatic review of a finished branch run's changes, when the project asks for one with a
// provider and a model and the diff is not blank; a failure goes to standard error as
// "review (zweig {}): {}".
void review_ausloesen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                      const std::string& projekt_id, const std::string& zweig_id, const ZweigDiff& diff);

// ---------------------------------------------------------------- HTTP side

// The JSON view of a checked definition (every key, absent values null) and its `budget` entry.
nlohmann::json workflow_ansicht(const Workflow& workflow);
nlohmann::json budget_ansicht(const Workflow& workflow);
// 400 {"fehler":"workflow_format","meldung":"Zeile {}: {}","zeile":n}.
http::Antwort format_fehler_antwort(const WorkflowFehler& fehler);
nlohmann::json format_fehler_ansicht(const WorkflowFehler& fehler);
// The webhook address of the project's workflow, "/api/v1/webhook/<id>/<secret>"; none while no
// hook was made. With `anlegen` a missing hook is made (its secret stored sealed). Throws the
// database error. The caller holds the lock.
std::optional<std::string> webhook_holen(SQLite::Database& verbindung,
                                         const ereignisse::ServerZustand& zustand,
                                         const std::string& konto_id, const std::string& projekt_id,
                                         const std::string& workflow, bool anlegen);

// The body of the create and change routes of agent types. The six texts: absent when missing or
// null. The other three keep a null apart from a missing key.
struct TypEingabe {
    std::optional<std::string> name, beschreibung, system_text, anbieter, modell;
    std::optional<nlohmann::json> werkzeuge;
    std::optional<std::string> rechte_modus;
    std::optional<nlohmann::json> budget;
    std::optional<nlohmann::json> projekt_id;
};
// Throws lib::TextFehler 422 for a text member of another JSON type or a body that is no object.
TypEingabe typ_eingabe_lesen(const nlohmann::json& koerper);
// The stored form of a tool list (none: all tools) or budget (none: no budget); throw lib::Fehler 400.
std::optional<std::string> werkzeuge_pruefen(const nlohmann::json& wert);
std::optional<std::string> budget_pruefen(const nlohmann::json& wert);

// The module's routes; `senden` carries the orders of the runs they start into the agents' chats.
http::Router router(AuftragSenden senden);

} // namespace workflows
