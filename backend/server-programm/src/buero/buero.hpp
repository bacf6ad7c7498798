#pragma once
// The office view of agents. So far only the agent of a chat.
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace buero {

struct ChatAgent {
    std::string id;
    std::string art; // "manager" or "helfer"
    std::string auftrag;
    std::optional<std::string> ordner; // the project's folder
    std::optional<std::string> projekt_id;
    std::string konto_id;
    std::vector<std::string> helfer; // names of its helpers, sorted
};

// The agent whose chat this is; nothing when the chat has none. Database errors propagate.
std::optional<ChatAgent> agent_des_chats(db::Datenbank::Sperre& db, const std::string& chat_id);

} // namespace buero
