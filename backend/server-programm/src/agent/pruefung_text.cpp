// Text functions of the answer check: whether an answer holds checkable facts, the words that count
// for matching, the source list without repeats, and agents found by name.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <re2/re2.h>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

// RE2 knows \d, \s, \w and \b only for ASCII; these classes and the boundary groups give the
// Unicode meaning. A boundary group takes the neighbouring character, which a search does not mind.
#define ZIFFER "\\p{Nd}"
#define LEER "[\\p{Z}\\t\\n\\v\\f\\r\\x{85}]"
#define WORT "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]"
#define VOR "(?:^|[^\\p{L}\\p{M}\\p{Nd}\\p{Pc}])"
#define NACH "(?:$|[^\\p{L}\\p{M}\\p{Nd}\\p{Pc}])"

constexpr const char* FAKTEN_MUSTER =
    "(?i)(" ZIFFER LEER "*([+*/×÷x=]|mal|times|plus|minus|durch|geteilt)" LEER "*" ZIFFER "|" ZIFFER LEER
    "*%|" ZIFFER LEER "*(€|\\$|£|euro" NACH "|eur" NACH "|usd" NACH "|dollar|prozent|percent)|(€|\\$|£)" LEER
    "*" ZIFFER "|§|" VOR "(steuer" WORT "*|mwst|ust|umsatzsteuer|gesetz" WORT "*|recht" WORT "*|urteil" WORT
    "*|tax(es)?|vat|law|legal|statute)" NACH "|" VOR ZIFFER "{1,2}\\." LEER "?" ZIFFER "{1,2}\\." LEER
    "?(" ZIFFER "{2}|" ZIFFER "{4})" NACH "|" VOR ZIFFER "{3,}" NACH "|" VOR ZIFFER "{4}-" ZIFFER
    "{2}-" ZIFFER "{2}" NACH "|" VOR "(januar|februar|märz|april|mai|juni|juli|august|september|oktober|"
    "november|dezember|january|february|march|"
    "june|july|october|december)" NACH ")";

#undef ZIFFER
#undef LEER
#undef WORT
#undef VOR
#undef NACH

bool alphanumerisch(UChar32 c) {
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto typ = u_charType(c);
    return typ == U_DECIMAL_DIGIT_NUMBER || typ == U_LETTER_NUMBER || typ == U_OTHER_NUMBER;
}

} // namespace

const re2::RE2& pruefbare_fakten() {
    // Compiled once; static initialisation makes other threads wait for the first. The Unicode
    // classes make a large program (about 25,000 instructions): in RE2's default 8 MiB its fast
    // matcher cannot start on a longer answer, and every call fell back to the slow one, many
    // times slower, with a log line each. The cache is filled only as states are met.
    static const re2::RE2 muster(FAKTEN_MUSTER, [] {
        re2::RE2::Options optionen;
        optionen.set_max_mem(int64_t{32} << 20);
        return optionen;
    }());
    return muster;
}

bool hat_pruefbare_fakten(std::string_view text) {
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pruefbare_fakten());
}

std::vector<std::string> stichwoerter(std::string_view text) {
    std::vector<std::string> woerter;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t laenge = static_cast<int32_t>(text.size());
    int32_t i = 0, anfang = 0, zeichen = 0;
    auto abschliessen = [&](int32_t ende) {
        if (zeichen >= 5)
            woerter.push_back(lib::klein_unicode(text.substr(anfang, ende - anfang)));
        zeichen = 0;
    };
    while (i < laenge) {
        int32_t vorher = i;
        UChar32 c;
        U8_NEXT(bytes, i, laenge, c);
        if (c >= 0 && alphanumerisch(c)) {
            if (zeichen == 0)
                anfang = vorher;
            ++zeichen;
        } else {
            abschliessen(vorher);
        }
    }
    abschliessen(laenge);
    return woerter;
}

std::string text_kuerzen(std::string_view text, size_t n) {
    if (lib::zeichen_zaehlen(text) <= n)
        return std::string(text);
    return fmt::format("{} …", lib::zeichen_anfang(text, n));
}

nlohmann::json quellen_eintraege(const std::vector<Quelle>& quellen, std::set<std::string>& gesehen) {
    nlohmann::json eintraege = nlohmann::json::array();
    for (const auto& q : quellen) {
        std::string_view url = q.url;
        while (!url.empty() && url.back() == '/')
            url.remove_suffix(1);
        if (!gesehen.insert(lib::klein_unicode(url)).second)
            continue;
        eintraege.push_back({{"titel", text_kuerzen(q.titel, 160)}, {"url", q.url}});
    }
    return eintraege;
}

bool name_passt(std::string_view name, std::string_view gesucht) {
    return lib::klein_unicode(lib::trimmen_unicode(name)) == gesucht;
}

} // namespace agent
