#pragma once
// The measured start state an agent gets with each message: who it is and how many tasks wait for
// it, the account's other managers and what they do, the subscriptions with their usage windows,
// and for an agent named Main the next open points. It only reads; the caller holds the lock for
// the whole build.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace start_stand {

// The whole text; throws (SQLite::Exception) on the first statement or row that cannot be read,
// a text column holding NULL included, and the partial text is dropped.
std::string stand_text(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& agent_id,
                       const std::optional<std::string>& abo_id, const std::optional<std::string>& denkstufe,
                       const std::optional<std::string>& abo_hinweis);

// Whether the account is the installation's main user; a missing row or any failure: false.
bool ist_hauptnutzer(db::Datenbank::Sperre& db, const std::string& konto_id);

// The pool view of the main user: the account's own and every pooled active subscription, by
// provider "claude" first and then the preference list `pool.reihenfolge`. Throws on a database
// failure of the subscription rows.
std::string abo_pool_text(db::Datenbank::Sperre& db, const std::string& konto_id,
                          const std::optional<std::string>& abo_id,
                          const std::optional<std::string>& denkstufe,
                          const std::optional<std::string>& abo_hinweis, std::string_view jetzt);

// The display name of the shared pool in the account's language ("Abo-Pool", "Subscription pool").
std::string pool_bezeichnung(db::Datenbank::Sperre& db, const std::string& konto_id);

// The account's open points of the list "os-offen", sorted by "nr"; never fails.
std::vector<nlohmann::json> offene_punkte_lesen(db::Datenbank::Sperre& db, const std::string& konto_id);
// The block of the next (at most 3) open points of the area with its rule sentence; never fails.
std::string offene_punkte_text(const std::vector<nlohmann::json>& punkte, std::string_view bereich);

// One line: the words joined by single blanks, more than 80 characters cut to 80 and " …".
std::string kurz(std::string_view text);
// The usage in whole percent: 0 once the reset time has come (text comparison with `jetzt`),
// nothing without a value, else rounded half away from zero and held to the 64-bit range.
std::optional<int64_t> auslastung_wert(std::optional<double> auslastung,
                                       const std::optional<std::string>& reset, std::string_view jetzt);
// " (Reset YYYY-MM-DD HH:MM UTC)" for a reset still to come, else empty.
std::string reset_hinweis(const std::optional<std::string>& reset, std::string_view jetzt);
// "{label} {value} %{reset note}", or "{label} ohne Wert".
std::string fenster_text(std::string_view bezeichnung, std::optional<double> auslastung,
                         const std::optional<std::string>& reset, std::string_view jetzt);
// " ({plan})".
std::string plan_klammer(std::string_view plan);

} // namespace start_stand
