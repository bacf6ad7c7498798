#pragma once
// Runtime agents and tasks: their routes, task creation and stop, the planner lease helpers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "http/http.hpp"
#include "laufzeit/waechter.hpp"

namespace ereignisse {
class ServerZustand;
struct ServerKonfig;
struct LaufEintrag;
} // namespace ereignisse

namespace laufzeit {

// "<pid>-<8 hex digits>", built once per process.
const std::string& besitzer_bilden();
// Hands the lease back when this owner holds it; errors are dropped.
void leader_freigeben(SQLite::Database& verbindung, const std::string& name, const std::string& besitzer);

// True only for the owner: role "staff" and main user; false also on a missing row or an error.
bool ist_owner(SQLite::Database& verbindung, const std::string& konto_id);

// The emergency stop: the setting "laufzeit.not_aus" is "1" or the account's own switch is on.
// Errors read as off.
bool not_aus_aktiv(SQLite::Database& verbindung, const std::string& konto_id);

// Stores the text and thinking gathered so far in an answer that is still running, as
// "abgebrochen" (a failure text stored before stays, else the reason). False when the answer had
// ended already. Database errors propagate.
bool teilantwort_speichern(db::Datenbank::Sperre& db, const std::string& nachricht_id,
                           const std::string& text, const std::string& denken, const std::string& grund);

// Ends the chat's running answer: takes it out of the registry, aborts its task, stores the text
// so far as "abgebrochen" (a failure text stored before stays, else the reason), stops the tasks
// bound to it and sends the end part on its live channel. False when nothing ran.
bool antwort_abbrechen(ereignisse::ServerZustand& zustand, const std::string& chat_id,
                       const std::string& grund);

// ---------------------------------------------------------------- what the folders above hand in

// The signed-in account as the runtime routes need it.
struct Kennung {
    std::string konto_id;
    std::string rolle;
    bool hauptnutzer = false;
};

// One part of a started answer's live channel.
enum class Teil { wert, zeit_um, ende };
// A task's run as the chat send started it.
struct Gestartet {
    std::string nachricht_id;
    // The next part of the answer's live channel into the value; ende when the channel closed.
    std::function<Teil(std::chrono::milliseconds, nlohmann::json&)> naechster_teil;
};

// Services of the sign-in, the model tables, the chat access ways and the chat send, which lie
// above this folder; `programm` fills the record when it builds the router.
struct Dienste {
    // Session check; throws the sign-in's lib::Fehler (401) without a valid session.
    std::function<Kennung(http::Anfrage&, ereignisse::ServerZustand&)> anmelden;
    // The same with role "staff" required (403 otherwise).
    std::function<Kennung(http::Anfrage&, ereignisse::ServerZustand&)> staff_pruefen;
    // Engine models usable by a non-owner account (direct mode or the local engine right).
    std::function<bool(db::Datenbank::Sperre&, const std::string& konto_id)> engine_erlaubt;
    // Whether the account has an access way to the provider now.
    std::function<bool(ereignisse::ServerZustand&, db::Datenbank::Sperre&, const std::string& konto_id,
                       const std::string& anbieter)>
        zugang_da;
    // The provider's first model when the chat check accepts the pair.
    std::function<std::optional<std::string>(db::Datenbank::Sperre&, const std::string& anbieter)>
        erstes_modell;
    // Whether the chat check accepts provider and model.
    std::function<bool(const std::string& anbieter, const std::string& modell)> paar_gueltig;
    // The chat send of a task's run text into the agent's chat; throws the send's lib::Fehler.
    std::function<Gestartet(ereignisse::ServerZustand&, const std::string& konto_id,
                            const std::string& chat_id, const std::string& text,
                            const nlohmann::json& anhaenge, const std::string& aufgabe_id)>
        senden;
    // The account's work folder on this server.
    std::function<std::filesystem::path(const ereignisse::ServerKonfig&, const std::string& konto_id)>
        arbeitsordner;
    // Whether the server may keep new content of the account (else a project has no server folder).
    std::function<bool(ereignisse::ServerZustand&, const std::string& konto_id)> cloud_speichern;
    // When the subscription pool of the provider has room again (its "frei_ab"), if it says so.
    std::function<std::optional<std::string>(db::Datenbank::Sperre&, const std::string& anbieter)>
        pool_frei_ab;
    // A time for people: "HH:MM" today, else "d.m. HH:MM".
    std::function<std::string(std::string_view)> zeit_kurz;
    // The holder's gathering of loose chats by topic; it paces itself.
    std::function<void(ereignisse::ServerZustand&)> themen_buendeln;
    // The upkeep of the decision books (a planner job); it starts its care runs and returns.
    std::function<void(ereignisse::ServerZustand&)> pflege_anstossen;
    // The retention job: the holder calls it on every tick; it starts a pass at most once an hour.
    std::function<void(ereignisse::ServerZustand&)> frist_anstossen;
    // Every process on every tick: the chat reports of the last minute not yet announced here.
    std::function<void(ereignisse::ServerZustand&)> meldungen_einplanen;
};

// What marks the steps of the overall plan when a task starts (by task id) and when its answer ends
// "fertig" (by message id); the plan's module sits above and hands it in. Called under the lock.
struct PlanHaken {
    void (*start)(SQLite::Database&, const std::string& aufgabe_id) = nullptr;
    void (*ende)(SQLite::Database&, const std::string& nachricht_id) = nullptr;
};
void plan_haken_setzen(PlanHaken haken);
void plan_start_melden(SQLite::Database& verbindung, const std::string& aufgabe_id);
void plan_ende_melden(SQLite::Database& verbindung, const std::string& nachricht_id);

// Agent, task and emergency-stop routes under /api/v1/laufzeit/.
http::Router router(Dienste dienste);

// ---------------------------------------------------------------- agents

// The column list of the agent view, joined as `agenten a JOIN chats c ON c.id=a.chat_id`.
extern const char* const AGENT_SPALTEN;
// One row of AGENT_SPALTEN as the agent's JSON view.
nlohmann::json agent_json_lesen(SQLite::Statement& zeile);
// The agent of the account; 404 when it is not the account's or its chat is gone.
nlohmann::json agent_laden(db::Datenbank::Sperre& db, const std::string& konto_id,
                           const std::string& agent_id);
// The account's top manager: "Main" without project and parent first, else the oldest such.
std::optional<std::string> main_manager_lesen(SQLite::Database& verbindung, const std::string& konto_id);
// The first manager on the way up from the agent along its parents (the agent itself when it is one),
// with its chat; at most 8 agents are read. Any failure gives none.
std::optional<std::pair<std::string, std::string>> manager_ueber_agent(SQLite::Database& verbindung,
                                                                       const std::string& agent_id);
// The chat ordering's placing of a new run chat under the manager that answers for it. Its rule lives
// above this folder; the program (and every test process) hands it in once, before any thread runs.
using ChatUnterordnung = std::function<bool(SQLite::Database& verbindung, const std::string& chat_id)>;
void chat_unterordnung_setzen(ChatUnterordnung regel);
// True when the chat was placed; false when it was not, or no rule was handed in. The caller holds
// the lock.
bool chat_unterordnen(SQLite::Database& verbindung, const std::string& chat_id);
// One word for what the agent is doing: braucht_dich, arbeitet, wartet, pausiert, fehler, fertig, bereit.
std::string agent_zustand(SQLite::Database& verbindung, const std::string& agent_id, bool pausiert,
                          const std::string& jetzt);
// Checks a budget value and gives its compact text; none for absent, null or an empty object.
// Throws 400 budget_ungueltig.
std::optional<std::string> budget_pruefen(const nlohmann::json& wert);
// The eight provider texts in their fixed order.
const std::vector<std::string>& anbieter_liste();
// A request from this machine: local install, exact loopback host, no forwarding header.
bool lokaler_aufruf(const ereignisse::ServerZustand& zustand, const http::Anfrage& anfrage);

// ---------------------------------------------------------------- tasks

struct AufgabeNeu {
    std::string konto_id;
    std::string agent_id;
    std::string text;
    std::string quelle = "hand";
    std::optional<std::string> zeitplan_id;
    std::optional<std::string> eltern_id;
    nlohmann::json anhaenge = nlohmann::json::array();
    std::optional<nlohmann::json> vorgabe;
};

// Stores a waiting task (or reuses the open one of the same text), asks dispatch and tells the
// account's clients. Returns the task id; throws lib::Fehler.
std::string aufgabe_anlegen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                            const AufgabeNeu& neu);
// The id of the agent's newest open task of that text (a failed one is set waiting again), or none.
std::optional<std::string> gleiche_aufgabe_aufnehmen(db::Datenbank::Sperre& db, const std::string& agent_id,
                                                     const std::string& text);
