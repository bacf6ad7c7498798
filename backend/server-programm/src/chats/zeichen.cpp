// Code points of UTF-8 text.
#include "chats/zeichen.hpp"

#include "lib/lib.hpp"

#include <unicode/uchar.h>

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
    const auto z = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(z, UCHAR_ALPHABETIC))
        return true;
    const auto typ = u_charType(z);
    return typ == U_DECIMAL_DIGIT_NUMBER || typ == U_LETTER_NUMBER || typ == U_OTHER_NUMBER;
}

} // namespace chats
