// `zelta-server projekt liste` and `projekt unterordnen` as real child processes on a database
// file: the tree order with its counters, the one level of nesting and its refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

const std::string AUFRUF =
    "Aufruf: zelta-server projekt liste <email>\n"
    "        zelta-server projekt unterordnen <email> <kind-projekt> <eltern-projekt|keins> [--von <rolle>]\n"
    "        zelta-server projekt loeschen <email> <projekt> [--mit-gespraechen] [--ausfuehren] [--von <rolle>]\n"
    "        zelta-server projekt zuordnen <email> [--ausfuehren] [--von <rolle>]\n"
    "        (ohne --ausfuehren wird nur gezählt, die Datenbank nur gelesen; Umgebung: ZELTA_DB)\n";

class ProjektListe : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string db = ordner / "zelta.db";
    test::Umgebung umgebung = {{"ZELTA_DB", db}, {"HOME", ordner.pfad().string()}};

    test::Ergebnis lauf(std::vector<std::string> argumente) {
        argumente.insert(argumente.begin(), "projekt");
        return test::befehl(argumente, umgebung);
    }
    void sql(const std::string& text) { test::sql_ausfuehren(db, text); }
    std::string wert(const std::string& abfrage) { return test::sql_wert(db, abfrage); }
    void projekt(const std::string& id, const std::string& name, const std::string& art = "projekt",
                 const std::string& eltern = "NULL") {
        sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, art, eltern_id) VALUES ('" + id +
            "','k','" + name + "','/w','t','" + art + "'," + eltern + ")");
    }
    void SetUp() override {
        // A missing file is not created by the counting form.
        auto fehlt = lauf({"liste", "a@b.de"});
        EXPECT_EQ(fehlt.code, 1);
        EXPECT_TRUE(fehlt.fehler.starts_with("Datenbank öffnen: ")) << fehlt.fehler;
        ASSERT_EQ(test::befehl({"einstellung", "x", "y"}, umgebung).code, 0);
        test::konto_anlegen(db, {.id = "k", .email = "anna@b.de"});
    }
};

TEST_F(ProjektListe, BaumordnungUndZaehler) {
    test::chat_anlegen(db, {.id = "lose", .konto = "k"});
    auto leer = lauf({"liste", "anna@b.de"});
    ASSERT_EQ(leer.code, 0) << leer.fehler;
    EXPECT_EQ(leer.aus, "{\n  \"gespraeche_mit_unbekanntem_projekt\": 0,\n  \"gespraeche_ohne_projekt\": 1,\n  "
                        "\"liste\": [],\n  \"projekte_gezaehlt\": 0\n}\n");

    projekt("z", "Zelta");
    projekt("a", "Alpha", "projekt", "'z'");
    projekt("b", "Bereich B", "bereich");
    projekt("s", "Sonstiges", "sammel");
    projekt("w", "Waise", "projekt", "'weg'");
    projekt("m", "mitte");
    test::chat_anlegen(db, {.id = "c1", .konto = "k", .projekt_id = "a"});
    test::chat_anlegen(db, {.id = "c2", .konto = "k", .projekt_id = "a"});
    test::chat_anlegen(db, {.id = "c3", .konto = "k", .projekt_id = "verschwunden"});
    auto e = lauf({"liste", "  ANNA@b.de "});
    ASSERT_EQ(e.code, 0) << e.fehler;
    auto zeile = [](const char* name, const char* art, json eltern, int n) {
        return json{{"art", art}, {"eltern", eltern}, {"gespraeche", n}, {"name", name}};
    };
    // The child follows its parent although it sorts first; a missing parent lists as null.
    json erwartet = {{"gespraeche_mit_unbekanntem_projekt", 1},
                     {"gespraeche_ohne_projekt", 1},
                     {"liste", json::array({zeile("mitte", "projekt", nullptr, 0), zeile("Waise", "projekt", nullptr, 0),
                                            zeile("Zelta", "projekt", nullptr, 0), zeile("Alpha", "projekt", "Zelta", 2),
                                            zeile("Bereich B", "bereich", nullptr, 0),
                                            zeile("Sonstiges", "sammel", nullptr, 0)})},
                     {"projekte_gezaehlt", 3}};
    EXPECT_EQ(json::parse(e.aus), erwartet) << e.aus;

    struct Fall {
        std::vector<std::string> argumente;
        std::string fehler;
    } faelle[] = {
        {{"liste", "anna@b.de", "zwei"}, AUFRUF},
        {{"liste"}, AUFRUF},
        {{"liste", " Keiner@b.de"}, "Konto  Keiner@b.de nicht gefunden\n"},
    };
    for (const auto& f : faelle) {
        auto r = lauf(f.argumente);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.fehler, f.fehler);
        EXPECT_EQ(r.aus, "");
    }
}

