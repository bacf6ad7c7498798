#pragma once
// The state of a run as its readers see it: a chat, its newest answer and a few counts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <functional>

#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
}
namespace ereignisse {
class ServerZustand;
}

namespace lauf_extern {

// The run state of the chat (25 keys, every one present), or nothing when the chat does not exist,
// belongs to another account than the one given, or cannot be read. Reads only; the caller holds
// the database lock.
std::optional<nlohmann::json> lauf_stand_lesen(SQLite::Database& verbindung,
                                               const std::optional<std::string>& konto,
                                               const std::string& chat_id);

// The text unchanged up to n characters (code points), else its first n characters and " …".
std::string kuerzen(std::string_view text, size_t n);

// One tool call of an interrupted run: name, short call text, result text.
using Werkzeugschritt = std::tuple<std::string, std::string, std::string>;
// The newest 40 tool calls of the answer, oldest first; none when they cannot be read.
std::vector<Werkzeugschritt> werkzeugschritte_lesen(SQLite::Database& verbindung,
                                                    const std::string& nachricht_id);
// The text that lets an interrupted run go on where it stopped: the reason and what it had done, in
// the given order, at most 16000 characters.
std::string fortsetzung_text(std::string_view grund, const std::vector<Werkzeugschritt>& schritte);

// The task state (24 keys, every one present, "art" "aufgabe"), or nothing when the task does not
// exist, belongs to another account, has no agent row, or cannot be read. Reads only; the caller
// holds the database lock.
std::optional<nlohmann::json> aufgabe_stand_lesen(SQLite::Database& verbindung,
                                                  const std::optional<std::string>& konto,
                                                  const std::string& aufgabe_id);

// One line of a run state or a task state for the command line; any JSON value is accepted.
std::string lauf_zeile(const nlohmann::json& stand);
std::string aufgabe_zeile(const nlohmann::json& stand);

// What the run API above this folder does when an answer of a chat has ended or stopped on a
// provider limit. The program hands it in once, before any thread runs; unset, nothing happens.
struct LaufHaken {
    // The end report of an outside run (it decides itself whether the chat is one).
    std::function<void(ereignisse::ServerZustand&, const std::string& chat_id)> melden;
    // The wait of an outside run for a provider limit, with the time the limit ends when known.
    std::function<void(ereignisse::ServerZustand&, const std::string& chat_id,
                       const std::string& nachricht_id, const std::optional<std::string>& frei_ab)>
        limit_warten;
};
void haken_setzen(LaufHaken haken);
// The two hooks; each does nothing while it is unset.
void ende_melden(ereignisse::ServerZustand& zustand, const std::string& chat_id);
void limit_melden(ereignisse::ServerZustand& zustand, const std::string& chat_id,
                  const std::string& nachricht_id, const std::optional<std::string>& frei_ab);

} // namespace lauf_extern

namespace lauf_nachricht {

// A message into an outside run or a task's run of the account: handed to the running answer at
// once ("zustellung" "sofort"), or queued in `lauf_nachschub` for the next answer of its chat while
// the run is still alive ("wartet"). From Main the text gets Main's heading. Gives the reply object;
// throws lib::Fehler: 400 text_leer, 404 nicht_gefunden, 409 lauf_fertig, 500 speichern_fehlt or
// the database error.
nlohmann::json nachricht_einreihen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                   const std::string& id, const std::string& text, bool von_main);

// Writes the user message row of a message into a run; false when the database refused it. The
// caller holds the database lock.
bool nutzer_nachricht_speichern(SQLite::Database& verbindung, const std::string& nachricht_id,
                                const std::string& chat_id, const std::string& text);

} // namespace lauf_nachricht
