#include "basis/basis.hpp"

#include <openssl/evp.h>

namespace basis {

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

} // namespace basis
