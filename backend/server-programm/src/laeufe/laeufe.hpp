#pragma once
// PC, VM, local and outside runs: the names of a PC file listing's entries, the chat that mirrors a
// local command-line session, and the program API of outside runs with its command line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <SQLiteCpp/Database.h>

#include "laeufe/lauf_vm.hpp"
#include "lib/lib.hpp"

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
