// The explorer on the worker node: the tests' own sshd on loopback is the node, reached with the
// real ssh client; every request becomes one shell command there.
#include <fmt/format.h>

#include "explorer/explorer.hpp"
#include "explorer_hilfen.hpp"
#include "test_sshd.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ExplorerNode : public test::ExplorerServer {
  protected:
    test::Sshd sshd{ordner.pfad()};
    fs::path node = ordner.pfad() / "node" / "k";

    void SetUp() override {
        test::ExplorerServer::SetUp();
        ASSERT_NO_FATAL_FAILURE(sshd.starten());
        fs::create_directories(node);
        einstellung("node.wurzel", node.string() + "/");
        einstellung("node.konto", "k");
        einstellung("node.adresse", "127.0.0.1");
        einstellung("node.nutzer", sshd.nutzer);
        einstellung("node.schluessel_pfad", (ordner.pfad() / "client_key").string());
        // The account's node home is not asked for: the root of `node.wurzel` serves it.
        einstellung("node.aktiv", "aus");
        projekt("p", "proj");
    }
    explorer::NodeOrt ort() {
        auto db = zustand.db();
        return explorer::node_ort_bauen(db, node.string(), "");
    }
};

TEST_F(ExplorerNode, DateiMitHochkommaDurchAlleSchritte) {
    EXPECT_EQ(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"it's.txt","inhalt":"hallo"})")
                  .koerper,
              R"({"ok":true})");
    EXPECT_EQ(test::datei_lesen(node / "proj" / "it's.txt"), "hallo");
    EXPECT_EQ(rufen("GET", "/api/v1/explorer/datei?projekt=p&pfad=it%27s.txt").koerper,
              R"({"groesse":5,"inhalt":"hallo","schreibbar":true})");
    const json liste = json_von(rufen("GET", "/api/v1/explorer?projekt=p"));
    EXPECT_EQ(liste["ort"], "node");
    EXPECT_EQ(liste["rechner"], "NODE");
    EXPECT_EQ(liste["kopf"], (node / "proj").string());
    EXPECT_EQ(liste["basis"], "proj");
    ASSERT_EQ(liste["eintraege"].size(), 1u);
    EXPECT_EQ(liste["eintraege"][0], json({{"groesse", 5},
                                           {"name", "it's.txt"},
                                           {"ordner", false},
                                           {"pfad", "proj/it's.txt"},
                                           {"recht", "schreiben"}}));
    // The entry's own path reads the same file.
    EXPECT_EQ(rufen("GET", "/api/v1/explorer/datei?projekt=p&pfad=proj/it%27s.txt").koerper,
              R"({"groesse":5,"inhalt":"hallo","schreibbar":true})");
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"it's.txt"})")),
              "400 existiert Dort liegt schon etwas mit diesem Namen.");
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"/","inhalt":"x"})")),
              "400 pfad_ungueltig Bitte einen Dateinamen angeben.");

    EXPECT_EQ(rufen("POST", "/api/v1/explorer/ordner", R"({"projekt":"p","pfad":"a/b"})").koerper,
              R"({"ok":true})");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/ordner", R"({"projekt":"p","pfad":"a"})")),
              "400 existiert Dort liegt schon etwas mit diesem Namen.");
    const std::string umzug = R"({"projekt":"p","von":"it's.txt","nach":"a/b/c/it's 2.txt"})";
    EXPECT_EQ(rufen("POST", "/api/v1/explorer/verschieben", umzug).koerper, R"({"ok":true})");
    EXPECT_EQ(test::datei_lesen(node / "proj" / "a" / "b" / "c" / "it's 2.txt"), "hallo");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/verschieben", umzug)),
              "400 pfad_ungueltig Quelle oder Ziel ungültig.");
    for (const char* koerper :
         {R"({"projekt":"p","von":"a","nach":"a/x"})", R"({"projekt":"p","von":"a","nach":"a"})",
          R"({"projekt":"p","von":"","nach":"z"})"})
        EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/verschieben", koerper)),
                  "400 pfad_ungueltig Quelle oder Ziel ungültig.")
            << koerper;
    EXPECT_EQ(rufen("POST", "/api/v1/explorer/verschieben",
                    R"({"projekt":"p","von":"a","nach":"kopie","kopieren":true})")
                  .koerper,
              R"({"ok":true})");
    EXPECT_EQ(
        fehler(rufen("POST", "/api/v1/explorer/verschieben", R"({"projekt":"p","von":"a","nach":"kopie"})")),
        "400 existiert Dort liegt schon etwas mit diesem Namen.");
    EXPECT_EQ(test::datei_lesen(node / "proj" / "kopie" / "b" / "c" / "it's 2.txt"), "hallo");
    // Writing onto a folder fails on the node with the command's own text.
    EXPECT_TRUE(fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"a","inhalt":"x"})"))
                    .starts_with("400 datei_fehler NODE: "));
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer/datei?projekt=p&pfad=a")),
              "404 nicht_gefunden Nicht gefunden.");

    EXPECT_EQ(rufen("DELETE", "/api/v1/explorer?projekt=p&pfad=a").koerper, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(node / "proj" / "a"));
    EXPECT_EQ(fehler(rufen("DELETE", "/api/v1/explorer?projekt=p&pfad=a")),
              "404 nicht_gefunden Nicht gefunden.");
    EXPECT_EQ(fehler(rufen("DELETE", "/api/v1/explorer?projekt=p")),
              "400 pfad_ungueltig Die Wurzel kann nicht gelöscht werden.");
    // Nothing of this reached the server's own work folder.
    EXPECT_FALSE(fs::exists(wurzel / "proj"));
}

