// The mechanical number check of an answer against collected page texts, and the check record after
// a model pass.
#include <gtest/gtest.h>

#include "agent/agent.hpp"

namespace {

using nlohmann::json;

agent::Beleg beleg(const std::string& domain, const std::string& text) {
    return {domain, "https://" + domain + "/x", text};
}

TEST(Zahlen, FindenUndSatz) {
    EXPECT_EQ(agent::zahlen_finden("2024, 10 und 2; 3.5 und 007, ٣"),
              (std::vector<std::string>{"007", "10", "2", "2024", "3", "5"}));
    EXPECT_EQ(agent::satz_mit_zahl("Erst 3.5 Liter! Dann mehr", "5"), "5 Liter");
    EXPECT_EQ(agent::satz_mit_zahl("Erst 3.5 Liter", "35"), "");
    EXPECT_EQ(agent::woerter_menge("Größe, GRÖSSE und Maße-Angaben"),
              (std::set<std::string>{"angaben", "größe", "grösse"}));
}

TEST(Zahlen, UnabhaengigeQuellen) {
    const std::string s1 = "Der erste lange Satz steht hier. ", s2 = "Der zweite lange Satz steht da. ",
                      s3 = "Der dritte lange Satz steht dort. ", s4 = "Der vierte lange Satz folgt nun. ",
                      s5 = "Der fünfte lange Satz folgt auch. ";
    struct Fall {
        std::vector<agent::Beleg> belege;
        uint64_t n;
    };
    for (const auto& f : std::vector<Fall>{
             {{beleg("a.de", "x"), beleg("a.de", "y")}, 1},
             {{beleg("a.de", "x"), beleg("b.de", "x")}, 2},
             // Four of five shared sentences still count twice; five of five do not.
             {{beleg("a.de", s1 + s2 + s3 + s4 + s5),
               beleg("b.de", s1 + s2 + s3 + s4 + "Ganz anders ist es hier.")},
              2},
             {{beleg("a.de", s1 + s2 + s3 + s4 + s5), beleg("b.de", s1 + s2 + s3 + s4 + s5)}, 1},
             {{beleg("a.de", "kurz. kurz."), beleg("b.de", "kurz. kurz.")}, 2}})
        EXPECT_EQ(agent::unabhaengige_quellen(f.belege), f.n) << f.belege.size();
}

TEST(Zahlen, Belegen) {
    const std::string antwort = "Die Steuer beträgt 19 Prozent.";
    auto a = beleg("a.de", "Seit Jahren beträgt die Steuer 19 Prozent.");
    auto b = beleg("b.de", "Die Steuer ist 19 Prozent hoch.");
    auto gleiche_domain = beleg("a.de", "Auch hier 19 Prozent.");
    auto widerspruch = beleg("c.de", "Die Steuer beträgt 7 Prozent, ermäßigt.");
    auto fremd = beleg("d.de", "Das Wetter wird 25 Grad warm.");
    EXPECT_FALSE(agent::zahlen_belegen("Ohne Zahl", {a, b}));
    EXPECT_FALSE(agent::zahlen_belegen(antwort, {}));
    EXPECT_FALSE(agent::zahlen_belegen(antwort, {a, gleiche_domain}));
    EXPECT_FALSE(agent::zahlen_belegen(antwort, {a, b, widerspruch}));
    auto erg = agent::zahlen_belegen(antwort, {a, fremd, b});
    ASSERT_TRUE(erg);
    EXPECT_EQ(erg->second, 2u);
    ASSERT_EQ(erg->first.size(), 1u);
    EXPECT_EQ(erg->first[0]["stelle"], "Die Steuer beträgt 19 Prozent");
    EXPECT_EQ(erg->first[0]["urteil"], "belegt");
    EXPECT_EQ(erg->first[0]["quelle"], "https://a.de/x");
    EXPECT_EQ(erg->first[0]["beleg"], "Seit Jahren beträgt die Steuer 19 Prozent");
    EXPECT_EQ(erg->first[0]["quellen"].size(), 2u);
    EXPECT_EQ(
        erg->first[0]["quellen"][1],
        (json{{"url", "https://b.de/x"}, {"domain", "b.de"}, {"beleg", "Die Steuer ist 19 Prozent hoch"}}));

    agent::Quellensammlung s;
    s.seiten = {a, b};
    s.quellen = {{"A", "https://a.de/x/"}, {"A2", "HTTPS://A.DE/x"}, {"B", "https://b.de/x"}};
    auto record = agent::pruefung_bauen(s, antwort);
    ASSERT_TRUE(record);
    EXPECT_EQ(
        record->dump(),
        json::parse(
            R"({"belege":)" + erg->first.dump() +
            R"(,"belegt_durch":2,"geprueft":true,"korrigiert":false,"ohne_lauf":true,)"
            R"("quellen":[{"titel":"A","url":"https://a.de/x/"},{"titel":"B","url":"https://b.de/x"}],"stellen":1})")
            .dump());
    s.seiten.clear();
    EXPECT_FALSE(agent::pruefung_bauen(s, antwort));
}

TEST(Zahlen, PruefungAnwenden) {
    struct Fall {
        const char* geprueft;
        bool korrigiert;
    };
    const std::string antwort = "Die Steuer beträgt 19 Prozent.";
    for (const auto& f : std::vector<Fall>{{"Die Steuer beträgt ⟦belegt: 19 Prozent⟧.", false},
                                           {"Die Steuer\n beträgt  ⟦verified:19 Prozent ⟧.", false},
                                           {"Die Steuer beträgt ⟦berichtigt: 7 Prozent⟧.", true},
                                           {"Die Steuer beträgt ⟦belegt: 19 Prozent.", true},
                                           {"Die Steuer beträgt 19 Prozent.", false}}) {
        agent::Quellensammlung s;
        auto [record, korrigiert] = agent::pruefung_anwenden(s, antwort, f.geprueft, json::array({1, 2}));
        EXPECT_EQ(korrigiert, f.korrigiert) << f.geprueft;
        EXPECT_EQ(record["korrigiert"], f.korrigiert);
        EXPECT_EQ(record["stellen"], 2);
    }
    agent::Quellensammlung s;
    EXPECT_EQ(agent::pruefung_anwenden(s, antwort, antwort, json::object()).first["stellen"], 0);
}

} // namespace
