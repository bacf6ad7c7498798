#include "lib/json.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace lib {

namespace {

struct DoppelterSchluessel {
    std::string schluessel;
};
struct ZuTief {};

// Deeper bodies are refused before they are built: copying or freeing a value walks it
// recursively, and a few hundred thousand levels would end the process on its stack.
constexpr int TIEFE_MAX = 64;

std::string voller_pfad(std::string_view praefix, std::string_view name) {
    if (praefix.empty())
        return std::string(name);
    return fmt::format("{}.{}", praefix, name);
}

[[noreturn]] void feld_fehlt(std::string_view praefix, std::string_view name) {
    throw TextFehler(422,
                     fmt::format("Ungültiger JSON-Inhalt: Feld „{}“ fehlt.", voller_pfad(praefix, name)));
}

[[noreturn]] void falscher_typ(std::string_view praefix, std::string_view name, const char* erwartet) {
    throw TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: Feld „{}“: {} erwartet.",
                                      voller_pfad(praefix, name), erwartet));
}

const nlohmann::json* feld(const nlohmann::json& objekt, std::string_view name) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(name);
    if (it == objekt.end() || it->is_null())
        return nullptr;
    return &*it;
}

} // namespace

nlohmann::json json_lesen(std::string_view text) {
    // One set of keys per open object; a key seen twice in the same object is refused, since
    // which of the two values would count is not defined.
    std::vector<std::set<std::string>> offene;
    auto pruefen = [&](int tiefe, nlohmann::json::parse_event_t ereignis, nlohmann::json& wert) {
        switch (ereignis) {
        case nlohmann::json::parse_event_t::object_start:
            if (tiefe >= TIEFE_MAX)
                throw ZuTief{};
            offene.emplace_back();
            break;
        case nlohmann::json::parse_event_t::array_start:
            if (tiefe >= TIEFE_MAX)
                throw ZuTief{};
            break;
        case nlohmann::json::parse_event_t::object_end:
            if (!offene.empty())
                offene.pop_back();
            break;
        case nlohmann::json::parse_event_t::key:
            if (!offene.empty() && !offene.back().insert(wert.get<std::string>()).second)
                throw DoppelterSchluessel{wert.get<std::string>()};
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), pruefen);
    } catch (const DoppelterSchluessel& d) {
        throw TextFehler(400,
                         fmt::format("Ungültiges JSON: der Schlüssel „{}“ kommt doppelt vor.", d.schluessel));
    } catch (const ZuTief&) {
        throw TextFehler(400, fmt::format("Ungültiges JSON: mehr als {} Ebenen verschachtelt.", TIEFE_MAX));
    } catch (const nlohmann::json::parse_error& e) {
        throw TextFehler(400, fmt::format("Ungültiges JSON: Fehler bei Zeichen {}.", e.byte));
    } catch (const nlohmann::json::out_of_range&) {
        // A number beyond the range of a double (1e999).
        throw TextFehler(400, "Ungültiges JSON: eine Zahl liegt außerhalb des darstellbaren Bereichs.");
    }
}

namespace {

// The code unit of a JSON escape of four hex digits at `i` (the backslash), or -1.
int32_t flucht_einheit(std::string_view text, size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u')
        return -1;
    int32_t wert = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        const int h = hex_wert(text[k]);
        if (h < 0)
            return -1;
        wert = wert * 16 + h;
    }
    return wert;
}

// The text with every escaped UTF-16 surrogate that has no partner written as U+FFFD; nothing
// when there is none. Text cut by UTF-16 units (half an emoji) is common in servers' output, and
// the parser refuses it whole.
std::optional<std::string> einzelne_surrogate_ersetzen(std::string_view text) {
    std::string aus;
    bool geaendert = false, im_text = false;
    size_t kopiert = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!im_text) {
            im_text = c == '"';
            continue;
        }
        if (c == '"') {
            im_text = false;
            continue;
        }
        if (c != '\\')
            continue;
        const int32_t einheit = flucht_einheit(text, i);
        if (einheit < 0xD800 || einheit > 0xDFFF) {
            ++i; // the escaped character, whatever it is
            continue;
        }
        const int32_t folgend = einheit <= 0xDBFF ? flucht_einheit(text, i + 6) : -1;
        if (folgend >= 0xDC00 && folgend <= 0xDFFF) {
            i += 11; // a whole pair
            continue;
        }
        aus.append(text.substr(kopiert, i - kopiert));
        aus += "\\ufffd";
        kopiert = i + 6;
        geaendert = true;
        i += 5;
    }
    if (!geaendert)
        return std::nullopt;
    aus.append(text.substr(kopiert));
    return aus;
}

} // namespace

