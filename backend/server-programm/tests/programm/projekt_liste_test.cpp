// `zelta-server projekt liste` and `projekt unterordnen` as real child processes on a database
// file: the tree order with its counters, the one level of nesting and its refusals.
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

const std::string AUFRUF =
    "Aufruf: zelta-server projekt liste <email>\n"
    "        zelta-server projekt unterordnen <email> <kind-projekt> <eltern-projekt|keins> [--von <rolle>]\n"
    "        zelta-server projekt loeschen <email> <projekt> [--mit-gespraechen] [--ausfuehren] [--von "
    "<rolle>]\n"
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
        EXPECT_FALSE(std::filesystem::exists(db));
        ASSERT_EQ(test::befehl({"einstellung", "x", "y"}, umgebung).code, 0);
        test::konto_anlegen(db, {.id = "k", .email = "anna@b.de"});
    }
};

TEST_F(ProjektListe, BaumordnungUndZaehler) {
    test::chat_anlegen(db, {.id = "lose", .konto = "k"});
    auto leer = lauf({"liste", "anna@b.de"});
    ASSERT_EQ(leer.code, 0) << leer.fehler;
    EXPECT_EQ(leer.aus,
              "{\n  \"gespraeche_mit_unbekanntem_projekt\": 0,\n  \"gespraeche_ohne_projekt\": 1,\n  "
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
    json erwartet = {
        {"gespraeche_mit_unbekanntem_projekt", 1},
        {"gespraeche_ohne_projekt", 1},
        {"liste",
         json::array({zeile("mitte", "projekt", nullptr, 0), zeile("Waise", "projekt", nullptr, 0),
                      zeile("Zelta", "projekt", nullptr, 0), zeile("Alpha", "projekt", "Zelta", 2),
                      zeile("Bereich B", "bereich", nullptr, 0), zeile("Sonstiges", "sammel", nullptr, 0)})},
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
        {{"unterordnen", "anna@b.de", "Waise", "Bereich B"},
         "„Bereich B“ ist kein Projekt (Art bereich) – nichts gemacht\n"},
        {{"unterordnen", "anna@b.de", "Sonstiges", "Zelta"},
         "„Sonstiges“ ist kein Projekt (Art sammel) – nichts gemacht\n"},
        {{"unterordnen", "anna@b.de", "Waise", "Alpha"},
         "„Alpha“ hängt selbst unter einem Projekt – nur eine Ebene\n"},
        {{"unterordnen", "anna@b.de", "Zelta", "Zelta2"},
         "„Zelta“ hat selbst 1 Kind-Projekte – nur eine Ebene\n"},
        {{"unterordnen", "anna@b.de", "z", "Zelta"}, "Ein Projekt kann nicht unter sich selbst hängen\n"},
        {{"unterordnen", "anna@b.de", "Waise", "Nirgends"}, "Projekt Nirgends nicht gefunden\n"},
        {{"unterordnen", "anna@b.de", "Waise"}, AUFRUF},
    };
    for (const auto& f : faelle) {
        auto r = lauf(f.argumente);
        EXPECT_EQ(r.code, 1) << f.fehler;
        EXPECT_EQ(r.fehler, f.fehler);
    }
    EXPECT_EQ(
        wert("SELECT group_concat(id || '>' || COALESCE(eltern_id, '-'), ' ') FROM (SELECT * FROM projekte "
             "ORDER BY id)"),
        "Zelta2>- a>z b>- s>- w>weg x>- z>-");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chat_ordnung_log WHERE schritt='projekt_unterordnen'"), "0");

    auto e = lauf({"unterordnen", "anna@b.de", "Waise", "Zelta2", "--von", "aufsicht"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus, "„Waise“ hängt jetzt unter „Zweite“ (Plan, Manager und Gespräche unverändert)\n");
    EXPECT_EQ(wert("SELECT eltern_id FROM projekte WHERE id='w'"), "Zelta2");
    EXPECT_EQ(
        wert(
            "SELECT schritt || '|' || COALESCE(chat_id, '-') || '|' || alt || '|' || neu || '|' || info FROM "
            "chat_ordnung_log WHERE schritt='projekt_unterordnen'"),
        "projekt_unterordnen|-|weg|Zelta2|Waise unter Zweite · von aufsicht");

    // "--von" as the last word leaves the role "hand".
    e = lauf({"unterordnen", "anna@b.de", "w", "keins", "--von"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus, "„Waise“ ist wieder ein eigenes Projekt\n");
    EXPECT_EQ(wert("SELECT eltern_id FROM projekte WHERE id='w'"), "<NULL>");
    EXPECT_EQ(
        wert("SELECT COALESCE(alt, '-') || '|' || COALESCE(neu, '-') || '|' || info FROM chat_ordnung_log "
             "ORDER BY id DESC LIMIT 1"),
        "Zelta2|-|Waise ist wieder eigenes Projekt · von hand");
}

} // namespace

namespace {

class ProjektLoeschen : public ProjektListe {};

TEST_F(ProjektLoeschen, AblehnungenUndZaehlen) {
    projekt("z", "Zelta");
    projekt("a", "Alpha", "projekt", "'z'");
    projekt("s", "Sonstiges", "sammel");
    projekt("m", "Mit Agent");
    projekt("g", "Gespraeche");
    test::chat_anlegen(db, {.id = "c-agent", .konto = "k", .agent_id = "ag"});
    sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, projekt_id, erstellt_at) VALUES "
        "('ag','k','manager','M','c-agent','m','t')");
    test::chat_anlegen(db, {.id = "c1", .konto = "k", .projekt_id = "g"});
    test::chat_anlegen(db, {.id = "c2", .konto = "k", .projekt_id = "g"});
    test::nachricht_anlegen(db, {.chat = "c1", .text = "hallo"});
    sql("INSERT INTO rollen_laeufe(id, konto_id, projekt_id, auftrag, start_at) VALUES "
        "('r','k','g','x','t')");

    struct Fall {
        std::vector<std::string> argumente;
        std::string fehler;
    } faelle[] = {
        {{"loeschen", "anna@b.de", "Sonstiges", "--ausfuehren"}, "Der Sammeltopf wird nicht gelöscht\n"},
        {{"loeschen", "anna@b.de", "Zelta"},
         "„Zelta“ hat 1 Kind-Projekte und 0 Manager/Helfer – erst umhängen, nichts gelöscht\n"},
        {{"loeschen", "anna@b.de", "m", "--ausfuehren"},
         "„Mit Agent“ hat 0 Kind-Projekte und 1 Manager/Helfer – erst umhängen, nichts gelöscht\n"},
        {{"loeschen", "anna@b.de", "g", "--ausfuehren"},
         "„Gespraeche“ hat 2 Gespräche – mit --mit-gespraechen werden sie mitgelöscht, sonst nichts "
         "gemacht\n"},
        {{"loeschen", "anna@b.de"}, AUFRUF},
    };
    for (const auto& f : faelle) {
        auto r = lauf(f.argumente);
        EXPECT_EQ(r.code, 1) << f.fehler;
        EXPECT_EQ(r.fehler, f.fehler);
    }
    // The counting form reports and changes nothing, whatever flags stand beside it.
    auto e = lauf({"loeschen", "anna@b.de", "Gespraeche", "--mit-gespraechen"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(json::parse(e.aus), (json{{"arbeitsstil_laeufe", 1},
                                        {"ausgefuehrt", false},
                                        {"gespraeche", 2},
                                        {"id", "g"},
                                        {"nachrichten", 1},
                                        {"projekt", "Gespraeche"}}));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM projekte"), "5");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats WHERE projekt_id='g'"), "2");
}

TEST_F(ProjektLoeschen, MitGespraechenInStapeln) {
    projekt("g", "Gross");
    projekt("leer", "Leer");
    for (int i = 0; i < 26; ++i)
        test::chat_anlegen(db, {.id = fmt::format("c{:02}", i), .konto = "k", .projekt_id = "g"});
    test::chat_anlegen(db, {.id = "fremd", .konto = "k"});
    test::nachricht_anlegen(db, {.chat = "c00", .text = "eins"});
    test::nachricht_anlegen(db, {.chat = "c01", .text = "zwei"});
    // A local run's chat takes its mirrored rows along; another session's rows stay.
    sql("UPDATE chats SET lauf='{\"lokal\":true,\"sitzung\":\"s1\"}' WHERE id='c00'");
    sql("UPDATE chats SET lauf='kein json' WHERE id='c01'");
    sql("INSERT INTO lokal_sitzungen(konto_id, sitzung, agent, geraet, geaendert_at) VALUES "
        "('k','s1','','g','t'), "
        "('k','s2','','g','t')");
    sql("INSERT INTO lokal_laeufe(konto_id, sitzung, agent, lauf) VALUES ('k','s1','','l1')");

    auto start = std::chrono::steady_clock::now();
    auto e =
        lauf({"loeschen", "anna@b.de", "Gross", "--mit-gespraechen", "--ausfuehren", "--von", "aufsicht"});
    auto dauer = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(json::parse(e.aus), (json{{"arbeitsstil_laeufe", 0},
                                        {"ausgefuehrt", true},
                                        {"geloescht_gespraeche", 26},
                                        {"gespraeche", 26},
                                        {"id", "g"},
                                        {"nachrichten", 2},
                                        {"projekt", "Gross"}}));
    // Two batches, each followed by its pause.
    EXPECT_GE(dauer, std::chrono::milliseconds(400));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats"), "1");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM nachrichten"), "0");
    EXPECT_EQ(wert("SELECT group_concat(sitzung) FROM lokal_sitzungen"), "s2");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM lokal_laeufe"), "0");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM projekte WHERE id='g'"), "0");
    EXPECT_EQ(wert("SELECT alt || '|' || info FROM chat_ordnung_log WHERE schritt='projekt_loeschen'"),
              "g|Gross: 26 Gespräche, 2 Nachrichten, 0 Arbeitsstil-Läufe · von aufsicht");

    // A project without chats goes with --ausfuehren alone.
    e = lauf({"loeschen", "anna@b.de", "Leer", "--ausfuehren"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(json::parse(e.aus)["geloescht_gespraeche"], 0);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chat_ordnung_log WHERE schritt='projekt_loeschen'"), "2");
}

} // namespace