// The column list of the task view, joined as `aufgaben f JOIN agenten a ON a.id=f.agent_id`.
extern const char* const AUFGABE_SPALTEN;
// One row of AUFGABE_SPALTEN as the task's JSON view; throws SQLite::Exception for a bad row.
nlohmann::json aufgabe_json(SQLite::Statement& zeile);
// The task view of one task id; lib::Fehler 500 when the row is missing.
nlohmann::json aufgabe_json_lesen(db::Datenbank::Sperre& db, const std::string& aufgabe_id);

// Stops the running answers of all agent chats of the account (none: of all accounts) and marks the
// waiting tasks "gestoppt" with fehler "Not-Aus". Returns the number of answers stopped.
int64_t alles_stoppen(ereignisse::ServerZustand& zustand, const std::optional<std::string>& konto_id);
// Switches the account's own emergency stop, with its audit entry; on stops its agents. Returns the
// number of answers stopped. 404 for an unknown account.
int64_t not_aus_konto_setzen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                             const std::string& wer, bool an);
// The account's projects in tree order with their path of names.
nlohmann::json projekte_auflisten(SQLite::Database& verbindung, const std::string& konto_id);

// Most repair attempts of a failed task.
inline constexpr int64_t FIX_VERSUCHE_MAX = 3;
// The run text of a task: a repair or context-limit preface where one applies.
std::string auftrag_text_bilden(const std::string& text, int64_t versuche,
                                const std::optional<std::string>& letzter_fehler);
