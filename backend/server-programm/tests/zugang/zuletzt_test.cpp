// "Last seen" of sessions and program tokens through the real server: written at most once a minute,
// and a request that only reads writes nothing in between.
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <chrono>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>

namespace {

std::string vor_sekunden(int64_t sekunden) {
    return lib::zeit_text_aus_ms(lib::jetzt_ms() - sekunden * 1000);
}

class ZuletztTest : public test::ServerTest {
  protected:
    void SetUp() override { db::oeffnen(db_pfad); }

    // A program token of the account for GET /api/v1/ich; returns the token.
    std::string programm_token(const std::string& konto, const std::optional<std::string>& zuletzt) {
        std::string token = "zxpr_" + lib::zufall_kennung(32);
        SQLite::Database d(db_pfad, SQLite::OPEN_READWRITE);
        SQLite::Statement s(d, "INSERT INTO programm_tokens(id, konto_id, name, token_hash, bereich, "
                               "erstellt_at, zuletzt_at) VALUES (?1, ?1, 'n', ?2, '/api/v1/ich', 't', ?3)");
        s.bind(1, konto);
        s.bind(2, lib::sha256_hex(token));
        db::binden(s, 3, zuletzt);
        s.exec();
        return token;
    }

    std::optional<std::string> zuletzt(const std::string& abfrage) {
        std::string w = wert(abfrage);
        if (w == "<NULL>")
            return std::nullopt;
        return w;
    }
};

TEST_F(ZuletztTest, HoechstensEinmalJeMinute) {
    struct Fall {
        const char* name;
        std::optional<std::string> zuletzt;
        bool geschrieben;
    };
    const Fall faelle[] = {
        {"eben", vor_sekunden(2), false},
        {"vor 45 s", vor_sekunden(45), false},
        {"vor 61 s", vor_sekunden(61), true},
        {"vor einem Tag", vor_sekunden(86400), true},
        {"unlesbar", "t", true},
        // The clock was set back since: waiting for it would keep the value for an hour.
        {"in der Zukunft", lib::zeitpunkt_in_sekunden(3600), true},
        {"nie (nur Programm-Token)", std::nullopt, true},
    };
    struct Zugang {
        std::string konto, token;
        const Fall* fall;
        bool programm;
    };
    std::vector<Zugang> zugaenge;
    for (const auto& f : faelle) {
        size_t i = zugaenge.size();
        if (f.zuletzt) {
            std::string konto = "s" + std::to_string(i);
            test::konto_anlegen(db_pfad, {.id = konto});
            zugaenge.push_back({konto,
                                test::sitzung_anlegen(db_pfad, {.konto = konto, .zuletzt_at = *f.zuletzt}),
                                &f, false});
        }
        std::string konto = "p" + std::to_string(i);
        test::konto_anlegen(db_pfad, {.id = konto});
        zugaenge.push_back({konto, programm_token(konto, f.zuletzt), &f, true});
    }
    starten();

    int64_t vorher = lib::jetzt_ms();
    for (const auto& z : zugaenge) {
        std::string art = z.programm ? "Programm-Token " : "Sitzung ";
        auto a = test::anfrage(port, "GET", "/api/v1/ich", {.token = z.token});
        ASSERT_EQ(a.status, 200) << art << z.fall->name << ": " << a.koerper;
        std::vector<std::string> abfragen;
        if (z.programm) {
            abfragen = {"SELECT zuletzt_at FROM programm_tokens WHERE konto_id='" + z.konto + "'"};
        } else {
            abfragen = {"SELECT zuletzt_at FROM sitzungen WHERE konto_id='" + z.konto + "'",
                        "SELECT zuletzt_at FROM geraete WHERE konto_id='" + z.konto + "'"};
        }
        for (const auto& abfrage : abfragen) {
            auto jetzt = zuletzt(abfrage);
            if (!z.fall->geschrieben) {
                EXPECT_EQ(jetzt, z.fall->zuletzt) << art << z.fall->name << ": " << abfrage;
                continue;
            }
            ASSERT_TRUE(jetzt.has_value()) << art << z.fall->name << ": " << abfrage;
            auto ms = lib::rfc3339_ms(*jetzt);
            ASSERT_TRUE(ms.has_value()) << *jetzt;
            EXPECT_GE(*ms, vorher) << art << z.fall->name << ": " << abfrage;
            EXPECT_LE(*ms, lib::jetzt_ms()) << art << z.fall->name << ": " << abfrage;
        }
    }
}

// Seen from another connection, a commit of the server changes PRAGMA data_version; requests that
// only read must leave it alone.
TEST_F(ZuletztTest, LesendeAnfragenSchreibenNichts) {
    test::konto_anlegen(db_pfad, {.id = "a"});
    std::string token = test::sitzung_anlegen(db_pfad, {.konto = "a", .zuletzt_at = vor_sekunden(1)});
    starten();
    // The planner takes its lease once at the start; only then is the file quiet.
    ASSERT_TRUE(test::warten_bis([&] { return wert("SELECT count(*) FROM leader") == "1"; }));

    // The account's first view gives it its Main manager; that write comes once.
    ASSERT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.token = token}).status, 200);
    ASSERT_EQ(wert("SELECT count(*) FROM agenten WHERE konto_id='a' AND name='Main'"), "1");

    SQLite::Database beobachter(db_pfad, SQLite::OPEN_READWRITE);
    auto stand = [&] { return beobachter.execAndGet("PRAGMA data_version").getInt64(); };
    auto lease = [&] { return beobachter.execAndGet("SELECT bis FROM leader").getString(); };
    // The planner renews its lease every 15 s; a window in which it did is measured again, so that
    // only the requests themselves are judged.
    bool ruhig = false;
    for (int versuch = 0; versuch < 3 && !ruhig; ++versuch) {
        const std::string lease_vorher = lease();
        const int64_t anfang = stand();
        for (int i = 0; i < 10; ++i) {
            for (const char* ziel : {"/api/v1/ich", "/api/v1/chats"}) {
                EXPECT_EQ(test::anfrage(port, "GET", ziel, {.token = token}).status, 200) << ziel;
                EXPECT_EQ(test::anfrage(port, "GET", ziel, {.cookie = token}).status, 200) << ziel;
            }
        }
        const bool gleich = stand() == anfang;
        if (lease() == lease_vorher) {
            EXPECT_TRUE(gleich) << "reading requests wrote to the database";
            ruhig = true;
        }
    }
    EXPECT_TRUE(ruhig) << "the planner renewed its lease in every window";

    // Once the minute has passed, the next request writes again (the observer does see commits).
    beobachter.exec("UPDATE sitzungen SET zuletzt_at='" + vor_sekunden(120) + "'");
    int64_t vor_dem_schreiben = stand();
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.token = token}).status, 200);
    EXPECT_NE(stand(), vor_dem_schreiben);
}

