#pragma once
// Task runner. So far only the planner lease helpers that the stop path needs.
#include <string>

#include <SQLiteCpp/Database.h>

namespace laufzeit {

// "<pid>-<8 hex digits>", built once per process.
const std::string& besitzer_bilden();
// Hands the lease back when this owner holds it; errors are dropped.
void leader_freigeben(SQLite::Database& verbindung, const std::string& name, const std::string& besitzer);

// True only for the owner: role "staff" and main user; false also on a missing row or an error.
bool ist_owner(SQLite::Database& verbindung, const std::string& konto_id);

} // namespace laufzeit
