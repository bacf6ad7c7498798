#pragma once
// The monthly budget of a subscription paid through an API key: the billing month, the budget and
// whether today's spend still lies below an even spread of what was left over the remaining days.
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace api_guthaben {

// Day of the month on which the billing month starts: "api.monat.<abo>.reset_tag", else
// "api.monat.reset_tag"; 1 when neither is set or the value is not a number.
unsigned reset_tag_lesen(db::Datenbank::Sperre& db, const std::string& abo_id);
// Start of the billing month that contains `jetzt`, the reset day clamped to the month's length.
std::chrono::sys_days monatsbeginn_berechnen(std::chrono::system_clock::time_point jetzt, unsigned reset_tag);
// Start of the following billing month.
std::chrono::sys_days folgemonat_berechnen(std::chrono::sys_days monatsbeginn);
// "api.monat.<abo>.usd" as a decimal number; 200.0 when absent or not a number.
double monatsbudget_lesen(db::Datenbank::Sperre& db, const std::string& abo_id);
// True while today's spend is strictly below today's even share of the budget that was left when
// the day began. Never fails: missing or malformed values take their neutral value.
bool tagesanteil_frei(db::Datenbank::Sperre& db, const std::string& abo_id,
                      std::chrono::system_clock::time_point jetzt);

// What is left of the month's budget in USD: the `rest` of the budget view (never below 0; 0 when
// the budget has no limit or the view has no number). Never fails.
double rest_lesen(db::Datenbank::Sperre& db, const std::string& abo_id,
                  std::chrono::system_clock::time_point jetzt);

// Prices of the spend estimate in US dollars per million tokens: input, cache write, cache read,
// output; by model class and, for the small class, the context of the answer.
std::array<double, 4> modell_preise(std::string_view modell, int64_t kontext);
// (month, today) in US dollars from the pages of the provider's cost report (amounts in cents).
std::pair<double, double> bericht_summieren(const std::vector<nlohmann::json>& seiten,
                                            const std::string& heute);
// (month, today) estimated from the system's own answers on the account; zeros on failure.
std::pair<double, double> token_kosten_schaetzen(SQLite::Database& verbindung, const std::string& abo_id,
                                                 const std::string& seit, const std::string& heute_beginn);
// The budget view {limit, rest, reset, heute_frei, quelle} at the time; only reads.
nlohmann::json verbrauch_ermitteln(db::Datenbank::Sperre& db, const std::string& abo_id,
                                   std::chrono::system_clock::time_point t);
// One run of the spend job over the active Claude API accounts: the cost report with the sealed
// admin key, else the estimate; writes "api.verbrauch.<abo>". Never fails.
void verbrauch_aktualisieren(const ereignisse::ServerZustand& zustand);
// Whether the job is due ("api.verbrauch.zuletzt" absent, unreadable or 600 s old); when it is,
// the time is written.
bool verbrauch_faellig(db::Datenbank::Sperre& db);
// Tests every minute whether the job is due and then runs it on the worker pool.
void verbrauch_schleife_starten(const ereignisse::ServerZustand& zustand);

} // namespace api_guthaben
