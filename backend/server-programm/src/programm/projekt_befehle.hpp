#pragma once
// The `zelta-server projekt` words of the project list: `liste`, `unterordnen` and `loeschen`.
#include <optional>
#include <string>
#include <vector>

namespace programm {

// The exit code of a known word; nothing for a word this dispatch does not know.
std::optional<int> projekt_liste_befehl(const std::vector<std::string>& argumente);

} // namespace programm
