#pragma once
// Administration console. So far the audit log writer and the rights test.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace verwaltung {

// One row of the audit table `protokoll`. The target is masked first; a database failure is
// dropped, so writing the log never fails the caller.
void protokollieren(SQLite::Database& verbindung, const std::optional<std::string>& konto_id,
                    const std::optional<std::string>& wer, std::string_view aktion,
                    const std::optional<std::string>& ziel, const std::optional<std::string>& ip);

// Whether the account holds the right for that target or in general (target "").
bool hat_recht(SQLite::Database& verbindung, const std::string& konto_id, const std::string& recht,
               const std::string& ziel);

} // namespace verwaltung

// Staff tokens of the command line.
#include "verwaltung/staff.hpp"
