#pragma once
// Local engine control. So far only the test whether an account may use the engine on its own PC.
#include <string>

#include "db/db.hpp"

namespace lokale_engine {

// The owner, or an unlocked account holding the right "engine.lokal"; false on database errors.
bool engine_lokal_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id);

} // namespace lokale_engine
