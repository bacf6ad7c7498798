// The claim of a ready step and the plan written into the step list, on the real database file.
#include <gtest/gtest.h>

#include "arbeitsstil/rollenlauf.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

class Schrittliste : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    std::optional<int64_t> belegen(int64_t platz) {
        auto db = zustand.db();
        auto b = team::schritt_belegen(db.verbindung(), "r", platz);
        return b ? std::optional<int64_t>(b->nr) : std::nullopt;
    }
    std::string wert(const std::string& abfrage) { return test::sql_wert(ordner / "zelta.db", abfrage); }
};

TEST_F(Schrittliste, BelegtNurBereiteSchritteUndJedenNurEinmal) {
    {
        auto db = zustand.db();
        team::schritte_anlegen(db.verbindung(), "r", {{"alt", "klein", {}}});
        team::schritte_anlegen(db.verbindung(), "r",
                               {{"eins", "klein", {}},
                                {"zwei", "klein", {1}},
                                {"drei", "schwer", {}},
                                {"vier", "klein", {}},
                                {"fuenf", "klein", {9}}});
        db->exec(
            "UPDATE lauf_schritte SET erst_nach='wort' WHERE nr=4; UPDATE lauf_schritte SET abgegeben_von=2 "
            "WHERE nr=1");
    }
    EXPECT_EQ(wert("SELECT group_concat(nr || titel, ',') FROM lauf_schritte"),
              "1eins,2zwei,3drei,4vier,5fuenf");
    // Maker 2 gave step 1 back: it takes the next ready step, another maker takes step 1; step 4's
    // unreadable predecessor list counts as none.
    EXPECT_EQ(belegen(2), 3);
    EXPECT_EQ(belegen(1), 1);
    EXPECT_EQ(belegen(1), 4);
    EXPECT_EQ(belegen(3), std::nullopt); // step 2 waits for 1, step 5 for a step that does not exist
    zustand.db()->exec("UPDATE lauf_schritte SET zustand='fertig' WHERE nr=1");
    EXPECT_EQ(belegen(3), 2);
    EXPECT_EQ(belegen(3), std::nullopt);
    EXPECT_EQ(
        wert("SELECT group_concat(nr || ':' || belegt_von, ',') FROM lauf_schritte WHERE zustand='belegt'"),
        "2:3,3:2,4:1");
    {
        auto db = zustand.db();
        EXPECT_EQ(team::schritt_zurueckgeben(db.verbindung(), "r", 3, "Der Prüfer meldet:\n- x"), 1);
    }
    EXPECT_EQ(
        wert("SELECT zustand || '|' || hinweis || '|' || COALESCE(belegt_von, '-') FROM lauf_schritte WHERE "
             "nr=3"),
        "wartet|Der Prüfer meldet:\n- x|-");
}

TEST_F(Schrittliste, NeueUndGeteilteSchritteEndenBeiSechzigJeLauf) {
    std::vector<team::PlanZeile> plan(59, team::PlanZeile{"s", "klein", {}});
    auto neu = [&](const std::string& titel) {
        auto db = zustand.db();
        return team::neuer_schritt(db.verbindung(), "r", "cm1", titel, {}, nlohmann::json::object());
    };
    auto teilen = [&] {
        auto db = zustand.db();
        return team::schritt_teilen(db.verbindung(), "r", 2, "a", "b");
    };
    {
        auto db = zustand.db();
        team::schritte_anlegen(db.verbindung(), "r", plan);
        team::schritte_anlegen(db.verbindung(), "anderer", plan);
        db->exec(
            "UPDATE lauf_schritte SET zustand='belegt', belegt_von=1, belegt_chat='cm1' WHERE lauf_id='r' "
            "AND nr=1");
    }
    // The 60th step is still taken; another run's steps do not count.
    auto erg = neu("sechzig");
    ASSERT_TRUE(std::holds_alternative<std::optional<int64_t>>(erg));
    EXPECT_EQ(std::get<std::optional<int64_t>>(erg), 60);
    for (auto versuch : {neu("mehr"), teilen()}) {
        ASSERT_TRUE(std::holds_alternative<team::DbFehler>(versuch));
        EXPECT_EQ(std::get<team::DbFehler>(versuch).text, "Höchstens 60 Schritte je Lauf – nichts angelegt.");
    }
    EXPECT_EQ(wert("SELECT COUNT(*) || ' ' || MAX(nr) || ' ' || (SELECT titel FROM lauf_schritte WHERE "
                   "lauf_id='r' AND nr=2) FROM lauf_schritte WHERE lauf_id='r'"),
              "60 60 s");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM lauf_nachrichten WHERE text LIKE 'Neuer Schritt%'"), "1");
}

} // namespace
