#pragma once
// PC, VM, local and outside runs: the names of a PC file listing's entries, the chat that mirrors a
// local command-line session, and the program API of outside runs with its command line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <SQLiteCpp/Database.h>

#include "laeufe/lauf_vm.hpp"
#include "laeufe/lokal_abfragen.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace chats {
struct PcOrt;
}

namespace lauf_pc {

// The display name of one entry of a file listing the desktop app answers ({"pfad", "ordner"}): the
// last part of its "/"-separated path, with a trailing "/" for a folder. Nothing when the entry is no
// object or has no text "pfad"; such entries are left out of a listing.
std::optional<std::string> eintrag_name(const nlohmann::json& eintrag);

// Base64 characters per command line of a file write.
inline constexpr size_t SCHREIB_STUECK = 24000;
// One self-contained POSIX shell line for piece i of n of a file's base64 text: the first creates the
// target's folder and the temporary file, later ones append, the last moves the temporary file onto
// the target, so the target keeps its old content until the whole file has arrived.
std::string schreib_befehl(std::string_view ziel, std::string_view temp, std::string_view stueck, size_t i,
                           size_t n);
// The lines that write the content to the path, in order; the temporary file is "<path>.zelta-neu".
std::vector<std::string> schreib_befehle(std::string_view pfad, std::string_view inhalt);

// The most an absolute write sends to the PC.
inline constexpr size_t PC_DATEI_MAX = 5242880;

// One run's working place on the user's PC: every tool call becomes one "lauf.werkzeug" command to
// the account's desktop app, which runs it in the run's folder there.
class PcLauf final : public werkzeuge::Werkzeugort {
  public:
    // No area, the default device, 3600 s for a shell command, neither waiting nor absolute paths.
    PcLauf(std::string konto, std::string lauf, std::string modus);

    std::string konto, lauf;
    std::string modus;   // handed to the PC with every call; empty: none
    std::string bereich; // the run's area on the PC, passed on unchanged
    std::optional<std::string> geraet;
    uint64_t max_sekunden = 3600; // never 0
    bool nachstarten = false;     // wait for the PC and announce the run again when it forgot it
    bool absolute_pfade = false;  // the account's Main agent on the owner's PC

    // The last working folder the PC reported; empty at first.
    std::string ordner() const;
    void ordner_setzen(std::string ordner) const;

    std::variant<werkzeuge::BefehlErgebnis, std::string>
    shell_ausfuehren(const std::string& befehl, uint64_t zeitlimit_s) const override;
    std::variant<std::string, std::string> bytes_lesen(std::string_view pfad) const override;
    std::optional<std::string> datei_schreiben(std::string_view pfad, std::string_view bytes) const override;
    std::variant<std::vector<std::string>, std::string> ordner_lesen(std::string_view pfad) const override;
    std::variant<std::vector<std::string>, std::string> alle_dateien() const override;
    bool existiert(std::string_view) const override { return false; }
    std::optional<std::string> ordner_erstellen(std::string_view pfad) const override;
    void lauf_beenden() const override;
    uint64_t zeitlimit_s() const override { return max_sekunden; }
    std::string beschreibung() const override { return "auf dem PC"; }
    std::string ortsname() const override;
    bool ist_windows() const override { return absolute_pfade; }
    std::variant<std::string, std::string> windows_lesen(std::string_view pfad) const override;
    std::optional<std::string> windows_schreiben(std::string_view pfad,
                                                 std::string_view bytes) const override;
    std::variant<std::vector<std::string>, std::string>
    windows_ordner_lesen(std::string_view pfad) const override;
    std::variant<nlohmann::json, std::string>
    werkzeug_einrichten(const nlohmann::json& argumente) const override;
    std::optional<std::string> pc_lauf_id() const override { return lauf; }
    std::variant<nlohmann::json, std::string> bildschirm_aktion(const nlohmann::json& aktion) const override;
    std::variant<nlohmann::json, std::string> bildschirm_foto(const nlohmann::json& bereich) const override;

