#pragma once
// The lines of a program's output (git's lists of names and commits among them).
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// Split at "\n" with one "\r" before it dropped; no empty line after a last "\n", none at all
// for an empty text.
std::vector<std::string> zeilen_teilen(std::string_view text);

} // namespace lib
