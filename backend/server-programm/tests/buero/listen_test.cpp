#include <gtest/gtest.h>

#include "buero/design.hpp"
#include "buero/listen.hpp"

using namespace buero;
using nlohmann::json;

TEST(BueroListen, ArgumentlistenUndTabellenzeilen) {
    EXPECT_EQ(texte_lesen(json::parse(R"(["a", 1, " b "])")), (std::vector<std::string>{"a", " b "}));
    EXPECT_TRUE(texte_lesen(json("a")).empty());
    const auto paare =
        paare_lesen(json::parse(R"([{"alt":"x","neu":"y"}, 3, {"alt":1,"neu":"z"}])"), "alt", "neu");
    ASSERT_EQ(paare.size(), 3u);
    EXPECT_EQ(paare[0], (std::pair<std::string, std::string>{"x", "y"}));
    EXPECT_EQ(paare[1], (std::pair<std::string, std::string>{"", ""}));
    EXPECT_EQ(paare[2], (std::pair<std::string, std::string>{"", "z"}));
    EXPECT_TRUE(paare_lesen(json::object(), "a", "b").empty());
    EXPECT_EQ(aufraeumen::verschiebung_lesen(json::parse(R"({"von":"a.txt","nach":2})")),
              (std::pair<std::string, std::string>{"a.txt", ""}));
    const auto regeln =
        aufraeumen::stichwort_regeln(json::parse(R"({"Verträge":["Vertrag","KÜNDIGUNG",3],"Angebote":"x"})"));
    ASSERT_EQ(regeln.size(), 2u);
    EXPECT_EQ(regeln[0].first, "Angebote");
    EXPECT_TRUE(regeln[0].second.empty());
    EXPECT_EQ(regeln[1].first, "Verträge");
    EXPECT_EQ(regeln[1].second, (std::vector<std::string>{"vertrag", "kündigung"}));
    EXPECT_EQ(tabellenzeile_zellen(" a|  |"), (std::vector<std::string>{"a", "", ""}));
    EXPECT_EQ(tabellenzeile_zellen("\u00A0x\u2003"), (std::vector<std::string>{"x"}));
    EXPECT_EQ(pdf_seitenverweise(0, 3), (std::vector<std::string>{"5 0 R", "7 0 R", "9 0 R"}));
    EXPECT_TRUE(pdf_seitenverweise(2, 2).empty());
}

TEST(BueroDesign, TokenFarben) {
    const auto f = design_farben();
    EXPECT_EQ(f.grund, "FFFFFF");
    EXPECT_EQ(f.text, "0D0D0F");
    EXPECT_EQ(f.akzent, "1D6FD1");
    EXPECT_EQ(token_farbe("--a-akzent"), "1D6FD1");
    struct Fall {
        const char* stilblatt;
        std::optional<std::string> farbe;
    };
    for (const auto& [stil, farbe] :
         std::vector<Fall>{{"--a-akzent: #abcdef;", "ABCDEF"},
                           {"--a-akzent:#abc;", std::nullopt},
                           {"--a-akzent: #abcdeg;", std::nullopt},
                           {"--a-akzent: #abcdef", std::nullopt},
                           {"--a-text: #000000;", std::nullopt},
                           {"--a-akzent: #111111; --a-akzent: #222222;", "111111"}})
        EXPECT_EQ(token_farbe(stil, "--a-akzent"), farbe) << stil;
}
