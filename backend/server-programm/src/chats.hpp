#pragma once
// Chats module. Only the settings table access exists so far.
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>

namespace chats {

// Value of a setting; nothing when there is no row, the value is NULL or the query fails.
std::optional<std::string> einstellung_lesen(SQLite::Database& verbindung, const std::string& schluessel);
// Inserts or replaces a setting; throws on a database error.
void einstellung_setzen(SQLite::Database& verbindung, const std::string& schluessel, const std::string& wert);

} // namespace chats