nlohmann::json json_fremd_lesen(std::string_view text, int tiefe_max) {
    auto pruefen = [tiefe_max](int tiefe, nlohmann::json::parse_event_t ereignis, nlohmann::json&) {
        if ((ereignis == nlohmann::json::parse_event_t::object_start ||
             ereignis == nlohmann::json::parse_event_t::array_start) &&
            tiefe >= tiefe_max)
            throw ZuTief{};
        return true;
    };
    try {
        auto wert = nlohmann::json::parse(text.begin(), text.end(), pruefen, false);
        if (!wert.is_discarded())
            return wert;
        // Only a refused text is looked at again, so the usual case pays nothing for it.
        if (auto ersetzt = einzelne_surrogate_ersetzen(text))
            return nlohmann::json::parse(ersetzt->begin(), ersetzt->end(), pruefen, false);
        return wert;
    } catch (const ZuTief&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

namespace {

bool ziffer(char c) {
    return c >= '0' && c <= '9';
}

// An optional sign, then a decimal number with at most one point and an optional exponent, or one
// of the words inf, infinity, nan; the whole text.
bool zahlform(std::string_view t) {
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        ++i;
    std::string klein;
    for (size_t j = i; j < t.size(); ++j)
        klein.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(t[j]))));
    if (klein == "inf" || klein == "infinity" || klein == "nan")
        return true;
    size_t ziffern = 0;
    bool punkt = false;
    for (; i < t.size(); ++i) {
        if (ziffer(t[i]))
            ++ziffern;
        else if (t[i] == '.' && !punkt)
            punkt = true;
        else
            break;
    }
    if (ziffern == 0)
        return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            ++i;
        size_t exp = 0;
        while (i < t.size() && ziffer(t[i]))
            ++i, ++exp;
        if (exp == 0)
            return false;
    }
    return i == t.size();
}

} // namespace

std::optional<double> zahl_aus_wert(const nlohmann::json& wert) {
    if (wert.is_number())
        return wert.get<double>();
    if (!wert.is_string())
        return std::nullopt;
    std::string text = trimmen_unicode(wert.get_ref<const std::string&>());
    std::replace(text.begin(), text.end(), ',', '.');
    if (!zahlform(text))
        return std::nullopt;
    std::string_view t = text;
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    double zahl = 0;
    auto [ende, fehler] = std::from_chars(t.data(), t.data() + t.size(), zahl);
    // A number past the float range still is one: it reads as infinite, as its sign says.
    if (fehler == std::errc::result_out_of_range)
        return t.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    if (fehler != std::errc() || ende != t.data() + t.size())
        return std::nullopt;
    return zahl;
}

const nlohmann::json& json_objekt(const nlohmann::json& wert, std::string_view pfad) {
    if (!wert.is_object()) {
        if (pfad.empty())
            throw TextFehler(422, "Ungültiger JSON-Inhalt: ein Objekt wird erwartet.");
        falscher_typ("", pfad, "Objekt");
    }
    return wert;
}

std::optional<std::string> text_feld_opt(const nlohmann::json& objekt, std::string_view name,
                                         std::string_view praefix) {
    const auto* w = feld(objekt, name);
    if (!w)
        return std::nullopt;
    if (!w->is_string())
        falscher_typ(praefix, name, "Text");
    return w->get<std::string>();
}

std::string text_feld(const nlohmann::json& objekt, std::string_view name, std::string_view praefix) {
    auto w = text_feld_opt(objekt, name, praefix);
    if (!w)
        feld_fehlt(praefix, name);
    return std::move(*w);
}

std::optional<int64_t> zahl_feld_opt(const nlohmann::json& objekt, std::string_view name,
                                     std::string_view praefix) {
    const auto* w = feld(objekt, name);
    if (!w)
        return std::nullopt;
    // An unsigned value also counts as an integer: it is checked first, so that one above the signed
    // range is refused instead of wrapping to a negative number.
    if (w->is_number_unsigned()) {
        if (w->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
            return static_cast<int64_t>(w->get<uint64_t>());
    } else if (w->is_number_integer()) {
        return w->get<int64_t>();
    }
    falscher_typ(praefix, name, "ganze Zahl");
}

int64_t zahl_feld(const nlohmann::json& objekt, std::string_view name, std::string_view praefix) {
    auto w = zahl_feld_opt(objekt, name, praefix);
    if (!w)
        feld_fehlt(praefix, name);
    return *w;
}

std::optional<bool> wahr_feld_opt(const nlohmann::json& objekt, std::string_view name,
                                  std::string_view praefix) {
    const auto* w = feld(objekt, name);
    if (!w)
        return std::nullopt;
    if (!w->is_boolean())
        falscher_typ(praefix, name, "true oder false");
    return w->get<bool>();
}

bool wahr_feld(const nlohmann::json& objekt, std::string_view name, std::string_view praefix) {
    auto w = wahr_feld_opt(objekt, name, praefix);
    if (!w)
        feld_fehlt(praefix, name);
    return *w;
}

nlohmann::json record_lesen(const nlohmann::json& koerper, const std::vector<const char*>& felder) {
    return record_lesen(koerper, felder, felder.size());
}

nlohmann::json record_lesen(const nlohmann::json& koerper, const std::vector<const char*>& felder,
                            size_t mindestens) {
    if (koerper.is_object())
        return koerper;
    if (!koerper.is_array())
        throw TextFehler(422, "Ungültiger JSON-Inhalt: ein Objekt wird erwartet.");
    if (koerper.size() < mindestens || koerper.size() > felder.size())
        throw TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: {} Werte erwartet, {} erhalten.",
                                          felder.size(), koerper.size()));
    nlohmann::json objekt = nlohmann::json::object();
    for (size_t i = 0; i < koerper.size(); ++i)
        objekt[felder[i]] = koerper[i];
    return objekt;
}

