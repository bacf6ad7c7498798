// The MCP registry through its routes on a real database: validation, sealed values, the server
// test against SDK peers, switching tools, deleting, the tool lookup, the MCP tool branch and the
// tools offered to chats.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "gegenstelle.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"

namespace {

using mcp_test::peer;
using nlohmann::json;

class McpRegister : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::optional<ereignisse::ServerZustand> zustand;
    http::Router router = mcp::router();
    std::string token, token_b;
    std::string db_datei;
    std::string log = ordner / "peer.log";

    void SetUp() override { anlegen("lokal"); }

    void anlegen(const std::string& art) {
        ereignisse::ServerKonfig konfig;
        konfig.art = art;
        konfig.arbeit = ordner.pfad() / "arbeit";
        zustand.reset();
        db_datei = ordner / fmt::format("zelta-{}.db", art);
        zustand = ereignisse::zustand_anlegen(db_datei, konfig);
        test::konto_anlegen(*zustand, {.id = "k"});
        test::konto_anlegen(*zustand, {.id = "b"});
        token = test::sitzung_anlegen(*zustand, {.konto = "k"});
        token_b = test::sitzung_anlegen(*zustand, {.konto = "b"});
        exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p','k','P','/p','t'), "
             "('q','k','Q','/q','t'), ('pb','b','PB','/pb','t')");
    }
    void exec(const std::string& sql) { zustand->db()->exec(sql); }
    std::string wert(const std::string& sql) { return test::sql_wert(db_datei, sql); }
    http::Antwort rufen(const std::string& methode, const std::string& ziel, const json& koerper = nullptr,
                        const std::string& wer = "") {
        test::Aufruf a{.token = wer.empty() ? token : wer};
        if (!koerper.is_null())
            a.koerper = koerper.dump();
        return test::aufrufen(router, *zustand, methode, ziel, a);
    }
    json neu(const json& koerper, int status = 201) {
        auto a = rufen("POST", "/api/v1/mcp", koerper);
        EXPECT_EQ(a.status, status) << a.koerper;
        return json::parse(a.koerper);
    }
    json stdio_peer(const std::string& name, const std::string& skript = "stdio_peer.mjs") {
        return neu({{"name", name},
                    {"art", "stdio"},
                    {"befehl", json::array({"node", peer(skript)})},
                    {"umgebung", {{"MCP_LOG", log}}}});
    }
    json testen(const std::string& id) {
        auto a = rufen("POST", "/api/v1/mcp/" + id + "/testen");
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper);
    }
    std::vector<json> zeilen() {
        std::vector<json> z;
        for (auto& e : mcp_test::log_lesen(log))
            z.push_back(e.contains("zeile") ? json::parse(e["zeile"].get<std::string>()) : e);
        return z;
    }
};

TEST_F(McpRegister, AnlegenPrueftInDieserReihenfolgeUndSchreibtBeiFehlerNichts) {
    struct Fall {
        json koerper;
        int status;
        const char* fehler;
        const char* meldung;
    };
    const char* NAME = "Name: nur Buchstaben a–z, Zahlen, - und _ (höchstens 40).";
    const char* ADRESSE = "Adresse muss mit http:// oder https:// beginnen.";
    const char* ART = "Art: stdio (Befehl) oder http (Adresse).";
    neu({{"name", "da"}, {"art", "http"}, {"adresse", "https://x.de/mcp"}});
    std::vector<Fall> faelle = {
        {{{"name", "a.b"}, {"art", "http"}, {"adresse", "https://x"}}, 400, "name_ungueltig", NAME},
        {{{"name", std::string(41, 'a')}, {"art", "http"}, {"adresse", "https://x"}},
         400,
         "name_ungueltig",
         NAME},
        {{{"name", "   "}, {"art", "http"}, {"adresse", "https://x"}}, 400, "name_ungueltig", NAME},
        {{{"name", "wä"}, {"art", "http"}, {"adresse", "https://x"}}, 400, "name_ungueltig", NAME},
        {{{"name", "a b"}, {"art", "HTTP"}}, 400, "name_ungueltig", NAME},
        {{{"name", "ab"}, {"art", "HTTP"}, {"adresse", "https://x"}}, 400, "art_ungueltig", ART},
        {{{"name", "ab"}, {"art", "http "}, {"adresse", "https://x"}}, 400, "art_ungueltig", ART},
        {{{"name", "ab"}, {"art", "http"}, {"adresse", "HTTPS://x"}}, 400, "adresse_ungueltig", ADRESSE},
        {{{"name", "ab"}, {"art", "http"}, {"adresse", "x.de"}}, 400, "adresse_ungueltig", ADRESSE},
        {{{"name", "ab"}, {"art", "http"}}, 400, "adresse_ungueltig", ADRESSE},
        {{{"name", "ab"}, {"art", "stdio"}, {"befehl", "  "}},
         400,
         "befehl_fehlt",
         "Bitte den Befehl angeben (z. B. node server.js)."},
        {{{"name", "ab"}, {"art", "http"}, {"adresse", "https://x"}, {"projekt_id", ""}},
         404,
         "nicht_gefunden",
         "Nicht gefunden."},
        {{{"name", "da"}, {"art", "http"}, {"adresse", "https://x"}, {"projekt_id", "pb"}},
         404,
         "nicht_gefunden",
         "Nicht gefunden."},
        {{{"name", " da "}, {"art", "http"}, {"adresse", "https://y"}},
         409,
         "name_vergeben",
         "Einen MCP-Server mit diesem Namen gibt es schon."},
    };
    for (const auto& f : faelle) {
        auto a = rufen("POST", "/api/v1/mcp", f.koerper);
        EXPECT_EQ(a.status, f.status) << f.koerper;
        EXPECT_EQ(json::parse(a.koerper), (json{{"fehler", f.fehler}, {"meldung", f.meldung}})) << f.koerper;
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM mcp_server"), "1");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM protokoll WHERE aktion='mcp_neu'"), "1");
    // A body member of the wrong type is refused before any check.
    EXPECT_EQ(rufen("POST", "/api/v1/mcp", {{"name", nullptr}, {"art", "http"}}).status, 422);
    EXPECT_EQ(rufen("POST", "/api/v1/mcp", {{"name", "x"}, {"art", "http"}, {"umgebung", nullptr}}).status,
              422);
}

