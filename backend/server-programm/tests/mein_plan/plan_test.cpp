// The plan summary and the key figure of a plan: pure calculations over plan objects.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mein_plan/mein_plan.hpp"

namespace {

using nlohmann::json;

json schritt(const char* status, json zeit = nullptr, const char* titel = "s") {
    json s = {{"titel", titel}, {"status", status}};
    if (!zeit.is_null())
        s["zeit"] = zeit;
    return s;
}

TEST(PlanZusammenfassen, ZaehltUndRundetDenAnteilFertigerSchritte) {
    struct Fall {
        json schritte;
        json prozent;
        size_t gesamt, fertig;
    };
    const std::vector<Fall> faelle = {
        {json::array({schritt("fertig"), schritt("fertig"), schritt("offen")}), 67.0, 3, 2},
        {json::array({schritt("fertig"), schritt("offen"), schritt("offen"), schritt("offen"),
                      schritt("offen"), schritt("offen"), schritt("offen"), schritt("offen")}),
         13.0, 8, 1},
        // Only exact status texts count; every element counts towards the total.
        {json::array({7}), 0.0, 1, 0},
        {json::array({schritt("Fertig")}), 0.0, 1, 0},
    };
    for (const auto& f : faelle) {
        const json z = mein_plan::plan_zusammenfassen({{"schritte", f.schritte}});
        EXPECT_EQ(z["prozent"], f.prozent) << f.schritte.dump();
        EXPECT_EQ(z["gesamt"], f.gesamt);
        EXPECT_EQ(z["fertig"], f.fertig);
    }
    // The percentage is written with a fraction part, as the page reads it.
    EXPECT_NE(
        mein_plan::plan_zusammenfassen({{"schritte", faelle[0].schritte}}).dump().find("\"prozent\":67.0"),
        std::string::npos);
}

TEST(PlanZusammenfassen, NullUndLeererPlan) {
    EXPECT_TRUE(mein_plan::plan_zusammenfassen(nullptr).is_null());
    const json z = mein_plan::plan_zusammenfassen(json::object());
    EXPECT_TRUE(z["prozent"].is_null());
    EXPECT_EQ(z["gesamt"], 0);
    EXPECT_EQ(z["offen_zahl"], 0);
    EXPECT_TRUE(z["aktuell"].is_null());
    EXPECT_TRUE(z["naechster"].is_null());
    EXPECT_EQ(z["offen"], json::array());
    EXPECT_EQ(z["zeitleiste"], json::array());
    EXPECT_EQ(z.size(), 14u);
}

TEST(PlanZusammenfassen, BlockierteVorOffenenUndDieZeitfolgen) {
    const json plan = {{"schritte",
                        {schritt("blockiert", nullptr, "b1"), schritt("offen", nullptr, "o1"),
                         schritt("blockiert", nullptr, "b2"), schritt("laeuft", nullptr, "l1"),
                         schritt("blockiert", nullptr, "b3"), schritt("offen", nullptr, "o2"),
                         schritt("fertig", "2026-01-02", "f1"), schritt("fertig", nullptr, "f0"),
                         schritt("fertig", "2026-01-02", "f2"), schritt("fertig", "2026-01-01", "f3")}},
                       {"geaendert", "2026-01-05"}};
    const json z = mein_plan::plan_zusammenfassen(plan);
    std::vector<std::string> offen;
    for (const auto& s : z["offen"])
        offen.push_back(s["titel"]);
    EXPECT_EQ(offen, (std::vector<std::string>{"b1", "b2", "b3", "o1"}));
    EXPECT_EQ(z["naechster"]["titel"], "o1");
    EXPECT_EQ(z["aktuell"]["titel"], "l1");
    EXPECT_EQ(z["offen_zahl"], 6);
    // Equal times keep the plan order; the step without time comes after the dated ones.
    std::vector<std::string> erledigt, leiste;
    for (const auto& s : z["erledigt"])
        erledigt.push_back(s["titel"]);
    for (const auto& s : z["zeitleiste"])
        leiste.push_back(s["titel"]);
    EXPECT_EQ(erledigt, (std::vector<std::string>{"f1", "f2", "f3"}));
    EXPECT_EQ(leiste, (std::vector<std::string>{"f3", "f1", "f2"}));
    EXPECT_EQ(z["kennzahl_at"], "2026-01-05");
    EXPECT_EQ(mein_plan::schritt_kurz({{"titel", {{"a", 1}}}}),
              (json{{"titel", {{"a", 1}}}, {"zeit", nullptr}, {"bereich", nullptr}, {"status", nullptr}}));
}

TEST(Kennzahl, TextUndAnteilAusDerAngabe) {
    struct Fall {
        json kennzahl;
        std::optional<std::string> text;
        std::optional<double> anteil;
    };
    const std::vector<Fall> faelle = {
        {{{"wert", "3 von 10"}, {"text", "Kapitel"}}, "3 von 10 Kapitel", 30.0},
        {{{"wert", "3,5 von 7"}}, "3,5 von 7", 50.0},
        {{{"wert", "12 von 10"}}, "12 von 10", 100.0},
        {{{"wert", "-2 von 5"}}, "-2 von 5", 0.0},
        {{{"wert", "3 von 0"}}, "3 von 0", std::nullopt},
        {{{"wert", "3 von 10%"}}, "3 von 10%", std::nullopt},
        {{{"wert", "Stand: 3 von 10"}}, "Stand: 3 von 10", std::nullopt},
        {{{"wert", 7}, {"text", "  Kunden  "}}, "7 Kunden", std::nullopt},
        {{{"wert", 2.5}}, "2.5", std::nullopt},
        {{{"wert", " 1 von 4 "}}, " 1 von 4 ", 25.0},
        {{{"wert", "1 von 2"}, {"anteil", 140}}, "1 von 2", 140.0},
    };
    for (const auto& f : faelle) {
        const auto k = mein_plan::kennzahl_lesen({{"kennzahl", f.kennzahl}});
        EXPECT_EQ(k.text, f.text) << f.kennzahl.dump();
        EXPECT_EQ(k.anteil, f.anteil) << f.kennzahl.dump();
    }
}

TEST(Kennzahl, OhneAngabeDieErsteZeileDesStands) {
    const std::string lang(100, 'x');
    struct Fall {
        json plan;
        std::optional<std::string> text;
        std::optional<double> anteil;
    };
    const std::vector<Fall> faelle = {
        {{{"stand", "\n  \n  Ein Satz.  \nmehr"}}, "Ein Satz.", std::nullopt},
        {{{"stand", {{"text", lang}}}}, std::string(80, 'x') + " …", std::nullopt},
        {{{"stand", "  \n \n"}}, std::nullopt, std::nullopt},
        {{{"kennzahl", {{"wert", "  "}, {"anteil", 40}}}, {"stand", "Weiter"}}, "Weiter", 40.0},
        {json::array({1}), std::nullopt, std::nullopt},
    };
    for (const auto& f : faelle) {
        const auto k = mein_plan::kennzahl_lesen(f.plan);
        EXPECT_EQ(k.text, f.text) << f.plan.dump();
        EXPECT_EQ(k.anteil, f.anteil) << f.plan.dump();
    }
}

TEST(Kennzahl, ZahlLesen) {
    struct Fall {
        const char* text;
        std::optional<double> zahl;
    };
    for (const Fall& f : std::vector<Fall>{{" 3,5 ", 3.5},
                                           {"-2", -2.0},
                                           {".5", 0.5},
                                           {"5.", 5.0},
                                           {"1e3", 1000.0},
                                           {"1.000,5", std::nullopt},
                                           {"", std::nullopt},
                                           {"drei", std::nullopt},
                                           {"10%", std::nullopt},
                                           {".", std::nullopt}}) {
        EXPECT_EQ(mein_plan::zahl_lesen(f.text), f.zahl) << f.text;
    }
    EXPECT_TRUE(std::isinf(*mein_plan::zahl_lesen("Inf")));
}

} // namespace