// The line of an automatic order's origin in front of the text.
std::string quelle_kennzeichnen(const std::string& quelle, const std::string& text);
// Folds the agent's other due waiting manager messages into the run of the task being started (they
// become 'gesammelt'). Gives the folded ids and one text with every message under its sender label,
// the user's own first. `jetzt_ms` decides which messages are due.
std::pair<std::vector<std::string>, std::string> manager_nachrichten_sammeln(SQLite::Database& verbindung,
                                                                             const std::string& agent_id,
                                                                             const std::string& aufgabe_id,
                                                                             int64_t jetzt_ms);
// Starts the agent's oldest due waiting task in its chat unless the agent or its parent is held, its
// chat runs an answer, another agent of its project works in the shared folder, or the server stops.
// Never throws; a task that cannot start now stays waiting.
void naechste_aufgabe_starten(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                              const std::string& agent_id);

// ---------------------------------------------------------------- projects and git

struct GitErgebnis {
    bool ok = false;
    // Standard output and error joined and trimmed, or the runner's own text ("Git fehlt? …",
    // "Git: Zeitlimit 120 s").
    std::string text;
};
// Runs the machine's git in the folder: argument vector, hooks and helper programs off, prompts
// off, no system or global configuration, input closed, output kept up to 8 MiB, 120 s after which
// the process group ends. A configuration of the folder that names a program refuses the run with
// "Git-Konfiguration des Projekts enthält Programme – abgelehnt: {key}." as `text`.
// With `verbindung_fest` (a fetch or push held to checked addresses) a configuration that rewrites
// addresses or sets proxies refuses the run too.
GitErgebnis git_ausfuehren(const std::filesystem::path& ordner, const std::vector<std::string>& argumente,
                           bool verbindung_fest = false);
// The numeric addresses of a host as the system's resolver gives them; none when it fails.
std::vector<std::string> namen_aufloesen(const std::string& host);
using Aufloeser = std::function<std::vector<std::string>(const std::string& host)>;
// The switches that hold git to a project's remote address, or the refusal text. On the cloud kind
// only https addresses; the host is resolved once (`aufloesen`), every address must lie outside the
// own network (also one an IPv6 form carries), and git connects only to those addresses and follows
// no redirect. On the local kind every allowed form passes without switches.
std::variant<std::vector<std::string>, std::string> fern_festlegen(const std::string& adresse, bool cloud,
                                                                   const Aufloeser& aufloesen);
// The same runner with its own time limit; `text` is the standard output alone, untrimmed, and `ok`
// holds only when git ended with 0 within the limit.
GitErgebnis git_ausgabe_lesen(const std::filesystem::path& ordner, const std::vector<std::string>& argumente,
                              int sekunden);
