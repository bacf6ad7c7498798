// The tool search of a run with searchable tools, the script directory of the owner's managers and
// the calls a step makes on the model's behalf (`werkzeug_nutzen`, each step of an `ablauf`): on a
// real database, real files and the built-in shell.
#include <fstream>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "lokal_konfig.hpp"
#include "schritt_kontext.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

modelle::WerkzeugDefinition def(std::string name, std::string beschreibung) {
    return {std::move(name), std::move(beschreibung), json{{"type", "object"}}, false};
}

TEST(WerkzeugSuche, TextNachFrage) {
    const std::vector<modelle::WerkzeugDefinition> liste{
        def("lesen", "Liest eine Datei (Text). Mehr folgt."), def("buero_pdf", "Erstellt ein PDF."),
        def("websuche", "Sucht im Netz nach Seiten"), def("eigenes", "Macht etwas pdf-artiges")};
    const std::string kopf = "Werkzeuge (Parameter mit werkzeug_suchen frage=<name>):\n";
    const std::string listung = kopf + "Dateien & Code:\n- datei_lesen: Liest eine Datei\n"
                                       "Suchen & Web:\n- web_suchen: Sucht im Netz nach Seiten\n"
                                       "Office:\n- pdf_erstellen: Erstellt ein PDF\n"
                                       "Weitere:\n- eigenes: Macht etwas pdf-artiges\n";
    struct Fall {
        const char* frage;
        const char* sprache;
        std::string erwartet;
    } faelle[] = {
        {"", "de", listung},
        {"ab pc zu", "de", listung}, // words of two bytes are no search words
        {"gibtsnicht", "de", listung},
        {"PDF", "de",
         "pdf_erstellen: Erstellt ein PDF.\nargs: {\"type\":\"object\"}\n\n"
         "eigenes: Macht etwas pdf-artiges\nargs: {\"type\":\"object\"}"},
        {"DATEI", "en", "read_file: Liest eine Datei (Text). Mehr folgt.\nargs: {\"type\":\"object\"}"},
        {"", "en",
         kopf +
             "Files & Code:\n- read_file: Liest eine Datei\nSearch & Web:\n- search_web: Sucht im Netz nach "
             "Seiten\nOffice:\n- create_pdf: Erstellt ein PDF\nOther:\n- eigenes: Macht etwas pdf-artiges\n"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(agent::werkzeug_kategorien(liste, f.frage, f.sprache), f.erwartet) << f.frage;
    EXPECT_EQ(agent::werkzeug_kategorien({}, "datei", "de"), kopf);

    std::vector<modelle::WerkzeugDefinition> zehn;
    for (int i = 0; i < 10; ++i)
        zehn.push_back(def("w" + std::to_string(i), "öl und wasser"));
    const auto sechs = agent::werkzeug_kategorien(zehn, "öl", "de"); // "öl" has three bytes
    EXPECT_NE(sechs.find("w5: "), std::string::npos);
    EXPECT_EQ(sechs.find("w6: "), std::string::npos);
    EXPECT_EQ(agent::werkzeug_kurzfassung(std::string(100, 'a') + "."), std::string(90, 'a'));
}

TEST(WerkzeugSuche, SkriptVerzeichnis) {
    std::vector<json> liste{
        {{"name", "bericht"}, {"pfad", "b.sh"}, {"ein", "Jahr"}, {"aus", "PDF"}, {"zweck", "Monatsbericht"}},
        {{"name", "x"}, {"pfad", "x.sh"}},
        "kein Objekt"};
    EXPECT_EQ(agent::skripte_liste_text(liste, "  "),
              "\nSkripte (werkzeug_nutzen name=skript:<name>, args {ein: \"…\"}; Skript nicht lesen):\n"
              "- skript:bericht – Monatsbericht · ein: Jahr · aus: PDF\n- skript:x –  · ein:  · aus: \n");
    // Words of the question have no minimum length here.
    EXPECT_NE(agent::skripte_liste_text(liste, "X").find("skript:x"), std::string::npos);
    EXPECT_EQ(agent::skripte_liste_text(liste, "BERICHT pdf").find("skript:x"), std::string::npos);
    EXPECT_EQ(agent::skripte_liste_text(liste, "nichts"), "");

    for (const json& falsch : {json{{"name", "mein skript"}, {"pfad", "a"}}, json{{"name", "a"}},
                               json{{"pfad", "a"}}, json{{"name", "a\u2003b"}, {"pfad", "a"}}})
        EXPECT_EQ(agent::skript_angaben_lesen(liste, falsch), "name (ohne Leerzeichen) und pfad sind Pflicht")
            << falsch;
    ASSERT_EQ(
        agent::skript_angaben_lesen(liste, {{"name", " bericht "}, {"pfad", " neu.sh "}, {"ein", " j "}}),
        std::nullopt);
    ASSERT_EQ(liste.size(), 3u);
    EXPECT_EQ(liste[0]["name"], "x");
    EXPECT_EQ(liste[1], "kein Objekt");
    EXPECT_EQ(liste[2],
              (json{{"name", "bericht"}, {"pfad", "neu.sh"}, {"ein", " j "}, {"aus", ""}, {"zweck", ""}}));
}

class WerkzeugNutzen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", test::konfig_mit_arbeit(ordner / "arbeit"));
    agent::LaufKontext k;

    void SetUp() override {
        werkzeuge::shell_programm_setzen(ZELTA_SERVER_PROGRAMM);
        test::konto_anlegen(zustand, {.id = "k", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(zustand, {.id = "m", .email = "m@example.org"});
        test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
        test::chat_anlegen(zustand, {.id = "c2", .konto = "k"});
        test::chat_anlegen(zustand, {.id = "c3", .konto = "m"});
        test::nachricht_anlegen(zustand, {.id = "n", .chat = "c", .rolle = "ki", .zustand = "laeuft"});
        exec("INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at) VALUES "
             "('mgr','k','manager','Chef','c',NULL,'2026-01-01T00:00:00Z'),"
             "('hlf','k','helfer','Hilfe','c2','mgr','2026-01-01T00:00:00Z'),"
             "('fremd','m','manager','Anderer','c3',NULL,'2026-01-01T00:00:00Z')");
        k = test::schritt_kontext(zustand, ordner.pfad() / "arbeit");
        k.agent_id = "mgr";
        k.ort = "geraet";
        k.weitere_werkzeuge = std::vector<modelle::WerkzeugDefinition>{
            def("lesen", "Liest eine Datei."), def("schreiben", "Schreibt eine Datei."),
            def("browser_lesen", "Liest die offene Seite.")};
        std::ofstream(k.ordner / "a.txt") << "eins\n";
    }
    void exec(const std::string& sql) { zustand.db()->exec(sql); }
    agent::WerkzeugErgebnis rufen(const std::string& name, const json& args) {
        return agent::werkzeug_schritt(k, {"call_1", name, args});
    }
    // name, zustand and args of every row in order
    std::vector<std::string> zeilen() {
        std::vector<std::string> aus;
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "SELECT name || ' ' || zustand || ' ' || args || ' ' || "
                                             "COALESCE(ergebnis, '') FROM werkzeug_aufrufe ORDER BY rowid");
        while (s.executeStep())
            aus.push_back(s.getColumn(0).getString());
        return aus;
    }
};

TEST_F(WerkzeugNutzen, GefundenesWerkzeugLaeuftAlsEigenerSchritt) {
    auto e = rufen("werkzeug_nutzen", {{"name", "  datei_lesen "}, {"args", R"({"pfad":"a.txt"})"}});
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_NE(e.text.find("eins"), std::string::npos) << e.text;
    auto z = zeilen();
    ASSERT_EQ(z.size(), 1u);
    EXPECT_TRUE(z[0].starts_with(R"(lesen fertig {"pfad":"a.txt"} )")) << z[0];

    // A text that is no JSON gives the tool no arguments, so it fails for the missing path.
    e = rufen("werkzeug_nutzen", {{"name", "lesen"}, {"args", "{pfad}"}});
    EXPECT_TRUE(e.fehler);
    ASSERT_EQ(zeilen().size(), 2u);
    EXPECT_TRUE(zeilen()[1].starts_with("lesen fehler {} ")) << zeilen()[1];

    // The nested call passes the same gates as a direct one.
    k.werkzeug_modus = "plan";
    e = rufen("werkzeug_nutzen", {{"name", "schreiben"}, {"args", {{"pfad", "b.txt"}, {"inhalt", "x"}}}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, rufen("schreiben", {{"pfad", "b.txt"}, {"inhalt", "x"}}).text);
    EXPECT_FALSE(fs::exists(k.ordner / "b.txt"));
    EXPECT_TRUE(zeilen()[2].starts_with("schreiben abgelehnt ")) << zeilen()[2];
}

TEST_F(WerkzeugNutzen, AntwortenOhneSchrittUndZeile) {
    struct Fall {
        json args;
        std::string text;
    } faelle[] = {
        {{{"args", {{"pfad", "a.txt"}}}}, "Werkzeug „“ gibt es hier nicht – erst werkzeug_suchen."},
        {{{"name", "shell"}}, "Werkzeug „shell“ gibt es hier nicht – erst werkzeug_suchen."},
        {{{"name", "browser"}, {"args", {{"aktion", "fliegen"}}}},
         "Werkzeug „browser“ gibt es hier nicht – erst werkzeug_suchen."},
    };
    for (const auto& f : faelle) {
        auto e = rufen("werkzeug_nutzen", f.args);
        EXPECT_TRUE(e.fehler) << f.args;
        EXPECT_EQ(e.text, f.text);
    }
    // The combined tool's answer names its allowed actions; no step ran for it.
    k.weitere_werkzeuge->push_back(def("browser", "Browser."));
    auto e = rufen("werkzeug_nutzen", {{"name", "browser"}, {"args", {{"aktion", "fliegen"}}}});
    EXPECT_TRUE(e.fehler);
    EXPECT_TRUE(e.text.starts_with("Unbekannte Aktion „fliegen“ für browser. Erlaubt: ")) << e.text;
    EXPECT_TRUE(zeilen().empty());
    EXPECT_EQ(rufen("zugriff_freigeben", json::object()).text,
              "Zugriff zwischen Projekten gibt es im OS nicht mehr: das regelt nur die Aufsicht (VS Code).");
    EXPECT_TRUE(zeilen().empty());
}

TEST_F(WerkzeugNutzen, SuchenZeigtSkripteNurDemManagerDesOwners) {
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('skripte', "
         "'[{\"name\":\"bau\",\"pfad\":\"./bau.sh\",\"zweck\":\"Baut alles\"}]')");
    const std::string zeile =
        "\n- skript_eintragen: Skript ins Verzeichnis (args name, pfad, ein, aus, zweck)";
    auto e = rufen("werkzeug_suchen", {{"frage", "Datei"}});
    ASSERT_FALSE(e.fehler);
    EXPECT_TRUE(e.text.starts_with("datei_lesen: Liest eine Datei.\nargs: ")) << e.text;
    EXPECT_TRUE(e.text.ends_with(zeile)) << e.text;
    EXPECT_EQ(e.text.find("skript:bau"), std::string::npos) << e.text;
    EXPECT_NE(rufen("werkzeug_suchen", {{"frage", "bau"}}).text.find("- skript:bau – Baut alles"),
              std::string::npos);
    EXPECT_TRUE(zeilen().empty());

    struct Fall {
        std::optional<std::string> konto, agent;
    } andere[] = {{"k", "hlf"}, {"m", "fremd"}, {"k", std::nullopt}};
    for (const auto& f : andere) {
        k.konto_id = f.konto.value_or("");
        k.agent_id = f.agent;
        auto s = rufen("werkzeug_suchen", {{"frage", "bau"}});
        EXPECT_EQ(s.text.find("skript"), std::string::npos) << s.text;
        EXPECT_EQ(rufen("werkzeug_nutzen", {{"name", "skript:bau"}}).text,
                  "Werkzeug „skript:bau“ gibt es nicht.");
        EXPECT_EQ(
            rufen("werkzeug_nutzen", {{"name", "skript_eintragen"}, {"args", {{"name", "a"}, {"pfad", "b"}}}})
                .text,
            "Werkzeug „skript_eintragen“ gibt es nicht.");
    }
    EXPECT_TRUE(zeilen().empty());
    EXPECT_EQ(
        test::sql_wert(ordner / "zelta.db", "SELECT wert FROM einstellungen WHERE schluessel='skripte'"),
        R"([{"name":"bau","pfad":"./bau.sh","zweck":"Baut alles"}])");
}

TEST_F(WerkzeugNutzen, SkriptEintragenUndAusfuehren) {
    auto e = rufen("werkzeug_nutzen",
                   {{"name", "skript_eintragen"}, {"args", {{"name", "mein skript"}, {"pfad", "./bau.sh"}}}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "name (ohne Leerzeichen) und pfad sind Pflicht");
    e = rufen("werkzeug_nutzen", {{"name", "skript_eintragen"},
                                  {"args", {{"name", "bau"}, {"pfad", "sh ./bau.sh"}, {"zweck", "Baut"}}}});
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_EQ(e.text, "Eingetragen.");
    EXPECT_EQ(rufen("werkzeug_nutzen", {{"name", "skript:fehlt"}}).text,
              "Skript „fehlt“ gibt es nicht – werkzeug_suchen zeigt die Liste.");

    std::ofstream(k.ordner / "bau.sh") << "echo \"ARGS[$#]:$1\"\n";
    // The input reaches the script as one argument, never as commands of its own.
    e = rufen("werkzeug_nutzen", {{"name", "skript:bau"}, {"args", {{"ein", "--schnell; echo boese"}}}});
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_NE(e.text.find("ARGS[1]:--schnell; echo boese"), std::string::npos) << e.text;
    e = rufen("werkzeug_nutzen", {{"name", "skript:bau"}});
    EXPECT_NE(e.text.find("ARGS[0]:"), std::string::npos) << e.text;
    auto z = zeilen();
    ASSERT_EQ(z.size(), 2u);
    EXPECT_TRUE(z[0].starts_with(
        R"(shell fertig {"befehl":"sh ./bau.sh '--schnell; echo boese'","erklaerung":"Skript bau"} )"))
        << z[0];
    EXPECT_TRUE(z[1].starts_with(R"(shell fertig {"befehl":"sh ./bau.sh","erklaerung":"Skript bau"} )"))
        << z[1];
}

TEST_F(WerkzeugNutzen, OhneSuchlisteGehenDieNamenDenNormalenWeg) {
    k.weitere_werkzeuge.reset();
    auto e = rufen("werkzeug_suchen", {{"frage", "datei"}});
    EXPECT_TRUE(e.fehler);
    ASSERT_EQ(zeilen().size(), 1u);
    EXPECT_TRUE(zeilen()[0].starts_with("werkzeug_suchen ")) << zeilen()[0];
}

TEST_F(WerkzeugNutzen, JederAblaufSchrittGehtDurchDenSchritt) {
    {
        auto db = zustand.db();
        kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "verbieten", "shell");
    }
    auto e =
        rufen("ablauf", {{"schritte",
                          {{{"werkzeug", "schreiben"}, {"argumente", {{"pfad", "b.txt"}, {"inhalt", "b"}}}},
                           {{"werkzeug", "shell"}, {"argumente", {{"befehl", "echo hallo > c.txt"}}}},
                           {{"werkzeug", "lesen"}, {"argumente", {{"pfad", "a.txt"}}}}}}});
    EXPECT_NE(e.text.find("Ablauf ROT."), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("2. shell: FEHLER\nDurch Regel verboten: shell"), std::string::npos) << e.text;
    EXPECT_TRUE(fs::exists(k.ordner / "b.txt"));
    EXPECT_FALSE(fs::exists(k.ordner / "c.txt"));
    auto z = zeilen();
    ASSERT_EQ(z.size(), 3u);
    EXPECT_TRUE(z[0].starts_with("ablauf fertig ")) << z[0];
    EXPECT_TRUE(z[1].starts_with("schreiben fertig ")) << z[1];
    EXPECT_TRUE(z[2].starts_with("shell abgelehnt ")) << z[2];
    // The write inside the list is kept for a rewind like a direct one.
    EXPECT_EQ(test::sql_wert(ordner / "zelta.db", "SELECT pfad FROM datei_staende WHERE nachricht_id='n'"),
              "b.txt");
}

} // namespace
