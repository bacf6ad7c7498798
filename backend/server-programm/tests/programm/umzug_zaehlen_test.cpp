#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace fs = std::filesystem;

namespace {

const char* const KOPF =
    "email\tchats\tnachrichten\twerkzeug_aufrufe\tprojekte\tagenten\taufgaben\tgedaechtnis\t"
    "artefakte\tartefakt_daten\tentscheidungen\trechte_regeln\tdatei_staende\tchat_aufgaben\t"
    "verdichtungen\tordner_bytes\n";

class UmzugZaehlen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string db_pfad = ordner / "zelta.db";
    test::Umgebung umgebung = {{"ZELTA_DB", db_pfad}, {"HOME", ordner.pfad().string()}};
};

TEST_F(UmzugZaehlen, ZaehltJeKontoOhneLokaleAgenten) {
    EXPECT_EQ(test::befehl({"umzug-zaehlen"}, umgebung).aus, KOPF) << "leere Datenbank";
    EXPECT_EQ(test::befehl({"umzug-zaehlen", "--json"}, umgebung).aus, "[]\n");
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .email = "Anna@X.de"});
        test::konto_anlegen(db, {.id = "b", .email = "bert@x.de"});
        test::chat_anlegen(db, {.id = "c1", .konto = "a"});
        test::chat_anlegen(db, {.id = "c2", .konto = "a", .agent_id = "manager-1"});
        test::chat_anlegen(db, {.id = "cl", .konto = "a", .agent_id = "lokal:pc"});
        test::chat_anlegen(db, {.id = "cb", .konto = "b"});
        for (const char* chat : {"c1", "c1", "c2", "cl", "cl", "cb"})
            test::nachricht_anlegen(db, {.chat = chat});
        test::nachricht_anlegen(db, {.id = "n1", .chat = "c1"});
        test::nachricht_anlegen(db, {.id = "nl", .chat = "cl"});
        db.exec(
            "INSERT INTO werkzeug_aufrufe (id, nachricht_id, name, args, kurz, zustand, ts) VALUES "
            "('w1', 'n1', 'shell', '{}', '', 'fertig', 't'), ('w2', 'n1', 'shell', '{}', '', 'fertig', 't'), "
            "('w3', 'nl', 'shell', '{}', '', 'fertig', 't')");
        db.exec("INSERT INTO projekte (id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'a', 'P', "
                "'/p', 't')");
        db.exec("INSERT INTO gedaechtnis (id, konto_id, text, erstellt_at) VALUES ('g1', 'a', 'x', 't'), "
                "('g2', 'a', 'y', 't'), ('g3', 'b', 'z', 't')");
        db.exec("INSERT INTO rechte_regeln (id, konto_id, bereich, art, muster, erstellt_at) VALUES "
                "('r1', 'a', 'konto', 'erlauben', '*', 't')");
    }
    // The work folder: files count, a link to a big folder does not.
    fs::create_directories(ordner.pfad() / "arbeit" / "a" / "unter");
    std::ofstream(ordner.pfad() / "arbeit" / "a" / "eins.txt") << std::string(1000, 'x');
    std::ofstream(ordner.pfad() / "arbeit" / "a" / "unter" / "zwei.txt") << std::string(234, 'y');
    fs::create_directories(ordner.pfad() / "gross");
    std::ofstream(ordner.pfad() / "gross" / "viel.bin") << std::string(100000, 'z');
    fs::create_directory_symlink(ordner.pfad() / "gross", ordner.pfad() / "arbeit" / "a" / "verweis");

    auto text = test::befehl({"umzug-zaehlen"}, umgebung);
    EXPECT_EQ(text.code, 0) << text.fehler;
    EXPECT_EQ(text.aus, std::string(KOPF) + "Anna@X.de\t2\t4\t2\t1\t0\t0\t2\t0\t0\t0\t1\t0\t0\t0\t1234\n" +
                            "bert@x.de\t1\t1\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\n");

    auto eins = test::befehl({"umzug-zaehlen", "--json", "ANNA@x.de"}, umgebung);
    EXPECT_EQ(eins.code, 0) << eins.fehler;
    auto liste = nlohmann::json::parse(eins.aus);
    ASSERT_EQ(liste.size(), 1u);
    EXPECT_EQ(liste[0]["email"], "Anna@X.de");
    EXPECT_EQ(liste[0]["konto"], "a");
    EXPECT_EQ(liste[0]["ordner_bytes"], 1234);
    EXPECT_EQ(liste[0]["tabellen"].size(), 14u);
    EXPECT_EQ(liste[0]["tabellen"]["nachrichten"], 4);
    EXPECT_EQ(eins.aus, liste.dump(2) + "\n");

    auto fehlt = test::befehl({"umzug-zaehlen", "niemand@x.de"}, umgebung);
    EXPECT_EQ(fehlt.code, 1);
    EXPECT_EQ(fehlt.fehler, "Konto niemand@x.de nicht gefunden\n");
}

} // namespace
