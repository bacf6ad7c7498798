#pragma once
// Side-bar data of the runtime status: outside runs, the project name of a run title, labels.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
}

namespace seitenleiste {
// Word a run title begins with, and the project (manager) name it stands for.
using Namen = std::vector<std::pair<std::string, std::string>>;
// The setting holding the table as a JSON array of [word, name] pairs; absent or malformed, the
// built-in table applies.
inline constexpr std::string_view NAMEN_EINSTELLUNG = "seitenleiste.projektnamen";
const Namen& namen_vorgabe();
Namen namen_lesen(SQLite::Database& verbindung);
// The name of the first word the trimmed, lower-case title begins with (after leading characters
// that are no letters or digits, and before one that is none); "Main" without a match.
std::string name_aus_titel(std::string_view titel, const Namen& tabelle);
std::string name_aus_titel(std::string_view titel);
// The subscription's label; nothing without an id, for a missing row or NULL label, or on a failure.
std::optional<std::string> abo_bezeichnung(SQLite::Database& verbindung,
                                           const std::optional<std::string>& abo_id);
struct NachrichtModell {
    std::optional<std::string> anbieter, modell, abo_id;
};
std::optional<NachrichtModell> nachricht_modell_lesen(SQLite::Database& verbindung, const std::string& id);
struct AgentModell {
    std::optional<std::string> anbieter, modell;
};
// Provider and model of the agent's own chat.
std::optional<AgentModell> agent_modell_lesen(SQLite::Database& verbindung, const std::string& agent_id);
// The account's outside runs of the last day and those still running (every unfinished one and the
// 20 newest finished ones), newest first; the empty list on a failure. The caller holds the lock.
nlohmann::json aussen_laeufe(SQLite::Database& verbindung, const std::string& konto);
} // namespace seitenleiste