TEST_F(McpRegister, AngelegteZeilenUndAnsicht) {
    auto v = neu({{"name", " Wetter "},
                  {"art", "stdio"},
                  {"befehl", "node \"mein server.js\" --x"},
                  {"adresse", "https://weg"},
                  {"umgebung", {{" B ", 8080}, {"A", nullptr}, {"   ", "weg"}}}});
    EXPECT_EQ(v["name"], "Wetter");
    EXPECT_EQ(v["befehl"], json::array({"node", "mein server.js", "--x"}));
    EXPECT_TRUE(v["adresse"].is_null());
    EXPECT_EQ(v["umgebung_namen"], json::array({"A", "B"}));
    EXPECT_EQ(v["zustand"], "neu");
    EXPECT_FALSE(v.contains("umgebung"));
    EXPECT_EQ(v["id"].get<std::string>().size(), 16u);
    EXPECT_EQ(wert("SELECT ziel FROM protokoll WHERE aktion='mcp_neu'"), " Wetter ");
    std::string versiegelt = wert("SELECT umgebung FROM mcp_server WHERE name='Wetter'");
    EXPECT_EQ(versiegelt.rfind("v1:", 0), 0u);
    EXPECT_EQ(geheim::oeffnen(*zustand->schluessel, versiegelt), R"({"A":"null","B":"8080"})");

    auto h = neu({{"name", std::string(40, 'H')},
                  {"art", "http"},
                  {"adresse", "  https://x.de/mcp "},
                  {"befehl", json::array({"", 5, "node"})},
                  {"projekt_id", "p"}});
    EXPECT_EQ(h["adresse"], "https://x.de/mcp");
    EXPECT_TRUE(h["befehl"].is_null());
    EXPECT_EQ(wert("SELECT umgebung IS NULL FROM mcp_server WHERE art='http'"), "1");
    // The same name in a project and in a second project.
    neu({{"name", "Wetter"}, {"art", "http"}, {"adresse", "https://x"}, {"projekt_id", "p"}});
    neu({{"name", "Wetter"}, {"art", "http"}, {"adresse", "https://x"}, {"projekt_id", "q"}});
    neu({{"name", "wetter"}, {"art", "http"}, {"adresse", "https://x"}});

    auto liste = json::parse(rufen("GET", "/api/v1/mcp").koerper);
    EXPECT_EQ(liste["darf_stdio"], true);
    std::vector<std::string> namen;
    for (auto& s : liste["server"])
        namen.push_back(s["name"]);
    EXPECT_EQ(namen,
              (std::vector<std::string>{"Wetter", "wetter", std::string(40, 'H'), "Wetter", "Wetter"}));
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/mcp", nullptr, token_b).koerper)["server"], json::array());
    EXPECT_EQ(rufen("GET", "/api/v1/mcp", nullptr, "falsch").status, 401);
}

