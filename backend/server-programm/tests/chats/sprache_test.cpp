// Language guess, language note and request hints of a sent message.
#include "chats/sprache.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ChatsSprache, Erkennen) {
    struct Fall {
        const char* text;
        std::optional<std::string> erwartet;
    };
    const Fall faelle[] = {
        {"Hallo", std::nullopt}, // in neither list
        {"", std::nullopt},
        {"Was ist das?", "de"},            // was, ist, das
        {"what is this please", "en"},     // what, is, please
        {"die the", std::nullopt},         // one each
        {"für", "de"},                     // stop word and ü
        {"FÜR", "de"},                     // lower-cased before comparing
        {"Straße", std::nullopt},          // German letter alone scores 1
        {"Größe Übermaß", "de"},           // letters of two words
        {"theory anderson", std::nullopt}, // stop words compared whole, not as substrings
        {"what,is;the-answer", "en"},      // punctuation separates words
        {"what1is", std::nullopt},         // digits belong to the word
        {"the and is der", "en"},          // 3 > 2 * 1
        {"the and der", std::nullopt},     // 2 is not greater than 2 * 1
        {"der die das the", "de"},         // 3 > 2 * 1
        {"der die the", std::nullopt},     // 2 is not greater than 2 * 1
        {"what\xff"
         "is",
         "en"},                 // an invalid byte separates like a blank
        {"你好 what is", "en"}, // other scripts are words of their own
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::sprache_erkennen(f.text), f.erwartet) << f.text;
}

TEST(ChatsSprache, Hinweis) {
    const std::string de_hinweis =
        " WICHTIG: Die letzte Nachricht des Nutzers ist auf Englisch – antworte auf Englisch.";
    const std::string en_hinweis = " IMPORTANT: The user's last message is in German – answer in German.";
    struct Fall {
        const char* konto;
        const char* text;
        std::string erwartet;
    };
    const Fall faelle[] = {
        {"de", "what is this please", de_hinweis},
        {"de", "Was ist das?", ""},
        {"de", "Hallo", ""},
        {"en", "Was ist das?", en_hinweis},
        {"en", "what is this please", ""},
        {"EN", "Was ist das?", ""}, // only exactly "en" is English; anything else is German
        {"", "what is this please", de_hinweis},
        {"fr", "what is this please", de_hinweis},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::sprach_hinweis(f.konto, f.text), f.erwartet) << f.konto << " / " << f.text;
}

TEST(ChatsSprache, AnfrageHinweise) {
    const std::string ausrollen = "Ausrollen: erst im selben Lauf die Tests des Projekts (müssen grün sein), "
                                  "dann dessen Ausroll-Skript. "
                                  "Ohne grüne Tests den Nutzer fragen.";
    const std::string agenten =
        "Agenten: agent_schreiben schickt einem Agenten Befund oder Auftrag. Widerspricht "
        "eine Vorgabe dem Gemessenen, beginne mit „WIDERSPRUCH:“ und nenne den Grund.";
    const std::string fakten = "Fakten: zuerst websuche; Quelle als „Gefunden: … (Quelle: Link)“.";
    const std::string deploy =
        "Deploy: first the project's tests in this run (must be green), then its deploy "
        "script. Without green tests ask the user.";
    const std::string agents =
        "Agents: agent_schreiben sends a finding or task to another agent. If an instruction "
        "contradicts what you measured, start with „WIDERSPRUCH:“ and say why.";
    const std::string facts = "Facts: websuche first; source as „Found: … (Source: link)“.";
    struct Fall {
        const char* konto;
        const char* text;
        bool manager;
        std::vector<std::string> erwartet;
    };
    const Fall faelle[] = {
        {"de", "Guten Morgen", false, {}},
        {"de", "Ich will das heute besuchen", false, {fakten}}, // "besuch" holds "such"
        {"de", "Die Agentur ruft an", false, {agenten}},        // "agentur" holds "agent"
        {"de", "Mach einen Plan", false, {}},
        {"de", "Mach einen Plan", true, {agenten}}, // planning words for a manager only
        {"de", "Welche Schritte und Aufgaben?", true, {agenten}},
        {"de", "Bitte VERÖFFENTLICHEN", false, {ausrollen}}, // Unicode lower-casing
        {"de", "Jetzt LIVE STELLEN", false, {ausrollen}},
        {"de", "deploy release ausrollen", false, {ausrollen}}, // one hint however many keywords
        {"de", "Suche den Preis, dann deploy mit Helfer", false, {ausrollen, agenten, fakten}},
        {"en", "search the web, then deploy with an agent", false, {deploy, agents, facts}},
        {"EN", "deploy", false, {ausrollen}},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::anfrage_hinweise(f.konto, f.text, f.manager), f.erwartet)
            << f.konto << " / " << f.text;
}

} // namespace