// The first line of "<befehl…> --version", trimmed; none when the program cannot start, takes
// longer than 20 s or does not end with 0.
std::optional<std::string> programm_version(const std::vector<std::string>& befehl);
// The folder name of a project name: letters, digits and "_" stay (A-Z lowered), everything else
// becomes "-", and "-" at both ends goes.
std::string ordnername_bilden(std::string_view name);
// A stored project folder that stays below the work folder: relative, without "..".
bool ordner_sicher(const std::string& ordner);
// Creates the project with its folder and repository (init, or a clone of the address), its row and
// the runtime event. Gives id, name, ordner, git_fern and, without a server folder, lokal. Throws
// lib::Fehler.
nlohmann::json projekt_anlegen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                               const std::string& konto_id, const std::string& name,
                               const std::optional<std::string>& git_fern);
// The Main agent's project creation from its chat: the project as above, then its chat (provider
// and model of the calling chat) and its manager under the account's Main, written together. The
// answer for the model and whether it is a failure.
std::pair<std::string, bool> projekt_anlegen_werkzeug(ereignisse::ServerZustand& zustand,
                                                      const Dienste& dienste, const std::string& chat_id,
                                                      const std::string& konto_id, const std::string& name,
                                                      const std::optional<std::string>& git_fern);

// ---------------------------------------------------------------- one-time program steps

// Each runs one statement on the caller's locked connection and returns the changed rows; database
// errors propagate. The marker and the preset keep a value that is there already.
int schritt_vermerken(SQLite::Database& verbindung, const std::string& name, const std::string& jetzt);
int einstellung_vorbelegen(SQLite::Database& verbindung, const std::string& schluessel,
                           const std::string& wert);
int fassung_quelle_setzen(SQLite::Database& verbindung, const std::string& artefakt_id, int64_t nr,
                          const std::string& quelle);

// ---------------------------------------------------------------- retries and waits

// A failed answer of a task: a repair attempt after a growing wait while fewer than three were made,
// a context-limit requeue at once, else the final failure told to the agent's parent. Acts only on
// the task of that answer that stands at 'fehler'; codes that need no repair change nothing.
void fehler_wiederholen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                        const std::string& nachricht_id, const std::string& kennung,
                        const std::string& fehler);
// Parks the task of an answer stopped at a subscription limit until the reset or room in the pool
// (else 15 minutes) and arranges the agent's wake-up. Returns wartet_bis.
std::string grenze_warten_setzen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                 const std::string& konto_id, const std::string& agent_id,
                                 const std::string& nachricht_id);
// Parks a task whose start the full pool refused, tells the clients and arranges the wake-up.
void pool_voll_warten(ereignisse::ServerZustand& zustand, const Dienste& dienste, const std::string& konto_id,
                      const std::string& agent_id, const std::string& aufgabe_id);
// The run text of a task cut off by a server stop: the continuation with the answer's last tool
// calls, then the original order.
std::string neustart_auftrag_bilden(SQLite::Database& verbindung,
                                    const std::optional<std::string>& nachricht_id, const std::string& text);
// Clears wartet_bis of the agent's waiting tasks whose time has come (`jetzt` with whole seconds).
int wartezeit_loesen(SQLite::Database& verbindung, const std::string& agent_id, const std::string& jetzt);
// Tells a manager something about one of its sub-runs: "[Unterlauf] …" into its running answer
// ("zugestellt"), else as a new task ("gestartet"), or the refusal or error text.
std::variant<std::string, std::string>
manager_benachrichtigen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                        const std::string& konto_id, const std::string& manager_id, const std::string& text);
// A helper's task could not start: its manager hears of it, unless the manager's task was stopped
// or the emergency stop is on.
void helferstart_fehlschlag_melden(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                   const std::string& aufgabe_id, const std::string& fehler);
// A helper task put back to waiting by a restart finished in this answer: its manager gets the result.
void neustart_helferergebnis_melden(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                    const std::string& nachricht_id);
struct HelferNachEnde {
    std::string aufgabe, konto_id, helfer;
    std::optional<std::string> ergebnis;
    std::string manager_id;
};
// The helper task finished in this answer after its manager's task had ended ('fertig' or 'fehler'),
// not one marked by a restart. Under the caller's lock; errors give none.
std::optional<HelferNachEnde> helferergebnis_nach_ende_lesen(SQLite::Database& verbindung,
                                                             const std::string& nachricht_id);
