// Provider limits: the verdict table, reset times read from provider texts at a fixed now, and
// marking a subscription.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace {

int64_t ms(const char* zeit) {
    return *lib::rfc3339_ms(zeit);
}

TEST(Grenzen, Befunde) {
    struct Fall {
        const char* code;
        const char* text;
        const char* fenster; // nullptr: no verdict
        bool mit_reset;
    };
    const Fall faelle[] = {
        {"abo_neu_anmelden", "You've hit your weekly limit · resets 3pm", "anmeldung", false},
        {"anbieter_fehler", "Overloaded: usage limit", nullptr, false},
        {"anbieter_fehler", "Claude usage limit reached", "5h", false},
        {"anbieter_fehler", "Weekly usage limit reached", "7d", false},
        {"anbieter_fehler", "OPUS LIMIT reached", "7d", false},
        {"anbieter_fehler", "5-hour limit reached ∙ resets 3pm (Europe/Berlin)", "5h", true},
        {"anbieter_fehler", "weekly limit and 5-hour limit", "7d", false},
        {"grenze_erreicht", "", "5h", false},
        {"Grenze_erreicht", "", nullptr, false},
        {"anbieter_netz", "connection reset by peer", nullptr, false},
        {"anbieter_fehler", "error: rate_limit_error", "5h", false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.text);
        auto befund = oauth::limit_erkennen(f.code, f.text, ms("2026-01-10T09:00:00Z"));
        if (!f.fenster) {
            EXPECT_FALSE(befund);
            continue;
        }
        ASSERT_TRUE(befund);
        EXPECT_STREQ(befund->fenster, f.fenster);
        EXPECT_EQ(befund->reset.has_value(), f.mit_reset);
    }
    EXPECT_EQ(api_abo::grenze_erkennen("x", "5 hour limit, resets 3pm", ms("2026-01-10T09:00:00Z"))->reset,
              std::optional<std::string>("2026-01-10T14:00:00.000Z"));
}

TEST(Grenzen, ResetTexte) {
    struct Fall {
        const char* text;
        const char* jetzt;
        const char* erwartet; // nullptr: nothing
    };
    const Fall faelle[] = {
        {"resets 3pm", "2026-01-10T09:00:00.000Z", "2026-01-10T14:00:00.000Z"}, // today
        {"resets 3pm", "2026-01-10T14:00:00.000Z", "2026-01-11T14:00:00.000Z"}, // exactly then: tomorrow
        {"Limit resets 3pm", "2026-01-10T15:00:00.000Z", "2026-01-11T14:00:00.000Z"}, // past: tomorrow
        {"resets 3:30PM (Asia/Tokyo)", "2026-01-10T00:00:00.000Z", "2026-01-10T06:30:00.000Z"},
        {"Resets Jan 5, 3:30pm (America/New_York)", "2026-01-05T23:00:00.000Z", "2026-01-05T20:30:00.000Z"},
        {"Resets Jan 5, 3:30pm (America/New_York)", "2026-01-07T12:00:00.000Z", "2027-01-05T20:30:00.000Z"},
        {"resets Feb 29 at 9am (UTC)", "2026-02-01T00:00:00.000Z", nullptr},
        {"resets Feb 29 at 9am (UTC)", "2028-02-01T00:00:00.000Z", "2028-02-29T09:00:00.000Z"},
        {"resets on March 3rd, 9am (UTC)", "2026-02-01T00:00:00.000Z", "2026-03-03T09:00:00.000Z"},
        {"resets Foo 3, 9am (UTC)", "2026-02-01T00:00:00.000Z", nullptr},
        // The clocks go forward at 02:00 in Berlin: 2:30 does not exist that day, at any hour.
        {"resets 2:30am (Europe/Berlin)", "2026-03-28T23:30:00.000Z", nullptr},
        {"resets 2:30am (Europe/Berlin)", "2026-03-29T12:00:00.000Z", nullptr},
        // ... and back: 2:30 occurs twice, the first one counts.
        {"resets 2:30am (Europe/Berlin)", "2026-10-24T23:00:00.000Z", "2026-10-25T00:30:00.000Z"},
        {"resets 3pm (Mars/Olympus)", "2026-07-01T08:00:00.000Z", "2026-07-01T13:00:00.000Z"},
        {"resets 13pm", "2026-01-10T09:00:00.000Z", nullptr},
        {"resets 13am (UTC)", "2026-01-10T09:00:00.000Z", "2026-01-10T13:00:00.000Z"},
        {"resets 0pm (UTC)", "2026-01-10T09:00:00.000Z", "2026-01-10T12:00:00.000Z"},
        {"resets 12am (UTC)", "2026-01-10T09:00:00.000Z", "2026-01-11T00:00:00.000Z"},
        {"no time here", "2026-01-10T09:00:00.000Z", nullptr},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::string(f.text) + " @ " + f.jetzt);
        auto r = abo_stufe::reset_zeit_lesen(f.text, ms(f.jetzt));
        if (f.erwartet)
            EXPECT_EQ(r, std::optional<std::string>(f.erwartet));
        else
            EXPECT_FALSE(r) << *r;
    }
}

