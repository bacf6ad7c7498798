#include "lib/text.hpp"

#include <algorithm>

#include "lib/lib.hpp"
#include "lib/zeilen.hpp"

#include <fmt/format.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace lib {

std::string text_kuerzen_markiert(std::string_view text, size_t n) {
    if (lib::zeichen_zaehlen(text) <= n)
        return std::string(text);
    return fmt::format("{} …[gekürzt]", lib::zeichen_anfang(text, n));
}

bool alnum_am(std::string_view text, size_t pos) {
    if (pos >= text.size())
        return false;
    int32_t i = static_cast<int32_t>(pos);
    UChar32 zeichen;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), zeichen);
    return zeichen >= 0 && u_isalnum(zeichen);
}

std::string_view ab_erstem_alnum(std::string_view text) {
    int32_t i = 0;
    const auto laenge = static_cast<int32_t>(text.size());
    while (i < laenge) {
        int32_t anfang = i;
        UChar32 zeichen;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, laenge, zeichen);
        if (zeichen >= 0 && u_isalnum(zeichen))
            return text.substr(static_cast<size_t>(anfang));
    }
    return {};
}

std::string klein_unicode(std::string_view text) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string aus;
    u.toLower(icu::Locale::getRoot()).toUTF8String(aus);
    return aus;
}

std::string trimmen_unicode(std::string_view text) {
    auto laenge = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t anfang = 0;
    while (anfang < laenge) {
        int32_t i = anfang;
        UChar32 c;
        U8_NEXT(s, i, laenge, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        anfang = i;
    }
    int32_t ende = laenge;
    while (ende > anfang) {
        int32_t i = ende;
        UChar32 c;
        U8_PREV(s, anfang, i, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        ende = i;
    }
    return std::string(text.substr(static_cast<size_t>(anfang), static_cast<size_t>(ende - anfang)));
}

std::string einzeilig_anfang(std::string_view text, size_t n) {
    const auto laenge = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    std::string aus;
    aus.reserve(std::min(text.size(), n * 4));
    size_t zeichen = 0;
    bool luecke = false;
    // Stops at n characters, so a long text is not walked to its end.
    for (int32_t i = 0; i < laenge && zeichen < n;) {
        const int32_t anfang = i;
        UChar32 c;
        U8_NEXT(s, i, laenge, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            luecke = !aus.empty();
            continue;
        }
        if (luecke) {
            aus += ' ';
            luecke = false;
            if (++zeichen == n)
                break;
        }
        aus.append(text.substr(static_cast<size_t>(anfang), static_cast<size_t>(i - anfang)));
        ++zeichen;
    }
    return aus;
}

std::string einzeilig_kuerzen(std::string_view text, size_t n) {
    // One character more than allowed tells whether the text is longer; SIZE_MAX means no limit.
    std::string aus = einzeilig_anfang(text, n == SIZE_MAX ? n : n + 1);
    if (zeichen_zaehlen(aus) <= n)
        return aus;
    return zeichen_anfang(aus, n) + " …";
}

std::string zeichen_anfang(std::string_view text, size_t n) {
    auto laenge = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0;
    for (size_t k = 0; k < n && i < laenge; ++k)
        U8_FWD_1(s, i, laenge);
    return std::string(text.substr(0, static_cast<size_t>(i)));
}

std::string zeichen_ende(std::string_view text, size_t n) {
    const auto laenge = static_cast<int32_t>(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = laenge;
    for (size_t k = 0; k < n && i > 0; ++k)
        U8_BACK_1(s, 0, i);
    return std::string(text.substr(static_cast<size_t>(i)));
}

bool email_gueltig(std::string_view text) {
    std::string email = trimmen_unicode(text);
    if (email.size() > 200 || email.find(' ') != std::string::npos)
        return false;
    size_t at = email.find('@');
    if (at == std::string::npos || at == 0)
        return false;
    std::string_view domain = std::string_view(email).substr(at + 1);
    if (domain.empty() || domain.front() == '.' || domain.find('.') == std::string_view::npos)
        return false;
    return email.back() != '.';
}

std::string html_maskieren(std::string_view text) {
    std::string aus;
    aus.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            aus += "&amp;";
            break;
        case '<':
            aus += "&lt;";
            break;
        case '>':
            aus += "&gt;";
            break;
        case '"':
            aus += "&quot;";
            break;
        default:
            aus += c;
        }
    }
    return aus;
}

std::string code_maskieren(std::string text, const std::optional<std::string>& code) {
    if (!code || code->empty())
        return text;
    for (size_t pos; (pos = text.find(*code)) != std::string::npos;)
        text.replace(pos, code->size(), std::string(code->size(), '*'));
    return text;
}

std::vector<std::string> zeilen_teilen(std::string_view text) {
    std::vector<std::string> aus;
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        std::string_view z = text.substr(0, lf);
        if (z.ends_with('\r'))
            z.remove_suffix(1);
        aus.emplace_back(z);
        if (lf == std::string_view::npos)
            break;
        text.remove_prefix(lf + 1);
    }
    return aus;
}

} // namespace lib