// ---------------------------------------------------------------- writing

void json_flucht_anhaengen(std::string& ziel, unsigned char c) {
    switch (c) {
    case '"':
        ziel += "\\\"";
        break;
    case '\\':
        ziel += "\\\\";
        break;
    case '\b':
        ziel += "\\b";
        break;
    case '\f':
        ziel += "\\f";
        break;
    case '\n':
        ziel += "\\n";
        break;
    case '\r':
        ziel += "\\r";
        break;
    case '\t':
        ziel += "\\t";
        break;
    default: {
        static constexpr char HEX[] = "0123456789abcdef";
        const char flucht[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        ziel.append(flucht, sizeof flucht);
    }
    }
}

namespace {

// Whether none of the eight bytes needs a look of its own: all ASCII, no control character, no
// quote, no backslash.
inline bool schlicht(uint64_t w) {
    constexpr uint64_t eins = 0x0101010101010101ULL, hoch = 0x8080808080808080ULL;
    const uint64_t klein = (w - eins * 0x20) & ~w & hoch;
    const uint64_t q = w ^ (eins * '"');
    const uint64_t b = w ^ (eins * '\\');
    const uint64_t gleich = ((q - eins) & ~q & hoch) | ((b - eins) & ~b & hoch);
    return ((w & hoch) | klein | gleich) == 0;
}

// The length of the valid UTF-8 sequence at `p` (a byte >= 0x80), or 0 for an invalid one.
size_t utf8_laenge(const unsigned char* p, size_t rest) {
    const unsigned char c = p[0];
    auto folge = [&](size_t i, unsigned char von, unsigned char bis) {
        return i < rest && p[i] >= von && p[i] <= bis;
    };
    if (c >= 0xC2 && c <= 0xDF)
        return folge(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char von = c == 0xE0 ? 0xA0 : 0x80, bis = c == 0xED ? 0x9F : 0xBF;
        return folge(1, von, bis) && folge(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char von = c == 0xF0 ? 0x90 : 0x80, bis = c == 0xF4 ? 0x8F : 0xBF;
        return folge(1, von, bis) && folge(2, 0x80, 0xBF) && folge(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

} // namespace

void json_text_anhaengen(std::string& ziel, const std::string& text) {
    const char* p = text.data();
    const size_t n = text.size();
    const size_t beginn = ziel.size();
    ziel.reserve(beginn + n + 2);
    ziel += '"';
    size_t i = 0, offen = 0; // bytes from `offen` to `i` are still to be copied
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (schlicht(w)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(p[i]);
        if (c >= 0x80) {
            const size_t laenge = utf8_laenge(reinterpret_cast<const unsigned char*>(p) + i, n - i);
            if (laenge == 0) {
                // Invalid UTF-8: the library's own writer reports it as it always does.
                ziel.resize(beginn);
                ziel += nlohmann::json(text).dump();
                return;
            }
            i += laenge;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        ziel.append(p + offen, i - offen);
        json_flucht_anhaengen(ziel, c);
        offen = ++i;
    }
    ziel.append(p + offen, n - offen);
    ziel += '"';
}

void json_schreiben(std::string& ziel, const nlohmann::json& wert) {
    switch (wert.type()) {
    case nlohmann::json::value_t::object: {
        ziel += '{';
        bool erstes = true;
        for (const auto& [schluessel, teil] : wert.get_ref<const nlohmann::json::object_t&>()) {
            if (!erstes)
                ziel += ',';
            erstes = false;
            json_text_anhaengen(ziel, schluessel);
            ziel += ':';
            json_schreiben(ziel, teil);
        }
        ziel += '}';
        return;
    }
    case nlohmann::json::value_t::array: {
        ziel += '[';
        bool erstes = true;
        for (const auto& teil : wert.get_ref<const nlohmann::json::array_t&>()) {
            if (!erstes)
                ziel += ',';
            erstes = false;
            json_schreiben(ziel, teil);
        }
        ziel += ']';
        return;
    }
    case nlohmann::json::value_t::string:
        json_text_anhaengen(ziel, wert.get_ref<const std::string&>());
        return;
    default:
        ziel += wert.dump();
        return;
    }
}

std::string json_schreiben(const nlohmann::json& wert) {
    std::string text;
    json_schreiben(text, wert);
    return text;
}

std::optional<std::string> text_getrimmt(const nlohmann::json& objekt, std::string_view name) {
    if (!objekt.is_object())
        return std::nullopt;
    auto it = objekt.find(name);
    if (it == objekt.end() || !it->is_string())
        return std::nullopt;
    std::string text = trimmen_unicode(it->get_ref<const std::string&>());
    if (text.empty())
        return std::nullopt;
    return text;
}

} // namespace lib
