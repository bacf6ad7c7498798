#include "basis/basis.hpp"

#include <cstdint>
#include <optional>

#include <openssl/evp.h>

namespace basis {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a standard Base64 character, -1 for anything else (including "=").
int base64_wert(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

std::string_view trimmen(std::string_view text) noexcept {
    auto leer = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && leer(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && leer(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string ascii_klein(std::string_view text) {
    std::string klein(text);
    for (char& c : klein)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return klein;
}

bool im_git_ordner(std::string_view pfad) noexcept {
    size_t pos = 0;
    while (pos <= pfad.size()) {
        size_t ende = pfad.find_first_of("/\\", pos);
        if (ende == std::string_view::npos)
            ende = pfad.size();
        std::string_view teil = pfad.substr(pos, ende - pos);
        if (teil.size() == 4 && teil[0] == '.' && (teil[1] | 0x20) == 'g' && (teil[2] | 0x20) == 'i' &&
            (teil[3] | 0x20) == 't')
            return true;
        pos = ende + 1;
    }
    return false;
}

void hex_anhaengen(const uint8_t* daten, size_t n, std::string& text) {
    static constexpr char ziffern[] = "0123456789abcdef";
    size_t alt = text.size();
    text.resize(alt + 2 * n);
    for (size_t i = 0; i < n; ++i) {
        text[alt + 2 * i] = ziffern[daten[i] >> 4];
        text[alt + 2 * i + 1] = ziffern[daten[i] & 15];
    }
}

std::string hex(std::string_view bytes) {
    std::string text;
    hex_anhaengen(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), text);
    return text;
}

int hex_wert(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string sha256_hex(std::string_view daten) {
    // Fetched once: the legacy EVP_sha256() handle makes every digest look the algorithm up again
    // in the provider tables under a lock, which costs far more than hashing a short token.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(daten.data(), daten.size(), digest, &n, md ? md : EVP_sha256(), nullptr);
    std::string text;
    hex_anhaengen(digest, n, text);
    return text;
}

std::string base64(std::string_view bytes) {
    std::string text;
    text.reserve(4 * ((bytes.size() + 2) / 3));
    size_t i = 0;
    auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t w = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
        text += ALPHABET[w >> 18 & 63];
        text += ALPHABET[w >> 12 & 63];
        text += ALPHABET[w >> 6 & 63];
        text += ALPHABET[w & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t w = u(i) << 16;
        text += ALPHABET[w >> 18 & 63];
        text += ALPHABET[w >> 12 & 63];
        text += "==";
    } else if (rest == 2) {
        uint32_t w = u(i) << 16 | u(i + 1) << 8;
        text += ALPHABET[w >> 18 & 63];
        text += ALPHABET[w >> 12 & 63];
        text += ALPHABET[w >> 6 & 63];
        text += '=';
    }
    return text;
}

std::optional<std::string> base64_lesen(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool letzter = i + 4 == text.size();
        int w[4];
        int auffuellung = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            w[k] = base64_wert(c);
            if (w[k] >= 0) {
                if (auffuellung > 0) // a character after "="
                    return std::nullopt;
                continue;
            }
            // "=" only in the last group, only in its last two places.
            if (c != '=' || !letzter || k < 2)
                return std::nullopt;
            ++auffuellung;
            w[k] = 0;
        }
        uint32_t wort = static_cast<uint32_t>(w[0]) << 18 | static_cast<uint32_t>(w[1]) << 12 |
                        static_cast<uint32_t>(w[2]) << 6 | static_cast<uint32_t>(w[3]);
        // The bits a shorter final group leaves over must be zero, or two texts would read the same.
        if ((auffuellung == 2 && (wort & 0xFFFF) != 0) || (auffuellung == 1 && (wort & 0xFF) != 0))
            return std::nullopt;
        bytes += static_cast<char>(wort >> 16 & 0xFF);
        if (auffuellung < 2)
            bytes += static_cast<char>(wort >> 8 & 0xFF);
        if (auffuellung < 1)
            bytes += static_cast<char>(wort & 0xFF);
    }
    return bytes;
}

} // namespace basis
