// The planner lease of several processes on one database file, driven by a manual clock: one
// planner pass per call, no waiting through an interval.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace {

const std::string UEBERNOMMEN =
    "Waechter: Leader uebernommen, 0 verwaiste Manager-Aufgabe(n) neu angestossen "
    "(Waechter an)\n";

struct Prozess {
    ereignisse::ServerZustand zustand;
    laufzeit::PlanerStand stand;
};

class PlanerTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    int64_t jetzt = 1'800'000'000'000; // the manual clock, in ms
    laufzeit::Dienste dienste;

    Prozess prozess(const std::string& besitzer) {
        Prozess p{ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{}), {}};
        p.stand.besitzer = besitzer;
        return p;
    }

    // One pass at time `sekunden` after the start; gives what it printed.
    std::string takt(Prozess& p, int64_t sekunden) {
        testing::internal::CaptureStdout();
        laufzeit::planer_takt(p.zustand, dienste, p.stand, [&] { return jetzt + sekunden * 1000; });
        return testing::internal::GetCapturedStdout();
    }

    std::string besitzer() {
        SQLite::Database db(pfad);
        SQLite::Statement s(db, "SELECT besitzer FROM leader WHERE name='planer'");
        return s.executeStep() ? s.getColumn(0).getString() : "";
    }
};

TEST_F(PlanerTest, UebernahmeErstNachAblaufOderFreigabe) {
    Prozess a = prozess("1-aaaaaaaa"), b = prozess("2-bbbbbbbb"), c = prozess("3-cccccccc");
    EXPECT_EQ(takt(a, 0), UEBERNOMMEN);
    EXPECT_EQ(takt(b, 0), "");
    // a renews at 15 s; then it dies. Before its lease ends nobody takes over.
    EXPECT_EQ(takt(a, 15), "");
    EXPECT_EQ(takt(b, 30), "");
    EXPECT_EQ(takt(b, 34), "");
    EXPECT_EQ(besitzer(), "1-aaaaaaaa");
    EXPECT_EQ(takt(b, 36), UEBERNOMMEN);
    EXPECT_TRUE(b.stand.halter);
    EXPECT_EQ(takt(b, 50), "") << "renewing is no takeover";

    // A released lease is taken at the next pass of another process.
    {
        auto db = b.zustand.db();
        laufzeit::leader_freigeben(db.verbindung(), "planer", "2-bbbbbbbb");
    }
    EXPECT_EQ(takt(c, 51), UEBERNOMMEN);
    EXPECT_EQ(besitzer(), "3-cccccccc");
    EXPECT_EQ(takt(b, 52), "");
    EXPECT_FALSE(b.stand.halter);
}

TEST_F(PlanerTest, AuslaufenderHalterBehaeltDieLeaseOhneArbeit) {
    Prozess a = prozess("1-aaaaaaaa"), b = prozess("2-bbbbbbbb");
    EXPECT_EQ(takt(a, 0), UEBERNOMMEN);
    a.zustand.laeuft_aus->store(true);
    // While it drains it keeps renewing, so the other process never takes over running work.
    for (int64_t t : {15, 30, 45, 60}) {
        EXPECT_EQ(takt(a, t), "");
        EXPECT_EQ(takt(b, t + 10), "") << t;
    }
    EXPECT_EQ(besitzer(), "1-aaaaaaaa");
    // A draining process that holds no lease takes none.
    Prozess c = prozess("3-cccccccc");
    c.zustand.laeuft_aus->store(true);
    EXPECT_EQ(takt(c, 200), "");
    EXPECT_EQ(besitzer(), "1-aaaaaaaa");
    // After its exit gives the lease back, the next pass of another process takes it.
    {
        auto db = a.zustand.db();
        laufzeit::leader_freigeben(db.verbindung(), "planer", "1-aaaaaaaa");
    }
    EXPECT_EQ(takt(b, 71), UEBERNOMMEN);
}

} // namespace
