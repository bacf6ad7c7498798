#pragma once
// The chat list written straight to text, without a JSON object per chat.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Statement.h>

namespace chats {

// The chat list's body {"chats":[...]} from the rows of a query over `chat_spalten`, byte for byte
// what the objects of chat_ansicht would write. Rows are copied while the statement steps (under
// the database lock); the text is written after it is released.
struct ChatListenZeile {
    std::string id, titel, anbieter, modell, erstellt_at, geaendert_at, modus, zuletzt_at;
    std::optional<std::string> agent_id;
    bool wahrheit = false, angeheftet = false, gedaechtnis_aus = false;
};
ChatListenZeile chat_listen_zeile(SQLite::Statement& zeile);
std::string chat_liste_json(const std::vector<ChatListenZeile>& zeilen);

// Appends the text as a JSON string, byte for byte as the JSON writer makes it (short escapes,
// other control characters as \u00xx, everything else as it is); text that is not UTF-8 goes
// through the writer itself, which replaces the broken bytes.
void json_text(std::string& aus, std::string_view text);

} // namespace chats
