// A server configuration for tests: the local install, whose own account may use the local model
// provider and where hooks and shell commands run for every account, with its work folders below
// the given root.
#pragma once

#include <filesystem>

#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"

namespace test {

// The default configuration (a cloud install) with its work folders below the given root.
inline ereignisse::ServerKonfig konfig_vorgabe_mit_arbeit(const std::filesystem::path& arbeit) {
    auto k = programm::konfig_vorgabe();
    k.arbeit = arbeit;
    return k;
}

inline ereignisse::ServerKonfig konfig_mit_arbeit(const std::filesystem::path& arbeit) {
    auto k = konfig_vorgabe_mit_arbeit(arbeit);
    k.art = "lokal";
    return k;
}

} // namespace test
