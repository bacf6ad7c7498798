#pragma once
// Small lookups the send operation uses while it prepares an answer: the device named in the
// chat's run settings, a project's folder and the last piece of a folder path (for a run on the
// user's PC), and whether a chat belongs to a role-based team run.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"

namespace chats {

// The value under "geraet" when the run settings are an object and that value is a JSON string.
std::optional<std::string> geraet_aus_lauf(const nlohmann::json& lauf);

// The project's folder; nothing when there is no row, the value is not text or the database
// fails. Takes the database lock for this one statement only.
std::optional<std::string> projekt_ordner_lesen(db::Datenbank& datenbank, const std::string& projekt_id);

// The text after the last "/" (only "/" separates; a backslash is an ordinary character).
std::string letzter_pfadteil(std::string pfad);

// Chats of a role-based team run carry the agent id "rollen:" followed by the run's id.
bool ist_rollenlauf_chat(const std::optional<std::string>& agent_id);

} // namespace chats
