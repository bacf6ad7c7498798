#pragma once
// Workflows and the account's tool settings. So far only the work root of an account.
#include <filesystem>
#include <string>

#include "ereignisse/ereignisse.hpp"

namespace workflows {

// The account's work root: on a local install with a local work path, that path; otherwise the
// configured root of the work folders (or "zelta-arbeit" in the temporary folder) joined with the
// account id. Never fails.
std::filesystem::path arbeitswurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id);

} // namespace workflows
