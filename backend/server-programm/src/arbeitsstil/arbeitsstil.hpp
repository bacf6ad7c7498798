#pragma once
// Role-based team runs. So far only the run summary that the chat history shows.
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

namespace arbeitsstil {

// Summary of a role run (id, zustand, stand, tokens, kosten_mikro, start_at, ende_at, auftrag);
// nullopt when the row is missing or cannot be read.
std::optional<nlohmann::json> rollenlauf_uebersicht(SQLite::Database& verbindung, const std::string& id);

} // namespace arbeitsstil
