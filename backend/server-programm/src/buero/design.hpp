#pragma once
// The office colours from the built-in design-token stylesheet.
#include <optional>
#include <string>
#include <string_view>

namespace buero {

// The built-in token stylesheet (light theme first).
std::string_view token_stilblatt();
// Six upper-case hex digits of the first "name:" value in the stylesheet when it is "#" and six
// hex digits; nothing otherwise. Never fails.
std::optional<std::string> token_farbe(std::string_view name);
std::optional<std::string> token_farbe(std::string_view stilblatt, std::string_view name);

struct DesignFarben {
    std::string grund = "FFFFFF";  // slide and master fill
    std::string text = "0D0D0F";   // titles and bullets
    std::string akzent = "1D6FD1"; // accent line, theme accents, Word headings
};
DesignFarben design_farben();

} // namespace buero
