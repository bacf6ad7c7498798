#include "modelle/namen.hpp"

#include "lib/lib.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace modelle {

namespace {

std::atomic<uint32_t> engine_kontext_wert{0};

std::string klein_ascii(std::string_view text) {
    std::string aus(text);
    for (auto& c : aus)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return aus;
}

bool enthaelt(std::string_view text, std::string_view teil) {
    return text.find(teil) != std::string_view::npos;
}

bool ist_ziffer(char c) {
    return c >= '0' && c <= '9';
}

// Earliest and latest instant a four-digit year can write.
constexpr int64_t ERSTE_MS = -62135596800000;  // 0001-01-01T00:00:00Z
constexpr int64_t LETZTE_MS = 253402300799999; // 9999-12-31T23:59:59.999Z

std::optional<std::string> als_text(int64_t ms) {
    if (ms < ERSTE_MS || ms > LETZTE_MS)
        return std::nullopt;
    return lib::zeit_text_aus_ms(ms);
}

// Sum of a duration such as "1h30m", "2.5s" or "250ms" in milliseconds.
std::optional<int64_t> dauer_ms(std::string_view text) {
    double summe = 0;
    size_t i = 0;
    while (i < text.size()) {
        size_t anfang = i;
        while (i < text.size() && (ist_ziffer(text[i]) || text[i] == '.'))
            ++i;
        if (i == anfang)
            return std::nullopt;
        std::string zahl(text.substr(anfang, i - anfang));
        char* ende = nullptr;
        double wert = std::strtod(zahl.c_str(), &ende);
        if (ende != zahl.c_str() + zahl.size())
            return std::nullopt;
        double faktor;
        if (text.substr(i, 2) == "ms") {
            faktor = 1;
            i += 2;
        } else if (i < text.size() && text[i] == 'h') {
            faktor = 3600000;
            ++i;
        } else if (i < text.size() && text[i] == 'm') {
            faktor = 60000;
            ++i;
        } else if (i < text.size() && text[i] == 's') {
            faktor = 1000;
            ++i;
        } else {
            return std::nullopt;
        }
        summe += wert * faktor;
    }
    if (!std::isfinite(summe) || summe > 9.0e15)
        return std::nullopt;
    return static_cast<int64_t>(std::llround(summe));
}

} // namespace

void engine_kontext_setzen(uint32_t tokens) {
    engine_kontext_wert.store(tokens, std::memory_order_relaxed);
}
uint32_t engine_kontext() {
    return engine_kontext_wert.load(std::memory_order_relaxed);
}

uint32_t kontext_standard(std::string_view anbieter, std::string_view modell) {
    std::string m = klein_ascii(modell);
    if (anbieter == "engine") {
        uint32_t k = engine_kontext();
        return k == 0 ? 200000 : k;
    }
    if (anbieter == "claude") {
        if (enthaelt(m, "haiku"))
            return 200000;
        if (enthaelt(m, "opus") || enthaelt(m, "sonnet"))
            return 1000000;
        return 200000;
    }
    if (anbieter == "gemini")
        return 1048576;
    if (anbieter == "openai")
        return 400000;
    if (anbieter == "xai")
        return enthaelt(m, "fast") ? 2000000 : 256000;
    if (anbieter == "duvavazudi")
        return 262144;
    if (anbieter == "openrouter") {
        if (enthaelt(m, "claude") && (enthaelt(m, "opus") || enthaelt(m, "sonnet")))
            return 1000000;
        if (enthaelt(m, "grok"))
            return 256000;
        return 128000;
    }
    return 128000;
}

bool ist_opus_oder_sonnet(std::string_view modell) {
    std::string m = klein_ascii(modell);
    if (enthaelt(m, "haiku"))
        return false;
    return enthaelt(m, "opus") || enthaelt(m, "sonnet");
}

std::optional<std::string> reset_zeit_normalisieren(std::string_view wert) {
    std::string_view w = lib::trimmen(wert);
    if (w.empty())
        return std::nullopt;
    // A whole number: small values are seconds from now, large ones seconds since 1970.
    {
        size_t i = (w[0] == '+' || w[0] == '-') ? 1 : 0;
        bool nur_ziffern = i < w.size();
        for (size_t k = i; k < w.size(); ++k)
            nur_ziffern = nur_ziffern && ist_ziffer(w[k]);
        if (nur_ziffern) {
            std::string zahl(w);
            errno = 0;
            char* ende = nullptr;
            long long n = std::strtoll(zahl.c_str(), &ende, 10);
            if (errno == 0 && ende == zahl.c_str() + zahl.size()) {
                if (n <= 1000000000) {
                    if (n < ERSTE_MS / 1000)
                        return std::nullopt;
                    return als_text(lib::jetzt_ms() + static_cast<int64_t>(n) * 1000);
                }
                if (n > LETZTE_MS / 1000)
                    return std::nullopt;
                return als_text(static_cast<int64_t>(n) * 1000);
            }
        }
    }
    if (auto ms = lib::rfc3339_ms(w))
        return als_text(*ms);
    if (auto d = dauer_ms(w)) {
        int64_t jetzt = lib::jetzt_ms();
        if (*d > LETZTE_MS - jetzt)
            return std::nullopt;
        return als_text(jetzt + *d);
    }
    return std::nullopt;
}

