// The command line of zelta-server, run as a real child process.
#include "test_hilfen.hpp"

#include "programm/programm.hpp"

#include <chrono>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(Befehle, UnbekannteWorteOeffnenNichts) {
    test::TempOrdner t;
    std::string db = t / "zelta.db";
    for (const char* wort : {"hilfe", "HELP", "aufgaben"}) {
        auto e = test::befehl({wort, "pause", "x"}, {{"ZELTA_DB", db}, {"HOME", t.pfad().string()}});
        EXPECT_EQ(e.code, 2) << wort;
        EXPECT_EQ(e.aus, "");
        std::string erwartet = std::string("Unbekannter Befehl „") + wort +
                               "“ – es wurde nichts gestartet, die Datenbank blieb unberührt.\n\n" +
                               programm::hilfe_text() + "\n";
        EXPECT_EQ(e.fehler, erwartet) << wort;
    }
    EXPECT_FALSE(fs::exists(db));
}

TEST(Befehle, HilfeUndProbe) {
    test::TempOrdner t;
    for (const char* wort : {"help", "--help", "-h"}) {
        auto e = test::befehl({wort}, {{"HOME", t.pfad().string()}});
        EXPECT_EQ(e.code, 0);
        EXPECT_EQ(e.aus, programm::hilfe_text() + "\n");
        EXPECT_EQ(e.fehler, "");
    }
    std::string hilfe = programm::hilfe_text();
    EXPECT_EQ(hilfe.rfind("zelta-server ohne Argument startet den Server", 0), 0u);
    EXPECT_EQ(std::count(hilfe.begin(), hilfe.end(), '\n'), 11);
    auto p = test::befehl({"--probe"}, {{"HOME", t.pfad().string()}});
    EXPECT_EQ(p.code, 0);
    EXPECT_EQ(p.aus, "zelta-server 0.1.0\n");
    EXPECT_TRUE(fs::is_empty(t.pfad()));
}

TEST(Befehle, Einstellung) {
    test::TempOrdner t;
    std::string db = t / "zelta.db";
    test::Umgebung umgebung = {{"ZELTA_DB", db}, {"HOME", t.pfad().string()}};

    auto zu_wenig = test::befehl({"einstellung", "a"}, umgebung);
    EXPECT_EQ(zu_wenig.code, 2);
    EXPECT_EQ(zu_wenig.fehler, "Aufruf: zelta-server einstellung <schluessel> <wert>\n");
    EXPECT_FALSE(fs::exists(db));

    for (const char* wert : {"eins", "zwei"}) {
        auto e = test::befehl({"einstellung", "registrieren", wert, "ueberzaehlig"}, umgebung);
        EXPECT_EQ(e.code, 0) << e.fehler;
        EXPECT_EQ(e.aus, "gesetzt: registrieren\n");
    }
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("SELECT wert FROM einstellungen WHERE schluessel='registrieren'").getString(),
              "zwei");
}

// A sub-command waits out another process's write lock far longer than the server's 2 s.
TEST(Befehle, WartetLaengerAufDieDatenbank) {
    test::TempOrdner t;
    std::string db = t / "zelta.db";
    test::Umgebung umgebung = {{"ZELTA_DB", db}, {"HOME", t.pfad().string()}};
    ASSERT_EQ(test::befehl({"einstellung", "registrieren", "eins"}, umgebung).code, 0);
    SQLite::Database fremd(db, SQLite::OPEN_READWRITE);
    fremd.exec("BEGIN IMMEDIATE");
    std::thread loesen([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        fremd.exec("COMMIT");
    });
    auto anfang = std::chrono::steady_clock::now();
    auto e = test::befehl({"einstellung", "registrieren", "zwei"}, umgebung);
    auto dauer = std::chrono::steady_clock::now() - anfang;
    loesen.join();
    EXPECT_EQ(e.code, 0) << e.fehler;
    EXPECT_GE(dauer, std::chrono::milliseconds(2900));
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("SELECT wert FROM einstellungen WHERE schluessel='registrieren'").getString(),
              "zwei");
}

TEST(Befehle, DatenbankPfadVorgabeLiegtImAppOrdner) {
    test::TempOrdner t;
    // Only einrichten and uebernahme create the folder; other commands fail without it.
    auto ohne = test::befehl({"einstellung", "x", "y"}, {{"ZELTA_APP_ORDNER", t.pfad().string()}});
    EXPECT_EQ(ohne.code, 101);
    EXPECT_EQ(ohne.fehler.rfind("Datenbank oeffnen: ", 0), 0u) << ohne.fehler;
    fs::create_directories(t.pfad() / "daten" / "server");
    auto e = test::befehl({"einstellung", "x", "y"}, {{"ZELTA_APP_ORDNER", t.pfad().string()}});
    EXPECT_EQ(e.code, 0) << e.fehler;
    EXPECT_TRUE(fs::exists(t.pfad() / "daten" / "server" / "zelta.db"));
    EXPECT_TRUE(fs::exists(t.pfad() / "daten" / "server" / "zelta.db.schluessel"));
}

} // namespace
