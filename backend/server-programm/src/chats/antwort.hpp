#pragma once
// The send operation, its result, the answer task that a send spawns, and the forwarder that
// publishes an answer's live channel on the event bus.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "chats/buchung.hpp"
#include "chats/chats.hpp"
#include "chats/lauf.hpp"
#include "chats/ort_pc.hpp"
#include "chats/verdichtung.hpp"
#include "ereignisse/ereignisse.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "modelle/modelle.hpp"

namespace sitzung {
struct Konto;
}
namespace lauf_nachricht {
struct Nachschubschlange;
}

namespace chats {

// The answer task of a send, not begun yet. `ausfuehren` runs it on the calling thread until the
// answer ends; one never run starts on the worker pool when the object ends, so that no caller can
// leave an answer without its task.
class Antwortlauf {
  public:
    Antwortlauf() = default;
    explicit Antwortlauf(std::function<void()> lauf) : lauf_(std::move(lauf)) {}
    Antwortlauf(Antwortlauf&& anderer) noexcept : lauf_(std::exchange(anderer.lauf_, nullptr)) {}
    Antwortlauf& operator=(Antwortlauf&&) = delete;
    ~Antwortlauf();
    void ausfuehren();

  private:
    std::function<void()> lauf_;
};

struct SendeErgebnis {
    std::string nutzer_id;
    std::string nachricht_id;
    nlohmann::json start; // also the first value of the answer's live channel
    AntwortKanal::Empfaenger empfaenger;
    Antwortlauf lauf;
};

// Posts a user message into a chat (or answers an earlier one anew) and starts its answer. Runs on
// the caller's thread and never waits for the answer. Throws lib::Fehler.
SendeErgebnis nachricht_senden(ereignisse::ServerZustand& zustand, const sitzung::Konto& konto,
                               const std::string& chat_id, const std::string& text,
                               const nlohmann::json& anhaenge, const std::optional<std::string>& aufgabe_id,
                               const std::optional<std::string>& denk,
                               const std::optional<std::string>& neu_erzeugen, bool aus_chat,
                               const std::optional<std::string>& geraet_nachricht);

// Everything the answer task owns.
struct AntwortAuftrag {
    ereignisse::ServerZustand zustand;
    std::string konto_id;
    std::string chat_id;
    std::string nachricht_id;
    std::string sprache;
    std::filesystem::path anhang_quelle; // the account's work root
    std::filesystem::path ordner;        // the run's work folder
    std::vector<std::string> anhang_pfade;
    AntwortKanal kanal;
    modelle::ModellAnfrage anfrage;
    modelle::ModellZugang zugang;
    std::optional<std::string> abo_id;
    std::shared_ptr<ereignisse::Teilausgabe> stand;
    std::shared_ptr<lauf_nachricht::Nachschubschlange> nachschub;
    std::shared_ptr<std::atomic<bool>> gestoppt;
    std::stop_token stopp;
    std::string ort;
    std::string arbeitswurzel; // handed to the "lauf_fertig" hooks
    TokenBudget token_budget;
    std::optional<Verdichtungsplan> verdichtung; // carried out by the chat compaction
    std::shared_ptr<agent::LaufStelle> stelle;   // shared with the stop's token transfer
    bool abo_fest = false;                       // the run named its subscription: no switch on a limit
    // The chat's extension tools offered beside the catalogue, for their calls.
    std::vector<erweiterungen::ErweiterungsWerkzeug> erweiterungs_werkzeuge = {};
    // The chat's project, for the calls of extension tools.
    std::optional<std::string> projekt = {};
    // The plan of a finished answer in a plan-mode chat, set by the storing for the live channel.
    std::optional<nlohmann::json> plan = {};
    // The tools werkzeug_suchen can load, when the offer holds the tool search.
    std::optional<std::vector<modelle::WerkzeugDefinition>> weitere_werkzeuge = {};
    // The place of a run on the user's PC, announced to the desktop app before the task starts.
    std::optional<PcOrt> pc_ort = {};
    // The start of the send, for the order of the database holds until the model's first answer.
    std::optional<std::chrono::steady_clock::time_point> vorrang_seit = {};
    // The remote place of the run's tools (the NODE folder) and the chat's attachments it receives.
    std::shared_ptr<const werkzeuge::Werkzeugort> ort_objekt = {};
    std::vector<std::string> ort_anhang_pfade = {};
    // The place every workspace tool of the run works on (the PC of a run there); told when the run ends.
    std::shared_ptr<const werkzeuge::Werkzeugort> werkzeug_ort = {};
    // The place reason is "app_wartet_pc": the task waits for a desktop app before anything else.
    bool auf_app_warten = false;
    // The owner's Main agent: the start knowledge (or the role note) goes onto the last user message.
    bool startwissen_anhaengen = false;
    // The run's marker, which the note of a command-line run names.
    std::string kennung = {};
    // The chat's agent as the send read it in its hold (the turn loop's choice of the first agent).
    std::optional<std::string> agent_id = {};
    // Further folders the user released to the chat on the desktop, beside the work folder.
    std::vector<std::filesystem::path> freigegebene_ordner = {};
    // The agent's start state as the model got it: system information, no source the agent read.
    std::optional<std::string> start_stand = {};
};

// Closes the token bookkeeping of an answer whose task was just aborted: the round in flight and
// the message's totals.
void tokens_abschliessen(ereignisse::ServerZustand& zustand, const std::string& nachricht_id,
                         agent::LaufStelle& stelle);

// The "pfad" of an attachment value when it is a file under "anhaenge/" without ".." in it.
std::optional<std::string> anhang_pfad(const nlohmann::json& anhang);

// Copies the attachment files from the account's work root into a run's work folder (nothing when
// the two are the same folder); unreadable files are skipped, failures ignored.
void anhaenge_kopieren(const std::filesystem::path& quelle, const std::filesystem::path& ziel,
                       const std::vector<std::string>& pfade);

// Writes every readable attachment file onto the run's remote place; failures are ignored.
void anhaenge_an_ort(const std::filesystem::path& quelle, const std::vector<std::string>& pfade,
                     const werkzeuge::Werkzeugort& ort);

// Ends an answer that is still running as "fehler" with the reason; never fails.
void antwort_als_fehler(ereignisse::ServerZustand& zustand, const std::string& nachricht_id,
                        const std::string& grund);

// The outcome of an answer as it is stored and announced.
struct AntwortAusgang {
    std::string text, denken, zustand = "fertig";
    std::optional<std::string> fehler, kennung;
};

// Writes the outcome, the chat's time, the task row, the maintainer events, the subscription's
// usage and marks and the booking in one transaction that holds only while the answer still runs
// (no debit without its credit, no stopped answer overwritten), and reads the origin and hint for
// the end event. False when the answer no longer ran; throws when the transaction failed (then
// nothing of it stands).
bool antwort_speichern(AntwortAuftrag& a, const agent::LaufErgebnis& erg, const AntwortAusgang& aus,
                       nlohmann::json& herkunft, std::optional<std::string>& abo_hinweis);

// The answer task: waits for the desktop app when the place asks for it, copies the attachments
// into the run folder, adds the start knowledge, runs the answer and stores it. Never throws; a stop
// ends it at its current wait.
void antwort_aufgabe(AntwortAuftrag auftrag);
// The PC file tools and the browser extension gate of the account's runs, over the desktop app bridge.
// `chat_id`: the chat whose client address picks the account's browser link when no device is named.
std::shared_ptr<const agent::GeraeteZugang> geraete_zugang(const ereignisse::ServerZustand& zustand,
                                                           const std::string& konto_id,
                                                           const std::string& chat_id = {});

// The usage report the turn loop kept, when it holds a figure.
std::optional<AboAuslastung> auslastung_lesen(const std::optional<nlohmann::json>& wert);

// --- the source check of a finished answer ---

// The check to make: a record made without a model pass, or none when the checker's pass follows.
struct PruefungsPlan {
    std::optional<nlohmann::json> record;
};
// Nothing when the answer is not checked: not finished, a role run's chat, an agent's answer from
// its own tools alone without a web address, or nothing worth checking.
std::optional<PruefungsPlan> pruefung_entscheiden(ereignisse::ServerZustand& zustand,
                                                  const std::string& chat_id, const AntwortAusgang& aus,
                                                  agent::Quellensammlung& quellen);
// The time limit of one checker pass in ms: decimal digits with an optional leading "+".
std::optional<uint64_t> pruefung_zeitlimit_lesen(std::string_view wert);
// Checks a stored answer when it needs it: stores the check's state, sends "antwort" and then
// "pruefung" on the live channel, takes a corrected text into `aus` and the answer's live text, and
// brings the token figures of `ende` up to date. Nothing when no check is made.
void antwort_pruefen(AntwortAuftrag& a, agent::Quellensammlung& quellen, AntwortAusgang& aus,
                     nlohmann::json& ende);

nlohmann::json teil_verpacken(const std::string& chat_id, const std::string& nachricht_id,
                              const nlohmann::json& teil);

// POST /api/v1/chats/{id}/stopp
http::Antwort antwort_stoppen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// POST /api/v1/chats/{id}/nachschub
http::Antwort nachschub_senden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

} // namespace chats
