// UTF-8 sequences one at a time: whether the bytes at a position form a complete character, the
// beginning of one cut off by the end, or an invalid sequence (with the length of its maximal valid
// prefix, at least one byte, as the part to replace).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::utf8 {

enum class Folge { Gut, Unvollstaendig, Ungueltig };

inline Folge folge(const unsigned char* p, size_t rest, size_t& n, char32_t& cp) {
    const unsigned char b = p[0];
    if (b < 0x80) {
        n = 1;
        cp = b;
        return Folge::Gut;
    }
    int mehr;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        mehr = 1;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        mehr = 2;
        cp = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        mehr = 3;
        cp = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    } else {
        n = 1;
        return Folge::Ungueltig;
    }
    n = 1;
    for (int i = 1; i <= mehr; ++i) {
        if (n >= rest)
            return Folge::Unvollstaendig;
        const unsigned char c = p[i];
        if (c < lo || c > hi)
            return Folge::Ungueltig;
        lo = 0x80;
        hi = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
        ++n;
    }
    return Folge::Gut;
}

inline bool gueltig(const std::string& s) {
    size_t i = 0, n;
    char32_t cp;
    while (i < s.size()) {
        if (folge(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, n, cp) != Folge::Gut)
            return false;
        i += n;
    }
    return true;
}

inline void anhaengen(std::string& aus, char32_t cp) {
    if (cp < 0x80)
        aus.push_back(char(cp));
    else if (cp < 0x800) {
        aus.push_back(char(0xC0 | (cp >> 6)));
        aus.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        aus.push_back(char(0xE0 | (cp >> 12)));
        aus.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        aus.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        aus.push_back(char(0xF0 | (cp >> 18)));
        aus.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        aus.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        aus.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// The text with every incomplete or invalid sequence replaced by U+FFFD.
inline std::string ersetzen(std::string_view b) {
    std::string aus;
    aus.reserve(b.size());
    size_t i = 0, l;
    char32_t cp;
    while (i < b.size()) {
        if (folge(reinterpret_cast<const unsigned char*>(b.data()) + i, b.size() - i, l, cp) == Folge::Gut)
            aus.append(b, i, l);
        else
            aus += "\xEF\xBF\xBD";
        i += l;
    }
    return aus;
}

} // namespace engine::utf8