// The answer's follow-up: such a result reaches the manager unless the account's emergency stop is on.
void helferergebnis_nach_ende_melden(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                     const std::string& nachricht_id);
// Starts the agent with the texts as one task from "manager" (plain texts first, channel texts
// after them); refused after 20 such tasks in 10 minutes, so managers cannot start each other in
// circles. Gives the reply or the error text.
std::variant<std::string, std::string>
agent_mit_nachricht_starten(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                            const std::string& konto_id, const std::string& agent_id, const std::string& name,
                            const std::vector<std::string>& texte);

// ---------------------------------------------------------------- planner

inline constexpr int64_t PLANER_TAKT_S = 15;
inline constexpr int64_t PLANER_LEASE_S = 20;

// Takes or renews the lease for `sekunden` from the given time; true when this owner holds it after
// the statement. Errors give false.
bool leader_sichern(SQLite::Database& verbindung, const std::string& name, const std::string& besitzer,
                    int64_t sekunden, int64_t jetzt_ms);

// What the planner of one process keeps between its ticks.
struct PlanerStand {
    std::string name = "planer";
    std::string besitzer;
    bool halter = false;
    int64_t gesichert_ms = 0; // when the lease was last taken or renewed
    waechter::TaktStand waechter;
};

// Starts the next task of every agent with a due waiting task, asking `weiter` before each agent.
void wartende_agenten_anstossen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                const std::function<bool()>& weiter);
// One pass of the planner: the lease (a draining process only keeps one it holds), the takeover line
// when it became the holder, then as holder the jobs. `uhr` gives milliseconds since 1970.
void planer_takt(ereignisse::ServerZustand& zustand, const Dienste& dienste, PlanerStand& stand,
                 const std::function<int64_t()>& uhr);
// The planner loop of a server process: a pass at once, then every 15 s; never returns.
void planer_ausfuehren(ereignisse::ServerZustand zustand, Dienste dienste);

// The watchdog switch: "waechter.an" absent or "1", unless "waechter.pause" is "1".
bool waechter_ist_an(SQLite::Database& verbindung);
// Why the watchdog does not act: "Schalter aus", "Pausendatei" (the file exists), "Not-Aus".
std::vector<std::string> waechter_hindernisse(SQLite::Database& verbindung, const std::string& pause_pfad);

// The seconds of a stored budget, at least 1; none without a numeric "sekunden".
std::optional<uint64_t> budget_sekunden(const std::optional<std::string>& budget);
// What the time-budget guard does when its time is up: while the task still runs the answer it was
// started with (or waits for the user on it), the answer is stopped and the task waits for the user
// with the budget message. True when it acted.
bool zeitbudget_pruefen(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id,
                        const std::string& nachricht_id, const std::string& chat_id,
                        const std::string& konto_id, uint64_t sekunden);

struct StoppErgebnis {
    std::string id;
    std::string vorher;
    std::string zustand;
};
// Stops the task named by its id or by a prefix of 6 characters or more (ASCII letters without
// regard to case, every character literal). No account: all accounts. Throws lib::Fehler
// (404 nicht_gefunden, 400 mehrdeutig).
StoppErgebnis aufgabe_stoppen(ereignisse::ServerZustand& zustand, const std::optional<std::string>& konto_id,
                              const std::string& schluessel, const std::optional<std::string>& grund);

// ---------------------------------------------------------------- messages into running answers

// Hands a message into running answers, in the order of `antworten` (absent ids skipped): an answer
// that still takes input gets `kanal_text` as a user message of its chat and in its follow-up queue,
// and the event {"art": "kanal", "von", "text": ereignis_text} on its live channel. Publishes
// {"art": "kanal", "von", "an", "text"} for the account in any case. True when the first listed
// answer took it.
bool nachricht_an_agent(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const std::string& von, const std::string& an, const std::string& ereignis_text,
                        const std::string& kanal_text,
                        const std::vector<std::optional<std::string>>& antworten);

// A manager to reach: its id, its name and the answer message of its running task, if any.
struct ManagerZiel {
    std::string id, name;
    std::optional<std::string> antwort;
};
// The Main agent's message to every listed manager: into its running answer, else as a new task.
// Gives the report of who got it, who was started and who was skipped, or the failure text.
std::variant<std::string, std::string>
nachricht_an_alle_manager(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                          const std::string& konto_id, const std::string& von, const std::string& text,
                          const std::vector<ManagerZiel>& manager);

