#pragma once
// Context sizes of the agent loop: the window of a model and the share of it a run may fill.
#include <cstdint>
#include <string>
#include <string_view>

#include "db.hpp"

namespace agent {

// Context window in tokens: 100000 for Haiku models, else the model's known maximum.
uint32_t kontext_groesse(const std::string& anbieter, const std::string& modell);
// Share of the window a run may fill, from the setting "kontext.anteil.lokal" or
// "kontext.anteil.cloud"; 0.9 unless the setting is a number above 0 and at most 1.
double kontext_anteil(db::Datenbank::Sperre& db, std::string_view art);

} // namespace agent
