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
