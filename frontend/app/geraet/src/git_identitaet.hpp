#pragma once
// The git identity of the machine's user, set once git is there so that agents can commit.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace geraet {

// Sets user.name and user.email in git's global configuration where they are not set yet; the
// entries it set, each "key=value". Failures only leave their entry out.
std::vector<std::string> git_identitaet_setzen(const std::filesystem::path& git, std::string_view anzeigename,
                                               std::string_view konto);

} // namespace geraet
