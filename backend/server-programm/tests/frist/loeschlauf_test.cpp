// The retention pass in the real server: the first planner tick of a process starts it; with the
// switch off it only counts, with it on it deletes what is due and audits every piece.
#include <csignal>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frist/frist.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

std::string vor_tagen(double tage) {
    return lib::zeit_text_aus_ms(lib::jetzt_ms() - static_cast<int64_t>(tage * 86400000));
}

class FristLaufTest : public test::ServerTest {
  protected:
    fs::path konten = ordner.pfad() / "konten";
    fs::path c1 = konten / "anna" / "live" / "chats" / "c1";
    fs::path b1 = konten / "bert" / "live" / "chats" / "b1";
    fs::path k1 = konten / "cara" / "live" / "chats" / "k1";
    std::string pc;

    void SetUp() override {
        grund_umgebung = {{"ZELTA_NODE_KONTEN", konten.string()}};
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "anna", .hauptnutzer = true});
        test::konto_anlegen(db, {.id = "bert"});
        pc = test::programm_token_anlegen(db, {.konto = "anna", .bereich = "/api/v1/heimnetz/"});
        // anna's run ended five days ago; her app is connected.
        test::chat_anlegen(db, {.id = "c1", .konto = "anna", .geaendert_at = vor_tagen(5)});
        db.exec("INSERT INTO geraete_status_geraet(konto_id, geraet, verbunden, name, zuletzt_at) VALUES "
                "('anna', "
                "'pc1', 1, 'PC', '" +
                vor_tagen(0) + "')");
        // bert's app was last seen 40 days ago: the web rules keep his unfetched run past three days.
        test::chat_anlegen(db, {.id = "b1", .konto = "bert", .geaendert_at = vor_tagen(5)});
        db.exec("INSERT INTO geraete_status_geraet(konto_id, geraet, verbunden, name, zuletzt_at) VALUES "
                "('bert', "
                "'pc2', 0, 'Alt', '" +
                vor_tagen(40) + "')");
        // cara's app is connected, her run of five days ago was never fetched.
        test::konto_anlegen(db, {.id = "cara"});
        test::chat_anlegen(db, {.id = "k1", .konto = "cara", .geaendert_at = vor_tagen(5)});
        db.exec("INSERT INTO geraete_status_geraet(konto_id, geraet, verbunden, name, zuletzt_at) VALUES "
                "('cara', "
                "'pc3', 1, 'PC', '" +
                vor_tagen(0) + "')");
        test::chat_anlegen(db, {.id = "leer", .konto = "anna", .geaendert_at = vor_tagen(5)});
        test::datei_schreiben(c1 / "a.txt", "alpha");
        test::datei_schreiben(c1 / "b.txt", "beta");
        test::datei_schreiben(b1 / "x.txt", "bleibt");
        test::datei_schreiben(k1 / "y.txt", "geht");
    }

    bool zeile_kommt(const std::string& text) {
        return test::warten_bis([&] { return server->fehlerausgabe().find(text) != std::string::npos; });
    }
};

