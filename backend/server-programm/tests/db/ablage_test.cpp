#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "test_hilfen.hpp"

namespace fs = std::filesystem;

namespace {

void schreiben(const fs::path& datei, const std::string& inhalt) {
    std::ofstream(datei, std::ios::binary) << inhalt;
}

std::string spalte(SQLite::Database& db, const std::string& abfrage) {
    SQLite::Statement s(db, abfrage);
    std::string aus;
    while (s.executeStep()) {
        for (int i = 0; i < s.getColumnCount(); ++i)
            aus +=
                (i ? "|" : "") + (s.getColumn(i).isNull() ? std::string("NULL") : s.getColumn(i).getString());
        aus += "\n";
    }
    return aus;
}

class Ablage : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string db_pfad = ordner / "zelta.db";
};

TEST_F(Ablage, DateienEinmalInDieTabellen) {
    schreiben(ordner.pfad() / "owner-fragen.md",
              "# Fragen an den Owner\r\n"
              "weise Zeile vor der ersten Frage\n"
              "- 2026-03-01 09:15 · Manager Nord · Soll ich · den Server neu starten?\n"
              "\n"
              "  weiter nach der Leerzeile\n"
              "  # eingerueckt ist keine Bemerkung\n"
              "- 2026-03-01T10:00 · Süd · Zweite Frage\n"
              "- nur · ein Trenner\n"
              "-  · · leer"); // one separator only: a continuation
    schreiben(ordner.pfad() / "lauf-meldungen.jsonl",
              R"({"id":"l1","konto":"a","nachricht":"n","zustand":"fertig","gestartet_at":"g","ende_at":"e"})"
              "\n\n{kaputt\n42\n"
              R"({"gestartet_at":"g2"})");
    schreiben(ordner.pfad() / "owner-fragen.md.importiert", "alt");
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        EXPECT_EQ(
            spalte(db, "SELECT ts, manager, text, quelle, erledigt_at FROM owner_fragen ORDER BY id"),
            "2026-03-01T09:15:00|Manager Nord|Soll ich · den Server neu starten? weiter nach der Leerzeile # "
            "eingerueckt ist keine Bemerkung|import|NULL\n"
            "2026-03-01T10:00|Süd|Zweite Frage - nur · ein Trenner -  · · leer|import|NULL\n");
        EXPECT_EQ(spalte(db, "SELECT ts, konto_id, lauf_id, nachricht_id, zustand FROM lauf_meldungen WHERE "
                             "nutzlast != '42' "
                             "ORDER BY id"),
                  "e|a|l1|n|fertig\n"
                  "g2|NULL|NULL|NULL|NULL\n");
        EXPECT_EQ(spalte(db, "SELECT nutzlast FROM lauf_meldungen WHERE lauf_id IS NULL AND ts != 'g2'"),
                  "42\n");
        EXPECT_EQ(spalte(db, "SELECT info FROM chat_ordnung_log WHERE schritt='ablage_import'"),
                  "owner_fragen: 2, lauf_meldungen: 3, unlesbare Zeilen: 1\n");
        EXPECT_EQ(spalte(db, "SELECT count(*) FROM schema_stand WHERE name='ablage_dateien_import_1'"),
                  "1\n");
    }
    EXPECT_FALSE(fs::exists(ordner.pfad() / "owner-fragen.md"));
    EXPECT_NE(test::sql_wert(db_pfad, "SELECT count(*) FROM owner_fragen"), "0");
    std::ifstream ersetzt(ordner.pfad() / "owner-fragen.md.importiert");
    std::string erste;
    std::getline(ersetzt, erste);
    EXPECT_EQ(erste, "# Fragen an den Owner\r");

    // A second open finds the marker and reads nothing again.
    schreiben(ordner.pfad() / "owner-fragen.md", "- a · b · c\n");
    SQLite::Database db = db::oeffnen(db_pfad);
    EXPECT_EQ(ablage::dateien_importieren(db, ordner.pfad()), "");
    EXPECT_EQ(spalte(db, "SELECT count(*) FROM owner_fragen"), "2\n");
    EXPECT_TRUE(fs::exists(ordner.pfad() / "owner-fragen.md"));
}

TEST_F(Ablage, FehlerLaesstAllesWieEsWar) {
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        db.exec("DELETE FROM schema_stand WHERE name='ablage_dateien_import_1'");
        // The third question fails: nothing of the files may stay.
        db.exec("CREATE TRIGGER dritte BEFORE INSERT ON owner_fragen WHEN NEW.manager='drei' "
                "BEGIN SELECT RAISE(ABORT, 'kaputt'); END");
        schreiben(ordner.pfad() / "owner-fragen.md", "- 1 · eins · a\n- 2 · zwei · b\n- 3 · drei · c\n");
        schreiben(ordner.pfad() / "lauf-meldungen.jsonl", "{}\n");
        EXPECT_EQ(ablage::dateien_importieren(db, ordner.pfad()), "");
        EXPECT_EQ(spalte(db, "SELECT count(*) FROM owner_fragen"), "0\n");
        EXPECT_EQ(spalte(db, "SELECT count(*) FROM lauf_meldungen"), "0\n");
        EXPECT_EQ(spalte(db, "SELECT count(*) FROM schema_stand WHERE name='ablage_dateien_import_1'"),
                  "0\n");
        EXPECT_TRUE(fs::exists(ordner.pfad() / "owner-fragen.md"));
        EXPECT_TRUE(fs::exists(ordner.pfad() / "lauf-meldungen.jsonl"));
        db.exec("DROP TRIGGER dritte");
        EXPECT_EQ(ablage::dateien_importieren(db, ordner.pfad()),
                  "Ablage-Import: 3 Fragen, 1 Meldungen, 0 unlesbare Zeilen");
    }
    // Neither file: the marker is still set, with three zeros.
    test::TempOrdner leer;
    SQLite::Database db = db::oeffnen(leer / "zelta.db");
    EXPECT_EQ(spalte(db, "SELECT info FROM chat_ordnung_log WHERE schritt='ablage_import'"),
              "owner_fragen: 0, lauf_meldungen: 0, unlesbare Zeilen: 0\n");
}

} // namespace
