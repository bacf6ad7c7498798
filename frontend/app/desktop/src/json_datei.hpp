#pragma once
// The app's small settings files: a missing, unreadable or invalid file reads as absent.
#include <filesystem>
#include <nlohmann/json.hpp>

namespace desktop {

// The file's JSON value; a discarded value (is_discarded()) when it is missing, unreadable or no JSON.
nlohmann::json json_datei_lesen(const std::filesystem::path& datei);

} // namespace desktop
