// The reads of the local-run mirror against a migrated database file.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "db/db.hpp"
#include "laeufe/laeufe.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

class LokalAbfragen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    SQLite::Database db = db::oeffnen(ordner / "zelta.db");

    void SetUp() override {
        test::konto_anlegen(db, {.id = "a"});
        test::konto_anlegen(db, {.id = "b"});
    }
};

TEST_F(LokalAbfragen, ProjekteNachKleinemNamenDerSpaetereGewinnt) {
    db.exec(
        "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'a', 'Web', '/1', 't'), "
        "('p2', 'a', 'web', '/2', 't'), ('p3', 'a', 'Ärger', '/3', 't'), ('p4', 'b', 'Fremd', '/4', 't')");
    SQLite::Statement s(db, "SELECT id, name FROM projekte WHERE konto_id=?1 ORDER BY rowid");
    const auto karte = lokal_laeufe::projekt_karte(s, "a");
    EXPECT_EQ(karte, (std::map<std::string, std::string>{{"web", "p2"}, {"ärger", "p3"}}));
    // The lookup takes the name as given: folding is the caller's.
    const auto treffer = lokal_laeufe::projekt_treffer(karte, "web", 3);
    ASSERT_TRUE(treffer);
    EXPECT_EQ(treffer->projekt_id, "p2");
    EXPECT_EQ(treffer->anzahl, 3);
    EXPECT_FALSE(lokal_laeufe::projekt_treffer(karte, "Web", 1));
    // The same prepared statement serves the next account.
    EXPECT_EQ(lokal_laeufe::projekt_karte(s, "b").count("fremd"), 1u);
}

TEST_F(LokalAbfragen, RundenInReihenfolgeMitErsatzwertenUndLaufStaende) {
    db.exec(
        "INSERT INTO lokal_runden(konto_id, msg_id, sitzung, agent, lauf, geraet, projekt, start_at, "
        "ende_at, dauer_ms, spanne_ms, modell, tokens_ein, tokens_aus, werkzeuge, eingang_at) VALUES "
        "('a', 'm2', 's', '', 'l1', 'PC', 'Web', '2026-01-01T10:00:00.000Z', NULL, NULL, NULL, NULL, 5, 40, "
        "2, 't'), "
        "('a', 'm1', 's', '', 'l1', 'PC', NULL, '2026-01-01T10:00:00.000Z', '2026-01-01T10:05:00.000Z', 9, "
        "8, 'mod', 1, 2, 0, 't'), "
        "('a', 'm0', 's', 'h', 'l1', 'PC', NULL, '2026-01-01T09:00:00.000Z', NULL, NULL, NULL, NULL, 0, 0, "
        "0, 't')");
    SQLite::Statement s(db, lokal_laeufe::RUNDEN_ABFRAGE);
    const auto runden = lokal_laeufe::runden_abfragen(s, "a", "s", "");
    ASSERT_EQ(runden.size(), 2u);
    // Equal start times: by message id.
    EXPECT_EQ(runden[0].msg_id, "m1");
    EXPECT_EQ(runden[0].ende_at, "2026-01-01T10:05:00.000Z");
    EXPECT_EQ(runden[1].msg_id, "m2");
    EXPECT_EQ(runden[1].projekt, "Web");
    EXPECT_EQ(runden[1].ende_at, runden[1].start_at);
    EXPECT_EQ(runden[1].dauer_ms, 0);
    EXPECT_EQ(runden[1].modell, "");
    EXPECT_EQ(runden[1].tokens_aus, 40);
    EXPECT_EQ(runden[1].werkzeuge, 2);
    EXPECT_EQ(runden[1].ergebnis, "text");
    EXPECT_EQ(lokal_laeufe::letztes_ende(runden, runden[0].ende_at), "2026-01-01T10:05:00.000Z");

    db.exec("INSERT INTO lokal_laeufe(konto_id, sitzung, agent, lauf, zustand, fehler) VALUES "
            "('a', 's', '', 'l1', 'fertig', NULL), ('a', 's', '', 'l2', 'fehler', 'kaputt'), "
            "('a', 's', 'h', 'l3', 'abgebrochen', NULL)");
    SQLite::Statement z(db, "SELECT lauf, zustand, fehler FROM lokal_laeufe WHERE konto_id=?1 AND sitzung=?2 "
                            "AND agent=?3");
    const auto staende = lokal_laeufe::lauf_staende_abfragen(z, "a", "s", "");
    ASSERT_EQ(staende.size(), 2u);
    EXPECT_EQ(staende.at("l1").zustand, "fertig");
    EXPECT_FALSE(staende.at("l1").fehler);
    EXPECT_EQ(staende.at("l2").fehler, "kaputt");
}

