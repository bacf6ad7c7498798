// The markup pipeline: sanitising, element numbering and lookup, and the token check. Markup is
// handled as text with fixed patterns (compiled once) and character searches, never as a tree.
#include "design/inhalt.hpp"
#include "design/muster.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/lib.hpp"

namespace design {

using namespace std::literals;

namespace muster {

size_t leer_laenge(std::string_view t, size_t pos) noexcept {
    if (pos >= t.size())
        return 0;
    const auto c = static_cast<unsigned char>(t[pos]);
    if (c == ' ' || (c >= '\t' && c <= '\r'))
        return 1;
    if (c < 0x80)
        return 0;
    const auto b = [&](size_t i) { return pos + i < t.size() ? static_cast<unsigned char>(t[pos + i]) : 0u; };
    if (c == 0xC2)
        return b(1) == 0x85 || b(1) == 0xA0 ? 2 : 0;
    if (c == 0xE1)
        return b(1) == 0x9A && b(2) == 0x80 ? 3 : 0; // U+1680
    if (c == 0xE2) {
        if (b(1) == 0x80) { // U+2000 to U+200A, U+2028, U+2029, U+202F
            const unsigned d = b(2);
            return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
        }
        return b(1) == 0x81 && b(2) == 0x9F ? 3 : 0; // U+205F
    }
    if (c == 0xE3)
        return b(1) == 0x80 && b(2) == 0x80 ? 3 : 0; // U+3000
    return 0;
}

namespace {
const RE2& wort_muster() {
    static const RE2 m("[\\pL\\pM\\pN\\p{Pc}\\x{200C}\\x{200D}]");
    return m;
}
} // namespace

bool wort_am(std::string_view t, size_t pos) {
    if (pos >= t.size())
        return false;
    const auto c = static_cast<unsigned char>(t[pos]);
    if (c < 0x80)
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return wort_muster().Match(t, pos, std::min(t.size(), pos + 4), RE2::ANCHOR_START, nullptr, 0);
}

bool wort_vor(std::string_view t, size_t pos) {
    if (pos == 0 || pos > t.size())
        return false;
    size_t anfang = pos - 1;
    while (anfang > 0 && pos - anfang < 4 && (static_cast<unsigned char>(t[anfang]) & 0xC0) == 0x80)
        --anfang;
    return wort_am(t.substr(0, pos), anfang);
}

} // namespace muster

namespace {

using muster::leer_laenge;
using muster::wort_am;
using muster::wort_vor;

bool ascii_buchstabe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool name_zeichen(char c) {
    return ascii_buchstabe(c) || (c >= '0' && c <= '9') || c == '-';
}
char klein(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The end of a case-insensitive match of the lower-case ASCII word at `pos`, or 0. Case folding in
// the Unicode sense: "ſ" (U+017F) stands for s, the Kelvin sign (U+212A) for k.
size_t wort_gleich(std::string_view t, size_t pos, std::string_view wort) {
    for (char w : wort) {
        if (pos >= t.size())
            return 0;
        const char c = t[pos];
        if (klein(c) == w) {
            ++pos;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            return 0;
        } else if (w == 's' && t.substr(pos, 2) == "\xC5\xBF") {
            pos += 2;
        } else if (w == 'k' && t.substr(pos, 3) == "\xE2\x84\xAA") {
            pos += 3;
        } else {
            return 0;
        }
    }
    return pos;
}

size_t leer_ueberspringen(std::string_view t, size_t pos) {
    while (size_t l = leer_laenge(t, pos))
        pos += l;
    return pos;
}

// Byte length of the white-space character that ends just before `pos`, 0 when there is none.
size_t leer_davor(std::string_view t, size_t pos) {
    if (pos == 0)
        return 0;
    size_t a = pos - 1;
    while (a > 0 && pos - a < 3 && (static_cast<unsigned char>(t[a]) & 0xC0) == 0x80)
        --a;
    return leer_laenge(t, a) == pos - a ? pos - a : 0;
}

size_t leer_zurueck(std::string_view t, size_t pos) {
    while (size_t l = leer_davor(t, pos))
        pos -= l;
    return pos;
}

// The text without Unicode white space at either end.
std::string_view getrimmt(std::string_view t) {
    const size_t a = leer_ueberspringen(t, 0);
    return a == t.size() ? std::string_view() : t.substr(a, leer_zurueck(t, t.size()) - a);
}

// Removes every match of "<" name (one of `namen`, case-insensitive) at a word boundary followed by
// the anchored `rest` into `aus`; false (and `aus` untouched) when there is none. When the rest
// cannot be found behind one start, it cannot behind a later one.
bool mit_grenze_entfernen(std::string_view text, std::initializer_list<std::string_view> namen,
                          const RE2& rest, std::string& aus) {
    size_t kopiert = 0;
    bool entfernt = false;
    for (size_t p = text.find('<'); p != std::string_view::npos; p = text.find('<', p + 1)) {
        size_t e = 0;
        for (auto n : namen)
            if ((e = wort_gleich(text, p + 1, n)))
                break;
        if (e == 0 || wort_am(text, e))
            continue;
        re2::StringPiece r;
        if (!rest.Match(text, e, text.size(), RE2::ANCHOR_START, &r, 1))
            break;
        if (!entfernt)
            aus.clear();
        entfernt = true;
        aus.append(text.substr(kopiert, p - kopiert));
        kopiert = e + r.size();
        p = kopiert - 1;
    }
    if (entfernt)
        aus.append(text.substr(kopiert));
    return entfernt;
}

// Event-handler attributes: white space, "on" and letters, "=" with white space around it, and a
// value in double or single quotes or up to white space or ">"; found from their "=". False (and
// `aus` untouched) when there is none.
bool behandler_entfernen(std::string_view t, std::string& aus) {
    size_t kopiert = 0;
    bool entfernt = false;
    for (size_t i = t.find('='); i != std::string_view::npos;) {
        const size_t e = leer_zurueck(t, i);
        size_t a = e;
        while (a > 0 && ascii_buchstabe(t[a - 1]))
            --a;
        const size_t leer = leer_davor(t, a);
        size_t ende = 0;
        if (e - a >= 3 && klein(t[a]) == 'o' && klein(t[a + 1]) == 'n' && leer > 0 && a - leer >= kopiert) {
            const size_t v = leer_ueberspringen(t, i + 1);
            size_t q;
            if (v < t.size() && (t[v] == '"' || t[v] == '\'') &&
                (q = t.find(t[v], v + 1)) != std::string_view::npos) {
                ende = q + 1;
            } else {
                size_t w = v;
                while (w < t.size() && t[w] != '>' && leer_laenge(t, w) == 0)
                    ++w;
                ende = w > v ? w : 0;
            }
        }
        if (ende == 0) {
            i = t.find('=', i + 1);
            continue;
        }
        if (!entfernt) {
            aus.clear();
            aus.reserve(t.size());
        }
        entfernt = true;
        aus.append(t.substr(kopiert, a - leer - kopiert));
        kopiert = ende;
        i = t.find('=', ende);
    }
    if (entfernt)
        aus.append(t.substr(kopiert));
    return entfernt;
}

} // namespace

std::string html_bereinigen(std::string_view markup) {
    static const RE2 skript_rest("(?is).*?</script" DESIGN_LEER "*>");
    static const RE2 schema("(?i)javascript:");
    static const RE2 rahmen_rest("(?is).*?(?:</(?:iframe|object|embed)" DESIGN_LEER "*>|/?>)");

    // Each step reads the text the one before left; only a step that removes something writes a new
    // text, so clean markup is copied once, into the result.
    std::string a, b;
    std::string_view t = markup;
    if (mit_grenze_entfernen(t, {"script"}, skript_rest, a))
        t = a;
    if (behandler_entfernen(t, b))
        t = b;
    if (RE2::PartialMatch(t, schema)) {
        std::string c(t);
        RE2::GlobalReplace(&c, schema, "");
        a = std::move(c);
        t = a;
    }
    std::string d;
    if (mit_grenze_entfernen(t, {"iframe", "object", "embed"}, rahmen_rest, d))
        return d;
    return std::string(t);
}

std::optional<uint32_t> element_nummer_lesen(std::string_view ziffern) {
    if (!ziffern.empty() && ziffern.front() == '+')
        ziffern.remove_prefix(1);
    if (ziffern.empty())
        return std::nullopt;
    uint64_t wert = 0;
    for (char c : ziffern) {
        if (c < '0' || c > '9')
            return std::nullopt;
        wert = wert * 10 + static_cast<uint64_t>(c - '0');
        if (wert > std::numeric_limits<uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<uint32_t>(wert);
}

std::string elemente_nummerieren(std::string_view markup) {
    static const RE2 kennung("data-a=\"e(\\p{Nd}+)\"");
    uint32_t zaehler = 0;
    {
        re2::StringPiece rest(markup.data(), markup.size()), ziffern;
        while (RE2::FindAndConsume(&rest, kennung, &ziffern))
            if (auto n = element_nummer_lesen(ziffern); n && *n > zaehler)
                zaehler = *n;
    }
    static constexpr std::string_view MARKE = "data-a=\"";
    std::string aus;
    aus.reserve(markup.size() + 64);
    size_t kopiert = 0;
    // The next ">" and the next id attribute behind the current tag name; both only move forward.
    size_t naechstes_gt = 0, naechste_marke = 0;
    bool gt_gesucht = false, marke_gesucht = false;
    for (size_t i = markup.find('<'); i != std::string_view::npos; i = markup.find('<', i)) {
        if (i + 1 >= markup.size() || !ascii_buchstabe(markup[i + 1])) {
            ++i;
            continue;
        }
        size_t ende = i + 2;
        while (ende < markup.size() && name_zeichen(markup[ende]))
            ++ende;
        if (!gt_gesucht || naechstes_gt < ende) {
            naechstes_gt = markup.find('>', ende);
            gt_gesucht = true;
        }
        const size_t schluss = naechstes_gt == std::string_view::npos ? markup.size() : naechstes_gt;
        if (!marke_gesucht || (naechste_marke != std::string_view::npos && naechste_marke < ende)) {
            naechste_marke = markup.find(MARKE, ende);
            marke_gesucht = true;
        }
        const bool hat_kennung =
            naechste_marke != std::string_view::npos && naechste_marke + MARKE.size() <= schluss;
        aus.append(markup.substr(kopiert, ende - kopiert));
        kopiert = ende;
        const std::string_view name = markup.substr(i + 1, ende - i - 1);
        i = ende;
        if (hat_kennung)
            continue;
        const auto ist = [&](std::string_view n) {
            return name.size() == n.size() && wort_gleich(name, 0, n);
        };
        if (ist("br"sv) || ist("wbr"sv) || ist("style"sv))
            continue;
        if (zaehler == std::numeric_limits<uint32_t>::max())
            continue;
        ++zaehler;
        aus.append(" data-a=\"e");
        aus.append(std::to_string(zaehler));
        aus.push_back('"');
    }
    aus.append(markup.substr(kopiert));
    return aus;
}

std::optional<std::pair<size_t, size_t>> element_finden(std::string_view markup, std::string_view id) {
    const std::string such = fmt::format("data-a=\"{}\"", id);
    const size_t treffer = markup.find(such);
    if (treffer == std::string_view::npos || treffer == 0)
        return std::nullopt;
    const size_t anfang = markup.rfind('<', treffer - 1);
    if (anfang == std::string_view::npos)
        return std::nullopt;
    size_t e = anfang + 1;
    while (e < markup.size() && name_zeichen(markup[e]))
        ++e;
    const std::string name = basis::ascii_klein(markup.substr(anfang + 1, e - anfang - 1));
    const size_t gt = markup.find('>', treffer);
    if (gt == std::string_view::npos)
        return std::nullopt;
    static constexpr std::array<std::string_view, 10> LEER_ELEMENTE = {
        "br", "hr", "img", "col", "wbr", "meta", "link", "area", "input", "source"};
    for (auto l : LEER_ELEMENTE)
        if (name == l)
            return std::pair{anfang, gt + 1};
    if (markup[gt - 1] == '/')
        return std::pair{anfang, gt + 1};
    // Tags of the same name behind the opening tag: "<" "/"? name (white space, anything but ">")? ">".
    int tiefe = 1;
    size_t i = gt + 1;
    while ((i = markup.find('<', i)) != std::string_view::npos) {
        size_t j = i + 1;
        const bool schliessend = j < markup.size() && markup[j] == '/';
        if (schliessend)
            ++j;
        bool gleich = j + name.size() <= markup.size();
        for (size_t k = 0; gleich && k < name.size(); ++k)
            gleich = klein(markup[j + k]) == name[k];
        if (!gleich) {
            ++i;
            continue;
        }
        const size_t k = j + name.size();
        size_t ende;
        if (k < markup.size() && markup[k] == '>')
            ende = k + 1;
        else if (leer_laenge(markup, k) > 0) {
            const size_t z = markup.find('>', k);
            if (z == std::string_view::npos)
                return std::nullopt;
            ende = z + 1;
        } else {
            ++i;
            continue;
        }
        if (schliessend) {
            if (--tiefe == 0)
                return std::pair{anfang, ende};
        } else if (markup[ende - 2] != '/') {
            ++tiefe;
        }
        i = ende;
    }
    return std::nullopt;
}

namespace {

bool hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The start of the run of name characters (ASCII letters, and "-" when `strich`) that ends at
// `ende`; "ſ" and the Kelvin sign count as the letters they fold to.
size_t name_anfang_vor(std::string_view t, size_t ende, bool strich) {
    size_t a = ende;
    while (a > 0) {
        const char c = t[a - 1];
        if (ascii_buchstabe(c) || (strich && c == '-'))
            --a;
        else if (a >= 2 && t.substr(a - 2, 2) == "\xC5\xBF")
            a -= 2;
        else if (a >= 3 && t.substr(a - 3, 3) == "\xE2\x84\xAA")
            a -= 3;
        else
            break;
    }
    return a;
}

// Whether the text [a, e) is exactly the word, compared as the patterns do (case-insensitive).
// `ascii`: the text holds no byte above 127, so it can only match a word of its own length (a
// folded letter stands for one ASCII letter in two or three bytes).
bool ist_wort(std::string_view t, size_t a, size_t e, std::string_view wort, bool ascii) {
    if (ascii && e - a != wort.size())
        return false;
    return wort_gleich(t, a, wort) == e;
}

bool nur_ascii(std::string_view t, size_t a, size_t e) {
    for (size_t i = a; i < e; ++i)
        if (static_cast<unsigned char>(t[i]) >= 0x80)
            return false;
    return true;
}

// A colour-bearing property name over [a, e): color, background, background-color, border, any
// border property ending in color, the four border sides, outline, outline-color, fill, stroke,
// box-shadow, text-shadow, caret-color, accent-color.
bool farb_eigenschaft(std::string_view t, size_t a, size_t e) {
    static constexpr std::string_view NAMEN[] = {
        "color", "background", "background-color", "border",      "outline",     "outline-color",
        "fill",  "stroke",     "box-shadow",       "text-shadow", "caret-color", "accent-color"};
    const bool ascii = nur_ascii(t, a, e);
    for (auto n : NAMEN)
        if (ist_wort(t, a, e, n, ascii))
            return true;
    const size_t b = wort_gleich(t, a, "border-"sv);
    if (b == 0)
        return false;
    static constexpr std::string_view SEITEN[] = {"top", "right", "bottom", "left"};
    for (std::string_view seite : SEITEN)
        if (ist_wort(t, b, e, seite, ascii))
            return true;
    // "border-" [a-z-]* "color": the run after "border-" ends in "color".
    for (size_t i = b; i < e; ++i)
        if (!ascii_buchstabe(t[i]) && t[i] != '-')
            return false;
    return e - b >= 5 && ist_wort(t, e - 5, e, "color"sv, true);
}

std::optional<std::string> stil_pruefen(std::string_view stil) {
    // Hex colours: "#" and 3 to 8 hex digits ending at a word boundary.
    for (size_t p = stil.find('#'); p != std::string_view::npos; p = stil.find('#', p + 1)) {
        size_t l = 0;
        while (p + 1 + l < stil.size() && hex(stil[p + 1 + l]))
            ++l;
        if (l >= 3 && l <= 8 && !wort_am(stil, p + 1 + l))
            return fmt::format("freie Farbe {}", stil.substr(p, l + 1));
    }
    // Colour functions: a name at a word boundary, white space and "(". Found from the "(": the
    // name must be the whole run of letters before it, since a letter in front breaks the boundary.
    for (size_t k = stil.find('('); k != std::string_view::npos; k = stil.find('(', k + 1)) {
        const size_t e = leer_zurueck(stil, k);
        const size_t a = name_anfang_vor(stil, e, false);
        if (a == e || wort_vor(stil, a))
            continue;
        static constexpr std::string_view FUNKTIONEN[] = {"rgba", "rgb", "hsla",  "hsl",  "hwb",
                                                          "lab",  "lch", "oklch", "color"};
        const bool ascii = nur_ascii(stil, a, e);
        for (std::string_view n : FUNKTIONEN)
            if (ist_wort(stil, a, e, n, ascii))
                return fmt::format("freie Farbe {}…", stil.substr(a, k + 1 - a));
    }
    // Colour-bearing declarations: the name at the start or behind ";", "{" or white space, white
    // space, ":", white space and the value up to ";" or "}". Found from the ":"; a match's value may
    // hold further colons, which then belong to it.
    size_t frei_ab = 0;
    for (size_t k = stil.find(':'); k != std::string_view::npos; k = stil.find(':', k + 1)) {
        const size_t e = leer_zurueck(stil, k);
        const size_t a = name_anfang_vor(stil, e, true);
        if (a == e)
            continue;
        const size_t vorn = a == 0 ? 0 : (stil[a - 1] == ';' || stil[a - 1] == '{' ? 1 : leer_davor(stil, a));
        if ((a > 0 && vorn == 0) || a - vorn < frei_ab || !farb_eigenschaft(stil, a, e))
            continue;
        size_t w = leer_ueberspringen(stil, k + 1), ende = w;
        while (ende < stil.size() && stil[ende] != ';' && stil[ende] != '}')
            ++ende;
        if (ende == w) {
            // Only white space before ";", "}" or the end: the value is its last character.
            if (w == k + 1)
                continue;
            w = k + 1;
        }
        frei_ab = ende;
        const std::string_view wert = getrimmt(stil.substr(w, ende - w));
        bool frei = false;
        for (size_t v = 0; v < wert.size() && !frei; ++v)
            frei = (wert[v] == 'v' || wert[v] == 'V') && wort_gleich(wert, v, "var(--"sv);
        static constexpr std::string_view FREI[] = {"0",       "none",        "unset",       "inherit",
                                                    "initial", "transparent", "currentcolor"};
        for (auto f : FREI)
            frei = frei || (wert.size() == f.size() && wort_gleich(wert, 0, f) == f.size());
        if (!frei)
            return fmt::format("{}: {} ohne var(--…)", stil.substr(a, e - a), wert);
    }
    return std::nullopt;
}

// The quoted value behind the "=" at `i` (white space allowed before it): its start and the
// position of the closing quote; none without both quotes.
std::optional<std::pair<size_t, size_t>> wert_in(std::string_view t, size_t i, char zeichen) {
    const size_t v = leer_ueberspringen(t, i + 1);
    if (v >= t.size() || t[v] != zeichen)
        return std::nullopt;
    const size_t q = t.find(zeichen, v + 1);
    if (q == std::string_view::npos)
        return std::nullopt;
    return std::pair{v + 1, q};
}

} // namespace

std::optional<std::string> markup_pruefen(std::string_view markup) {
    // Colour attributes (white space, the name, "=" and a double-quoted value) and style attributes
    // (double-quoted, then single-quoted ones) are found from their "=" in one walk; each kind keeps
    // its own matches apart and its first finding, and a colour attribute's finding comes first.
    std::optional<std::string> farbe, doppelt, einfach;
    size_t farbe_ab = 0, doppelt_ab = 0, einfach_ab = 0;
    for (size_t i = markup.find('='); i != std::string_view::npos && !farbe; i = markup.find('=', i + 1)) {
        const size_t e = leer_zurueck(markup, i);
        // Every name below ends in r, l, e or a folded letter; most "=" stand behind none of them.
        const char letztes = e > 0 ? klein(markup[e - 1]) : '\0';
        if (letztes != 'r' && letztes != 'l' && letztes != 'e' && static_cast<unsigned char>(letztes) < 0x80)
            continue;
        static constexpr std::string_view FARB_ATTRIBUTE[] = {"bgcolor", "color", "fill", "stroke"};
        for (std::string_view n : FARB_ATTRIBUTE) {
            if (e < n.size() || e - n.size() < farbe_ab || wort_gleich(markup, e - n.size(), n) != e)
                continue;
            const size_t leer = leer_davor(markup, e - n.size());
            if (leer == 0 || e - n.size() - leer < farbe_ab)
                continue;
            if (const auto w = wert_in(markup, i, '"')) {
                farbe_ab = w->second + 1;
                const std::string_view wert = markup.substr(w->first, w->second - w->first);
                const std::string_view t = getrimmt(wert);
                if (wert.find("var(--") == std::string_view::npos && t != "none" && t != "transparent" &&
                    t != "currentColor")
                    farbe = fmt::format("freie Farbe im Attribut {}=\"{}\"",
                                        markup.substr(e - n.size(), n.size()), wert);
            }
            break;
        }
        if (e < 5 || wort_gleich(markup, e - 5, "style"sv) != e)
            continue;
        if (!doppelt && e - 5 >= doppelt_ab)
            if (const auto w = wert_in(markup, i, '"')) {
                doppelt_ab = w->second + 1;
                doppelt = stil_pruefen(markup.substr(w->first, w->second - w->first));
            }
        if (!einfach && e - 5 >= einfach_ab)
            if (const auto w = wert_in(markup, i, '\'')) {
                einfach_ab = w->second + 1;
                einfach = stil_pruefen(markup.substr(w->first, w->second - w->first));
            }
    }
    if (farbe)
        return farbe;
    if (doppelt)
        return doppelt;
    if (einfach)
        return einfach;
    // Style elements: "<style", anything up to ">", then the content up to the nearest "</style>".
    for (size_t p = markup.find('<'); p != std::string_view::npos; p = markup.find('<', p + 1)) {
        if (p + 1 >= markup.size() || (klein(markup[p + 1]) != 's' && markup[p + 1] != '\xC5'))
            continue;
        const size_t n = wort_gleich(markup, p + 1, "style"sv);
        if (n == 0)
            continue;
        const size_t gt = markup.find('>', n);
        if (gt == std::string_view::npos)
            break;
        size_t k = gt + 1, ende = 0;
        for (; (k = markup.find("</", k)) != std::string_view::npos; ++k) {
            const size_t s = wort_gleich(markup, k + 2, "style"sv);
            if (s && s < markup.size() && markup[s] == '>') {
                ende = s + 1;
                break;
            }
        }
        if (ende == 0)
            break;
        if (auto f = stil_pruefen(markup.substr(gt + 1, k - gt - 1)))
            return f;
        p = ende - 1;
    }
    return std::nullopt;
}

std::string codeblock_entfernen(std::string_view text) {
    std::string t = lib::trimmen_unicode(text);
    std::string_view v = t;
    if (v.starts_with("```html"))
        v.remove_prefix(7);
    else if (v.starts_with("```"))
        v.remove_prefix(3);
    if (v.ends_with("```"))
        v.remove_suffix(3);
    return lib::trimmen_unicode(v);
}

} // namespace design
