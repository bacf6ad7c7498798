#include "chats/sprache.hpp"

#include "lib/lib.hpp"

#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace chats {

namespace {

constexpr std::array<std::string_view, 34> DEUTSCHE_STOPPWOERTER = {
    "der",  "die",     "das",     "und",    "ist",     "nicht", "ich",   "du",     "wie",
    "was",  "nenne",   "bitte",   "mit",    "für",     "ein",   "eine",  "von",    "zu",
    "auf",  "den",     "dem",     "des",    "wer",     "wo",    "warum", "kannst", "mir",
    "mach", "schreib", "erkläre", "welche", "welcher", "einem", "einen"};

constexpr std::array<std::string_view, 32> ENGLISCHE_STOPPWOERTER = {
    "the",   "and",     "is",    "not", "what", "how",   "name",     "please", "with", "for", "a",
    "an",    "of",      "to",    "on",  "who",  "where", "why",      "can",    "you",  "me",  "make",
    "write", "explain", "which", "in",  "one",  "short", "sentence", "are",    "do",   "does"};

constexpr std::array<std::string_view, 4> DEUTSCHE_BUCHSTABEN = {"ß", "ä", "ö", "ü"};

bool enthaelt(std::string_view text, std::string_view teil) {
    return text.find(teil) != std::string_view::npos;
}

template <size_t N> bool eines_von(std::string_view wort, const std::array<std::string_view, N>& liste) {
    for (auto w : liste)
        if (w == wort)
            return true;
    return false;
}

template <size_t N> bool ein_teil_von(std::string_view text, const std::array<std::string_view, N>& liste) {
    for (auto w : liste)
        if (enthaelt(text, w))
            return true;
    return false;
}

// Letters and digits of any script.
bool alphanumerisch(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
        return true;
    auto art = u_charType(c);
    return art == U_DECIMAL_DIGIT_NUMBER || art == U_LETTER_NUMBER || art == U_OTHER_NUMBER;
}

bool englisch_konto(std::string_view konto_sprache) {
    return konto_sprache == "en";
}

} // namespace

std::optional<std::string> sprache_erkennen(std::string_view text) {
    int deutsch = 0;
    int englisch = 0;
    auto wort_zaehlen = [&](std::string_view roh) {
        if (roh.empty())
            return;
        std::string wort = lib::klein_unicode(roh);
        if (eines_von(wort, DEUTSCHE_STOPPWOERTER))
            ++deutsch;
        if (ein_teil_von(wort, DEUTSCHE_BUCHSTABEN))
            ++deutsch;
        if (eines_von(wort, ENGLISCHE_STOPPWOERTER))
            ++englisch;
    };

    const auto* daten = reinterpret_cast<const uint8_t*>(text.data());
    const auto laenge = static_cast<int32_t>(text.size());
    int32_t i = 0;
    int32_t wort_anfang = 0;
    while (i < laenge) {
        int32_t vorher = i;
        UChar32 c;
        U8_NEXT(daten, i, laenge, c);
        // Invalid bytes come back as a negative value and separate words like any non-letter.
        if (c < 0 || !alphanumerisch(c)) {
            wort_zaehlen(text.substr(wort_anfang, vorher - wort_anfang));
            wort_anfang = i;
        }
    }
    wort_zaehlen(text.substr(wort_anfang));

    if (deutsch >= 2 && deutsch > 2 * englisch)
        return "de";
    if (englisch >= 2 && englisch > 2 * deutsch)
        return "en";
    return std::nullopt;
}

std::string sprach_hinweis(std::string_view konto_sprache, std::string_view text) {
    auto erkannt = sprache_erkennen(text);
    if (!erkannt)
        return {};
    bool konto_en = englisch_konto(konto_sprache);
    if (!konto_en && *erkannt == "en")
        return " WICHTIG: Die letzte Nachricht des Nutzers ist auf Englisch – antworte auf Englisch.";
    if (konto_en && *erkannt == "de")
        return " IMPORTANT: The user's last message is in German – answer in German.";
    return {};
}

std::vector<std::string> anfrage_hinweise(std::string_view konto_sprache, std::string_view text,
                                          bool manager) {
    static constexpr std::array<std::string_view, 6> AUSROLLEN = {
        "ausroll", "deploy", "release", "live stell", "live bring", "veröffentlich"};
    static constexpr std::array<std::string_view, 5> AGENTEN = {"helfer", "agent", "manager", "parallel",
                                                                "teilauftr"};
    static constexpr std::array<std::string_view, 3> AGENTEN_MANAGER = {"plan", "aufgaben", "schritte"};
    static constexpr std::array<std::string_view, 9> FAKTEN = {
        "such", "recherch", "web", "internet", "aktuell", "version", "preis", "gesetz", "steuer"};

    const bool en = englisch_konto(konto_sprache);
    const std::string klein = lib::klein_unicode(text);
    std::vector<std::string> hinweise;
    if (ein_teil_von(klein, AUSROLLEN))
        hinweise.emplace_back(
            en ? "Deploy: first the project's tests in this run (must be green), then its deploy "
                 "script. Without green tests ask the user."
               : "Ausrollen: erst im selben Lauf die Tests des Projekts (müssen grün sein), dann "
                 "dessen Ausroll-Skript. Ohne grüne Tests den Nutzer fragen.");
    if (ein_teil_von(klein, AGENTEN) || (manager && ein_teil_von(klein, AGENTEN_MANAGER)))
        hinweise.emplace_back(
            en ? "Agents: agent_schreiben sends a finding or task to another agent. If an "
                 "instruction contradicts what you measured, start with „WIDERSPRUCH:“ and say why."
               : "Agenten: agent_schreiben schickt einem Agenten Befund oder Auftrag. Widerspricht "
                 "eine Vorgabe dem Gemessenen, beginne mit „WIDERSPRUCH:“ und nenne den Grund.");
    if (ein_teil_von(klein, FAKTEN))
        hinweise.emplace_back(en ? "Facts: websuche first; source as „Found: … (Source: link)“."
                                 : "Fakten: zuerst websuche; Quelle als „Gefunden: … (Quelle: Link)“.");
    return hinweise;
}

} // namespace chats