TEST(Grenzen, PlanStufen) {
    EXPECT_EQ(abo_stufe::plan_stufe_bestimmen(" X5 "), 1);
    EXPECT_EQ(abo_stufe::plan_stufe_bestimmen("ULTRA"), 0);
    EXPECT_EQ(abo_stufe::plan_stufe_bestimmen("x20"), 0);
    EXPECT_EQ(abo_stufe::plan_stufe_bestimmen("x50"), 2);
    EXPECT_EQ(abo_stufe::plan_stufe_bestimmen(std::nullopt), 2);
}

class LimitVermerken : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        zustand.db()->exec(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, plan, reset_7d_at, erstellt_at, "
            "geaendert_at) VALUES ('u','a','claude','abo','U',' Ultra ',NULL,'t','t'), "
            "('p','a','claude','abo','P','pro','2026-01-12T00:00:00.000Z','t','t')");
    }
    std::string zeile(const char* id) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT COALESCE(auslastung_5h,'-') || '|' || COALESCE(reset_5h_at,'-') "
                            "|| '|' || COALESCE(auslastung_7d,'-') || '|' || COALESCE(reset_7d_at,'-') "
                            "|| '|' || COALESCE(anmeldung_abgelaufen_at,'-') FROM abos WHERE id=?1");
        s.bind(1, id);
        s.executeStep();
        return s.getColumn(0).getString();
    }
};

TEST_F(LimitVermerken, FensterUndReset) {
    int64_t jetzt = ms("2026-01-10T09:00:00.000Z");
    {
        auto db = zustand.db();
        // "5h" on the largest plan fills the 7-day window, 15 minutes without a reset of its own.
        EXPECT_EQ(abo_stufe::limit_vermerken(db, "u", {std::nullopt, "5h"}, jetzt),
                  std::optional<std::string>("2026-01-10T09:15:00.000Z"));
        EXPECT_EQ(abo_stufe::limit_vermerken(db, "p", {std::nullopt, "5h"}, jetzt),
                  std::optional<std::string>("2026-01-10T09:15:00.000Z"));
        // "7d" keeps a stored reset that lies ahead, else one hour.
        EXPECT_EQ(abo_stufe::limit_vermerken(db, "p", {std::nullopt, "7d"}, jetzt),
                  std::optional<std::string>("2026-01-12T00:00:00.000Z"));
        EXPECT_EQ(abo_stufe::limit_vermerken(db, "p", {std::nullopt, "7d"}, ms("2026-01-13T00:00:00.000Z")),
                  std::optional<std::string>("2026-01-13T01:00:00.000Z"));
        EXPECT_FALSE(abo_stufe::limit_vermerken(db, "fehlt", {std::nullopt, "7d"}, jetzt));
        EXPECT_FALSE(abo_stufe::limit_vermerken(db, "u", {std::nullopt, "anmeldung"}, jetzt));
        EXPECT_FALSE(abo_stufe::limit_vermerken(db, "u", {std::nullopt, "anmeldung"}, jetzt + 5000));
    }
    EXPECT_EQ(zeile("u"), "-|-|100.0|2026-01-10T09:15:00.000Z|2026-01-10T09:00:00.000Z");
    EXPECT_EQ(zeile("p"), "100.0|2026-01-10T09:15:00.000Z|100.0|2026-01-13T01:00:00.000Z|-");
}

} // namespace
