#pragma once
// Role-based team runs. So far the run summary that the chat history shows and the model choice of
// a role.
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

namespace arbeitsstil {

// A role's model choice: provider, model and thinking setting. A project's role setting holds one
// per role and a ladder of them; a manager's helper ladder is a list of them too.
struct Wahl {
    std::string anbieter, modell, denk;
};
// {"anbieter", "modell", "denk"}, so `nlohmann::json(wahl)` writes a choice.
void to_json(nlohmann::json& ziel, const Wahl& wahl);

// Summary of a role run (id, zustand, stand, tokens, kosten_mikro, start_at, ende_at, auftrag);
// nullopt when the row is missing or cannot be read.
std::optional<nlohmann::json> rollenlauf_uebersicht(SQLite::Database& verbindung, const std::string& id);

} // namespace arbeitsstil
