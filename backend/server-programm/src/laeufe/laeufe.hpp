#pragma once
// PC, VM and local runs. So far the names of a PC file listing's entries.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace lauf_pc {

// The display name of one entry of a file listing the desktop app answers ({"pfad", "ordner"}): the
// last part of its "/"-separated path, with a trailing "/" for a folder. Nothing when the entry is no
// object or has no text "pfad"; such entries are left out of a listing.
std::optional<std::string> eintrag_name(const nlohmann::json& eintrag);

} // namespace lauf_pc