TEST_F(LokalAbfragen, LetztesEndeVergleichtBytesUndBehaeltDasGroesste) {
    std::vector<lokal_laeufe::RundeZeile> runden(3);
    runden[0].ende_at = "2026-01-01T10:00:00.000Z";
    runden[1].ende_at = "2026-01-01T09:00:00.000Z";
    runden[2].ende_at = "2026-01-01T10:00:00.000";
    // A proper prefix counts as smaller.
    EXPECT_EQ(lokal_laeufe::letztes_ende(runden, runden[0].ende_at), "2026-01-01T10:00:00.000Z");
}

TEST_F(LokalAbfragen, EinzeilerOhneZeileOderMitFalscherSpalteGebenDenDatenbankfehler) {
    db.exec("INSERT INTO lokal_sitzungen(konto_id, sitzung, agent, geraet, titel, geaendert_at) VALUES "
            "('a', 's', 'h', 'Werkbank', 'Helfer', 't'), ('a', 't', '', 'Laptop', 'Haupt', 't')");
    db.exec("INSERT INTO lokal_runden(konto_id, msg_id, sitzung, agent, lauf, geraet, start_at, eingang_at) "
            "VALUES ('a', 'm1', 's', 'h', 'l', 'PC', '2026', 't')");
    db.exec("INSERT INTO programm_tokens(id, konto_id, name, token_hash, bereich, erstellt_at) VALUES "
            "('t1', 'a', 'Heimnetz Werkbank', 'h', '/api/v1/heimnetz/', 't')");
    SQLite::Statement titel(
        db, "SELECT titel FROM lokal_sitzungen WHERE konto_id=?1 AND sitzung=?2 AND agent=''");
    EXPECT_EQ(lokal_laeufe::sitzung_titel_lesen(titel, "a", "t"), "Haupt");
    // Only helper rows: no row for the session itself.
    EXPECT_THROW(lokal_laeufe::sitzung_titel_lesen(titel, "a", "s"), SQLite::Exception);
    SQLite::Statement sitzung(
        db, "SELECT geraet, titel FROM lokal_sitzungen WHERE konto_id=?1 AND sitzung=?2 AND agent=?3");
    EXPECT_EQ(lokal_laeufe::sitzung_lesen(sitzung, "a", "s", "h"),
              std::make_pair(std::string("Werkbank"), std::string("Helfer")));
    SQLite::Statement runde(db, "SELECT sitzung, agent FROM lokal_runden WHERE konto_id=?1 AND msg_id=?2");
    EXPECT_EQ(lokal_laeufe::runde_zuordnen(runde, "a", "m1"),
              std::make_pair(std::string("s"), std::string("h")));
    EXPECT_THROW(lokal_laeufe::runde_zuordnen(runde, "b", "m1"), SQLite::Exception);
    SQLite::Statement token(db, "SELECT name FROM programm_tokens WHERE id=?1 AND konto_id=?2");
    EXPECT_EQ(lokal_laeufe::token_name_lesen(token, "t1", "a"), "Heimnetz Werkbank");
    EXPECT_THROW(lokal_laeufe::token_name_lesen(token, "t1", "b"), SQLite::Exception);
    // A number where a text is read is the column's type error, not its text form.
    SQLite::Statement zahl(db, "SELECT 7 WHERE ?1<>'' AND ?2<>''");
    EXPECT_THROW(lokal_laeufe::token_name_lesen(zahl, "x", "y"), SQLite::Exception);
}

TEST_F(LokalAbfragen, ChatOhneProjektOderImSammelprojekt) {
    db.exec("INSERT INTO projekte(id, konto_id, name, ordner, art, erstellt_at) VALUES "
            "('p', 'a', 'P', '/p', 'projekt', 't'), ('s', 'a', 'Sonstiges', '/s', 'sammel', 't')");
    db.exec(
        "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, projekt_id) "
        "VALUES "
        "('c0', 'a', 'x', 'claude', 'm', 't', 't', NULL), ('c1', 'a', 'x', 'claude', 'm', 't', 't', 's'), "
        "('c2', 'a', 'x', 'claude', 'm', 't', 't', 'p')");
    SQLite::Statement s(db, "SELECT projekt_id IS NULL OR projekt_id IN (SELECT id FROM projekte WHERE "
                            "art='sammel') FROM chats WHERE id=?1");
    EXPECT_TRUE(lokal_laeufe::chat_ohne_projekt(s, "c0"));
    EXPECT_TRUE(lokal_laeufe::chat_ohne_projekt(s, "c1"));
    EXPECT_FALSE(lokal_laeufe::chat_ohne_projekt(s, "c2"));
    EXPECT_THROW(lokal_laeufe::chat_ohne_projekt(s, "fehlt"), SQLite::Exception);
}

} // namespace
