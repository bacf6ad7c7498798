// The single-row queries of the run place on a real database file.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "db/db.hpp"
#include "laufzeit/laufzeit.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

class LaufOrt : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    SQLite::Database db = db::oeffnen(ordner / "zelta.db");

    void SetUp() override {
        test::konto_anlegen(db, {.id = "a"});
        test::konto_anlegen(db, {.id = "b"});
        test::chat_anlegen(db, {.id = "ca", .konto = "a"});
        test::chat_anlegen(db, {.id = "cb", .konto = "b"});
    }
    void antwort(const std::string& chat, const std::string& ts, const std::optional<std::string>& ort,
                 const std::string& zustand = "fertig") {
        test::nachricht_anlegen(db, {.chat = chat, .rolle = "ki", .zustand = zustand, .ts = ts, .ort = ort});
    }
};

bool keine_zeile(const std::function<void()>& abfrage) {
    try {
        abfrage();
    } catch (const SQLite::Exception& e) {
        return e.getErrorCode() == SQLITE_DONE;
    }
    return false;
}

TEST_F(LaufOrt, NeuesterOrtUeberspringtLeereUndFremde) {
    EXPECT_TRUE(keine_zeile([&] { lauf_ort::letzter_ort_lesen(db, "a"); }));
    antwort("ca", "2026-01-01T00:00:01.000Z", "vm");
    antwort("ca", "2026-01-01T00:00:03.000Z", "");
    antwort("ca", "2026-01-01T00:00:04.000Z", std::nullopt);
    antwort("cb", "2026-01-01T00:00:05.000Z", "geraet");
    EXPECT_EQ(lauf_ort::letzter_ort_lesen(db, "a"), "vm");
    EXPECT_EQ(lauf_ort::letzter_ort_und_antwort_lesen(db, "a").first, "vm");
    EXPECT_EQ(lauf_ort::letzter_ort_lesen(db, "b"), "geraet");
}

TEST_F(LaufOrt, LaufendeZaehlenNurDasKonto) {
    antwort("ca", "t1", "geraet", "laeuft");
    antwort("ca", "t2", "geraet", "fertig");
    antwort("ca", "t3", "vm", "laeuft");
    antwort("cb", "t4", "geraet", "laeuft");
    antwort("cb", "t5", "vm", "laeuft");
    EXPECT_EQ(lauf_ort::geraet_laeufe_zaehlen(db, "a"), 1);
    EXPECT_EQ(lauf_ort::vm_laeufe_zaehlen(db, "a"), 1);
    EXPECT_EQ(lauf_ort::vm_laeufe_zaehlen(db, "c"), 0);
}

TEST_F(LaufOrt, ProjektGeraetChatKonto) {
    db.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1','a','P','/x','t'),"
            "('p2','a','Q','/y','t')");
    db.exec("UPDATE projekte SET lokal_pfad='C:/w' WHERE id='p2'");
    EXPECT_EQ(lauf_ort::projekt_lokal_pfad_lesen(db, "p1", "a"), "");
    EXPECT_EQ(lauf_ort::projekt_lokal_pfad_lesen(db, "p2", "a"), "C:/w");
    EXPECT_TRUE(keine_zeile([&] { lauf_ort::projekt_lokal_pfad_lesen(db, "p2", "b"); }));

    test::geraet_anlegen(db, {.id = "g1", .art = "app"});
    test::geraet_anlegen(db, {.id = "g2", .kennung = "k2", .art = "app", .plattform = "windows"});
    EXPECT_EQ(lauf_ort::geraet_art_lesen(db, "g1"),
              (std::pair<std::string, std::optional<std::string>>{"app", {}}));
    EXPECT_EQ(lauf_ort::geraet_art_lesen(db, "g2").second, "windows");

    db.exec("UPDATE chats SET herkunft='app', eltern_chat_id='ca' WHERE id='cb'");
    EXPECT_EQ(lauf_ort::chat_herkunft_lesen(db, "cb"),
              (std::pair<std::optional<std::string>, std::optional<std::string>>{"app", "ca"}));
    EXPECT_EQ(lauf_ort::chat_herkunft_lesen(db, "ca").first, std::nullopt);

    db.exec("UPDATE konten SET rolle='staff', hauptnutzer=1 WHERE id='a'");
    EXPECT_EQ(lauf_ort::rolle_hauptnutzer_lesen(db, "a"), (std::pair<std::string, int64_t>{"staff", 1}));
    EXPECT_TRUE(laufzeit::ist_owner(db, "a"));
    EXPECT_FALSE(laufzeit::ist_owner(db, "b"));
    // A stored value of another type is an error of its column, not a quiet default.
    db.exec("UPDATE geraete SET plattform=x'41' WHERE id='g2'");
    EXPECT_THROW(lauf_ort::geraet_art_lesen(db, "g2"), SQLite::Exception);
}

} // namespace
