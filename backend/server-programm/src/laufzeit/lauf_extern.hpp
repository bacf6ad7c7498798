#pragma once
// The state of a run as its readers see it: a chat, its newest answer and a few counts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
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
// The text that lets an interrupted run go on where it stopped: the reason and what it had done, in
// the given order, at most 16000 characters.
std::string fortsetzung_text(std::string_view grund, const std::vector<Werkzeugschritt>& schritte);

} // namespace lauf_extern