// ---------------------------------------------------------------- what the helper tools read
// The reads that the agent message tool, the helper tools, the deliveries and the helper delegation
// share, so each of them sees agents and tasks the same way. All run under the caller's database
// lock. A single-row read gives nullopt for no row; a database error or a text column holding NULL
// throws (std::exception). A list read gives every row in the statement's order; the first row that
// cannot be read throws.

// The agent that writes from an answer.
struct Schreiber {
    std::string id, name, konto_id;
    std::optional<std::string> eltern_id;
};
std::optional<Schreiber> schreiber_der_antwort(db::Datenbank::Sperre& db, const std::string& nachricht_id);
// The answer message of the agent's newest running task, if any.
std::optional<std::string> laufende_antwort(db::Datenbank::Sperre& db, const std::string& agent_id);
// The account's managers other than the writer, by name; `antwort` is left empty.
std::vector<ManagerZiel> andere_manager(db::Datenbank::Sperre& db, const std::string& konto_id,
                                        const std::string& agent_id);
struct AgentKurz {
    std::string name, konto_id, art;
};
std::optional<AgentKurz> agent_kurz_lesen(db::Datenbank::Sperre& db, const std::string& agent_id);
std::optional<std::string> aufgabe_zustand_lesen(db::Datenbank::Sperre& db, const std::string& aufgabe_id);
struct AufgabeAusgang {
    std::string zustand;
    std::optional<std::string> ergebnis, fehler;
};
std::optional<AufgabeAusgang> aufgabe_ausgang_lesen(db::Datenbank::Sperre& db, const std::string& aufgabe_id);
// A task the manager gave one of its helpers, named by the task's id or by the helper's id (then its
// newest task).
struct HelferAuftrag {
    std::string id, helfer, zustand, erstellt_at;
    std::optional<std::string> start_at, ende_at, ergebnis, fehler;
};
std::optional<HelferAuftrag> helfer_auftrag_lesen(db::Datenbank::Sperre& db, const std::string& manager_id,
                                                  const std::string& id);
// Whether a late result of the task still waits for delivery.
bool nachreichen_vorgemerkt(db::Datenbank::Sperre& db, const std::string& aufgabe_id);
// The mission prefix of helpers the system starts by itself; compared without regard to ASCII case.
inline constexpr std::string_view AUTOMATISCHER_HELFER = "Automatischer Helfer";
std::optional<bool> ist_automatischer_helfer(db::Datenbank::Sperre& db, const std::string& agent_id);
// The manager's helpers that it started itself (not the automatic ones).
int64_t eigene_helfer_zahl(db::Datenbank::Sperre& db, const std::string& manager_id);
// The manager's helpers, oldest first (equal times by name).
std::vector<std::string> helfer_ids(db::Datenbank::Sperre& db, const std::string& manager_id);
struct AgentChatModell {
    std::string name, anbieter, modell;
};
std::optional<AgentChatModell> agent_chat_modell_lesen(db::Datenbank::Sperre& db,
                                                       const std::string& agent_id);
// Whether an agent outside every project has this name in the account.
bool helfer_name_vergeben(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& name);
struct KontoProjekt {
    std::optional<std::string> konto_id, projekt_id;
};
std::optional<KontoProjekt> konto_und_projekt_lesen(db::Datenbank::Sperre& db, const std::string& agent_id);
// The names of the manager's helpers, by name.
std::vector<std::string> helfer_namen(db::Datenbank::Sperre& db, const std::string& manager_id);

// A name as recipients are matched: trimmed, lower-cased and one trailing "-manager" removed, so
// "Web-Manager" and "web" meet.
std::string name_normalisieren(std::string_view name);
// An agent a message may go to.
struct AgentKandidat {
    std::string id, art, name;
};
// Whether the candidate's name is the wanted one after both were normalised.
bool name_passt(std::string_view gesucht, const AgentKandidat& kandidat);
// The account's agents other than the writer, by name. A row that is not three valid texts is
// skipped; a database error ends the list there. Never throws.
std::vector<AgentKandidat> empfaenger_kandidaten(db::Datenbank::Sperre& db, const std::string& konto_id,
                                                 const std::string& agent_id);

