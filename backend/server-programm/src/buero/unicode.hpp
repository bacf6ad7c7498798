#pragma once
// Code points of UTF-8 texts for the office formats: their limits and cuts count characters.
#include <string>
#include <string_view>
#include <vector>

namespace buero {

// The code points of a UTF-8 text; an invalid sequence gives U+FFFD for its first byte.
std::u32string code_punkte(std::string_view text);
// The UTF-8 form of a code point.
void utf8_anhaengen(std::string& ziel, char32_t c);
std::string utf8_text(std::u32string_view text);
// Unicode white space.
bool leerraum(char32_t c);
// Unicode letter or digit.
bool buchstabe_oder_ziffer(char32_t c);
// The text split at runs of Unicode white space, without empty pieces.
std::vector<std::string> woerter(std::string_view text);

} // namespace buero
