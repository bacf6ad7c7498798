#pragma once
// Desktop app bridge. So far only the engine key of the server.
#include <optional>
#include <string>

#include "db/db.hpp"

namespace bruecke {

// The engine key: setting "engine.token", else the file named by ZELTA_ENGINE_TOKEN_DATEI, else
// "engine-api-token.txt" in the app folder (ZELTA_APP_ORDNER). White space around it is dropped;
// an empty value and "aus" mean no key.
std::optional<std::string> engine_token_lesen(db::Datenbank::Sperre& db);

} // namespace bruecke
