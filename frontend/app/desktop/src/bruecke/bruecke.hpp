#pragma once
// What the desktop start and the main window need of the device bridge and the PC access: the service
// threads, the bridge settings (bruecke.json in the app data folder) with the thread that keeps the
// link up, the PC-files state, the approval question and the run registry.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace bruecke {
// Run once per app start on its own thread: brings the engine source folder (ZELTA_KI_QUELLE) to the
// state named by ZELTA_KI_STAND or ki-stand.txt. Gives a short result text.
std::string ki_stand_abgleichen();
// Thread body, never returns: every 3 s reads heimnetz.json.
[[noreturn]] void heimnetz_verbindung();
// Starts the bridge's service threads and returns.
void dienste_starten();
} // namespace bruecke

namespace desktop::bruecke {

// True while a bridge link is up; the emergency stop of PC control.
extern std::atomic<bool> verbunden;
extern std::atomic<bool> not_aus;

// The server run last announced over the bridge (run id, state text), under its lock.
struct AktuellerLauf {
    std::mutex mutex;
    std::string id;
    std::string zustand;
};
extern AktuellerLauf aktueller_lauf;

std::filesystem::path datei_pfad();
// bruecke.json; an empty object when missing or not JSON.
nlohmann::json datei_lesen();
// (server, token) when both are non-empty texts, unchanged.
std::optional<std::pair<std::string, std::string>> zugang_lesen();
// {"gekoppelt", "gesperrt", "verbunden"}.
nlohmann::json zustand_json();
bool ist_verbunden();
// The display layout changed: the link sends the monitor list again.
void monitore_geaendert_melden();

// A page's "bruecke:" payload: "aus" unpairs, "stopp" sets the emergency stop and queues
// {"typ":"bedienen.stopp"} for the server, "weiter" releases it, a JSON object {"server", "token"} pairs.
// Gives the reason when pairing data is refused because it would send the token unencrypted outside the own
// network.
std::optional<std::string> einstellung_aendern(const std::string& nutzlast);
// Messages queued for the server, taken by the bridge link in order.
std::vector<nlohmann::json> nachrichten_nehmen();

// How one bridge link ended.
struct Beendet {};
struct TokenAbgelehnt {};
using LinkEnde = std::variant<Beendet, TokenAbgelehnt, std::string>;
// Runs one link to the server until it ends (sets `verbunden` while it is up).
using Verbindung = std::function<LinkEnde(const std::string& server, const std::string& token)>;

// The bridge thread: waits for a pairing with a server other than the PC's own local one, runs links
// one after another and pauses between them: 2, 4, 8, 16, 30, 30 … seconds after links that failed
// quickly, 1 second after one that lasted more than a minute. A refused token unpairs the app.
// `pause` sleeps (the tests count instead); `weiter` is asked before each round.
void bruecken_faden(
    const Verbindung& verbindung, const std::function<bool(const std::string&)>& ist_lokal,
    const std::function<void(std::chrono::seconds)>& pause,
    const std::function<bool()>& weiter = [] { return true; });

} // namespace desktop::bruecke

namespace pc_dateien {
// The PC-files settings and state for the page: {"freigaben": [...]} from pc-freigaben.json.
nlohmann::json stand();
} // namespace pc_dateien

namespace lauf_pc {
struct FreigabeFrage {
    std::string id;
    std::string art; // "befehl" or "ordner"
    std::string befehl;
    int64_t sekunden = 60; // until an unanswered question counts as refused
};
enum class FreigabeErgebnis { ja, immer, nein, zeit };
// Asks the user in the main window: records the question, shows the window and the dialog, counts
// down, posts the end state and gives the answer. Without a window the answer is "nein".
FreigabeErgebnis freigabe_fragen(const FreigabeFrage& frage);
} // namespace lauf_pc

namespace desktop::lauf_pc {
// The number of server runs registered on this PC.
size_t laeufe_anzahl();
// Registers and removes a run (the bridge's lauf.start and lauf.ende).
void lauf_anmelden(const std::string& id);
void lauf_abmelden(const std::string& id);
} // namespace desktop::lauf_pc
