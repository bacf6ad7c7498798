#pragma once
// Wildcard patterns of the built-in shell: matching, protecting quoted text, path expansion.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace eigen_sh::muster {

// Whole-text match of "*", "?", "[...]" and backslash escapes, by code points. With
// gross_klein_egal both texts are lower-cased first.
bool passt(const std::string& muster, const std::string& text, bool gross_klein_egal);

// The same match on code points, case-sensitive.
bool passt_zeichen(std::u32string_view muster, std::u32string_view text);

// A backslash before every "*", "?", "[", "\" and "]".
std::string maskieren(const std::string& text);

// Expands a path pattern against the file system; sorted shown texts, empty when nothing matches.
std::vector<std::string> pfade_erweitern(const std::filesystem::path& ordner, const std::string& muster);

// UTF-8 text -> code points (invalid bytes become U+FFFD) and back.
std::u32string zu_u32(const std::string& text);
std::string zu_utf8(const std::u32string& text);
void utf8_anhaengen(std::string& aus, char32_t c);
// Unicode lower case (simple mapping).
std::u32string klein(std::u32string text);
bool ist_leerraum(char32_t c);

} // namespace eigen_sh::muster
