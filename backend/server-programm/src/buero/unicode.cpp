// Code points of UTF-8 texts, through ICU's character properties.
#include "buero/unicode.hpp"

#include <stdlib.h>

#include <filesystem>

#include <unicode/uchar.h>

#include "lib/lib.hpp"

namespace buero {

std::u32string code_punkte(std::string_view text) {
    std::u32string aus;
    aus.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = lib::utf8_folge(text.substr(i));
        const auto c = static_cast<unsigned char>(text[i]);
        if (n == 0) {
            aus.push_back(U'\uFFFD');
            ++i;
            continue;
        }
        char32_t cp = 0;
        if (n == 1)
            cp = c;
        else if (n == 2)
            cp = c & 0x1F;
        else if (n == 3)
            cp = c & 0x0F;
        else
            cp = c & 0x07;
        for (size_t k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        aus.push_back(cp);
        i += n;
    }
    return aus;
}

void utf8_anhaengen(std::string& ziel, char32_t c) {
    if (c < 0x80) {
        ziel.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        ziel.push_back(static_cast<char>(0xC0 | (c >> 6)));
        ziel.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        ziel.push_back(static_cast<char>(0xE0 | (c >> 12)));
        ziel.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        ziel.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        ziel.push_back(static_cast<char>(0xF0 | (c >> 18)));
        ziel.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        ziel.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        ziel.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_text(std::u32string_view text) {
    std::string aus;
    aus.reserve(text.size());
    for (char32_t c : text)
        utf8_anhaengen(aus, c);
    return aus;
}

bool leerraum(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool buchstabe_oder_ziffer(char32_t c) {
    return u_isalnum(static_cast<UChar32>(c));
}

std::vector<std::string> woerter(std::string_view text) {
    std::vector<std::string> aus;
    std::string wort;
    for (char32_t c : code_punkte(text)) {
        if (leerraum(c)) {
            if (!wort.empty())
                aus.push_back(std::move(wort));
            wort.clear();
        } else {
            utf8_anhaengen(wort, c);
        }
    }
    if (!wort.empty())
        aus.push_back(std::move(wort));
    return aus;
}

std::vector<std::string_view> textzeilen(std::string_view text) {
    std::vector<std::string_view> aus;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t ende = text.find('\n', pos);
        const bool letzte = ende == std::string_view::npos;
        if (letzte)
            ende = text.size();
        std::string_view z = text.substr(pos, ende - pos);
        if (!letzte && !z.empty() && z.back() == '\r')
            z.remove_suffix(1);
        aus.push_back(z);
        pos = ende + 1;
    }
    return aus;
}

PrivatOrdner::PrivatOrdner() {
    std::string vorlage = (std::filesystem::temp_directory_path() / "zelta-buero-XXXXXX").string();
    if (::mkdtemp(vorlage.data()))
        pfad_ = vorlage;
}

PrivatOrdner::~PrivatOrdner() {
    std::error_code ec;
    if (!pfad_.empty())
        std::filesystem::remove_all(pfad_, ec);
}

} // namespace buero