std::optional<uint32_t> kontext_grenze_aus_fehler(std::string_view fehler) {
    std::string t = lib::klein_unicode(fehler);
    if (!enthaelt(t, "context") && !enthaelt(t, "too long") && !enthaelt(t, "maximum") &&
        !enthaelt(t, "kontext"))
        return std::nullopt;
    constexpr uint64_t GRENZE = 4294967295u;
    for (std::string_view marke :
         {"maximum context length is ", "context window of ", "context length of ", "> "}) {
        size_t pos = t.find(marke);
        if (pos == std::string::npos)
            continue;
        size_t i = pos + marke.size();
        uint64_t n = 0;
        bool ziffern = false, ueberlauf = false;
        for (; i < t.size(); ++i) {
            char c = t[i];
            if (c == ',' || c == '_')
                continue;
            if (!ist_ziffer(c))
                break;
            ziffern = true;
            uint64_t d = static_cast<uint64_t>(c - '0');
            if (n > (std::numeric_limits<uint64_t>::max() - d) / 10)
                ueberlauf = true;
            else
                n = n * 10 + d;
        }
        if (ziffern && !ueberlauf && n >= 1000)
            return static_cast<uint32_t>(std::min(n, GRENZE));
    }
    std::optional<uint64_t> kleinste;
    for (size_t i = 0; i < t.size();) {
        if (!ist_ziffer(t[i])) {
            ++i;
            continue;
        }
        uint64_t n = 0;
        bool gross = false;
        while (i < t.size()) {
            if (ist_ziffer(t[i])) {
                uint64_t d = static_cast<uint64_t>(t[i] - '0');
                if (n > (std::numeric_limits<uint64_t>::max() - d) / 10)
                    gross = true;
                else
                    n = n * 10 + d;
                ++i;
            } else if ((t[i] == ',' || t[i] == '_') && i + 1 < t.size() && ist_ziffer(t[i + 1])) {
                ++i;
            } else {
                break;
            }
        }
        if (gross)
            n = GRENZE;
        if (n >= 1000 && (!kleinste || n < *kleinste))
            kleinste = n;
    }
    if (!kleinste)
        return std::nullopt;
    return static_cast<uint32_t>(std::min(*kleinste, GRENZE));
}

std::optional<std::string> quant_stufe(std::string_view modell) {
    std::string m = klein_ascii(modell);
    size_t i = 0;
    while (i < m.size()) {
        auto alnum = [](char c) { return ist_ziffer(c) || (c >= 'a' && c <= 'z'); };
        if (!alnum(m[i])) {
            ++i;
            continue;
        }
        size_t anfang = i;
        while (i < m.size() && alnum(m[i]))
            ++i;
        std::string_view lauf(m.data() + anfang, i - anfang);
        bool bekannt = lauf == "bf16" || lauf == "fp16" || lauf == "int4" || lauf == "int8" ||
                       lauf == "fp8" || lauf == "f16" ||
                       (lauf.size() == 2 && lauf[0] == 'q' && ist_ziffer(lauf[1]));
        if (!bekannt)
            continue;
        if (lauf[0] != 'q')
            return std::nullopt;
        return std::string("Q") + lauf[1];
    }
    return std::nullopt;
}

namespace {

// Order index of a level for fitting; -1 for anything unknown ("auto" and "" included).
int stufen_index(std::string_view stufe) {
    if (stufe == "low")
        return 0;
    if (stufe == "medium")
        return 1;
    if (stufe == "high" || stufe == "max")
        return 2;
    if (stufe == "xhigh")
        return 3;
    return -1;
}

} // namespace

std::string denkstufe_bestimmen(std::string_view modell, std::string_view stufe) {
    // Levels each model family offers, by index: low, medium, high, xhigh.
    static constexpr bool OPUS[] = {true, true, false, false};
    static constexpr bool VOLL[] = {true, true, true, true};
    static constexpr bool NUR_LOW[] = {true, false, false, false};
    static const char* const NAMEN[] = {"low", "medium", "high", "xhigh"};

    std::string name = lib::klein_unicode(modell);
    const bool* angebot = NUR_LOW;
    if (name.find("opus") != std::string::npos)
        angebot = OPUS;
    else if (name.find("haiku") != std::string::npos || name.find("sonnet") != std::string::npos)
        angebot = VOLL;

    int index = stufen_index(lib::trimmen_unicode(stufe));
    for (int i = index; i > 0; --i)
        if (angebot[i])
            return NAMEN[i];
    return "low";
}

std::optional<uint32_t> engine_kontext_lesen(const nlohmann::json& bericht) {
    if (!bericht.is_object())
        return std::nullopt;
    auto status = bericht.find("status");
    if (status == bericht.end())
        status = bericht.find("zustand");
    bool bereit = status != bericht.end() && status->is_string() &&
                  (status->get_ref<const std::string&>() == "geladen" ||
                   status->get_ref<const std::string&>() == "bereit");
    auto kontext = bericht.find("kontext");
    // Only a number written as a whole non-negative integer counts (not 131072.0, not -1).
    if (!bereit || kontext == bericht.end() || !kontext->is_number_unsigned())
        return std::nullopt;
    uint64_t zahl = kontext->get<uint64_t>();
    if (zahl < 1 || zahl > 4294967295u)
        return std::nullopt;
    return static_cast<uint32_t>(zahl);
}

std::string anbieter_anzeigename(std::string_view anbieter) {
    static const std::pair<std::string_view, std::string_view> namen[] = {
        {"xai", "Grok"},      {"claude", "Claude"},         {"openai", "OpenAI"},
        {"gemini", "Gemini"}, {"engine", "Engine"},         {"openrouter", "OpenRouter"},
        {"lokal", "Lokal"},   {"duvavazudi", "Duvavazudi"},
    };
    for (const auto& [schluessel, name] : namen)
        if (schluessel == anbieter)
            return std::string(name);
    return std::string(anbieter);
}

} // namespace modelle
