// The planner lease of several processes on one database file, driven by a manual clock: one
// planner pass per call, no waiting through an interval.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "test_daten.hpp"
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

namespace {

TEST(LaufzeitZeitbudget, StopptNurDenLaufMitDerEigenenAntwort) {
    test::TempOrdner ordner;
    const std::string pfad = ordner / "zelta.db";
    auto zustand = ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{});
    test::konto_anlegen(zustand, {.id = "a"});
    {
        auto db = zustand.db();
        db->exec(
            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, geaendert_at, "
            "modus, "
            "agent_id) VALUES ('c', 'a', 'M', 'lokal', 'm', 0, 't', 't', 'automatisch', 'g');"
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
            "('g', 'a', 'manager', 'M', 'c', 't');"
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, nachricht_id, "
            "ergebnis) VALUES ('l', 'a', 'g', 'hand', 'x', 'laeuft', 't', 'n1', NULL), "
            "('f', 'a', 'g', 'hand', 'y', 'braucht_dich', 't', 'n2', 'bisher'), "
            "('e', 'a', 'g', 'hand', 'z', 'fertig', 't', 'n3', 'fertig')");
    }
    struct Fall {
        std::string aufgabe, nachricht;
        bool handelt;
        std::string danach;
    };
    const std::string meldung = "Budget erreicht (Zeit: 2 s) – gestoppt, keine weiteren Aufrufe.";
    const std::vector<Fall> faelle = {
        {"l", "n-alt", false, "laeuft|-"}, // a later run of the task: not this guard's business
        {"e", "n3", false, "fertig|-"},
        {"l", "n1", true, "braucht_dich|" + meldung},
        {"f", "n2", true, "braucht_dich|" + meldung},
    };
    for (const auto& f : faelle) {
        EXPECT_EQ(laufzeit::zeitbudget_pruefen(zustand, f.aufgabe, f.nachricht, "c", "a", 2), f.handelt)
            << f.aufgabe;
        EXPECT_EQ(
            test::sql_wert(pfad, "SELECT zustand || '|' || COALESCE(fehler, '-') FROM aufgaben WHERE id='" +
                                     f.aufgabe + "'"),
            f.danach);
    }
    EXPECT_EQ(test::sql_wert(pfad, "SELECT ergebnis FROM aufgaben WHERE id='f'"), "bisher");

    struct Sek {
        std::optional<std::string> budget;
        std::optional<uint64_t> sekunden;
    };
    for (const auto& s : std::vector<Sek>{{std::nullopt, std::nullopt},
                                          {R"({"sekunden":0.2})", 1},
                                          {R"({"sekunden":30})", 30},
                                          {R"({"sekunden":"10"})", std::nullopt},
                                          {R"({"tokens":5})", std::nullopt},
                                          {"kein json", std::nullopt}})
        EXPECT_EQ(laufzeit::budget_sekunden(s.budget), s.sekunden) << s.budget.value_or("-");
}

} // namespace

namespace {

TEST(LaufzeitSchritte, VorhandenesBleibt) {
    test::TempOrdner ordner;
    SQLite::Database v = db::oeffnen(ordner / "zelta.db");
    EXPECT_EQ(laufzeit::schritt_vermerken(v, "prog_x", "2026-01-01T00:00:00.000Z"), 1);
    EXPECT_EQ(laufzeit::schritt_vermerken(v, "prog_x", "2027-01-01T00:00:00.000Z"), 0);
    EXPECT_EQ(test::sql_wert(ordner / "zelta.db", "SELECT at FROM schema_stand WHERE name='prog_x'"),
              "2026-01-01T00:00:00.000Z");
    db::einstellung_setzen(v, "k", "vom Nutzer");
    EXPECT_EQ(laufzeit::einstellung_vorbelegen(v, "k", "vorgabe"), 0);
    EXPECT_EQ(laufzeit::einstellung_vorbelegen(v, "neu", "vorgabe"), 1);
    EXPECT_EQ(db::einstellung_lesen(v, "k"), "vom Nutzer");
    EXPECT_EQ(db::einstellung_lesen(v, "neu"), "vorgabe");
    EXPECT_EQ(laufzeit::fassung_quelle_setzen(v, "gibt-es-nicht", 1, "q"), 0);
}

} // namespace
