#pragma once
// The agent turn loop: round after round to the model, the tool calls of each round, until the model
// answers without tools, the run is stopped or a limit ends it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "modelle/modelle.hpp"

namespace werkzeuge {
struct Ausfuehrung;
struct Werkzeugumgebung;
struct JobAusgang;
struct Bildmodell;
class Werkzeugort;
} // namespace werkzeuge

namespace team {
// Trimmed, lower-cased, every "ü" written "ue".
std::string name_normalisieren(std::string_view text);
// The normalised name part of a member label (before the first " ·").
std::string empfaenger(std::string_view wer);
// Whether a message to `an` is meant for the member with this label.
bool empfaenger_passt(std::string_view an, std::string_view wer);
} // namespace team

namespace agent {

// What one turn hands back to the answer run.
struct LaufErgebnis {
    std::optional<int64_t> tokens_cache, tokens_cache_neu, tokens_ein, tokens_aus, kontext;
    std::optional<nlohmann::json> auslastung;
    std::vector<modelle::ereignis::BefehlRunde> runden;
    // Message and code of an early end.
    std::optional<std::pair<std::string, std::string>> fehler;
    std::optional<nlohmann::json> grenzen;
    // The run stopped at its round limit with the note to go on: an answer even without text.
    bool runden_grenze = false;
};

// The run's position, shared by the loop, the tool step, the event handler and whoever ends an
// answer from outside (the stop, the drain on shutdown). Atomics only: it is read while the run goes on.
struct LaufStelle {
    // The next round's number; it keeps rising over every run of the same answer.
    std::atomic<int64_t> runden_zaehler{1};
    std::atomic<int64_t> runde{0};
    std::atomic<int64_t> schritt{0};
    // Input tokens of the round in flight as the provider counted them before its usage report.
    std::atomic<int64_t> runde_tokens_ein{0};
    // Start of the round in flight in ms since 1970; 0 when no round is in flight. Whoever takes it
    // (by exchange with 0) books that round.
    std::atomic<int64_t> runde_start_ms{0};
    std::atomic<bool> befehlszeile{false};
    // Token sums of the rounds already booked.
    std::atomic<int64_t> tokens_ein{0}, tokens_aus{0}, tokens_cache{0}, tokens_cache_neu{0};
};

// One model round for the book of rounds.
struct RundenBuchung {
    int64_t runde = 0;
    int64_t schritt = 0;
    std::string ergebnis; // "text", "werkzeug", "fehler", "grenze" or "abgebrochen"
    int64_t werkzeuge = 0;
    modelle::TokenVerbrauch tokens;
    std::optional<int64_t> kontext;
    std::string start_at;
    int64_t dauer_ms = 0;
    bool befehlszeile = false;
};

// The result of one tool call.
struct WerkzeugErgebnis {
    std::string text;
    bool fehler = false;
};

// What the tool step reaches on the user's devices through the desktop app bridge.
struct GeraeteZugang {
    // One call of pc_lesen, pc_liste or pc_suchen with the chat's tool mode; it gives up waiting
    // for the app once `gestoppt` says so.
    std::function<WerkzeugErgebnis(const std::string& name, const nlohmann::json& args,
                                   const std::string& modus, const std::function<bool()>& gestoppt)>
        pc_werkzeug;
    // Whether the browser extension can be reached: nothing, or its state word and the text for the
    // model.
    std::function<std::optional<std::pair<std::string, std::string>>()> browser_pruefen;
    // One command of `browser_steuern` to the user's browser extension (the device `geraet` names):
    // its result or the failure text.
    std::function<std::variant<nlohmann::json, std::string>(nlohmann::json befehl,
                                                            const std::optional<std::string>& geraet)>
        browser_befehl;
    // The website sign-in tools of an account's chat (werkzeuge::LoginAbfrage); none outside one.
    std::shared_ptr<const std::function<werkzeuge::Ausfuehrung(const werkzeuge::Werkzeugumgebung&,
                                                               const nlohmann::json&, bool)>>
        login_abfrage;
    // One `heimnetz` call of the owner past its checks: the job to a PC of the home network and its
    // result; it gives up waiting (and withdraws the job) once `gestoppt` says so.
    std::function<WerkzeugErgebnis(const nlohmann::json& args, const std::function<bool()>& gestoppt)>
        heimnetz;
    // Result delivery from the PC: a file's bytes and a folder's entry names (folders end in "/"),
    // each or the error text, with the chat's tool mode.
    std::function<std::variant<std::string, std::string>(const std::string& pfad, const std::string& modus,
                                                         const std::function<bool()>& gestoppt)>
        pc_datei;
    std::function<std::variant<std::vector<std::string>, std::string>(
        const std::string& ordner, const std::string& modus, const std::function<bool()>& gestoppt)>
        pc_ordner;
};

// What a run needs from the answer run that starts it; the answer run's own services come in as
// functions, since they live above this module.
struct LaufKontext {
    ereignisse::ServerZustand zustand;
    std::string nachricht_id;
    std::string konto_id;
    std::optional<std::string> chat_id;
    std::optional<std::string> agent_id;
    std::string sprache = "de";
    std::filesystem::path ordner;                           // the run's work folder
    std::vector<std::filesystem::path> freigegebene_ordner; // other folders the user released
    std::shared_ptr<ereignisse::Teilausgabe> stand;
    std::shared_ptr<std::atomic<bool>> gestoppt;
    std::stop_token stopp;
    // Created by the loop when the caller gives none.
    std::shared_ptr<LaufStelle> stelle;
    // Sources of the run's web tools, for the answer check; none collected without it.
    std::shared_ptr<struct Quellensammlung> quellen;
    uint32_t max_runden = 80; // 0 counts as 1
    // Runs the source check over a final answer before the loop returns; the chat answer run checks
    // afterwards itself and leaves it off.
    bool pruefen = false;
    // Reads a hand-over note named in the last user message in advance and adds the working rules to
    // the system text before the first round.
    bool arbeitsweise = false;
    std::optional<uint64_t> zeit_limit_s;
    std::optional<int64_t> token_budget;
    std::optional<int64_t> kontext_limit;
    // Writes one event of the answer's live channel (and so the event bus).
    std::function<void(nlohmann::json)> senden;
    // Called after a piece of answer text went out, without a lock held (the answer run saves it).
    std::function<void()> text_gesendet;
    // Writes one row of the book of model rounds.
    std::function<void(const RundenBuchung&)> runde_verbuchen;
    // Takes the follow-up texts typed meanwhile; `schliessen` closes the queue when it is empty and
    // tells whether it did.
    std::function<std::vector<std::string>()> nachschub_holen;
    std::function<bool()> nachschub_schliessen;
    // The run's marker: the note of a command-line run says that a tool result line naming it
    // introduces a genuine message of the user.
    std::string kennung;
    // The current access token of a subscription (refreshed when it expired); nothing on failure.
    std::function<std::optional<std::string>(const std::string& abo_id)> abo_token;
    // Compacts the request's history in place; a failure text leaves it as it was.
    std::function<std::optional<std::string>(modelle::ModellAnfrage&, const modelle::ModellZugang&)>
        verdichten;
    // The context tools `kontext_stand` and `kontext_verdichten` of the chat services; none: the
    // step answers that the run has no chat.
    std::function<WerkzeugErgebnis(const std::string& name, const nlohmann::json& args)> kontext_werkzeug;
    // Whether the account may store new content on this server (results of the run); none: it may.
    std::function<bool(const std::string& konto_id)> speichern_erlaubt;
    // The calls of the chat's extension tools (MCP servers): their outcome, or nothing for a tool of
    // the catalogue, which then goes to the tool executor.
    std::function<std::optional<WerkzeugErgebnis>(const modelle::WerkzeugAnfrage&)> erweiterung;
    // The user's PC and browser over the desktop app bridge, which lives above this module.
    std::shared_ptr<const GeraeteZugang> geraete;
    // The Main agent's tools carried out above this module: the outcome, or nothing for a name it
    // does not carry out.
    std::function<std::optional<WerkzeugErgebnis>(const std::string& name, const nlohmann::json& args)>
        main_werkzeug;
    // The manager tools carried out above this module (the delegation to helpers): the outcome, or
    // nothing for a name it does not carry out.
    std::function<std::optional<WerkzeugErgebnis>(const std::string& name, const nlohmann::json& args)>
        manager_werkzeug;
    // The tools kept out of the offered list and reachable through werkzeug_suchen and
    // werkzeug_nutzen; none when the run offers all its tools directly.
    std::optional<std::vector<modelle::WerkzeugDefinition>> weitere_werkzeuge;
    // The run's tool step; the loop runs `werkzeug_schritt` when it is not set.
    std::function<WerkzeugErgebnis(const LaufKontext&, const modelle::WerkzeugAnfrage&)> schritt;
    // What only the tool step reads. Tool mode and place come from the chat and the answer message
    // when they are not set.
    std::optional<std::string> werkzeug_modus;
    std::optional<std::string> ort;
    // The place the workspace tools work on instead of the account's own (the user's PC of a run there).
    std::shared_ptr<const werkzeuge::Werkzeugort> werkzeug_ort;
    std::optional<std::string> projekt_id;
    // The chat's extension tools: name and whether it only reads.
    std::vector<std::pair<std::string, bool>> erweiterungs_werkzeuge;
    std::shared_ptr<struct SchrittStand> schritt_stand;
    // The own engine's access for the video viewing tool, or why there is none.
    std::function<std::variant<modelle::ModellZugang, std::string>()> engine_zugang;
    // The account's image provider, asked only when `bild_erzeugen` runs; none or nothing: it refuses.
    std::function<std::optional<werkzeuge::Bildmodell>()> bildmodell;
};

// The live state of one round, reset before each model call; only the loop and the event handler
// use it.
struct RundenStand {
    bool absatz_vor_text = false;
    // The round's text began with the paragraph break put before its first piece.
    bool absatz_gesetzt = false;
    std::string text;
    std::vector<modelle::WerkzeugAnfrage> aufrufe;
    modelle::TokenVerbrauch tokens;
    std::optional<int64_t> kontext;
    // Output characters not yet covered by a usage report (or four times the reported output tokens).
    uint64_t runde_zeichen = 0;
    int64_t runde_ein = 0;
    bool ein_bekannt = false;
    std::optional<std::chrono::steady_clock::time_point> letzte_tokens_meldung;
    // Inner rounds of a command-line program booked during this round.
    size_t unterrunden = 0;
};

// Handles one event of a round's model call at the instant `jetzt`: the answer's text and thinking,
// the round's calls, the turn's totals and the live events "text", "text_zurueck", "denken", "tokens",
// "nutzung", "pp" and "auslastung".
void modell_ereignis_verarbeiten(modelle::ModellEreignis& ereignis, RundenStand& runde,
                                 LaufErgebnis& ergebnis, LaufKontext& kontext,
                                 std::chrono::steady_clock::time_point jetzt);

// A subscription's usage report as the run keeps it: h5, d7, reset_5h, reset_7d (null when absent).
nlohmann::json auslastung_wert(const modelle::ereignis::Auslastung& auslastung);

// The failure a run ends with when its time limit is used up; the minutes are rounded up.
modelle::ModellFehler zeitgrenze_fehler(uint64_t sekunden);

// Books the round of an answer whose task was just aborted, if one was in flight, and gives the
// answer message its token totals unless it has them already. `verbuchen` writes the round's row.
void tokens_uebertragen(ereignisse::ServerZustand& zustand, const std::string& nachricht_id,
                        LaufStelle& stelle, const std::function<void(const RundenBuchung&)>& verbuchen);

// --- follow-ups typed during a run ---

// Pending texts in hand-over order: plain texts first, then those of the agent channel, each group in
// arrival order.
void nachschub_ordnen(std::vector<std::string>& texte);
// The texts as one user message: each with the follow-up prefix, joined by a blank line.
std::string nachschub_text(const std::vector<std::string>& texte);
// The follow-ups waiting for the run, in hand-over order; announced on the live channel when any.
std::vector<std::string> nachschub_holen(const LaufKontext& kontext);
// The follow-ups as the tail of a tool result of a command-line run, each behind the line with the
// run's marker; nothing when none waits.
std::optional<std::string> nachschub_fuer_werkzeug(const LaufKontext& kontext);
// Whether a final text announces a step that was not carried out.
bool schritt_nur_angekuendigt(std::string_view text);
// Whether a helper of the agent has a task waiting, running or needing the user; false on failure.
bool helfer_offen(ereignisse::ServerZustand& zustand, const std::string& agent_id);

// Carries out one agent turn on the caller's thread. Never throws for a failure of the run: an early
// end is `fehler` of the result, the text streamed so far stays in the run's `stand`.
LaufErgebnis runden_fuehren(modelle::ModellAnfrage& anfrage, LaufKontext& kontext,
                            const modelle::ModellZugang& zugang);

// The token budget of one round: the model's context window times the configured share.
uint32_t kontext_budget(ereignisse::ServerZustand& zustand, const std::string& anbieter,
                        const std::string& modell);

// Whether calls of the tool may run beside the other calls of their round: the delegation to helpers
// and reading tools of the catalogue that really only read.
bool gleichzeitig_erlaubt(std::string_view name, const nlohmann::json& argumente);

// The calls of one round, in call order: side by side on the worker pool (at most 8 at once) when
// there are several and all may, else one after the other. `weiter` is asked before each result is
// taken; once it says no, the results gathered so far come back and the rest are dropped.
std::vector<WerkzeugErgebnis> aufrufe_ausfuehren(const std::vector<modelle::WerkzeugAnfrage>& aufrufe,
                                                 const std::function<WerkzeugErgebnis(size_t)>& ausfuehren,
                                                 const std::function<bool()>& weiter);

// Writes one tool call's row: the first write of an id inserts it, later ones change only state,
// result, arguments, short text and duration, and only for the same answer. Failures are dropped.
void werkzeug_aufruf_schreiben(db::Datenbank::Sperre& db, const std::string& id,
                               const std::string& nachricht_id, const std::string& name,
                               const nlohmann::json& args, const std::string& kurz,
                               const std::string& zustand, const std::optional<std::string>& ergebnis,
                               std::optional<int64_t> dauer_ms, std::optional<int64_t> text_pos,
                               int64_t runde, int64_t schritt);

// Guards a call that waits for the user: dropped while still armed (its run ended first), it closes
// the waiting row as failed. It takes the database lock itself, so it must not be dropped under it.
struct RueckfrageWache {
    std::string aufruf_id;
    ereignisse::ServerZustand zustand;
    bool aktiv = true;
    RueckfrageWache(std::string id, ereignisse::ServerZustand z)
        : aufruf_id(std::move(id)), zustand(std::move(z)) {}
    RueckfrageWache(const RueckfrageWache&) = delete;
    RueckfrageWache& operator=(const RueckfrageWache&) = delete;
    ~RueckfrageWache();
};
void offene_rueckfragen_beenden(RueckfrageWache& wache);

// The tool step: the gates of a call (stop, question, admission, device switch, rules, locked
// paths, hooks, approval), its record and live events, the run and the result for the model.
WerkzeugErgebnis werkzeug_schritt(const LaufKontext& kontext, const modelle::WerkzeugAnfrage& aufruf);
// One step of a step list through the run's tool step (the run's own `schritt` when set), kept out
// of the run's list of called tools, which names only the list's call; the step's log lines and
// test state still reach the run.
WerkzeugErgebnis ablauf_schritt_fuehren(const LaufKontext& kontext, const modelle::WerkzeugAnfrage& schritt);

// A call the step makes for the model: a combined tool to its single tool (a wrong "aktion" is the
// answer, no step runs), then a step of its own, then the team run's messages of the chat.
WerkzeugErgebnis kombiwerkzeug_ausfuehren(const LaufKontext& kontext, const modelle::WerkzeugAnfrage& aufruf);
// The tool search of a run with searchable tools: the answer of `werkzeug_suchen` and of
// `werkzeug_nutzen` (its nested step included); nothing for other names or runs without the list.
std::optional<WerkzeugErgebnis> werkzeug_suche_schritt(const LaufKontext& kontext,
                                                       const modelle::WerkzeugAnfrage& aufruf);

// --- background shell commands of agents ---

// The report of an agent's background job: into the running answer of a manager, else as a new
// task of it. Gives the success or the refusal text.
std::variant<std::string, std::string> hintergrund_ergebnis_zustellen(ereignisse::ServerZustand& zustand,
                                                                      const std::string& agent_id,
                                                                      const std::string& bericht);
// What runs when the agent's job has ended: the report of its outcome, delivered.
void hintergrund_beobachten(ereignisse::ServerZustand zustand, const std::string& agent_id,
                            std::string_view befehl, const werkzeuge::JobAusgang& ausgang);
// `shell` with "hintergrund" true in a run of an agent: the job starts, the step answers its id and
// the outcome reaches the agent later; nothing for every other call.
std::optional<WerkzeugErgebnis> hintergrund_shell_schritt(const LaufKontext& kontext,
                                                          const werkzeuge::Werkzeugumgebung& umgebung,
                                                          const modelle::WerkzeugAnfrage& aufruf);

// --- the per-run MCP endpoint of command-line model programs ---

// The image of a successful `lesen` call, for the model.
struct LesenBild {
    std::string mime;
    std::string daten;   // standard Base64
    std::string hinweis; // "Bild {}, {} KB: dem Modell als Bild uebergeben"
};
// Nothing for a call that names no image file, the note why no image is handed over (refused path,
// model without images, over 20 MiB, unreadable), or the image.
std::variant<std::monostate, std::string, LesenBild>
lesen_bild_laden(const LaufKontext& kontext, const nlohmann::json& args, bool bilder);

// A turn registered for its program: its context and what the turn offered it. Requests count as
// open while they run, so the turn's end waits for them.
struct McpLauf {
    LaufKontext kontext;
    // What the turn offered; without it the catalogue's choice for the run's mode and place.
    std::optional<std::vector<modelle::WerkzeugDefinition>> angebotene_werkzeuge;
    bool persoenlich = true; // personal data masked in results, as the loop does
    std::optional<std::string> haiku_modell;
    // The request's token estimate, grown by every result handed back.
    std::shared_ptr<std::atomic<int64_t>> schaetzung = std::make_shared<std::atomic<int64_t>>(0);
    std::mutex mutex;
    std::condition_variable fertig;
    int offen = 0;
};
// Removes its registration when dropped, once the calls still running have ended.
struct McpAnmeldung {
    ereignisse::ServerZustand zustand;
    std::string schluessel;
    std::shared_ptr<McpLauf> lauf;
    McpAnmeldung() = default;
    McpAnmeldung(const McpAnmeldung&) = delete;
    McpAnmeldung& operator=(const McpAnmeldung&) = delete;
    ~McpAnmeldung();
};
// Registers the turn under a new random key; the endpoint's address, or nothing when the server
// knows no address of its own.
std::optional<std::string> mcp_anmelden(McpAnmeldung& anmeldung, const LaufKontext& kontext,
                                        std::vector<modelle::WerkzeugDefinition> angeboten,
                                        const modelle::ModellAnfrage& anfrage, bool persoenlich);
void mcp_anmeldung_entfernen(McpAnmeldung& anmeldung);
// The answer to one JSON-RPC message (initialize, ping, tools/list, tools/call); nothing for a
// notification or a value that is no message.
std::optional<nlohmann::json> mcp_nachricht_beantworten(McpLauf& lauf, const nlohmann::json& nachricht);
// The protocol version an endpoint of this server answers initialize with: the client's when the
// endpoint speaks it, else the newest it speaks (the client then decides whether it can go on).
std::string mcp_protokoll_waehlen(const nlohmann::json& params);

// The tools the loop carries out itself (`stand`, the Main agent's tools); nothing for any other
// tool, which then goes on to the tool executor.
std::optional<WerkzeugErgebnis> agent_werkzeug_ausfuehren(const LaufKontext& kontext,
                                                          const modelle::WerkzeugAnfrage& aufruf);
// One of the Main agent's tools, for a run of the account's Main agent: `lauf_stoppen` here, the
// others through the run's `main_werkzeug`.
WerkzeugErgebnis main_werkzeug_ausfuehren(const LaufKontext& kontext, const modelle::WerkzeugAnfrage& aufruf);
// The agent whose own chat this is; nothing for a chat of no agent or on failure.
std::optional<std::string> agent_des_chats(db::Datenbank::Sperre& db, const std::string& chat_id);
// The Main agent's stop of a task or a chat's running answer of its account; `fehler` tells whether
// the text is a failure.
std::string lauf_stoppen(ereignisse::ServerZustand& zustand, const std::string& konto_id, std::string_view id,
                         std::string_view grund, bool& fehler);

// The paragraph of the system text that says where the tools act ("vm", "pc", "node", "geraet",
// anything else: the server); English only for exactly "en".
std::string arbeitsort_text(std::string_view sprache, std::string_view ort);
// The environment paragraph of the user's PC, which the "pc" paragraph ends with.
std::string umgebung_text(std::string_view sprache);

// The hand-over folder of the development worker node.
std::string uebergabe_ordner();
// The path of a hand-over note in the last user message: under the hand-over folder, ending ".md", of
// ASCII letters, digits and "/-_." only, without "..".
std::optional<std::string> uebergabe_datei_finden(const std::vector<modelle::ModellNachricht>& nachrichten);
// Appends the preloaded hand-over note (when one is named and can be read) and the working rules to
// the request's system text. The note is read through the run's tool context.
void arbeitsweise_anhaengen(modelle::ModellAnfrage& anfrage, const werkzeuge::Werkzeugumgebung& umgebung);
// The run's tool context: its work folder, the account, the space limit and the place.
werkzeuge::Werkzeugumgebung werkzeug_umgebung(const LaufKontext& k);

// --- helpers' tasks and their late results ---

// What a manager still waits for from a helper: kept as a setting until the late-results job
// delivers it.
using Nachreichen = laufzeit::Nachreichen;
// Armed while the manager waits for the helper's result; released armed (also by destruction, when
// the waiting call is dropped) it stores the record. Must not be dropped under the database lock.
struct NachreichenVormerkung {
    ereignisse::ServerZustand zustand;
    Nachreichen satz;
    bool scharf = false;
    NachreichenVormerkung() = default;
    NachreichenVormerkung(const NachreichenVormerkung&) = delete;
    NachreichenVormerkung& operator=(const NachreichenVormerkung&) = delete;
    ~NachreichenVormerkung();
};
// Stores the record of an armed guard under "helfer.nachreichen.{task}" and disarms it; whether the
// record was written (false also for a guard that was not armed).
bool nachreichen_vormerken(NachreichenVormerkung& vormerkung);
// The state of the newest task the manager gave one of its helpers (by task id or helper id) as
// JSON text, with whether its result is still to be delivered.
WerkzeugErgebnis helfer_stand(ereignisse::ServerZustand& zustand, const std::string& agent_id,
                              std::string_view id);

// --- messages between agents ---

// An agent's message over the agent channel to another agent of its account (the Main agent's "alle":
// every manager): into the recipient's running answer with a copy to the sender's manager, else a
// manager is started with it. The success or the failure text.
WerkzeugErgebnis agent_schreiben(ereignisse::ServerZustand& zustand,
                                 const std::optional<std::string>& nachricht_id, std::string_view an,
                                 std::string_view text);

// --- messages between the members of a team run ---

// The team run and the title of a chat that belongs to one ("rollen:" agent and a title).
std::optional<std::pair<std::string, std::string>> absender_bezeichnen(db::Datenbank::Sperre& db,
                                                                       const std::string& chat_id);
// Stores a message for the run when some other member's label matches `an`; the new id, or the
// failure text.
std::variant<int64_t, std::string> nachricht_an(db::Datenbank::Sperre& db, const std::string& lauf_id,
                                                const std::optional<std::string>& von_chat,
                                                const std::string& von_wer, std::string_view an,
                                                std::string_view text);
// The messages waiting for the member (sender label, text) in storing order, recorded as delivered to
// its name. Throws on a database failure.
std::vector<std::pair<std::string, std::string>> lauf_nachrichten_abholen(db::Datenbank::Sperre& db,
                                                                          const std::string& lauf_id,
                                                                          const std::string& chat_id,
                                                                          const std::string& wer);
// A tool result with the run messages waiting for the run's chat appended; unchanged outside a team
// run or on any failure.
std::string lauf_nachrichten_zustellen(const LaufKontext& kontext, std::string text);

// --- text functions of the answer check ---

// Whether the text holds something worth checking: a calculation, a percentage, an amount, a
// paragraph sign, a tax or law word, a date, a number of three or more digits or a month name.
bool hat_pruefbare_fakten(std::string_view text);
// The words of at least five letters or digits, lower-cased, in text order.
std::vector<std::string> stichwoerter(std::string_view text);
// The first n characters and " …" when the text is longer.
std::string text_kuerzen(std::string_view text, size_t n);

struct Quelle {
    std::string titel;
    std::string url;
};
// {titel, url} per source whose url (without trailing "/", lower-cased) is not yet among `gesehen`.
nlohmann::json quellen_eintraege(const std::vector<Quelle>& quellen, std::set<std::string>& gesehen);

// A web address: begins "http://" or "https://" and holds no white space.
bool ist_adresse(std::string_view text);
// The sources a call of a web tool leaves behind (page read, web search, pages read).
std::vector<Quelle> quellen_sammeln(std::string_view name, const nlohmann::json& argumente,
                                    std::string_view ergebnis);
// The registrable domain of an address ("shop.co.uk", "example.de").
std::string domain_aus_adresse(std::string_view adresse);
// Whether an answer needs a source check: not blank, and sources, an address or checkable facts.
bool pruefung_noetig(size_t quellen, std::string_view antwort);

// One page text a web tool brought back: the address, its registrable domain and the text.
struct Beleg {
    std::string domain;
    std::string url;
    std::string text;
};
// The sources a run's web tools collected; shared by every tool step of the run.
struct Quellensammlung {
    std::mutex mutex;
    std::vector<Quelle> quellen;
    std::vector<Beleg> seiten;
    // One text per tool result ("[short line]\n" and the result cut to 3000 characters), and the
    // system information put in when the answer starts; what the source checker reads.
    std::vector<std::string> texte;
};
// The page texts behind a web tool's result: the page of "seite_lesen", else the lines below each
// collected address up to the next.
std::vector<Beleg> quellen_aus_ergebnis(std::string_view name, const nlohmann::json& argumente,
                                        std::string_view ergebnis);
// Files one tool result with the run's sources: its text always, the sources and pages when it did
// not fail.
void quellen_ablegen(Quellensammlung& sammlung, const modelle::WerkzeugAnfrage& aufruf,
                     std::string_view ergebnis, bool fehler);

// --- the source checker, a second model pass over a finished answer ---

struct PrueferErgebnis {
    std::optional<uint64_t> tokens_ein, tokens_aus;
    // The last usage report of a subscription, in the form the loop keeps it.
    std::optional<nlohmann::json> auslastung;
    // The checked answer: the reply before the evidence block, trimmed.
    std::string text;
    modelle::ModellErgebnis fehler;
    nlohmann::json belege = nlohmann::json::array();
    std::optional<nlohmann::json> grenzen;
    // The time limit ended the call; its outcome does not count then.
    bool zeit_um = false;
    // The reply ends its evidence block: one cut short (by the output limit) changes nothing.
    bool vollstaendig = false;
};
// The checker's system text; English only for exactly "en".
std::string pruefer_prompt(std::string_view sprache);
// The one user message of the pass: the question cut to 6000 characters, the answer and the source
// texts ("keine" without any).
std::string pruefer_text(Quellensammlung& sammlung, std::string_view frage, std::string_view antwort);
// The checked text and the evidence array of the checker's reply (an empty array unless the first
// block holds a JSON array).
std::pair<std::string, nlohmann::json> pruefer_antwort_lesen(std::string_view antwort);
// Runs the pass once; never throws: a failure, the Haiku refusal and the time limit are in the result.
PrueferErgebnis quellen_pruefen(const std::string& modell, std::string_view frage, std::string_view antwort,
                                std::string_view sprache, const modelle::ModellZugang& zugang,
                                uint32_t max_ausgabe, Quellensammlung& sammlung,
                                std::optional<std::chrono::milliseconds> frist = std::nullopt);
// The text of the last user message of a request: the question an answer is checked against.
std::string frage_lesen(const modelle::ModellAnfrage& anfrage);
// The standard-error line of a pass that changes nothing (a failure, an empty reply, a reply cut
// before the end of its evidence block), secrets masked; nothing for a usable pass.
std::optional<std::string> pruefer_fehlerzeile(const PrueferErgebnis& erg);

// --- the input limit of Haiku models ---

// Characters of system text, tools and conversation (the model name and call ids aside) / 4, rounded up.
int64_t anfrage_tokens_schaetzen(const modelle::ModellAnfrage& anfrage);
// The model name holds "haiku" in any case.
bool ist_haiku(std::string_view modell);
modelle::ModellFehler haiku_grenze_fehler(int64_t schaetzung);
// The refusal of a Haiku request estimated at 100000 tokens or more.
std::optional<modelle::ModellFehler> haiku_grenze_pruefen(const modelle::ModellAnfrage& anfrage);
// A text that would push a Haiku request over its limit, cut to what still fits with the marker;
// nothing when not even 200 characters fit. Unchanged for every other model.
std::optional<std::string> haiku_text_kuerzen(std::string_view modell, int64_t schaetzung,
                                              std::string_view marke, std::string_view text);

// The maximal runs of ASCII digits of a text, sorted by bytes, each once.
std::vector<std::string> zahlen_finden(std::string_view text);
// The first sentence (split at line feed, "!", "." and "?") holding the number, trimmed; "" for none.
std::string satz_mit_zahl(std::string_view text, std::string_view zahl);
// The distinct lower-cased words of at least five letters or digits.
std::set<std::string> woerter_menge(std::string_view text);
// How many of the pages count as independent: another domain and no near copy of an accepted one.
uint64_t unabhaengige_quellen(const std::vector<Beleg>& belege);
// One claim per number of the answer when every number has two independent pages and no page on the
// same subject shows a number the answer lacks; with the fewest independent pages of any number.
std::optional<std::pair<nlohmann::json, uint64_t>> zahlen_belegen(std::string_view antwort,
                                                                  const std::vector<Beleg>& belege);
// The check record made without a model pass, when the number check confirms the answer.
std::optional<nlohmann::json> pruefung_bauen(Quellensammlung& sammlung, std::string_view antwort);
// The check record after a model pass and whether the checked text changed the answer (confirming
// markers aside).
std::pair<nlohmann::json, bool> pruefung_anwenden(Quellensammlung& sammlung, std::string_view antwort,
                                                  std::string_view geprueft, const nlohmann::json& belege);

// Whether an agent's name (trimmed, lower-cased) is the wanted, already lower-cased name.
bool name_passt(std::string_view name, std::string_view gesucht);
// The agents of that name, in list order.
template <class Agent>
std::vector<const Agent*> agenten_mit_namen(const std::vector<Agent>& agenten, std::string_view gesucht) {
    std::vector<const Agent*> treffer;
    for (const auto& a : agenten)
        if (name_passt(a.name, gesucht))
            treffer.push_back(&a);
    return treffer;
}

} // namespace agent