TEST_F(FristLaufTest, AusZaehltNurUndAnLoeschtMitProtokoll) {
    starten();
    ASSERT_TRUE(zeile_kommt("frist: 3 Konten, 3 Stuecke faellig (0 MB), 0 geloescht (0 MB), 0 Fehler – "
                            "Schalter frist_loeschen aus, nichts "
                            "geloescht\n"))
        << server->fehlerausgabe();
    EXPECT_TRUE(fs::exists(c1 / "a.txt"));
    EXPECT_TRUE(fs::exists(c1 / "b.txt"));
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='frist_geloescht'"), 0);
    // A run without pieces is marked even with the switch off.
    EXPECT_NE(wert("SELECT IFNULL(geloescht_at, 'offen') FROM lauf_holung WHERE chat_id='leer'"), "offen");
    EXPECT_EQ(wert("SELECT IFNULL(geloescht_at, 'offen') FROM lauf_holung WHERE chat_id='c1'"), "offen");

    // The app fetches the run; then deletion is switched on in the settings table alone.
    json m = json::parse(
        test::anfrage(port, "GET", "/api/v1/heimnetz/sync/lauf/c1/manifest", {.token = pc}).koerper);
    auto g = test::anfrage(
        port, "POST", "/api/v1/heimnetz/sync/lauf/c1/geholt",
        {.token = pc, .koerper = json{{"geraet", "PC"}, {"pruefsumme", m["pruefsumme"]}}.dump()});
    ASSERT_EQ(g.status, 200) << g.koerper;
    sql("UPDATE einstellungen SET wert='1' WHERE schluessel='frist_loeschen'");
    // Deletion has been on for ten days, so unfetched runs of five days ago count from their end.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('frist_start_at', '" + vor_tagen(10) + "')");
    // A server that stops hands the planner lease back, so the next one holds it at its first tick.
    ASSERT_EQ(server->signal_und_warten(SIGTERM), 0);
    starten();
    ASSERT_TRUE(zeile_kommt("3 Stuecke faellig (0 MB), 3 geloescht (0 MB), 0 Fehler\n"))
        << server->fehlerausgabe();
    EXPECT_FALSE(fs::exists(c1));
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='frist_geloescht' AND wer='frist' AND "
                   "konto_id='anna' "
                   "AND ziel IN ('c1 sandkasten/a.txt (geholt)', 'c1 sandkasten/b.txt (geholt)')"),
              2);
    EXPECT_NE(wert("SELECT IFNULL(geloescht_at, 'offen') FROM lauf_holung WHERE chat_id='c1'"), "offen");
    // cara's unfetched run is past her three days; bert's app was last seen 40 days ago, so the web
    // rules (30 days) keep his run of the same age.
    EXPECT_FALSE(fs::exists(k1 / "y.txt"));
    EXPECT_EQ(
        zahl("SELECT count(*) FROM protokoll WHERE aktion='frist_geloescht' AND ziel='k1 sandkasten/y.txt "
             "(app_frist)'"),
        1);
    EXPECT_TRUE(fs::exists(b1 / "x.txt"));
}

// The same pass on a database without the server: a fetched run whose file changed since the fetch
// is set back to open and not deleted as fetched.
TEST_F(FristLaufTest, GeaendertNachDerHolungWirdZurueckgesetzt) {
    auto datenbank = std::make_unique<db::Datenbank>(db::oeffnen(db_pfad));
    datenbank->sperren()->exec("UPDATE einstellungen SET wert='1' WHERE schluessel='frist_loeschen'");
    frist::LaufOrte orte(*datenbank, ordner.pfad() / "artefakte",
                         std::make_unique<frist::LokaleKontenOrdner>(konten.string()));
    const int64_t jetzt = lib::jetzt_ms() / 1000;
    {
        auto db = datenbank->sperren();
        ASSERT_EQ(frist::erfassen(db.verbindung()), std::nullopt);
    }
    auto posten = frist::manifest_bauen(orte, "anna", "c1");
    ASSERT_EQ(posten.index(), 0u);
    {
        auto db = datenbank->sperren();
        db->exec("INSERT INTO lauf_holung_summe(konto_id, chat_id, summe, at) VALUES ('anna', 'c1', '" +
                 eigen_git::manifest_pruefsumme(std::get<0>(posten)) + "', 't')");
        frist::als_geholt_markieren(db.verbindung(), "anna", "c1", "t", "PC");
    }
    test::datei_schreiben(c1 / "b.txt", "anders");
    frist::LoeschBilanz b = frist::loeschlauf(*datenbank, orte, jetzt);
    EXPECT_EQ(b.geloescht, 0u);
    EXPECT_EQ(b.fehler, 0u);
    EXPECT_TRUE(fs::exists(c1 / "b.txt"));
    EXPECT_EQ(
        test::sql_wert(db_pfad, "SELECT IFNULL(geholt_at, 'offen') FROM lauf_holung WHERE chat_id='c1'"),
        "offen");
    EXPECT_EQ(test::sql_wert(db_pfad, "SELECT count(*) FROM lauf_holung_summe"), "0");
    // Deletion found on without a start: the pass stamped it.
    EXPECT_EQ(test::sql_wert(db_pfad, "SELECT wert FROM einstellungen WHERE schluessel='frist_start_at'"),
              lib::zeit_text_aus_ms(jetzt * 1000));
    EXPECT_EQ(frist::bilanz_zeile({.konten = 1,
                                   .faellig = 3,
                                   .faellig_bytes = 1572864,
                                   .geloescht = 3,
                                   .geloescht_bytes = 1572864}),
              "frist: 1 Konten, 3 Stuecke faellig (1 MB), 3 geloescht (1 MB), 0 Fehler");
    EXPECT_EQ(frist::bilanz_zeile({}), std::nullopt);
}

} // namespace
