// Code points of UTF-8 text.
#include "chats/zeichen.hpp"

#include "lib/lib.hpp"

namespace chats {

std::pair<uint32_t, size_t> zeichen_lesen(std::string_view text) {
    size_t n = lib::utf8_folge(text);
    if (n == 0)
        return {0xFFFD, 1};
    auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    if (n == 1)
        return {b(0), 1};
    uint32_t c = b(0) & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k)
        c = (c << 6) | (b(k) & 0x3F);
    return {c, n};
}

bool buchstabe_oder_ziffer(uint32_t c) {
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Latin-1 punctuation and signs, general punctuation, symbols and arrows, CJK punctuation,
    // private use, specials: no letters.
    if (c < 0xC0 || c == 0xD7 || c == 0xF7)
        return false;
    if ((c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xE000 && c <= 0xF8FF) ||
        (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFFF0 && c <= 0xFFFF) || (c >= 0x1F000 && c <= 0x1FAFF))
        return false;
    return true;
}

} // namespace chats