TEST_F(ProjektListe, UnterordnenEineEbene) {
    projekt("z", "Zelta");
    projekt("a", "Alpha", "projekt", "'z'");
    projekt("b", "Bereich B", "bereich");
    projekt("s", "Sonstiges", "sammel");
    projekt("w", "Waise", "projekt", "'weg'");
    // The id of one project and the name of another: the id wins.
    projekt("Zelta2", "Zweite");
    projekt("x", "Zelta2");

    struct Fall {
        std::vector<std::string> argumente;
        std::string fehler;
    } faelle[] = {
        {{"unterordnen", "anna@b.de", "Waise", "Bereich B"}, "„Bereich B“ ist kein Projekt (Art bereich) – nichts gemacht\n"},
        {{"unterordnen", "anna@b.de", "Sonstiges", "Zelta"}, "„Sonstiges“ ist kein Projekt (Art sammel) – nichts gemacht\n"},
        {{"unterordnen", "anna@b.de", "Waise", "Alpha"}, "„Alpha“ hängt selbst unter einem Projekt – nur eine Ebene\n"},
        {{"unterordnen", "anna@b.de", "Zelta", "Zelta2"}, "„Zelta“ hat selbst 1 Kind-Projekte – nur eine Ebene\n"},
        {{"unterordnen", "anna@b.de", "z", "Zelta"}, "Ein Projekt kann nicht unter sich selbst hängen\n"},
        {{"unterordnen", "anna@b.de", "Waise", "Nirgends"}, "Projekt Nirgends nicht gefunden\n"},
        {{"unterordnen", "anna@b.de", "Waise"}, AUFRUF},
    };
    for (const auto& f : faelle) {
        auto r = lauf(f.argumente);
        EXPECT_EQ(r.code, 1) << f.fehler;
        EXPECT_EQ(r.fehler, f.fehler);
    }
    EXPECT_EQ(wert("SELECT group_concat(id || '>' || COALESCE(eltern_id, '-'), ' ') FROM (SELECT * FROM projekte "
                   "ORDER BY id)"),
              "Zelta2>- a>z b>- s>- w>weg x>- z>-");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chat_ordnung_log WHERE schritt='projekt_unterordnen'"), "0");

    auto e = lauf({"unterordnen", "anna@b.de", "Waise", "Zelta2", "--von", "aufsicht"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus, "„Waise“ hängt jetzt unter „Zweite“ (Plan, Manager und Gespräche unverändert)\n");
    EXPECT_EQ(wert("SELECT eltern_id FROM projekte WHERE id='w'"), "Zelta2");
    EXPECT_EQ(wert("SELECT schritt || '|' || COALESCE(chat_id, '-') || '|' || alt || '|' || neu || '|' || info FROM "
                   "chat_ordnung_log WHERE schritt='projekt_unterordnen'"),
              "projekt_unterordnen|-|weg|Zelta2|Waise unter Zweite · von aufsicht");

    // "--von" as the last word leaves the role "hand".
    e = lauf({"unterordnen", "anna@b.de", "w", "keins", "--von"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus, "„Waise“ ist wieder ein eigenes Projekt\n");
    EXPECT_EQ(wert("SELECT eltern_id FROM projekte WHERE id='w'"), "<NULL>");
    EXPECT_EQ(wert("SELECT COALESCE(alt, '-') || '|' || COALESCE(neu, '-') || '|' || info FROM chat_ordnung_log "
                   "ORDER BY id DESC LIMIT 1"),
              "Zelta2|-|Waise ist wieder eigenes Projekt · von hand");
}

} // namespace
