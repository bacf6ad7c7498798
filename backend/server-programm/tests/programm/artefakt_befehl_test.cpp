// The artefakt command of the real program on a database file: publishing, shares, the data store,
// group, project, listing and deletion, each with its texts and refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string AUFRUF =
    "Aufruf: zelta-server artefakt veroeffentlichen <name> <datei|ordner> [titel] [beschreibung] | freigeben "
    "<name> <email> | entziehen <name> <email> | daten <name> | daten-setzen <name> <sammlung> <doc> <json> "
    "| "
    "loeschen <name>... | plan-laden <name> <plan.json> | plan-projekt <projekt-id|name> <plan.json> "
    "[--ersetzen] | plan <name> [--offen] | plan-setzen <name> <schritt> <offen|laeuft|fertig|blockiert> "
    "[beleg] | gruppe <name> <gruppe|unter:haupt> | projekt <name> <projekt-id|-> | liste [praefix] | demo "
    "<name> [tage 1-7] | demo-weg <name>   (Umgebung: ZELTA_KONTO, ZELTA_PROJEKT, ZELTA_CHAT, ZELTA_NOTIZ, "
    "ZELTA_GRUPPE)\n";

std::string abfrage(const std::string& db, const std::string& sql) {
    SQLite::Database v(db);
    SQLite::Statement s(v, sql);
    return s.executeStep() && !s.getColumn(0).isNull() ? s.getColumn(0).getString() : "(keine)";
}