// The outcome of a helper's background run, handed to its manager's running answer or, when the
// manager does not run, as a new task of the manager. Gives the success or the failure text.
std::variant<std::string, std::string> helfer_ergebnis_zustellen(ereignisse::ServerZustand& zustand,
                                                                 const Dienste& dienste,
                                                                 const std::string& manager_id,
                                                                 const std::string& text);

// What a manager still waits for from a helper, kept in the setting "helfer.nachreichen.{aufgabe}"
// until the late-results job delivers it.
struct Nachreichen {
    std::string aufgabe, manager_id, helfer_id, helfer, auftrag, konto, seit;
    // Compact JSON with the seven members in this order.
    std::string als_text() const;
};
inline constexpr std::string_view NACHREICHEN_PRAEFIX = "helfer.nachreichen.";
// One record from its stored text: an object (keys in any order, each at most once; `aufgabe`,
// `manager_id`, `helfer_id`, `helfer`, `auftrag` required texts, `konto` and `seit` texts when
// present, others skipped) or an array of up to seven texts in field order, the last two optional.
// Nothing but white space may follow. None when the text does not read.
std::optional<Nachreichen> nachreichen_lesen(std::string_view text);
// The texts that read, in their order; the others are skipped.
std::vector<Nachreichen> nachreichen_liste_lesen(const std::vector<std::string>& texte);
// Whether the task exists and is none of "fertig", "fehler", "gestoppt"; false on a failing read.
bool aufgabe_aktiv(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id);
// Every stored record that reads; others are skipped and stay. Empty on a failing query.
std::vector<Nachreichen> nachreichen_offen_lesen(ereignisse::ServerZustand& zustand);
// The planner's job for late helper results: a finished, failed or stopped helper task goes to its
// manager (running answer, else a new task from "hand"), a record older than six hours is given up
// with a note to the manager; the setting is claimed by deleting it. A task still at work stays
// recorded; a task refused by the emergency stop or a database error puts the record back.
void nachreichen_zustellen(ereignisse::ServerZustand& zustand, const Dienste& dienste);
// "Nachgereicht: Helfer {id} ({name}), Auftrag {task}" with " – Fehler: {text}" or " – Ergebnis:\n{text}",
// cut to 20,000 characters.
std::string nachreichen_text(const Nachreichen& satz, bool fehler, const std::string& text);
// ---------------------------------------------------------------- a manager carries on by itself

// The row of a finished task as the continuations read it.
struct AufgabeEnde {
    std::string id;
    std::string zustand;
    std::optional<std::string> ergebnis;
};
// Whether the answer ends by asking whether to go on (looked for in its last 300 characters), while
// the chain is below the maximum.
bool frage_nach_weiter(std::string_view antwort, uint64_t kette, uint64_t hoechstens);
// The open count after "[offen " in a plan continuation's text.
std::optional<uint64_t> offen_zahl_lesen(std::string_view text);
struct PlanStand {
    std::string name;
    uint64_t offen = 0;
    std::vector<std::string> beispiele; // titles of the first three open steps by number
};
// The project's oldest plan and its open steps ("offen" or "laeuft").
std::optional<PlanStand> plan_offene_schritte(SQLite::Database& verbindung, const std::string& projekt_id);
// After a manager's finished task: the self-continuation task "Mach selbst weiter: … (n/max)".
void selbst_weiter_pruefen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                           const std::string& konto_id, const std::string& agent_id,
                           const AufgabeEnde& aufgabe);
// After a manager's finished task: the plan continuation, unless one of its stop reasons holds (then
// a line on standard error).
void plan_weiter_pruefen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                         const std::string& konto_id, const std::string& agent_id, const AufgabeEnde& aufgabe,
                         int64_t jetzt_ms);

// ---------------------------------------------------------------- held managers

// The hold record of the manager, when the setting exists and its value is JSON.
std::optional<nlohmann::json> manager_angehalten(SQLite::Database& verbindung, const std::string& agent_id);
struct AgentTreffer {
    std::string id, chat_id, name;
};
// The account's agent by id, by name or by name with "-Manager", ignoring case, managers first;
// else "Manager „…“ gibt es nicht.".
std::variant<AgentTreffer, std::string> agent_finden(SQLite::Database& verbindung,
                                                     const std::string& konto_id, const std::string& name);