TEST_F(McpRegister, CloudOhneStaffNurHttp) {
    anlegen("cloud");
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/mcp").koerper)["darf_stdio"], false);
    auto a = rufen("POST", "/api/v1/mcp", {{"name", "s"}, {"art", "stdio"}, {"befehl", "node x.js"}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(json::parse(a.koerper)["fehler"], "mcp_stdio_nur_staff");
    EXPECT_EQ(json::parse(rufen("POST", "/api/v1/mcp", {{"name", "s"}, {"art", "stdio"}, {"befehl", " "}})
                              .koerper)["fehler"],
              "befehl_fehlt");
    neu({{"name", "h"}, {"art", "http"}, {"adresse", "https://x"}});
}

TEST_F(McpRegister, VersiegelteKopfzeilenErreichenDieGegenstelleUndInterneZieleBrauchenDieFreigabe) {
    anlegen("cloud");
    mcp_test::HttpGegenstelle g("http_peer.mjs", "zustand", log);
    auto v = neu(
        {{"name", "web"}, {"art", "http"}, {"adresse", g.adresse()}, {"umgebung", {{"x-geheim", "wert-9"}}}});
    EXPECT_EQ(v["umgebung_namen"], json::array({"x-geheim"}));
    EXPECT_EQ(rufen("GET", "/api/v1/mcp").koerper.find("wert-9"), std::string::npos);
    const std::string id = v["id"];

    auto gesperrt = testen(id);
    EXPECT_EQ(gesperrt["ok"], false);
    EXPECT_EQ(gesperrt["zustand"], "fehler");
    EXPECT_EQ(gesperrt["meldung"],
              "MCP-Server „web“ nicht erreichbar: Adresse im internen Netz ist gesperrt.");
    EXPECT_TRUE(mcp_test::log_lesen(log).empty());

    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('mcp.interne_ziele', '1')");
    auto t = testen(id);
    EXPECT_EQ(t["ok"], true) << t;
    EXPECT_EQ(t["meldung"], "rechner-http 1.2.3");
    auto posts = mcp_test::log_lesen(log);
    ASSERT_GE(posts.size(), 3u);
    for (auto& p : posts)
        EXPECT_EQ(p["geheim"], "wert-9");
    mcp::verbindung_vergessen(id);
}

TEST_F(McpRegister, TestWiederverwendungSchalterUndLoeschen) {
    auto v = stdio_peer("calc");
    const std::string id = v["id"];
    auto t = testen(id);
    EXPECT_EQ(t["ok"], true) << t;
    EXPECT_EQ(t["zustand"], "ok");
    EXPECT_EQ(t["meldung"], "rechner 1.2.3");
    auto z = zeilen();
    ASSERT_EQ(z.size(), 3u);
    EXPECT_EQ(mcp_test::log_lesen(log)[2]["zeile"],
              R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    std::string gespeichert = wert("SELECT werkzeuge FROM mcp_server WHERE id='" + id + "'");
    EXPECT_EQ(gespeichert.rfind(
                  R"([{"beschreibung":"Addiert zwei Zahlen","lesend":false,"name":"add","schema":{)", 0),
              0u)
        << gespeichert;
    for (auto& w : t["werkzeuge"]) {
        if (w["name"] == "mul") {
            EXPECT_EQ(w, (json{{"an", true},
                               {"beschreibung", "Multipliziert zwei Zahlen"},
                               {"lesend", true},
                               {"name", "mul"}}));
        }
    }

    // Two tool calls reuse the tested connection: ids 3 and 4, no new initialize.
    EXPECT_EQ(mcp::werkzeug_ausfuehren(*zustand, "k", id, "add", {{"a", 2}, {"b", 2}}),
              std::pair(false, std::string("4")));
    EXPECT_EQ(mcp::werkzeug_ausfuehren(*zustand, "k", id, "mul", {{"a", 2}, {"b", 5}}),
              std::pair(false, std::string("10")));
    z = zeilen();
    ASSERT_EQ(z.size(), 5u);
    EXPECT_EQ(z[3]["id"], 3);
    EXPECT_EQ(z[4]["id"], 4);
    std::set<int> pids;
    for (auto& e : mcp_test::log_lesen(log))
        pids.insert(e["pid"].get<int>());
    ASSERT_EQ(pids.size(), 1u);

    // Switched off: not offered, and a call never reaches the peer.
    auto aus = rufen("PATCH", "/api/v1/mcp/" + id, {{"werkzeug", "add"}, {"an", false}});
    ASSERT_EQ(aus.status, 200);
    rufen("PATCH", "/api/v1/mcp/" + id, {{"werkzeug", "add"}, {"an", false}});
    EXPECT_EQ(wert("SELECT aus FROM mcp_server WHERE id='" + id + "'"), R"(["add"])");
    EXPECT_EQ(json::parse(aus.koerper)["werkzeuge"][0]["an"], false);
    EXPECT_EQ(mcp::werkzeug_ausfuehren(*zustand, "k", id, "add", {{"a", 1}, {"b", 1}}),
              std::pair(true, std::string("Das MCP-Werkzeug „add“ ist ausgeschaltet.")));
    EXPECT_EQ(zeilen().size(), 5u);
    {
        auto db = zustand->db();
        auto angebot = mcp::werkzeuge_fuer_chat(db, "k", std::nullopt);
        ASSERT_FALSE(angebot.empty());
        for (auto& w : angebot)
            EXPECT_NE(w.werkzeug.name, "add");
    }
    // Another account neither sees nor deletes it; the own delete ends the peer.
    EXPECT_EQ(rufen("DELETE", "/api/v1/mcp/" + id, nullptr, token_b).status, 404);
    EXPECT_EQ(mcp::werkzeug_ausfuehren(*zustand, "b", id, "mul", json::object()),
              std::pair(true, std::string("Dieser MCP-Server ist nicht mehr da.")));
    EXPECT_EQ(json::parse(rufen("DELETE", "/api/v1/mcp/" + id).koerper), (json{{"ok", true}}));
    EXPECT_TRUE(test::warten_bis([&] { return !mcp_test::prozess_lebt(*pids.begin()); }));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM mcp_server"), "0");
}

TEST_F(McpRegister, ZwanzigSeitenUndRessourcen) {
    auto v = stdio_peer("seiten", "seiten_peer.mjs");
    auto t = testen(v["id"]);
    EXPECT_EQ(t["ok"], true);
    EXPECT_EQ(t["werkzeuge"].size(), 20u);
    EXPECT_EQ(t["ressourcen"],
              json::parse(R"([{"beschreibung":"Datei a","name":"a","uri":"file:///a.txt"}])"));
    auto seiten = mcp_test::log_lesen(log);
    ASSERT_EQ(seiten.size(), 20u);
    EXPECT_TRUE(seiten[0]["params"].is_null() || seiten[0]["params"] == json::object());
    EXPECT_EQ(seiten[1]["params"], (json{{"cursor", "c1"}}));
    mcp::verbindung_vergessen(v["id"]);
}

TEST_F(McpRegister, FehlgeschlagenerTestBehaeltListeUndBeendetDasAngebot) {
    auto v = stdio_peer("calc");
    const std::string id = v["id"];
    ASSERT_EQ(testen(id)["ok"], true);
    exec("UPDATE mcp_server SET befehl='[\"/nicht/da\"]' WHERE id='" + id + "'");
    auto t = testen(id);
    EXPECT_EQ(t["ok"], false);
    EXPECT_EQ(t["zustand"], "fehler");
    EXPECT_EQ(t["meldung"].get<std::string>().rfind("MCP-Server „calc“ startet nicht (/nicht/da): ", 0), 0u)
        << t;
    EXPECT_FALSE(t["werkzeuge"].empty());
    auto db = zustand->db();
    EXPECT_TRUE(mcp::werkzeuge_fuer_chat(db, "k", std::nullopt).empty());
}

TEST_F(McpRegister, StartfehlerBeimAufrufWirdAlsMeldungVermerkt) {
    exec("INSERT INTO mcp_server(id, konto_id, name, art, befehl, werkzeuge, zustand, meldung, erstellt_at) "
         "VALUES "
         "('m1','k','weg','stdio','[\"/nicht/da\"]','[{\"name\":\"x\"}]','ok','alt','t')");
    auto [fehler, text] = mcp::werkzeug_ausfuehren(*zustand, "k", "m1", "x", json::object());
    EXPECT_TRUE(fehler);
    EXPECT_EQ(text.rfind("MCP-Server „weg“ startet nicht (/nicht/da): ", 0), 0u) << text;
    EXPECT_EQ(wert("SELECT meldung FROM mcp_server WHERE id='m1'"), text);
    EXPECT_EQ(wert("SELECT zustand FROM mcp_server WHERE id='m1'"), "ok");
}

TEST_F(McpRegister, PluginServerBleibtUndUnlesbareWerteSperrenDenServer) {
    exec("INSERT INTO mcp_server(id, konto_id, plugin_id, name, art, befehl, umgebung, umgebung_namen, "
         "werkzeuge, "
         "zustand, erstellt_at) VALUES "
         "('pl','k','plug','pl','stdio','[\"node\"]','v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAA',"
         "'[\"A\"]','[{\"name\":\"x\"}]','ok','t')");
    auto a = rufen("DELETE", "/api/v1/mcp/pl");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(json::parse(a.koerper)["fehler"], "gehoert_zu_plugin");
    EXPECT_EQ(mcp::werkzeug_ausfuehren(*zustand, "k", "pl", "x", json::object()),
              std::pair(true, std::string(
                                  "MCP-Server „pl“: gespeicherte Werte lassen sich nicht öffnen – bitte den "
                                  "Server neu anlegen.")));
}

TEST_F(McpRegister, WerkzeugSucheTabelle) {
    exec("INSERT INTO mcp_server(id, konto_id, name, art, werkzeuge, aus, zustand, erstellt_at) VALUES "
         "('s1','k','a','http','[{\"name\":\"lesen\"},{\"name\":\"Gross\"},5]','[\"weg\",\"gross\"]','fehler'"
         ",'t'),"
         "('s2','k','b','http','[{\"name\":\"lesen\"}]','\"lesen\"','neu','t'),"
         "('s3','k','c','http','kein json','[]','ok','t')");
    struct Fall {
        const char* server;
        const char* werkzeug;
        std::optional<std::string> fehler;
    };
    std::vector<Fall> faelle = {
        {"s1", "lesen", std::nullopt},
        {"s1", "Gross", std::nullopt},
        {"s1", "weg", "Das MCP-Werkzeug „weg“ ist ausgeschaltet."},
        {"s1", "LESEN", "Das MCP-Werkzeug „LESEN“ gibt es nicht (Verbindung testen?)."},
        {"s2", "lesen", "Das MCP-Werkzeug „lesen“ gibt es nicht (Verbindung testen?)."},
        {"s3", "x", "Das MCP-Werkzeug „x“ gibt es nicht (Verbindung testen?)."},
        {"s9", "x", "Dieser MCP-Server ist nicht mehr da."},
    };
    auto db = zustand->db();
    for (const auto& f : faelle)
        EXPECT_EQ(mcp::server_werkzeug_suchen(db, "k", f.server, f.werkzeug), f.fehler)
            << f.server << f.werkzeug;
    EXPECT_EQ(mcp::server_werkzeug_suchen(db, "b", "s1", "lesen"), "Dieser MCP-Server ist nicht mehr da.");
}

TEST_F(McpRegister, AngebotFuerChatsNachProjektUndReihenfolge) {
    exec(
        R"(INSERT INTO mcp_server(id, konto_id, projekt_id, name, art, werkzeuge, aus, zustand, erstellt_at) VALUES
        ('1','k',NULL,'a','http','[{"name":"eins","beschreibung":"E","schema":[1],"lesend":true},{"name":"zwei"},{"name":5},{"name":"drei"}]','["zwei"]','ok','t'),
        ('2','k',NULL,'Z','http','[{"name":"z"}]','"z"','ok','t'),
        ('3','k','p','proj','http','[{"name":"p"}]','[]','ok','t'),
        ('4','k','q','andere','http','[{"name":"q"}]','[]','ok','t'),
        ('5','k',NULL,'neu','http','[{"name":"n"}]','[]','neu','t'),
        ('6','k',NULL,'kaputt','http','{"name":"k"}','[]','ok','t'),
        ('7','b',NULL,'fremd','http','[{"name":"f"}]','[]','ok','t'))");
    auto namen = [&](const std::optional<std::string>& projekt) {
        auto db = zustand->db();
        std::vector<std::string> n;
        for (auto& w : mcp::werkzeuge_fuer_chat(db, "k", projekt))
            n.push_back(w.server_name + "/" + w.werkzeug.name);
        return n;
    };
    EXPECT_EQ(namen(std::nullopt), (std::vector<std::string>{"Z/z", "a/eins", "a/drei"}));
    EXPECT_EQ(namen("p"), (std::vector<std::string>{"Z/z", "a/eins", "a/drei", "proj/p"}));
    auto db = zustand->db();
    auto eins = mcp::werkzeuge_fuer_chat(db, "k", std::nullopt)[1];
    EXPECT_EQ(eins.server_id, "1");
    EXPECT_EQ(eins.werkzeug.schema, (json{{"type", "object"}}));
    EXPECT_TRUE(eins.werkzeug.lesend);
    EXPECT_EQ(eins.werkzeug.beschreibung, "E");
}

} // namespace
