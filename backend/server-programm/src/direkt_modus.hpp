#pragma once
// The owner's direct engine mode. So far only the access test.
#include <string>

#include <SQLiteCpp/Database.h>

namespace direkt_modus {

// The owner, or an unlocked account with the general right "engine.dev".
bool erlaubt(SQLite::Database& verbindung, const std::string& konto_id);

} // namespace direkt_modus
