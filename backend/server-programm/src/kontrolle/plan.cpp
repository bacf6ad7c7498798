// The plan of a plan-mode answer: its list lines as steps and the file names it mentions.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "kontrolle/kontrolle.hpp"
#include "lib/lib.hpp"

namespace kontrolle {

namespace {

constexpr size_t PLAN_HOECHSTENS = 40;

// The code point at byte i (advancing i); -1 for invalid UTF-8.
UChar32 naechstes(std::string_view text, int32_t& i) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    return c;
}

bool leerzeichen(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

// A word character as a Unicode word boundary sees it.
bool wortzeichen(UChar32 c) {
    if (c < 0)
        return false;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL))
        return true;
    switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_NON_SPACING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_CONNECTOR_PUNCTUATION:
        return true;
    default:
        return false;
    }
}

// The rest of a list line ("- x", "* x", "• x", "1. x", "2) x" after optional white space), or
// nothing. The rest keeps everything after the first white space behind the marker.
std::optional<std::string_view> schritt_rest(std::string_view zeile) {
    int32_t i = 0;
    const auto n = static_cast<int32_t>(zeile.size());
    while (i < n) {
        int32_t vor = i;
        if (!leerzeichen(naechstes(zeile, i))) {
            i = vor;
            break;
        }
    }
    if (i >= n)
        return std::nullopt;
    UChar32 c = naechstes(zeile, i);
    if (c == '-' || c == '*' || c == 0x2022) {
    } else if (c >= 0 && u_isdigit(c)) {
        do {
            if (i >= n)
                return std::nullopt;
            c = naechstes(zeile, i);
        } while (c >= 0 && u_isdigit(c));
        if (c != '.' && c != ')')
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (i >= n || !leerzeichen(naechstes(zeile, i)) || i >= n)
        return std::nullopt;
    return zeile.substr(static_cast<size_t>(i));
}

bool name_zeichen(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '/' || c == '\\' || c == '-';
}
bool alnum_ascii(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether a word boundary lies at byte `pos`, where the character before is an ASCII letter or digit.
bool wortende(std::string_view text, size_t pos) {
    if (pos >= text.size())
        return true;
    int32_t i = static_cast<int32_t>(pos);
    return !wortzeichen(naechstes(text, i));
}

// The end of a file name starting at `anfang` (a name, then a dot and an extension of one to six
// letters or digits ending at a word boundary; the longest such name), or 0.
size_t name_ende(std::string_view text, size_t anfang) {
    size_t lauf = anfang + 1;
    while (lauf < text.size() && name_zeichen(text[lauf]))
        ++lauf;
    for (size_t punkt = lauf; punkt-- > anfang + 1;) {
        if (text[punkt] != '.')
            continue;
        size_t m = 0;
        while (m < 6 && punkt + 1 + m < text.size() && alnum_ascii(text[punkt + 1 + m]))
            ++m;
        for (; m >= 1; --m)
            if (wortende(text, punkt + 1 + m))
                return punkt + 1 + m;
    }
    return 0;
}

} // namespace

nlohmann::json plan_erkennen(std::string_view text) {
    nlohmann::json schritte = nlohmann::json::array();
    for (size_t anfang = 0; anfang <= text.size() && schritte.size() < PLAN_HOECHSTENS;) {
        size_t ende = text.find('\n', anfang);
        if (ende == std::string_view::npos)
            ende = text.size();
        if (auto rest = schritt_rest(text.substr(anfang, ende - anfang))) {
            std::string ohne;
            for (char c : *rest)
                if (c != '`')
                    ohne += c;
            schritte.push_back(lib::trimmen_unicode(ohne));
        }
        anfang = ende + 1;
    }

    std::vector<std::string> dateien;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const size_t ende = (alnum_ascii(c) || c == '_') ? name_ende(text, i) : 0;
        if (ende == 0) {
            ++i;
            continue;
        }
        std::string name(text.substr(i, ende - i));
        i = ende;
        for (auto& z : name)
            if (z == '\\')
                z = '/';
        bool buchstabe = false;
        for (char z : name)
            buchstabe = buchstabe || (z >= 'A' && z <= 'Z') || (z >= 'a' && z <= 'z');
        if (!buchstabe || name.find("//") != std::string::npos || name.starts_with("www."))
            continue;
        if (std::find(dateien.begin(), dateien.end(), name) == dateien.end())
            dateien.push_back(std::move(name));
    }
    if (dateien.size() > PLAN_HOECHSTENS)
        dateien.resize(PLAN_HOECHSTENS);
    return {{"dateien", dateien}, {"schritte", std::move(schritte)}, {"text", std::string(text)}};
}

} // namespace kontrolle
