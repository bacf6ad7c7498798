#pragma once
// What the desktop start and the main window need of the device bridge and the PC access: the service
// threads, the bridge settings, the PC-files state, the approval question and the run registry.
#include <atomic>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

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
extern std::atomic<bool> verbunden; // a bridge link is up
extern std::atomic<bool> not_aus;   // the emergency stop of PC control
// The settings command after "bruecke:": "aus", "stopp" or {"server": ..., "token": "zxpr_..."}.
void einstellung_aendern(const std::string& text);
// The messages queued for the server on the bridge (taken by the bridge link).
std::vector<nlohmann::json> nachrichten_nehmen();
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
