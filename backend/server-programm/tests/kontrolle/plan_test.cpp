#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kontrolle/kontrolle.hpp"

namespace {

using Liste = std::vector<std::string>;

Liste schritte(const std::string& text) {
    return kontrolle::plan_erkennen(text)["schritte"].get<Liste>();
}
Liste dateien(const std::string& text) {
    return kontrolle::plan_erkennen(text)["dateien"].get<Liste>();
}

TEST(PlanErkennen, ListenzeilenWerdenSchritte) {
    struct Fall {
        std::string zeile;
        std::optional<std::string> schritt;
    };
    const std::vector<Fall> faelle = {
        {"1. Ordner anlegen", "Ordner anlegen"},
        {"2) Test schreiben", "Test schreiben"},
        {"- `src/main.rs` ändern", "src/main.rs ändern"},
        {"* Punkt", "Punkt"},
        {"• Punkt", "Punkt"},
        {"  - eingerückt", "eingerückt"},
        {"\u00a0\u2003- breit eingerückt", "breit eingerückt"},
        {"12.\tzwölf", "zwölf"},
        {"-  ", ""},
        {"- ``", ""},
        {"-Punkt", std::nullopt},
        {"1.Punkt", std::nullopt},
        {"**Fett**", std::nullopt},
        {"Schritt 1: anlegen", std::nullopt},
        {"- ", std::nullopt},
        {"1 Punkt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& f : faelle) {
        auto s = schritte(f.zeile);
        if (f.schritt)
            EXPECT_EQ(s, Liste{*f.schritt}) << f.zeile;
        else
            EXPECT_TRUE(s.empty()) << f.zeile;
    }
}

TEST(PlanErkennen, HoechstensVierzigSchritteInZeilenfolge) {
    std::string text = "Plan:\n";
    for (int i = 1; i <= 45; ++i)
        text += std::to_string(i) + ". Schritt " + std::to_string(i) + "\n";
    auto s = schritte(text);
    ASSERT_EQ(s.size(), 40u);
    EXPECT_EQ(s.front(), "Schritt 1");
    EXPECT_EQ(s.back(), "Schritt 40");
}

TEST(PlanErkennen, DateinamenEinmalMitSchraegstrich) {
    struct Fall {
        std::string text;
        Liste erwartet;
    };
    const std::vector<Fall> faelle = {
        {"main.rs, src\\main.rs und src/main.rs", {"main.rs", "src/main.rs"}},
        {"Version 1.5 und v1.2", {"v1.2"}},
        {"z.B. so", {"z.B"}},
        {"a//b.txt und www.beispiel.de", {}},
        {"A.rs und a.rs", {"A.rs", "a.rs"}},
        {"archiv.tar.gz", {"archiv.tar.gz"}},
        {"datei.abcdefgh", {}},
        {"bild.pngä", {}},
        {"notiz.md.", {"notiz.md"}},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(dateien(f.text), f.erwartet) << f.text;
}

TEST(PlanErkennen, HoechstensVierzigDateien) {
    std::string text;
    for (int i = 0; i < 45; ++i)
        text += "d" + std::to_string(i) + ".txt ";
    auto d = dateien(text);
    ASSERT_EQ(d.size(), 40u);
    EXPECT_EQ(d.back(), "d39.txt");
}

TEST(PlanErkennen, OhneListeUndDateienNurDerText) {
    auto plan = kontrolle::plan_erkennen("Nichts zu tun.");
    EXPECT_EQ(plan.dump(), R"({"dateien":[],"schritte":[],"text":"Nichts zu tun."})");
}

} // namespace
