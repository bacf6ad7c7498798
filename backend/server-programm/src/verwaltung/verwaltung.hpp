#pragma once
// Administration console. So far the audit log writer and the rights test.
#include <cstdint>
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

// A name for folders and setting keys: ASCII letters, digits, "_" and "-" only, at most 64 of
// them; "lauf" when nothing is left.
std::string sicherer_name(std::string_view name);

// Whether the account holds the right for that target or in general (target "").
bool hat_recht(SQLite::Database& verbindung, const std::string& konto_id, const std::string& recht,
               const std::string& ziel);

// A tier of pool allowances: its share of one full Max-x5 window per 5 hours (0: no 5-hour
// window) and per 7 days, in percent.
struct PoolStufe {
    std::string kennung;
    std::string name;
    int64_t h5 = 0;
    int64_t d7 = 0;
};
// The tiers free, pro, x5 and ultra; "pool.stufen_anteil" ({"pro": [h5, d7], ...}) replaces the
// built-in values of a tier it holds as a pair of whole numbers. Never fails.
std::vector<PoolStufe> pool_stufen_lesen(SQLite::Database& verbindung);

} // namespace verwaltung

// Staff tokens of the command line.
#include "verwaltung/staff.hpp"
