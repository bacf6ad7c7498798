#pragma once
// The chat list written straight to text, without a JSON object per chat.
#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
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

// Texts written from the database as it was at one commit mark (db::Datenbank::stand_marke), by
// key. A commit of any connection changes the mark, and a text stored under another mark is not
// used; the first text of a new mark drops the older ones. The caller reads the mark before it
// reads the database, so what it stores is never older than the mark it stores it under.
class Markenspeicher {
  public:
    using Marke = std::array<uint32_t, 4>;
    explicit Markenspeicher(size_t grenze_bytes) : grenze_bytes_(grenze_bytes) {}
    std::optional<std::string> finden(const void* datenbank, const std::string& schluessel,
                                      const Marke& marke);
    void merken(const void* datenbank, std::string schluessel, const Marke& marke, const std::string& text);

  private:
    const size_t grenze_bytes_;
    std::shared_mutex mutex_;
    const void* datenbank_ = nullptr;
    Marke marke_{};
    std::unordered_map<std::string, std::string> texte_;
    size_t bytes_ = 0;
};

} // namespace chats
