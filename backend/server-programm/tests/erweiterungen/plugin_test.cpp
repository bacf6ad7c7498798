// Installing a plugin's parts for an account: files, skills, hooks, agent types and MCP servers
// (tested against the SDK peer), the refusals, and the removal of what it brought.
#include <fstream>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "erweiterungen/erweiterungen.hpp"
#include "lib/lib.hpp"
#include "mcp/mcp.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string lesen(const fs::path& p) {
    std::ifstream ein(p);
    std::stringstream s;
    s << ein.rdbuf();
    return s.str();
}

class Plugins : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::optional<ereignisse::ServerZustand> zustand;

    void SetUp() override {
        ereignisse::ServerKonfig konfig;
        konfig.art = "lokal";
        konfig.arbeit = ordner.pfad() / "arbeit";
        zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig);
        test::konto_anlegen(*zustand, {.id = "k"});
    }
    std::string wert(const std::string& sql) { return test::sql_wert(ordner / "zelta.db", sql); }
    void einspielen_erwartet_fehler(const erweiterungen::Plugin& p, int status, const std::string& kennung) {
        try {
            erweiterungen::plugin_einspielen(*zustand, "k", "plug", p);
            ADD_FAILURE() << "kein Fehler für " << kennung;
        } catch (const lib::Fehler& f) {
            EXPECT_EQ(f.status, status) << f.meldung;
            EXPECT_EQ(std::string(f.kennung), kennung) << f.meldung;
        }
    }
};

TEST_F(Plugins, TeileWerdenEingespieltUndDerServerGetestet) {
    erweiterungen::Plugin p;
    p.name = "rechner";
    p.dateien = {{"a/b.txt", "inhalt"}, {"\\c.txt", "c"}};
    p.skills = {{"summe", "Zählt\nzusammen", "  Erst lesen.  ", {{"hilfe.md", "h"}, {"x/SKILL.md", "nie"}}}};
    p.hooks = {{"vor_werkzeug", "  shell  ", " echo hi "}};
    p.agenten_typen = {{"rechnerin", "B", "S", "lokal", "m", std::nullopt, std::nullopt},
                       {"leer", "B", "S", "openai", "m", std::vector<std::string>{}, std::string("plan")}};
    p.mcp = {{"calc",
              "stdio",
              json::array({"node", std::string(ZELTA_MCP_GEGENSTELLEN) + "/stdio_peer.mjs"}),
              std::nullopt,
              {}}};
    erweiterungen::plugin_einspielen(*zustand, "k", "plug", p);

    fs::path po = erweiterungen::plugin_ordner(*zustand, "k", "rechner");
    EXPECT_EQ(po, ordner.pfad() / "arbeit" / "k" / ".zelta" / "plugins" / "rechner");
    EXPECT_EQ(lesen(po / "a" / "b.txt"), "inhalt");
    EXPECT_EQ(lesen(po / "c.txt"), "c");
    EXPECT_EQ(lesen(po / "skills" / "summe" / "SKILL.md"),
              "---\nname: summe\ndescription: Zählt zusammen\n---\n\nErst lesen.\n");
    EXPECT_EQ(lesen(po / "skills" / "summe" / "hilfe.md"), "h");
    EXPECT_FALSE(fs::exists(po / "skills" / "summe" / "x" / "SKILL.md"));

    EXPECT_EQ(wert("SELECT muster || '|' || befehl || '|' || an || '|' || plugin_id FROM hooks"),
              "shell|echo hi|1|plug");
    EXPECT_EQ(wert("SELECT rechte_modus || '|' || IFNULL(werkzeuge, 'NULL') FROM agenten_typen WHERE "
                   "name='rechnerin'"),
              "automatisch|NULL");
    EXPECT_EQ(wert("SELECT rechte_modus || '|' || werkzeuge FROM agenten_typen WHERE name='leer'"),
              "plan|[]");
    EXPECT_EQ(wert("SELECT plugin_id || '|' || ordner || '|' || zustand FROM mcp_server WHERE name='calc'"),
              "plug|" + po.string() + "|ok");
    const std::string id = wert("SELECT id FROM mcp_server WHERE name='calc'");
    // The server runs in the plugin folder.
    auto r = mcp::werkzeug_ausfuehren(*zustand, "k", id, "umgebung", json::object());
    ASSERT_FALSE(r.first) << r.second;
    EXPECT_EQ(fs::path(json::parse(r.second)["cwd"].get<std::string>()), po);

    // A second run starts from an empty folder.
    erweiterungen::plugin_teile_entfernen(*zustand, "k", "plug", "rechner");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM mcp_server"), "0");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM hooks"), "0");
    p.dateien = {{"neu.txt", "n"}};
    p.mcp.clear();
    erweiterungen::plugin_einspielen(*zustand, "k", "plug", p);
    EXPECT_FALSE(fs::exists(po / "a" / "b.txt"));
    EXPECT_TRUE(fs::exists(po / "neu.txt"));
}

TEST_F(Plugins, Ablehnungen) {
    erweiterungen::Plugin p;
    p.name = "x";
    p.dateien = {{"../x", "weg"}};
    einspielen_erwartet_fehler(p, 400, "plugin_datei");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM hooks"), "0");

    p.dateien.clear();
    for (const auto& [name, anbieter] : std::vector<std::pair<std::string, std::string>>{
             {"typ", "Claude"}, {"Typ", "claude"}, {"a b", "claude"}, {std::string(61, 'a'), "claude"}}) {
        p.agenten_typen = {{name, "", "", anbieter, "m", std::nullopt, std::nullopt}};
        einspielen_erwartet_fehler(p, 400, "plugin_format");
    }
    p.agenten_typen = {{std::string(60, 'a'), "", "", "claude", "m", std::nullopt, std::nullopt},
                       {std::string(60, 'a'), "", "", "claude", "m", std::nullopt, std::nullopt}};
    einspielen_erwartet_fehler(p, 409, "name_vergeben");
    // The rows change in one transaction: the first type goes again with the refused second.
    EXPECT_EQ(wert("SELECT COUNT(*) FROM agenten_typen"), "0");
}

} // namespace
