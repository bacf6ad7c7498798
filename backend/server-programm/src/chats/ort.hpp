#pragma once
// The place of a run: the facts one message is placed by, and the choice over them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace chats {

struct OrtLage {
    std::optional<std::string> arbeitsort; // the run settings' "arbeitsort"
    std::string art;                       // deployment kind, "lokal" or "cloud"
    std::string text;                      // the message
    uint64_t laufende_pc = 0;              // the account's running answers at "geraet"
    uint64_t max_pc = 3;
    bool nur_lokal = false;
    bool vm_bereit = false;
    bool node_aktiv = false;
    bool fester_node = false;
    bool projekt_lokal = false;
    bool pc_verbunden = false;
    bool lang = false;
    bool owner = false;
    bool web = false; // plain chat through the chat route: no agent, no "rolle"
    bool app = false; // local deployment, or a chat that came from the app
};

struct OrtWahl {
    const char* ort;
    const char* grund;
};

// Pure: the first rule that applies, then the local-content rule for node places in the cloud.
OrtWahl ort_waehlen(const OrtLage& lage);
// The text asks for work on the user's PC (drive paths, GPU words, screen and device words).
bool braucht_pc(std::string_view text);
// "bauen" or "server_zugriff" when the text asks for building or for server access.
std::optional<std::string> braucht_server(std::string_view text);
// A setting as a positive-or-zero 32-bit number: trimmed, an optional "+", digits only.
std::optional<uint32_t> einstellung_als_zahl(std::string_view wert);
// Whether the chat (or the first of its parents that says) came from the desktop app.
bool kommt_aus_app(db::Datenbank::Sperre& db, const std::string& chat_id);
// Gathers the facts; `web` and `app` are the caller's. Never fails: unreadable facts are neutral.
OrtLage ort_lage_lesen(db::Datenbank::Sperre& db, std::string_view art, const std::string& konto_id,
                       std::string_view text, const nlohmann::json& lauf);

} // namespace chats
