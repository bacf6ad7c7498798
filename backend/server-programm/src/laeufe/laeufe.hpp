#pragma once
// PC, VM and local runs. So far the names of a PC file listing's entries and the chat that mirrors
// a local command-line session.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include <SQLiteCpp/Database.h>

#include "lib/lib.hpp"

namespace lauf_pc {

// The display name of one entry of a file listing the desktop app answers ({"pfad", "ordner"}): the
// last part of its "/"-separated path, with a trailing "/" for a folder. Nothing when the entry is no
// object or has no text "pfad"; such entries are left out of a listing.
std::optional<std::string> eintrag_name(const nlohmann::json& eintrag);

} // namespace lauf_pc

namespace lokal_laeufe {

// "lokal-" and the first 24 hex digits of the SHA-256 of the parts joined by the byte 0x1F: the
// stable id of a session's chat (account, session, agent) and of a run's message (also run, project).
std::string kennung(const std::vector<std::string_view>& teile);

// Places the mirrored chat in a project from its rounds counted per project id (rounds without a
// project left out). The project tree above knows the kinds of projects and the guess, so it hands
// this in. Throws the database error.
using ChatEinordnen =
    std::function<void(SQLite::Database& v, const std::string& konto_id, const std::string& chat_id,
                       const std::map<std::string, int64_t>& runden_je_projekt)>;

// Rebuilds the chat of one local session and agent from its stored rounds: the chat row lives on,
// its messages and model rounds are written anew; without rounds the chat goes. Runs inside the
// caller's transaction with the connection locked by the caller; the database error as a failure.
std::optional<lib::Fehler> sitzung_spiegeln(SQLite::Database& v, const std::string& konto_id,
                                            const std::string& sitzung, const std::string& agent,
                                            const ChatEinordnen& einordnen);

} // namespace lokal_laeufe
