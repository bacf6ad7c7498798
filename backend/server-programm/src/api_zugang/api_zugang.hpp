#pragma once
// Model API access for outside programs. So far only the account's engine mode.
#include <string>

#include "db/db.hpp"

namespace api_zugang {

// The account's `engine_modus` ("direkt", "os" or "beides"); "beides" when it cannot be read.
std::string engine_modus_lesen(db::Datenbank::Sperre& db, const std::string& konto_id);

} // namespace api_zugang
