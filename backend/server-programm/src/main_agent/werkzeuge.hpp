#pragma once
// The Main agent's own tools: the search in its chat, the state of the account's other managers and
// their dispatch by name.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"

namespace main_agent {

// The words of the text joined by single blanks, cut to n characters with " …".
std::string einzeilig_kuerzen(std::string_view text, size_t n);

// The 20 newest messages of Main's chat (owner's and answers) holding q, optionally between two
// times ("bis" as a date covers that day), each with an excerpt around the match; or the failure
// text. The caller holds the lock.
std::variant<nlohmann::json, std::string> verlauf_suchen(db::Datenbank::Sperre& db,
                                                         const std::string& main_id, std::string_view q,
                                                         std::string_view von, std::string_view bis);

// The account's other managers (paused, running, waiting or free, with their running task and last
// answer) and the runs started from outside that are answering. Throws on a database failure; the
// caller holds the lock.
nlohmann::json agenten_stand(db::Datenbank::Sperre& db, const std::string& konto_id,
                             const std::string& main_id);

// The subscription of the account named by id or label for provider "claude": its id, or the
// refusal text. Handed in by the caller, since the pool lies above this module.
using AboAufloesen = std::function<std::variant<std::string, std::string>(const std::string& name_oder_id)>;

// Main's message to a task or an outside run of the account: the success or the failure text.
std::pair<std::string, bool> nachricht_zustellen(ereignisse::ServerZustand& zustand,
                                                 const std::string& konto_id, std::string_view id,
                                                 std::string_view text);

// Main's order to a project agent as a new task (or, with "lauf", into a running one): the task, agent,
// chat and choice, or the failure text. Nothing is written when it fails.
std::variant<nlohmann::json, std::string>
agent_beauftragen(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& main_id,
                  const nlohmann::json& args, const AboAufloesen& abo_aufloesen);

// Runs one of the Main tools this module carries out: the result text and whether it failed;
// nothing for any other name. Without `abo_aufloesen` an order naming a subscription is refused.
std::optional<std::pair<std::string, bool>>
werkzeug_ausfuehren(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                    const std::string& main_id, const std::string& name, const nlohmann::json& args,
                    const AboAufloesen& abo_aufloesen = {});

} // namespace main_agent
