// The tools the loop carries out itself, on a real database and a real git repository: the project
// status, the Main agent's gate and its run stop.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "lokal_konfig.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using test::git;

class EigeneWerkzeuge : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", test::konfig_vorgabe_mit_arbeit(ordner / "arbeit"));

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "fremd"});
        for (const char* c : {"cm", "cp", "cq", "cx"})
            test::chat_anlegen(zustand, {.id = c, .konto = "k"});
        test::chat_anlegen(zustand, {.id = "cf", .konto = "fremd"});
        exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
             "('p1', 'k', 'Shop', 'shop', 't'), ('p2', 'k', 'Blog', 'blog', 't'), "
             "('p3', 'k', 'Raus', '../raus', 't')");
        agent("main", "cm", "Main", "NULL");
        agent("pm", "cp", "Pm", "'p1'");
        agent("hx", "cx", "Hx", "'p1'", "'pm'");
        agent("pq", "cq", "Pq", "'p3'");
    }
    void exec(const std::string& sql) { zustand.db()->exec(sql); }
    void agent(const std::string& id, const std::string& chat, const std::string& name,
               const std::string& projekt, const std::string& eltern = "NULL") {
        exec(fmt::format(
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, projekt_id, eltern_id, erstellt_at) "
            "VALUES ('{}', 'k', '{}', '{}', '{}', {}, {}, 't')",
            id, eltern == "NULL" ? "manager" : "helfer", name, chat, projekt, eltern));
    }
    agent::WerkzeugErgebnis rufen(std::optional<std::string> agent_id, const std::string& name, json args) {
        agent::LaufKontext k;
        k.zustand = zustand;
        k.konto_id = "k";
        k.agent_id = std::move(agent_id);
        auto e = agent::agent_werkzeug_ausfuehren(k, {"c1", name, std::move(args)});
        EXPECT_TRUE(e) << name;
        return e.value_or(agent::WerkzeugErgebnis{"", true});
    }
    fs::path projekt_ordner(const std::string& name) { return ordner.pfad() / "arbeit" / "k" / name; }
};

