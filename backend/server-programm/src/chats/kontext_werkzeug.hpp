#pragma once
// The context tools of a chat's agent: how full the stored history is, and compacting it now.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"

namespace chats {

// `kontext_stand` or `kontext_verdichten` for the run's chat; the answer for the model.
agent::WerkzeugErgebnis kontext_werkzeug(ereignisse::ServerZustand& zustand, const std::string& name,
                                         const nlohmann::json& args,
                                         const std::optional<std::string>& chat_id,
                                         const std::string& konto_id);

} // namespace chats
