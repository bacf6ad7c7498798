// Masking of secrets and personal data in texts that are stored, logged, shown or handed to models.
//
// The expressions run on RE2, which matches in linear time: the masking runs on every tool result,
// so no input may make it backtrack. RE2 has no lookaround and only ASCII "\b", "\d" and "\s", so
// the expressions are written out:
// - "\d" is \p{Nd}; "\s" is the class of Unicode white space (WEISS below).
// - A word boundary in front of a word character is a consumed non-word character or the text
//   start in front of the match; one behind a word character a consumed non-word character or the
//   text end; one behind a "-" a consumed word character. The found text is the span of the
//   capturing groups, the consumed neighbours stay as they are.
// - Unicode word characters are letters, marks, decimal digits, letter numbers, connector
//   punctuation and the two joiners (WORT below).
// - The scan resumes at the last character of a find, so that character can serve as the left
//   neighbour of the next find; a find may still never begin inside the previous one.
// Bytes that are not UTF-8 count as one non-word, non-space character each.
#include "lib/geheim.hpp"

#include <re2/re2.h>

#include <functional>
#include <stdexcept>

namespace geheim {

namespace {

#define WORT_KLASSE "\\pL\\pM\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}"
#define WORT "[" WORT_KLASSE "]"
#define NICHT_WORT "[^" WORT_KLASSE "]"
#define VOR "(?:^|" NICHT_WORT ")"
#define NACH "(?:$|" NICHT_WORT ")"
#define WEISS_KLASSE                                                                                         \
    "\\t\\n\\x0B\\f\\r "                                                                                     \
    "\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"
#define WEISS "[" WEISS_KLASSE "]"
#define ZIFFER "\\p{Nd}"
// A run of class K of at least n characters that ends at a word boundary, where K holds "-" as its
// only non-word character: the last character decides which neighbour the boundary needs.
#define LAUF_MIT_STRICH(K, n_minus_1, K_WORT) K "{" #n_minus_1 ",})(?:(" K_WORT ")" NACH "|(-)" WORT ")"

// The personal-data expressions, in the order they are applied; then the secret expressions.
constexpr std::string_view IBAN_TEXT =
    VOR "([A-Z]{2}" ZIFFER "{2}(?: ?[A-Z0-9]{4}){3,7}(?: ?[A-Z0-9]{1,4})?)" NACH;
constexpr std::string_view KARTE_TEXT = VOR "(" ZIFFER "(?:[ -]?" ZIFFER "){12,18})" NACH;
// The local part may begin with ". % + -"; then the boundary needs a word character in front.
constexpr std::string_view MAIL_TEXT = "(?:" VOR "([A-Za-z0-9_])|" WORT "([.%+\\-]))"
                                       "([A-Za-z0-9._%+\\-]*@[A-Za-z0-9.\\-]+\\.[A-Za-z]{2,})" NACH;
constexpr std::string_view TEL_TEXT =
    "(?:(\\+" ZIFFER "{2} ?)|" VOR "(0))"
    "(" ZIFFER "{2,4}[ /\\-]?" ZIFFER "{3,}(?:[ \\-]?" ZIFFER "{2,})*)" NACH;

constexpr std::string_view SCHLUESSELBLOCK_TEXT =
    "(-----BEGIN [A-Z ]*PRIVATE KEY-----[\\s\\S]*?-----END [A-Z ]*PRIVATE KEY-----)";
constexpr std::string_view ANBIETER_TEXT =
    VOR "(?:"
        "(sk-ant-" LAUF_MIT_STRICH(
            "[A-Za-z0-9_-]", 19,
            "[A-Za-z0-9_]") "|"
                            "(sk-(?:proj-)?" LAUF_MIT_STRICH(
                                "[A-Za-z0-9_-]", 19,
                                "[A-Za-z0-9_]") "|"
                                                "(xai-[A-Za-z0-9]{20,})" NACH "|"
                                                "(gsk_[A-Za-z0-9]{20,})" NACH "|"
                                                "(AIza" LAUF_MIT_STRICH(
                                                    "[A-Za-z0-9_-]", 29,
                                                    "[A-Za-z0-9_]") "|"
                                                                    "(gh[pousr]_[A-Za-z0-9]{30,})" NACH "|"
                                                                    "(github_pat_[A-Za-z0-9_]{30,})" NACH "|"
                                                                    "(AKIA[A-Z0-9]{16})" NACH "|"
                                                                    "(xox[abpr]-" LAUF_MIT_STRICH(
                                                                        "[A-Za-z0-9-]", 9,
                                                                        "[A-Za-z0-9]") "|"
                                                                                       "(sk-or-v1-[0-9a-f]{"
                                                                                       "30,})" NACH ")";
constexpr std::string_view BEARER_TEXT = "(?i)" VOR "(bearer)" WEISS "+([A-Za-z0-9._\\-]{20,})";
constexpr std::string_view ZUWEISUNG_TEXT =
    "(?im)^(" WEISS "*[A-Z0-9_]*(PASSWORT|PASSWORD|SECRET|TOKEN|API_KEY|APIKEY|PRIVATE_KEY)[A-Z0-9_]*" WEISS
    "*[=:]" WEISS "*)([\"']?[^" WEISS_KLASSE "\"']{6,}[\"']?)";

constexpr std::string_view GEHEIM = "[GEHEIM]";

// One find: the found text and the texts of the groups (empty view for a group that took no part).
struct Fund {
    std::string_view text;
    const std::vector<std::string_view>& gruppen;
};
// What replaces a find, or nullopt to leave it as it is.
using Ersatz = std::function<std::optional<std::string>(const Fund&)>;

// Each invalid UTF-8 byte becomes 0x1A, a character no expression treats as part of a word, a
// blank or a find; the offsets stay those of the original text.
std::string schatten_bauen(std::string_view text) {
    std::string schatten(text);
    size_t i = 0;
    while (i < text.size()) {
        size_t laenge = utf8_folge(text.substr(i));
        if (laenge == 0) {
            schatten[i] = '\x1A';
            laenge = 1;
        }
        i += laenge;
    }
    return schatten;
}

// Walks the finds of the expression from left to right, without overlaps. For each find calls
// ersatz; the text changes only where it gives a replacement. Returns whether anything changed.
bool durchgehen(std::string& text, const re2::RE2& muster, const Ersatz& ersatz) {
    std::string schatten;
    re2::StringPiece such(text);
    if (!utf8_gueltig(text)) {
        schatten = schatten_bauen(text);
        such = schatten;
    }
    const int anzahl = muster.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> treffer(static_cast<size_t>(anzahl));
    std::vector<std::string_view> gruppen(static_cast<size_t>(anzahl - 1));
    std::string ergebnis;
    bool geaendert = false;
    size_t kopiert = 0, pos = 0, ende_vorher = 0;
    while (pos <= such.size() &&
           muster.Match(such, pos, such.size(), re2::RE2::UNANCHORED, treffer.data(), anzahl)) {
        // The find is the span of all groups that took part; without groups the whole match.
        size_t anfang = std::string_view::npos, ende = 0;
        for (int k = 1; k < anzahl; ++k) {
            const auto& g = treffer[static_cast<size_t>(k)];
            if (g.data() == nullptr) {
                gruppen[static_cast<size_t>(k - 1)] = {};
                continue;
            }
            size_t a = static_cast<size_t>(g.data() - such.data());
            gruppen[static_cast<size_t>(k - 1)] = std::string_view(text).substr(a, g.size());
            anfang = std::min(anfang, a);
            ende = std::max(ende, a + g.size());
        }
        if (anfang == std::string_view::npos) {
            anfang = static_cast<size_t>(treffer[0].data() - such.data());
            ende = anfang + treffer[0].size();
        }
        if (anfang < ende_vorher) {
            // Only an expression without a left neighbour can begin on the last character of the
            // previous find; finds never overlap, so search again behind it.
            pos = ende_vorher;
            continue;
        }
        auto neu = ersatz(Fund{std::string_view(text).substr(anfang, ende - anfang), gruppen});
        if (neu) {
            if (!geaendert)
                ergebnis.reserve(text.size());
            ergebnis.append(text, kopiert, anfang - kopiert);
            ergebnis += *neu;
            kopiert = ende;
            geaendert = true;
        }
        ende_vorher = ende;
        // Resume on the last character of the find: it may be the left neighbour of the next one.
        size_t weiter = ende > anfang ? ende - 1 : ende;
        while (weiter > anfang && (static_cast<unsigned char>(such[weiter]) & 0xC0) == 0x80)
            --weiter;
        pos = weiter > pos ? weiter : std::max(ende, pos + 1);
    }
    if (!geaendert)
        return false;
    ergebnis.append(text, kopiert, std::string::npos);
    text = std::move(ergebnis);
    return true;
}

// Luhn test over the ASCII digits of the text; other characters are skipped. Needs 13 digits.
bool luhn_gueltig(std::string_view text) {
    int summe = 0, ziffern = 0;
    for (size_t i = text.size(); i-- > 0;) {
        char c = text[i];
        if (c < '0' || c > '9')
            continue;
        int d = c - '0';
        if (ziffern % 2 == 1) {
            d *= 2;
            if (d > 9)
                d -= 9;
        }
        summe += d;
        ++ziffern;
    }
    return ziffern >= 13 && summe % 10 == 0;
}

const std::vector<Muster>& geheimnis_muster() {
    static const std::vector<Muster> liste = [] {
        const std::string_view texte[] = {SCHLUESSELBLOCK_TEXT, ANBIETER_TEXT, BEARER_TEXT, ZUWEISUNG_TEXT};
        return muster_bauen(texte);
    }();
    return liste;
}

} // namespace

void MusterLoeschen::operator()(const re2::RE2* muster) const noexcept {
    delete muster;
}

std::vector<Muster> muster_bauen(std::span<const std::string_view> texte) {
    std::vector<Muster> liste;
    liste.reserve(texte.size());
    for (std::string_view text : texte) {
        re2::RE2::Options optionen;
        optionen.set_log_errors(false);
        Muster muster(new re2::RE2(re2::StringPiece(text.data(), text.size()), optionen));
        if (!muster->ok())
            throw std::invalid_argument("Muster ungültig: " + muster->error());
        liste.push_back(std::move(muster));
    }
    return liste;
}

const PersoenlicheMuster& persoenliche_muster() {
    static const PersoenlicheMuster satz = [] {
        const std::string_view texte[] = {IBAN_TEXT, KARTE_TEXT, MAIL_TEXT, TEL_TEXT};
        auto liste = muster_bauen(texte);
        return PersoenlicheMuster{std::move(liste[0]), std::move(liste[1]), std::move(liste[2]),
                                  std::move(liste[3])};
    }();
    return satz;
}

std::vector<std::string> treffer_suchen(const Muster& muster, std::string_view text) {
    std::vector<std::string> funde;
    std::string kopie(text);
    durchgehen(kopie, *muster, [&](const Fund& fund) -> std::optional<std::string> {
        funde.emplace_back(fund.text);
        return std::nullopt;
    });
    return funde;
}

std::string geheimnisse_schwaerzen(std::string_view text) {
    const auto& liste = geheimnis_muster();
    std::string ergebnis(text);
    auto geheim = [](const Fund&) -> std::optional<std::string> { return std::string(GEHEIM); };
    durchgehen(ergebnis, *liste[0], geheim);
    durchgehen(ergebnis, *liste[1], geheim);
    // "$1 [GEHEIM]": the word as written, one blank, the marker.
    durchgehen(ergebnis, *liste[2], [](const Fund& fund) -> std::optional<std::string> {
        std::string neu(fund.gruppen[0]);
        neu += ' ';
        neu += GEHEIM;
        return neu;
    });
    // "${1}[GEHEIM]": name, separator and blanks stay, the value with its quotes goes.
    durchgehen(ergebnis, *liste[3], [](const Fund& fund) -> std::optional<std::string> {
        std::string neu(fund.gruppen[0]);
        neu += GEHEIM;
        return neu;
    });
    return ergebnis;
}

std::string persoenliches_schwaerzen(std::string_view text) {
    const auto& satz = persoenliche_muster();
    std::string ergebnis(text);
    auto marke = [](std::string_view m) {
        return [m](const Fund&) -> std::optional<std::string> { return std::string(m); };
    };
    durchgehen(ergebnis, *satz.iban, marke("[IBAN]"));
    durchgehen(ergebnis, *satz.karte, [](const Fund& fund) -> std::optional<std::string> {
        if (!luhn_gueltig(fund.text))
            return std::nullopt;
        return std::string("[KARTE]");
    });
    durchgehen(ergebnis, *satz.mail, marke("[E-MAIL]"));
    durchgehen(ergebnis, *satz.tel, marke("[TELEFON]"));
    return ergebnis;
}

} // namespace geheim
