#pragma once
// The office view of agents. So far only the agent of a chat.
#include <optional>
#include <string>
#include <string_view>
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

// The readable text of an office file (docx, xlsx, xlsm, pptx, xls, ods, csv, pdf), or an error
// text. The office reader is not part of this server yet: every file answers the error text.
struct DateiText {
    std::string text;
    std::optional<std::string> fehler;
};
DateiText datei_als_text(std::string_view name, std::string_view inhalt);

} // namespace buero