struct ManagerEintrag {
    std::string id, name, chat_id;
    bool pausiert = false;
};
// "alle-projekte": every project manager of the account by name; else the one manager named.
// Gives an error text for an agent that is no manager or a database failure.
std::variant<std::vector<ManagerEintrag>, std::string>
manager_finden(SQLite::Database& verbindung, const std::string& konto_id, const std::string& ziel);
struct LaufendeAufgabe {
    std::string id, agent_name, zustand;
};
// The running tasks of the manager and its helpers, the manager first.
std::vector<LaufendeAufgabe> laufende_aufgaben(SQLite::Database& verbindung, const std::string& manager_id);
// How many of these tasks still run or wait for the user.
int64_t noch_laufende_zaehlen(SQLite::Database& verbindung, const std::vector<std::string>& ids);
struct HalteErgebnis {
    std::string bericht;
    std::vector<std::string> ids; // the tasks that ran when the hold was written
};
// Holds the managers: the record (the first hold's pause flag stays), pausiert, the waiting watchdog
// orders stopped, an audit row each. The role is checked by the caller. Each statement stands alone.
std::variant<HalteErgebnis, std::string> manager_anhalten(SQLite::Database& verbindung,
                                                          const std::string& konto_id,
                                                          const std::string& manager, const std::string& von,
                                                          const std::string& jetzt);
// Ends the holds and restores the earlier pause flag. Gives the report or an error text.
std::variant<std::string, std::string> manager_freigeben(SQLite::Database& verbindung,
                                                         const std::string& konto_id,
                                                         const std::string& manager, const std::string& von);
// The list of the account's managers with their state and running tasks.
std::string manager_zeigen(SQLite::Database& verbindung, const std::string& konto_id);
// Planner step of every process: stops the running answers of held managers and their direct
// helpers while the hold is at most 120 s old. Gives the number stopped.
uint64_t angehaltene_manager_pruefen(ereignisse::ServerZustand& zustand, int64_t jetzt_ms);

// What an instruction of the owner or the supervising editor asks for.
enum class Einordnung { Stopp = 0, Weiter = 1, Neutral = 2 };
Einordnung anweisung_einordnen(std::string_view text);
// The system's own continuation and nudge texts, which are never instructions.
bool ist_fortsetzungstext(std::string_view text);
// Agents that the watchdog never touches.
bool ist_systemname(std::string_view name);
// Whether the newest instruction that says stop or go (of the last 60) says stop.
bool letzte_auftraege(SQLite::Database& verbindung, const std::string& agent_id, const std::string& chat_id);
// "YYYY-MM-DD" in UTC.
std::string datum_heute(int64_t jetzt_ms);
// The watchdog's record of the agent, an empty object when absent or not JSON.
nlohmann::json waechter_stand_lesen(SQLite::Database& verbindung, const std::string& agent_id);

} // namespace laufzeit
#include "laufzeit/lauf_extern.hpp"

namespace lauf_ort {

// The single-row queries of the run place: each reads one row on the locked connection and gives its
// columns, or throws the database error, the no-row error or a column-type error unchanged.

// The place of the account's newest answer that has one (and that answer's id).
std::string letzter_ort_lesen(SQLite::Database& verbindung, const std::string& konto_id);
std::pair<std::string, std::string> letzter_ort_und_antwort_lesen(SQLite::Database& verbindung,
                                                                  const std::string& konto_id);
// The account's answers running now on its PC, and in its VM.
int64_t geraet_laeufe_zaehlen(SQLite::Database& verbindung, const std::string& konto_id);
int64_t vm_laeufe_zaehlen(SQLite::Database& verbindung, const std::string& konto_id);
// The project's folder on the PC, empty when none is set.
std::string projekt_lokal_pfad_lesen(SQLite::Database& verbindung, const std::string& projekt_id,
                                     const std::string& konto_id);
// A device's kind and platform.
std::pair<std::string, std::optional<std::string>> geraet_art_lesen(SQLite::Database& verbindung,
                                                                    const std::string& geraet_id);
// A chat's origin and parent chat.
std::pair<std::optional<std::string>, std::optional<std::string>>
chat_herkunft_lesen(SQLite::Database& verbindung, const std::string& chat_id);
// An account's role and owner flag as stored.
std::pair<std::string, int64_t> rolle_hauptnutzer_lesen(SQLite::Database& verbindung,
                                                        const std::string& konto_id);

} // namespace lauf_ort
#include "laufzeit/seitenleiste.hpp"
