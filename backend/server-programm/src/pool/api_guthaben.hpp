#pragma once
// The monthly budget of a subscription paid through an API key: the billing month, the budget and
// whether today's spend still lies below an even spread of what was left over the remaining days.
#include <chrono>
#include <string>

#include "db/db.hpp"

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

// What is left of the month's budget in USD: the budget minus the month's spend recorded in
// "api.verbrauch.<abo>" for the current billing month. Never fails.
double rest_lesen(db::Datenbank::Sperre& db, const std::string& abo_id,
                  std::chrono::system_clock::time_point jetzt);

} // namespace api_guthaben