TEST(ArtefaktBefehl, UnterbefehleMitTextenUndAbweisungen) {
    test::TempOrdner t;
    const std::string db = t / "zelta.db";
    {
        SQLite::Database v = db::oeffnen(db);
        test::konto_anlegen(v, {.id = "ka", .email = "a@x"});
        test::konto_anlegen(v, {.id = "kb", .email = "b@x"});
        v.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
               "('p1','ka','P','p','t'), ('p2','kb','Q','q','t')");
        v.exec("INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at, art) VALUES "
               "('pa','plan-a','A','ka','t','t','seite'), ('pb','Plan-b','B','ka','t','t','seite')");
        // A document of another account, which the command line writes over under the owner.
        v.exec("INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
               "VALUES ('pa','s','d','1','kb','t')");
    }
    const fs::path html = t / "index.html";
    test::datei_schreiben(html, "<html><head><title>Seite</title></head><body>x</body></html>");
    const test::Umgebung grund = {{"ZELTA_DB", db}, {"HOME", t.pfad().string()}};
    test::Umgebung mit_konto = grund;
    mit_konto.emplace_back("ZELTA_KONTO", "a@x");
    const fs::path ordner = programm::artefakte_ordner(db);

    struct Fall {
        std::vector<std::string> woerter;
        int code;
        std::string aus, fehler;
        bool konto = false;
    };
    const std::vector<Fall> faelle = {
        {{"veroeffentlichen", "seite", html.string()}, 0, "veroeffentlicht: seite Fassung 1\n", "", true},
        {{"veroeffentlichen", "seite", html.string(), "Titel"},
         0,
         "veroeffentlicht: seite Fassung 2\n",
         "",
         true},
        {{"veroeffentlichen", "neu", html.string()},
         1,
         "",
         "Konto fehlt (ZELTA_KONTO): eine neue Seite braucht ein Konto als Eigentümer\n"},
        {{"veroeffentlichen", "seite"}, 1, "", AUFRUF},
        {{"freigeben", "seite", "b@x"}, 0, "b@x sieht jetzt seite\n", ""},
        {{"freigeben", "seite", "c@x"}, 1, "", "Konto c@x nicht gefunden\n"},
        {{"freigeben", "fehlt", "b@x"}, 1, "", "Artefakt nicht gefunden\n"},
        {{"freigeben", "seite", "b@x", "mehr"}, 1, "", AUFRUF},
        {{"gruppe", "seite", "unter:seite"}, 1, "", "Hauptseite seite fehlt\n"},
        {{"gruppe", "seite", "unter:fehlt"}, 1, "", "Hauptseite fehlt fehlt\n"},
        {{"gruppe", "fehlt", "x"}, 1, "", "Artefakt nicht gefunden\n"},
        {{"gruppe", "plan-a", "unter:seite"}, 0, "plan-a: Gruppe unter:seite\n", ""},
        {{"gruppe", "seite", "  Werte  "}, 0, "seite: Gruppe   Werte  \n", ""},
        {{"projekt", "seite", "p2"}, 1, "", "Projekt p2 gehört nicht dem Eigentümer von seite\n"},
        {{"projekt", "seite", " p1 "}, 0, "seite: Projekt p1\n", ""},
        {{"projekt", "plan-a", "p1"}, 0, "plan-a: Projekt p1\n", ""},
        {{"projekt", "plan-a", "-"}, 0, "plan-a: Projekt ohne\n", ""},
        {{"projekt", "plan-a", ""}, 0, "plan-a: Projekt ohne\n", ""},
        {{"projekt", "seite"}, 1, "", AUFRUF},
        {{"daten-setzen", "plan-a", "a.b", "d", "{}"}, 1, "", "Sammlung oder Kennung ungueltig\n"},
        {{"daten-setzen", "plan-a", "s", std::string(129, 'x'), "{}"},
         1,
         "",
         "Sammlung oder Kennung ungueltig\n"},
        {{"daten-setzen", "fehlt", "s", "d", "{}"}, 1, "", "Artefakt nicht gefunden\n"},
        {{"daten-setzen", "plan-a", "s", "d", R"({"b":1,"a":2})"}, 0, "gesetzt: plan-a/s/d\n", ""},
        {{"daten-setzen", "plan-a", "s", "d"}, 1, "", AUFRUF},
        {{"daten", "fehlt"}, 1, "", "Artefakt nicht gefunden\n"},
        {{"daten", "plan-a", "mehr"}, 1, "", AUFRUF},
        {{"liste", "pl"}, 0, "plan-a\n", ""},
        {{"liste"}, 0, "Plan-b\nplan-a\nseite\n", ""},
        {{"liste", "zz"}, 0, "\n", ""},
        {{"entziehen", "seite", "b@x"}, 0, "b@x sieht seite nicht mehr\n", ""},
        {{"demo", "seite", "9"}, 1, "", "Dauer: 1 bis 7 Tage.\n"},
        {{"demo-weg", "seite"}, 0, "seite war nicht live.\n", ""},
        {{"loeschen"}, 1, "", AUFRUF},
        {{}, 1, "", AUFRUF},
        {{"unbekannt", "x"}, 1, "", AUFRUF},
        {{"plan-laden", "x"}, 1, "", AUFRUF},
    };
    for (const auto& f : faelle) {
        std::vector<std::string> argumente{"artefakt"};
        argumente.insert(argumente.end(), f.woerter.begin(), f.woerter.end());
        const auto e = test::befehl(argumente, f.konto ? mit_konto : grund);
        const std::string was =
            f.woerter.empty() ? "(leer)" : f.woerter[0] + " " + std::to_string(f.woerter.size());
        EXPECT_EQ(e.code, f.code) << was << ": " << e.fehler;
        EXPECT_EQ(e.aus, f.aus) << was;
        EXPECT_EQ(e.fehler, f.fehler) << was;
    }

    EXPECT_TRUE(fs::exists(ordner / "seite")) << ordner;
    EXPECT_EQ(abfrage(db, "SELECT gruppe FROM artefakte WHERE name='seite'"), "Werte");
    EXPECT_EQ(abfrage(db, "SELECT gruppe FROM artefakte WHERE name='plan-a'"), "unter:seite");
    EXPECT_EQ(abfrage(db, "SELECT projekt_id FROM artefakte WHERE name='seite'"), "p1");
    EXPECT_EQ(abfrage(db, "SELECT projekt_id FROM artefakte WHERE name='plan-a'"), "(keine)");
    EXPECT_EQ(abfrage(db, "SELECT ziel FROM protokoll WHERE aktion='artefakt_projekt' ORDER BY id DESC"),
              "plan-a -> -");
    EXPECT_EQ(abfrage(db, "SELECT COUNT(*) FROM artefakt_freigaben"), "0");
    // The refused writes left nothing; the one write replaced value and account, members sorted.
    EXPECT_EQ(abfrage(db, "SELECT COUNT(*) FROM artefakt_daten"), "1");
    EXPECT_EQ(abfrage(db, "SELECT wert || ' ' || konto_id FROM artefakt_daten"), R"({"a":2,"b":1} ka)");

    const auto daten = test::befehl({"artefakt", "daten", "plan-a"}, grund);
    ASSERT_EQ(daten.code, 0) << daten.fehler;
    EXPECT_TRUE(daten.aus.starts_with("{\n  \"daten\": [\n")) << daten.aus;
    const json d = json::parse(daten.aus);
    EXPECT_EQ(d["name"], "plan-a");
    ASSERT_EQ(d["daten"].size(), 1u) << d;
    EXPECT_EQ(d["daten"][0]["von"], "a@x");
    EXPECT_EQ(d["daten"][0]["wert"], json({{"a", 2}, {"b", 1}}));

    // Deletion goes on after a failing name and succeeds as a whole.
    const auto weg = test::befehl({"artefakt", "loeschen", "seite", "fehlt", "plan-a"}, grund);
    EXPECT_EQ(weg.code, 0) << weg.fehler;
    EXPECT_EQ(weg.aus, "geloescht: seite\nfehlt: Artefakt nicht gefunden\ngeloescht: plan-a\n");
    EXPECT_FALSE(fs::exists(ordner / "seite"));
    EXPECT_EQ(abfrage(db, "SELECT group_concat(name) FROM artefakte"), "Plan-b");
    EXPECT_EQ(abfrage(db, "SELECT COUNT(*) FROM protokoll WHERE aktion='artefakt_geloescht'"), "2");
}

} // namespace
