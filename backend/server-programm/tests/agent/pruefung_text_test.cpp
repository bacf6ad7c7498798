// The text functions of the answer check.
#include <gtest/gtest.h>

#include "agent/agent.hpp"

namespace {

TEST(PruefbareFakten, Muster) {
    struct Fall {
        const char* text;
        bool treffer;
    };
    for (const auto& f : std::vector<Fall>{
             {"Das kostet 12 €", true},
             {"€12", true},
             {"zwölf Euro", false},
             {"3 x 4", true},
             {"3x4", true},
             {"x4", false},
             {"3 mal 4", true},
             {"Am 3. 4. 25 war es so", true},
             {"3.4.2025", true},
             {"2025-04-03", true},
             {"Im MÄRZ", true},
             {"märzlich", false},
             {"Seite 12", false},
             {"Seite 123", true},
             {"Seite ١٢٣", true}, // Arabic-Indic digits are digits too
             {"a123", false},     // no word boundary before the number
             {"Rechtschreibung", true},
             {"Unrecht", false},
             {"§ 5", true},
             {"50 %", true},
             {"5 Euro", true},
             {"5 Europa", false},
             {"Die MwSt ist drin", true},
             {"Ein ganz normaler Satz.", false},
             {"", false},
         })
        EXPECT_EQ(agent::hat_pruefbare_fakten(f.text), f.treffer) << f.text;
}

// Long answers are matched by the fast matcher, with the same results: in RE2's default memory it
// gave up on them and logged "DFA out of memory" on every call.
TEST(PruefbareFakten, LangeTexteOhneAusweichen) {
    std::string woerter;
    for (int i = 0; i < 500; ++i)
        woerter += "wort ";
    std::string umlaute;
    for (int i = 0; i < 400; ++i)
        umlaute += "Grüße aus der Straße, Ärger über Öl. ";
    struct Fall {
        std::string text;
        bool treffer;
    };
    const std::vector<Fall> faelle{
        {woerter, false},
        {umlaute, false},
        {woerter + "Das kostet 12 €", true},
        {umlaute + "am 3. 4. 25", true},
        {umlaute + "Seite ١٢٣", true},
        {woerter + "a123", false},
    };
    testing::internal::CaptureStderr();
    std::vector<bool> ergebnisse;
    for (const auto& f : faelle)
        ergebnisse.push_back(agent::hat_pruefbare_fakten(f.text));
    const std::string log = testing::internal::GetCapturedStderr();
    for (size_t i = 0; i < faelle.size(); ++i)
        EXPECT_EQ(ergebnisse[i], faelle[i].treffer) << faelle[i].text.substr(faelle[i].text.size() - 20);
    EXPECT_EQ(log.find("DFA out of memory"), std::string::npos) << log;
}

TEST(PruefungText, Stichwoerter) {
    EXPECT_EQ(agent::stichwoerter("Die Quellen-Angabe, 2024: Bericht!"),
              (std::vector<std::string>{"quellen", "angabe", "bericht"}));
    EXPECT_EQ(agent::stichwoerter("ÄRGER ärger 12345 abcd"),
              (std::vector<std::string>{"ärger", "ärger", "12345"}));
    EXPECT_TRUE(agent::stichwoerter("").empty());
}

TEST(PruefungText, QuellenOhneWiederholung) {
    std::set<std::string> gesehen{"https://b.example"};
    std::string lang(200, 'T');
    auto e = agent::quellen_eintraege({{"Eins", "https://A.example/x/"},
                                       {"Zwei", "https://a.example/x"},
                                       {"Drei", "https://b.example//"},
                                       {lang, "https://c.example"}},
                                      gesehen);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0], (nlohmann::json{{"titel", "Eins"}, {"url", "https://A.example/x/"}}));
    std::string gekuerzt(160, 'T');
    gekuerzt.append(" …");
    EXPECT_EQ(e[1]["titel"], gekuerzt);
    EXPECT_TRUE(gesehen.count("https://a.example/x") && gesehen.count("https://c.example"));
}

TEST(PruefungText, AgentenMitNamen) {
    struct A {
        std::string id;
        std::string name;
    };
    std::vector<A> agenten{{"1", "  Planer "}, {"2", "Prüfer"}, {"3", "planer"}};
    auto t = agent::agenten_mit_namen(agenten, "planer");
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0]->id, "1");
    EXPECT_EQ(t[1]->id, "3");
    EXPECT_EQ(agent::agenten_mit_namen(agenten, "prüfer").size(), 1u);
    EXPECT_TRUE(agent::agenten_mit_namen(agenten, "Planer").empty());
}

} // namespace

namespace {

TEST(Quellen, DomainAusAdresse) {
    for (const auto& [adresse, domain] : std::vector<std::pair<const char*, const char*>>{
             {"https://user:pw@WWW.Example.COM:8080/pfad?q=1#f", "example.com"},
             {"https://www.shop.co.uk/x", "shop.co.uk"},
             {"http://a.b.example.de", "example.de"},
             {"https://www.example.com.au", "example.com.au"},
             {"http://localhost:3000/x", "localhost"},
             {"Beispiel.de/pfad", "beispiel.de"},
             {"https://a.example.org://b", "example.org"}})
        EXPECT_EQ(agent::domain_aus_adresse(adresse), domain) << adresse;
}

TEST(Quellen, PruefungNoetig) {
    struct Fall {
        size_t quellen;
        const char* antwort;
        bool noetig;
    };
    for (const auto& f : std::vector<Fall>{{3, "  \n ", false},
                                           {0, "Es sind 12 Äpfel.", false},
                                           {0, "Das kostet 12 €.", true},
                                           {0, "Im Jahr 2024.", true},
                                           {0, "Am 3.4.25 war es.", true},
                                           {0, "Siehe https://a.example", true},
                                           {1, "Ein Satz.", true}})
        EXPECT_EQ(agent::pruefung_noetig(f.quellen, f.antwort), f.noetig) << f.antwort;
}

TEST(Quellen, Sammeln) {
    auto w = agent::quellen_sammeln("websuche", nlohmann::json::object(),
                                    "1. Erster Treffer\nhttps://a.example/x\n  https://b.example  \nText");
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].titel, "Erster Treffer");
    EXPECT_EQ(w[0].url, "https://a.example/x");
    EXPECT_EQ(w[1].titel, "https://b.example");
    auto s = agent::quellen_sammeln("seite_lesen", {{"url", " https://c.example "}},
                                    "Vorspann\n# Titel der Seite\nText");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].titel, "Titel der Seite");
    EXPECT_EQ(s[0].url, "https://c.example");
    EXPECT_TRUE(agent::quellen_sammeln("seite_lesen", {{"url", "ftp://c.example"}}, "").empty());
    EXPECT_TRUE(agent::quellen_sammeln("seite_lesen", {{"url", "https://c.example/a b"}}, "").empty());
    EXPECT_EQ(agent::quellen_sammeln("seite_lesen", {{"url", "https://d.example"}}, "ohne Titel")[0].titel,
              "https://d.example");
    EXPECT_TRUE(agent::quellen_sammeln("lesen", {{"url", "https://d.example"}}, "https://d.example").empty());
}

} // namespace
