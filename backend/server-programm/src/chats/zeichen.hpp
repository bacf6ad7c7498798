#pragma once
// Code points of UTF-8 text, for rules that split text into words or names into letters.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace chats {

// The code point at the start of the text and its length in bytes; an invalid byte is one U+FFFD.
std::pair<uint32_t, size_t> zeichen_lesen(std::string_view text);
// Unicode letters (alphabetic) and numbers; punctuation, symbols and spaces are not.
bool buchstabe_oder_ziffer(uint32_t c);

} // namespace chats
