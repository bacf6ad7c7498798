// The workflow loop of the real zelta-server: a new commit in a project's git starts the project's
// push workflow, whose step goes to a fake provider on loopback, and the run ends with its answer;
// in a project that asks for reviews the commit's diff goes to the review model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

namespace fs = std::filesystem;

class WorkflowTaktServer : public test::ServerTest {};

TEST_F(WorkflowTaktServer, NeuerCommitStartetDenPushWorkflow) {
    test::FakeAnbieter fake;
    fake.antworten({test::text_strom("Gebaut.", 3, 2)});
    const fs::path arbeit = ordner.pfad() / "arbeit";
    const fs::path projekt = arbeit / "k" / "eins";
    fs::create_directories(projekt / ".zelta" / "workflows");
    test::datei_schreiben(projekt / ".zelta" / "workflows" / "bau.json",
                          R"({"ausloeser": {"push": true}, "schritte": [{"id": "a", "auftrag": "Baue.", )"
                          R"("anbieter": "lokal", "modell": "qwen-test"}]})");
    const std::string git = "git -C '" + projekt.string() + "' -c user.name=T -c user.email=t@t.invalid ";
    ASSERT_EQ(
        std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -q -m eins").c_str()),
        0);

    grund_umgebung = {{"ZELTA_ARBEIT", arbeit.string()}, {"ZELTA_ART", "lokal"}};
    starten(); // makes the database
    test::konto_anlegen(db_pfad, {.id = "k"});
    sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1','k','Eins','eins','t')");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.lokal', '" + fake.basis() +
        "/v1/') ON CONFLICT(schluessel) DO UPDATE SET wert=excluded.wert");
    // Started again, so that the server reads the rows written beside it.
    starten();

    // The first pass that sees the project only notes its state, so a commit may land before it;
    // each further commit is a new state until a run has started.
    bool gestartet = false;
    for (int i = 0; i < 20 && !gestartet; ++i) {
        ASSERT_EQ(std::system((git + "commit -q --allow-empty -m n" + std::to_string(i)).c_str()), 0);
        gestartet = test::warten_bis([&] { return zahl("SELECT COUNT(*) FROM workflow_laeufe") > 0; },
                                     std::chrono::seconds(2));
    }
    ASSERT_TRUE(gestartet) << server->fehlerausgabe();
    ASSERT_TRUE(test::warten_bis([&] { return wert("SELECT zustand FROM workflow_laeufe") != "laeuft"; },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(
        wert("SELECT zustand || '|' || quelle || '|' || workflow || '|' || ausgabe FROM workflow_laeufe"),
        "fertig|push|bau|Gebaut.")
        << wert("SELECT meldung FROM workflow_laeufe") << " / "
        << wert("SELECT fehler FROM workflow_schritte");
    EXPECT_TRUE(wert("SELECT eingabe FROM workflow_laeufe").starts_with("Neuer Stand im Projekt-Git: "));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM workflow_laeufe"), 1);
    EXPECT_EQ(server->signal_und_warten(SIGTERM), 0);
}

TEST_F(WorkflowTaktServer, NeuerCommitStartetDasAutoReview) {
    test::FakeAnbieter fake;
    fake.antworten({test::text_strom("[]", 3, 1)});
    const fs::path arbeit = ordner.pfad() / "arbeit";
    const fs::path projekt = arbeit / "k" / "eins";
    fs::create_directories(projekt);
    const std::string git = "git -C '" + projekt.string() + "' -c user.name=T -c user.email=t@t.invalid ";
    ASSERT_EQ(std::system((git + "init -q -b main && " + git + "commit -q --allow-empty -m eins").c_str()),
              0);

    grund_umgebung = {{"ZELTA_ARBEIT", arbeit.string()}, {"ZELTA_ART", "lokal"}};
    starten();
    test::konto_anlegen(db_pfad, {.id = "k"});
    sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, review_auto, review_anbieter, "
        "review_modell) VALUES ('p1','k','Eins','eins','t',1,'lokal','qwen-test')");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.lokal', '" + fake.basis() +
        "/v1/') ON CONFLICT(schluessel) DO UPDATE SET wert=excluded.wert");
    starten();

    bool gestartet = false;
    for (int i = 0; i < 20 && !gestartet; ++i) {
        test::datei_schreiben(projekt / "a.txt", "Zeile " + std::to_string(i) + "\n");
        ASSERT_EQ(std::system((git + "add -A && " + git + "commit -q -m n" + std::to_string(i)).c_str()), 0);
        gestartet = test::warten_bis([&] { return zahl("SELECT COUNT(*) FROM reviews") > 0; },
                                     std::chrono::seconds(2));
    }
    ASSERT_TRUE(gestartet) << server->fehlerausgabe();
    ASSERT_TRUE(test::warten_bis([&] { return wert("SELECT zustand FROM reviews") != "laeuft"; },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(wert("SELECT zustand || '|' || quelle || '|' || anbieter || '|' || meldungen FROM reviews"),
              "fertig|commit|lokal|[]")
        << wert("SELECT fehler FROM reviews");
    auto anfragen = fake.anfragen();
    ASSERT_FALSE(anfragen.empty());
    const auto koerper = nlohmann::json::parse(anfragen[0].koerper);
    EXPECT_TRUE(
        koerper["messages"][1]["content"].get<std::string>().starts_with("Datei: a.txt\n<<<DIFF\n@@ "))
        << koerper;
    EXPECT_EQ(server->signal_und_warten(SIGTERM), 0);
}

} // namespace