  private:
    mutable std::mutex ordner_mutex_;
    mutable std::string ordner_;
};

// The tool place of a run the chat send starts on the PC: its account, run, mode, device, area and
// shell limit, with waiting for the PC; absolute paths only for the Main agent on the owner's PC.
std::shared_ptr<const werkzeuge::Werkzeugort> ort_bauen(const chats::PcOrt& start);

// The reply of the desktop app (index 0) or the error text (index 1).
using PcErgebnis = std::variant<nlohmann::json, std::string>;
// Relays one tool call: the place's mode put into the arguments, the call's seconds + 20 s (+ 60 s
// for "shell") as time limit, and one more try after announcing the run again when the PC answers
// that it does not know it.
PcErgebnis pc_befehl(nlohmann::json args, const PcLauf& ort, std::string_view name, uint64_t sekunden);
// Returns when the place's device is connected or the wait of `pc_warten` is over.
void auf_pc_warten(const PcLauf& ort);
// Remembers the folder a reply reports, when it names one.
void ordner_merken(const PcLauf& ort, const nlohmann::json& antwort);
// A file of the PC by absolute path ("pc.lesen" to the default device).
std::variant<std::string, std::string> pc_lesen(const std::string& konto, const std::string& pfad);
// The file explorer's look into a run's folder on the PC: entry names and folder, or one file.
std::variant<std::pair<std::vector<std::string>, std::string>, std::string>
ordner_liste(const std::string& konto, const std::string& lauf, const std::string& pfad);
std::variant<std::string, std::string> datei_lesen(const std::string& konto, const std::string& lauf,
                                                   const std::string& pfad);
// Why the PC never takes a write to this absolute path (key folders and files, the Windows system
// database), or nothing.
std::optional<std::string> gesperrt_grund(std::string_view pfad);

} // namespace lauf_pc

namespace lokal_laeufe {

// "lokal-" and the first 24 hex digits of the SHA-256 of the parts joined by the byte 0x1F: the
// stable id of a session's chat (account, session, agent) and of a run's message (also run, project).
std::string kennung(const std::vector<std::string_view>& teile);

// Places the mirrored chat in a project from its rounds counted per project id (rounds without a
// project left out). The project tree above knows the kinds of projects and the guess, so it hands
// this in. Throws the database error.
using ChatEinordnen =
    std::function<void(SQLite::Database& v, const std::string& konto_id, const std::string& chat_id,
                       const std::map<std::string, int64_t>& runden_je_projekt)>;

// Rebuilds the chat of one local session and agent from its stored rounds: the chat row lives on,
// its messages and model rounds are written anew; without rounds the chat goes. Runs inside the
// caller's transaction with the connection locked by the caller; the database error as a failure.
std::optional<lib::Fehler> sitzung_spiegeln(SQLite::Database& v, const std::string& konto_id,
                                            const std::string& sitzung, const std::string& agent,
                                            const ChatEinordnen& einordnen);

} // namespace lokal_laeufe

namespace ereignisse {
class ServerZustand;
}
namespace http {
class Router;
}
namespace sitzung {
struct Angemeldet;
}

namespace lokal_laeufe {

// The device name shown in the mirrored chats: the name of the caller's program token without its
// "Heimnetz " prefix, "PC" when nothing is left. 403 nur_geraet for any identity that is no program
// token; the database error when the token row cannot be read.
std::string geraet_name(SQLite::Database& v, const sitzung::Angemeldet& wer);
// Stores one upload of sessions and rebuilds the chats of the sessions it touched, all in one
// transaction: either everything or nothing remains. The answer object with the counts; throws the
// refusal (400 lokal_form, lokal_zu_viel) or the database error. The caller holds the database lock.
nlohmann::json sendung_speichern(SQLite::Database& v, const std::string& konto_id, const std::string& geraet,
                                 const nlohmann::json& koerper, const ChatEinordnen& einordnen);
// The receipt route of the paired devices' uploads; the project choice of the mirror comes from above.
http::Router routen(ChatEinordnen einordnen);

} // namespace lokal_laeufe

namespace lauf_vm {

// The workspace record and its store are in lauf_vm.hpp.
// {"wurzel", "pfade", "kerne", "kerne_standard", "kerne_obergrenze"} of the account.
nlohmann::json arbeitsraum_json(SQLite::Database& verbindung, const std::string& konto_id);
// Runs the VM script with "kerne <account> <n>" (20 s); nothing when it was applied or no VM is in
// use, else the reason.
std::optional<std::string> kern_grenze_setzen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                              uint32_t kerne);
// GET (staff) and PUT (the owner, as staff) /api/v1/verwaltung/konten/{id}/arbeitsraum.
http::Router arbeitsraum_routen();

} // namespace lauf_vm