// A checked session is remembered until the database changes: every change another connection
// commits (here the test's own, as another process would) is seen by the very next request, and a
// session whose time runs out without any commit ends at that time.
TEST_F(ZuletztTest, GepruefteSitzungFolgtJederAenderung) {
    test::konto_anlegen(db_pfad, {.id = "a", .anzeigename = "Alt"});
    test::chat_anlegen(db_pfad, {.id = "c1", .konto = "a", .titel = "Eins"});
    std::string token = test::sitzung_anlegen(db_pfad, {.konto = "a", .zuletzt_at = vor_sekunden(1)});
    std::string kurz =
        test::sitzung_anlegen(db_pfad, {.konto = "a",
                                        .id = "kurz",
                                        .ablauf_at = lib::zeit_text_aus_ms(lib::jetzt_ms() + 4000),
                                        .zuletzt_at = vor_sekunden(1)});
    starten();
    ASSERT_TRUE(test::warten_bis([&] { return wert("SELECT count(*) FROM leader") == "1"; }));
    auto ich = [&](const std::string& t) { return test::anfrage(port, "GET", "/api/v1/ich", {.token = t}); };
    auto chats = [&] {
        auto a = test::anfrage(port, "GET", "/api/v1/chats", {.token = token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return a.koerper;
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ich(token).status, 200);
        ASSERT_EQ(ich(kurz).status, 200);
        EXPECT_EQ(chats().find("Zwei"), std::string::npos);
    }
    sql("UPDATE konten SET anzeigename='Neu' WHERE id='a'");
    EXPECT_NE(ich(token).koerper.find("\"Neu\""), std::string::npos);
    sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at) SELECT 'c2', "
        "konto_id, 'Zwei', anbieter, modell, erstellt_at, geaendert_at FROM chats WHERE id='c1'");
    EXPECT_NE(chats().find("Zwei"), std::string::npos);
    sql("UPDATE konten SET gesperrt_at='t' WHERE id='a'");
    EXPECT_EQ(ich(token).status, 403);
    sql("UPDATE konten SET gesperrt_at=NULL WHERE id='a'");
    EXPECT_EQ(ich(token).status, 200);
    sql("DELETE FROM sitzungen WHERE token_hash='" + lib::sha256_hex(token) + "'");
    EXPECT_EQ(ich(token).status, 401);

    // No commit in between: the short session ends by its own time.
    ASSERT_EQ(ich(kurz).status, 200);
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::milliseconds(
        lib::rfc3339_ms(wert("SELECT ablauf_at FROM sitzungen WHERE id='kurz'")).value() + 200)));
    EXPECT_EQ(ich(kurz).status, 401);
}

} // namespace
