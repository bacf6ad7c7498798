#pragma once
// Context sizes of the agent loop (the window of a model and the share of it a run may fill) and
// the root of the work folders.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"

namespace agent {

// Context window in tokens: 100000 for Haiku models, else the model's known maximum.
uint32_t kontext_groesse(const std::string& anbieter, const std::string& modell);
// Share of the window a run may fill, from the setting "kontext.anteil.lokal" or
// "kontext.anteil.cloud"; 0.9 unless the setting is a number above 0 and at most 1.
double kontext_anteil(db::Datenbank::Sperre& db, std::string_view art);

// The root of the work folders: the local path on a local install when one is given, else the
// configured work folder, else "zelta-arbeit" in the temporary folder. Never fails.
std::filesystem::path arbeitsordner_wurzel(const ereignisse::ServerKonfig& konfig,
                                           const std::optional<std::filesystem::path>& lokal);

} // namespace agent
