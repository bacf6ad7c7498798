// The monthly API budget: billing month boundaries and today's even share of what is left.
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "pool/api_guthaben.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

system_clock::time_point zeit(int j, unsigned m, unsigned t, int stunde = 12) {
    return sys_days(year(j) / month(m) / day(t)) + hours(stunde);
}

sys_days datum(int j, unsigned m, unsigned t) {
    return sys_days(year(j) / month(m) / day(t));
}

TEST(ApiGuthaben, Monatsgrenzen) {
    struct Fall {
        system_clock::time_point jetzt;
        unsigned reset_tag;
        sys_days beginn;
        sys_days folge;
    };
    const Fall faelle[] = {
        {zeit(2026, 3, 15), 1, datum(2026, 3, 1), datum(2026, 4, 1)},
        {zeit(2026, 3, 15), 20, datum(2026, 2, 20), datum(2026, 3, 20)},
        {zeit(2026, 3, 20, 0), 20, datum(2026, 3, 20), datum(2026, 4, 20)},
        {zeit(2026, 1, 5), 10, datum(2025, 12, 10), datum(2026, 1, 10)},
        // Day 31 counts as the 28th in every month, not as the month's last day.
        {zeit(2026, 2, 28), 31, datum(2026, 2, 28), datum(2026, 3, 28)},
        {zeit(2026, 2, 27), 31, datum(2026, 1, 28), datum(2026, 2, 28)},
        {zeit(2026, 3, 30), 31, datum(2026, 3, 28), datum(2026, 4, 28)},
        {zeit(2026, 2, 27), 0, datum(2026, 2, 1), datum(2026, 3, 1)},
    };
    for (const auto& f : faelle) {
        auto beginn = api_guthaben::monatsbeginn_berechnen(f.jetzt, f.reset_tag);
        EXPECT_EQ(beginn, f.beginn) << f.reset_tag;
        EXPECT_EQ(api_guthaben::folgemonat_berechnen(beginn), f.folge) << f.reset_tag;
    }
}

class Guthaben : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::unique_ptr<db::Datenbank> datenbank;

    void SetUp() override { datenbank = std::make_unique<db::Datenbank>(db::oeffnen(ordner / "zelta.db")); }
    void setzen(const std::string& schluessel, const std::string& wert) {
        db::einstellung_setzen(datenbank->sperren().verbindung(), schluessel, wert);
    }
    bool frei(system_clock::time_point jetzt) {
        auto db = datenbank->sperren();
        return api_guthaben::tagesanteil_frei(db, "a1", jetzt);
    }
};

TEST_F(Guthaben, TagesanteilGegenVerbrauch) {
    // 2026-03-27: five days are left of the billing month that started on March 1st.
    const auto jetzt = zeit(2026, 3, 27);
    EXPECT_TRUE(frei(jetzt)); // no spend record at all
    struct Fall {
        const char* satz;
        bool frei;
    };
    const Fall faelle[] = {
        {R"({"seit":"2026-03-01","monat_usd":150,"tag":"2026-03-27","heute_usd":10})", true},
        {R"({"seit":"2026-03-01","monat_usd":150,"tag":"2026-03-27","heute_usd":13})", false},
        {R"({"seit":"2026-03-01","monat_usd":150,"tag":"2026-03-27","heute_usd":12.5})", false},
        {R"({"seit":"2026-03-01","monat_usd":200,"tag":"2026-03-26","heute_usd":0})", false},
        // Spend of yesterday: nothing spent today yet, 50 left over five days.
        {R"({"seit":"2026-03-01","monat_usd":150,"tag":"2026-03-26","heute_usd":40})", true},
        // A record of the previous billing month counts as no spend.
        {R"({"seit":"2026-02-01","monat_usd":199,"tag":"2026-03-27","heute_usd":100})", true},
        {"kein json", true},
        {R"({"seit":"2026-03-01","monat_usd":"150","tag":"2026-03-27","heute_usd":10})", true},
    };
    for (const auto& f : faelle) {
        setzen("api.verbrauch.a1", f.satz);
        EXPECT_EQ(frei(jetzt), f.frei) << f.satz;
    }
}

TEST_F(Guthaben, LetzterTagUndEinstellungen) {
    // On the last day of the billing month the whole remainder is today's share.
    setzen("api.verbrauch.a1", R"({"seit":"2026-03-01","monat_usd":190,"tag":"2026-03-31","heute_usd":9})");
    EXPECT_TRUE(frei(zeit(2026, 3, 31)));
    setzen("api.monat.a1.usd", " 190 "); // nothing left once today began
    EXPECT_FALSE(frei(zeit(2026, 3, 31)));
    setzen("api.monat.a1.usd", "viel");
    EXPECT_TRUE(frei(zeit(2026, 3, 31)));
    // A reset day that is not a number behaves like day 1; the general setting applies without
    // the subscription's own.
    auto db = datenbank->sperren();
    db::einstellung_setzen(db.verbindung(), "api.monat.reset_tag", "15");
    EXPECT_EQ(api_guthaben::reset_tag_lesen(db, "a1"), 15u);
    db::einstellung_setzen(db.verbindung(), "api.monat.a1.reset_tag", "+7");
    EXPECT_EQ(api_guthaben::reset_tag_lesen(db, "a1"), 7u);
    db::einstellung_setzen(db.verbindung(), "api.monat.a1.reset_tag", "sieben");
    EXPECT_EQ(api_guthaben::reset_tag_lesen(db, "a1"), 1u);
    EXPECT_DOUBLE_EQ(api_guthaben::monatsbudget_lesen(db, "fehlt"), 200.0);
}

} // namespace