TEST_F(EigeneWerkzeuge, StandMitEinunddreissigAenderungen) {
    const fs::path p = projekt_ordner("shop");
    fs::create_directories(p);
    git(p, {"init", "-q", "-b", "main"});
    std::ofstream(p / "a.txt") << "a";
    git(p, {"add", "a.txt"});
    git(p, {"commit", "-q", "-m", "Erster\nStand"});
    for (int i = 0; i < 31; ++i)
        std::ofstream(p / fmt::format("neu{:02}.txt", i)) << i;
    exec("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, start_at) VALUES "
         "('t1', 'k', 'hx', 'manager', 'Zeile eins\nZeile zwei', 'laeuft', 't', NULL), "
         "('t2', 'k', 'hx', 'manager', '" +
         std::string(100, 'w') +
         "', 'laeuft', 't', '2999-01-01T00:00:00.000Z'), "
         "('t3', 'k', 'hx', 'manager', 'fertig', 'fertig', 't', NULL)");
    auto e = rufen("pm", "stand", json::object());
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_TRUE(e.text.starts_with("PROJEKT Shop | Zweig main\nLetzte 5 Commits:\n  ")) << e.text;
    EXPECT_NE(e.text.find(" Erster Stand\n"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("Geändert: 31 Datei(en)\n  ?? neu00.txt\n"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find("  ?? neu29.txt\n  … 1 weitere\n"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("neu30"), std::string::npos);
    EXPECT_NE(e.text.find("Offene Läufe: 2\n  Hx | t1 | Zeile eins Zeile zwei | - min\n  Hx | t2 | " +
                          std::string(80, 'w') + " … | 0 min\n"),
              std::string::npos)
        << e.text;

    // Without a git program the built-in git still gives branch and changes; the commit block, which
    // needs the machine's git, is left out.
    test::TempOrdner leer;
    test::UmgebungSetzen pfad("PATH", leer.pfad().string());
    auto ohne = rufen("pm", "stand", {{"projekt", " Shop "}});
    ASSERT_FALSE(ohne.fehler) << ohne.text;
    EXPECT_TRUE(ohne.text.starts_with("PROJEKT Shop | Zweig main\nGeändert: 31 Datei(en)\n")) << ohne.text;
    EXPECT_EQ(ohne.text.find("Letzte 5 Commits"), std::string::npos) << ohne.text;
}

TEST_F(EigeneWerkzeuge, StandZugriffUndFehler) {
    struct Fall {
        std::optional<std::string> agent;
        json args;
        std::string beginn;
        bool fehler;
    };
    for (const auto& f : std::vector<Fall>{
             {"pm", json::object(), "PROJEKT Shop | Zweig kein Git\nGeändert: 0 Datei(en)\nOffene Läufe: 0\n",
              false},
             {"pm", {{"projekt", "p1"}}, "PROJEKT Shop | Zweig kein Git\n", false},
             {"pm", {{"projekt", "Blog"}}, "Nur Main sieht fremde Projekte.", true},
             {"main", {{"projekt", "Blog"}}, "PROJEKT Blog | Zweig kein Git\n", false},
             {"main", json::object(), "Kein Projekt angegeben (Feld projekt: Name oder Id).", true},
             {"main", {{"projekt", 7}}, "Kein Projekt angegeben (Feld projekt: Name oder Id).", true},
             {"main", {{"projekt", "Nix"}}, "Projekt „Nix“ gibt es nicht.", true},
             {"pq", json::object(), "Projektordner „../raus“ liegt nicht im Arbeitsordner.", true},
             {std::nullopt, json::object(), "Nur Manager-Agenten haben stand.", true}}) {
        auto e = rufen(f.agent, "stand", f.args);
        EXPECT_EQ(e.fehler, f.fehler) << e.text;
        EXPECT_TRUE(e.text.starts_with(f.beginn)) << f.agent.value_or("-") << " " << f.args << ": " << e.text;
    }
}

TEST_F(EigeneWerkzeuge, MainWerkzeugeNurFuerMain) {
    for (const char* name : {"lauf_stoppen", "agenten_stand", "abos_stand"}) {
        for (const auto& wer : std::vector<std::optional<std::string>>{"pm", "hx", std::nullopt}) {
            auto e = rufen(wer, name, {{"id", "x"}});
            EXPECT_TRUE(e.fehler);
            EXPECT_EQ(e.text, "Nur Main darf dieses Werkzeug nutzen.") << name;
        }
    }
    // Other tools are not the loop's own.
    agent::LaufKontext k;
    k.zustand = zustand;
    k.konto_id = "k";
    k.agent_id = "main";
    EXPECT_FALSE(agent::agent_werkzeug_ausfuehren(k, {"c", "lesen", json::object()}));
}

TEST_F(EigeneWerkzeuge, MainStopptLaeufe) {
    exec(
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
        "('w1', 'k', 'pm', 'hand', 'x', 'wartet', 't'), ('w2', 'k', 'pm', 'hand', 'x', 'braucht_dich', 't'), "
        "('f1', 'k', 'pm', 'hand', 'x', 'fertig', 't'), ('l1', 'k', 'pm', 'hand', 'x', 'laeuft', 't')");
    struct Fall {
        json args;
        std::string text;
        bool fehler;
    };
    for (const auto& f : std::vector<Fall>{
             {{{"id", "  "}}, "id fehlt.", true},
             {{{"id", 5}}, "id fehlt.", true},
             {{{"id", "w1"}}, "Aufgabe w1 gestoppt (lief noch nicht).", false},
             {{{"id", "w2"}, {"grund", "  zu teuer "}}, "Aufgabe w2 gestoppt (lief noch nicht).", false},
             {{{"id", "f1"}}, "Aufgabe f1 ist schon beendet (fertig).", false},
             {{{"id", "l1"}}, "Aufgabe l1: lief nicht mehr.", false},
             {{{"id", "cp"}}, "Lauf cp: lief nicht mehr (nichts zu stoppen).", false},
             {{{"id", "cf"}}, "cf: keine Aufgabe und kein Lauf dieses Kontos.", true}}) {
        auto e = rufen("main", "lauf_stoppen", f.args);
        EXPECT_EQ(e.text, f.text) << f.args;
        EXPECT_EQ(e.fehler, f.fehler) << f.args;
    }
    auto zeilen = test::zeile_lesen(
        zustand, "SELECT group_concat(id || ':' || zustand || ':' || COALESCE(fehler, '') "
                 "|| ':' || (ende_at IS NOT NULL), ',') AS z FROM (SELECT * FROM aufgaben ORDER BY id)");
    EXPECT_EQ(zeilen["z"], "f1:fertig::0,l1:laeuft::0,w1:gestoppt:Gestoppt von Main (lauf_stoppen):1,"
                           "w2:gestoppt:Gestoppt von Main (lauf_stoppen): zu teuer:1");
}

} // namespace

namespace {

TEST_F(EigeneWerkzeuge, HeimnetzSchalterUndHauptPc) {
    exec("INSERT INTO heimnetz_schalter(konto_id, an) VALUES ('fremd', 0)");
    {
        auto db = zustand.db();
        EXPECT_TRUE(agent::heimnetz_an(db, "k"));
        EXPECT_FALSE(agent::heimnetz_an(db, "fremd"));
        EXPECT_EQ(agent::haupt_pc_lesen(db, "k"), std::nullopt);
    }
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('harness.haupt_pc.k', 'pc-7')");
    exec("UPDATE heimnetz_schalter SET an=1 WHERE konto_id='fremd'");
    {
        auto db = zustand.db();
        EXPECT_EQ(agent::haupt_pc_lesen(db, "k"), "pc-7");
        EXPECT_EQ(agent::haupt_pc_lesen(db, "fremd"), std::nullopt);
        EXPECT_TRUE(agent::heimnetz_an(db, "fremd"));
    }
    // A switch that cannot be read counts as off.
    exec("DROP TABLE heimnetz_schalter");
    auto db = zustand.db();
    EXPECT_FALSE(agent::heimnetz_an(db, "k"));
}

} // namespace