TEST_F(ExplorerNode, ListeMitGrenzeUndVerborgenenOrdnern) {
    for (int i = 0; i < 2500; ++i)
        test::datei_schreiben(node / "proj" / "viele" / fmt::format("f{:04}.txt", i), "");
    fs::create_directories(node / "_intern");
    fs::create_directories(node / ".git");
    fs::create_directories(node / "proj" / "_intern");
    const json viele = json_von(rufen("GET", "/api/v1/explorer?projekt=p&pfad=viele"));
    EXPECT_EQ(viele["eintraege"].size(), 2000u);
    EXPECT_EQ(viele["eintraege"][0]["pfad"].get<std::string>().substr(0, 11), "proj/viele/");

    // The whole work folder hides "_" folders at its top; a project shows them.
    std::string namen;
    const json oben = json_von(rufen("GET", "/api/v1/explorer"));
    for (const auto& e : oben["eintraege"])
        namen += e["name"].get<std::string>() + " ";
    EXPECT_EQ(namen, "proj ");
    namen.clear();
    const json projekt_liste = json_von(rufen("GET", "/api/v1/explorer?projekt=p"));
    for (const auto& e : projekt_liste["eintraege"])
        namen += e["name"].get<std::string>() + " ";
    EXPECT_EQ(namen, "_intern viele ");
    EXPECT_EQ(projekt_liste["kopf"], (node / "proj").string());
}

// The office workspace's access to one file on the node: every failed read is the node's text.
TEST_F(ExplorerNode, DateiOrtAufDerNode) {
    const explorer::DateiOrt datei{(node / "tief" / "it's.docx").string(), ort()};
    EXPECT_FALSE(explorer::node_datei_existiert(datei));
    try {
        explorer::node_datei_lesen(datei);
        ADD_FAILURE() << "kein Fehler";
    } catch (const lib::Fehler& f) {
        EXPECT_EQ(f.status, 400);
        EXPECT_STREQ(f.kennung, "datei_fehler");
        EXPECT_TRUE(f.meldung.starts_with("NODE: cat: ")) << f.meldung;
    }
    explorer::node_datei_schreiben(datei, datei.pfad, "neu");
    EXPECT_TRUE(explorer::node_datei_existiert(datei));
    EXPECT_EQ(explorer::node_datei_lesen(datei), "neu");
    const std::string neben = explorer::nachbar_pfad(datei, "it's.vor-bearbeiten.docx");
    EXPECT_EQ(neben, (node / "tief" / "it's.vor-bearbeiten.docx").string());
    explorer::node_datei_schreiben(datei, neben, "");
    EXPECT_EQ(test::datei_lesen(node / "tief" / "it's.vor-bearbeiten.docx"), "");
    EXPECT_FALSE(explorer::node_datei_existiert({(node / "tief").string(), ort()}));
    // On the node a backslash is no separator; on the server's disk it is.
    EXPECT_EQ(explorer::nachbar_pfad({"C:\\Daten\\bericht.docx", ort()}, "b.docx"), "b.docx");
    EXPECT_EQ(explorer::nachbar_pfad({"C:\\Daten\\bericht.docx", std::nullopt}, "b.docx"),
              "C:\\Daten\\b.docx");
    // The server's disk: a missing file is 404 there.
    try {
        explorer::node_datei_lesen(explorer::DateiOrt{(wurzel / "fehlt.docx").string(), std::nullopt});
        ADD_FAILURE() << "kein Fehler";
    } catch (const lib::Fehler& f) {
        EXPECT_EQ(f.status, 404);
    }
}

} // namespace