namespace lauf_extern {

// The waits of outside runs in one record, so that tests can shorten them all at once.
struct Wartezeiten {
    std::chrono::milliseconds limit_ohne_zeit{900'000}; // limit wait when no reset time is known
    std::chrono::milliseconds limit_rand{20'000};       // added to every limit wait
    std::chrono::milliseconds limit_vorbei{25'000};     // limit wait when the reset time is past
    std::chrono::milliseconds neustart_verzug{3'000};   // before the restart continuation begins
    std::chrono::milliseconds app_warten{180'000};      // for the desktop app of a PC run after a restart
    std::chrono::milliseconds app_takt{500};            // between two looks for that app
    std::chrono::milliseconds melde_pause{2'000};       // before a report's k+1-th attempt: k times this
    std::chrono::milliseconds pc_warten{120'000};       // for the device of a PC run before a tool call
    std::chrono::milliseconds pc_takt{500};             // between two looks for that device
    std::chrono::milliseconds pc_nachstart{300};        // after announcing a run the PC had forgotten
    std::chrono::milliseconds bildschirm{125'000};      // for the app's answer to a screen action or photo
};
Wartezeiten& wartezeiten();
// Every wait scaled to `promille` thousandths (the server reads ZELTA_LAUF_ZEITMASS at start).
void wartezeiten_skalieren(uint64_t promille);

// The program API of outside runs and the two routes of messages into runs.
http::Router routen();

// "auto" or empty gives none; "pc" and "node" themselves; else 400 ort_ungueltig.
std::optional<std::string> ort_pruefen(const std::optional<std::string>& ort);
// One of "aus", "fragen", "automatisch", "plan", "bypass"; else 400 modus_ungueltig.
void modus_pruefen(std::string_view modus);

// The end report of an answer of an outside run: audited, kept in `lauf_meldungen` and posted to
// `lauf.melde_url` in a task of its own. Does nothing for other chats and for an answer reported
// already in this process; never fails towards the caller.
void lauf_melden(ereignisse::ServerZustand& zustand, const std::string& chat_id);
// One row of `lauf_meldungen` from a report body. The caller holds the database lock.
void meldung_ablegen(SQLite::Database& verbindung, const nlohmann::json& koerper);

// Plans the continuation of an outside run whose answer stopped on a provider limit.
void limit_warten(ereignisse::ServerZustand& zustand, const std::string& chat_id,
                  const std::string& nachricht_id, const std::optional<std::string>& frei_ab);
// Plans again the waits of the outside runs still waiting for a limit; their number.
size_t wartende_laeufe_wieder_aufnehmen(ereignisse::ServerZustand& zustand);
// Once per server start, in a thread of its own: the limit waits again, and the outside runs a
// restart cut off continued.
void nach_neustart_fortsetzen(ereignisse::ServerZustand zustand);

// The command line of runs: the program token and server of the three HTTP commands, an option's
// value, and the commands themselves (result text on index 0, error text on index 1).
using Befehlsergebnis = std::variant<std::string, std::string>;
using UmgebungLesen = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> option_wert(const std::vector<std::string>& argumente, std::string_view name);
std::variant<std::pair<std::string, std::string>, std::string>
programm_zugang(const std::vector<std::string>& argumente, const UmgebungLesen& umgebung);
Befehlsergebnis lauf_starten_befehl(const std::vector<std::string>& argumente, const UmgebungLesen& umgebung);
Befehlsergebnis lauf_stoppen_befehl(const std::vector<std::string>& argumente, const UmgebungLesen& umgebung);
// `lauf-status`: the run or task read from the database, as JSON or as its line and answer.
Befehlsergebnis lauf_status_befehl(SQLite::Database& verbindung, const std::vector<std::string>& argumente);

} // namespace lauf_extern

namespace lauf_nachricht {
// `lauf-nachricht`: the message over the program API.
lauf_extern::Befehlsergebnis nachricht_befehl(const std::vector<std::string>& argumente,
                                              const lauf_extern::UmgebungLesen& umgebung);
} // namespace lauf_nachricht
