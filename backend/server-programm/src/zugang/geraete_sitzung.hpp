#pragma once
// The session row every sign-in path creates for a device.
#include <cstdint>
#include <string>

#include <SQLiteCpp/Database.h>

namespace sitzung {

// Inserts the session row under the given id, valid for that many seconds from now, and returns
// its token (shown once, stored only hashed).
std::string sitzung_einfuegen(SQLite::Database& verbindung, const std::string& id,
                              const std::string& konto_id, const std::string& geraet_id, int64_t sekunden);
// Creates a session row for the device and returns its token (shown once, stored only hashed).
std::string geraete_sitzung_anlegen(SQLite::Database& verbindung, const std::string& konto_id,
                                    const std::string& geraet_id, int64_t sekunden);

} // namespace sitzung
