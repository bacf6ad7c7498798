// Another process holds the database's write lock (as a command of zelta-server does) while the
// real server serves: writes answer 503 after a short wait instead of stalling everyone, reads go on.
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Uhr = std::chrono::steady_clock;

const char* const BELEGT =
    R"({"fehler":"datenbank_belegt","meldung":"Die Datenbank ist gerade belegt. Bitte gleich noch einmal versuchen."})";

class BelegtTest : public test::ServerTest {
  protected:
    std::string token;     // "last seen" just written
    std::string token_alt; // "last seen" due

    void SetUp() override {
        db::oeffnen(db_pfad);
        test::konto_anlegen(db_pfad, {.id = "a", .anzeigename = "Alt"});
        token = test::sitzung_anlegen(db_pfad, {.konto = "a", .zuletzt_at = lib::jetzt_text()});
        token_alt = test::sitzung_anlegen(
            db_pfad, {.konto = "a", .id = "salt", .zuletzt_at = "2020-01-01T00:00:00.000Z"});
    }

    test::HttpAntwort name_setzen(const std::string& name) {
        return test::anfrage(port, "PATCH", "/api/v1/ich",
                             {.token = token, .koerper = R"({"anzeigename":")" + name + "\"}"});
    }
};

TEST_F(BelegtTest, SchreibendeAnfragenAntworten503LesendeLaufenWeiter) {
    starten();
    SQLite::Database fremd(db_pfad, SQLite::OPEN_READWRITE);
    // The planner writes its lease right after the start: wait for it as another process would.
    fremd.setBusyTimeout(5000);
    fremd.exec("BEGIN IMMEDIATE");

    // Several writers at once: the wait is one short stretch for all of them, not one per request
    // behind the process's one lock.
    auto anfang = Uhr::now();
    std::vector<std::future<std::pair<test::HttpAntwort, Uhr::duration>>> schreiber;
    for (int i = 0; i < 6; ++i)
        schreiber.push_back(std::async(std::launch::async, [&, i] {
            auto a = name_setzen("N" + std::to_string(i));
            return std::make_pair(a, Uhr::now() - anfang);
        }));
    for (auto& s : schreiber) {
        auto [a, dauer] = s.get();
        EXPECT_EQ(a.status, 503) << a.koerper;
        EXPECT_EQ(a.koerper, BELEGT);
        EXPECT_LT(dauer, std::chrono::seconds(4));
    }

    // Reading needs no write lock; a due "last seen" is left for a later request.
    auto lesen_anfang = Uhr::now();
    for (const std::string* t : {&token, &token_alt}) {
        auto a = test::anfrage(port, "GET", "/api/v1/ich", {.token = *t});
        EXPECT_EQ(a.status, 200) << a.koerper;
    }
    EXPECT_LT(Uhr::now() - lesen_anfang, std::chrono::seconds(3));
    EXPECT_EQ(wert("SELECT zuletzt_at FROM sitzungen WHERE id='salt'"), "2020-01-01T00:00:00.000Z");
    EXPECT_EQ(wert("SELECT anzeigename FROM konten WHERE id='a'"), "Alt");

    fremd.exec("ROLLBACK");
    EXPECT_EQ(name_setzen("Neu").status, 200);
    EXPECT_EQ(wert("SELECT anzeigename FROM konten WHERE id='a'"), "Neu");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.token = token_alt}).status, 200);
    EXPECT_NE(wert("SELECT zuletzt_at FROM sitzungen WHERE id='salt'"), "2020-01-01T00:00:00.000Z");
}

// A lock that another process holds only briefly is waited for: the request succeeds.
TEST_F(BelegtTest, KurzeFremdeSperreWirdAbgewartet) {
    starten();
    SQLite::Database fremd(db_pfad, SQLite::OPEN_READWRITE);
    // The planner writes its lease right after the start: wait for it as another process would.
    fremd.setBusyTimeout(5000);
    fremd.exec("BEGIN IMMEDIATE");
    auto schreiben = std::async(std::launch::async, [&] { return name_setzen("Neu"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    fremd.exec("ROLLBACK");
    auto a = schreiben.get();
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(wert("SELECT anzeigename FROM konten WHERE id='a'"), "Neu");
}

} // namespace
