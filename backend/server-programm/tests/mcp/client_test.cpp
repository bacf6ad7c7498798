// The MCP client against real peers: SDK servers over stdio and streamable HTTP (with and without
// sessions) and hand-written fault peers; plus the pure pieces (result text, names, commands,
// addresses, event data).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "gegenstelle.hpp"
#include "lib/lib.hpp"

namespace {

using mcp_test::peer;
using nlohmann::json;
namespace fs = std::filesystem;

std::string neue_id() {
    return "t" + lib::zufall_kennung(6);
}

TEST(McpErgebnis, TextTabelle) {
    struct Fall {
        const char* name;
        json ergebnis;
        std::string text;
        bool fehler;
    };
    std::vector<Fall> faelle = {
        {"drei Texte, einer ohne text",
         {{"content",
           json::array(
               {{{"type", "text"}, {"text", "x"}}, {{"type", "text"}}, {{"type", "text"}, {"text", "y"}}})}},
         "x\n\ny",
         false},
        {"Bild mit und ohne mimeType",
         {{"content",
           json::array({{{"type", "image"}, {"mimeType", "image/png"}, {"data", std::string(1000, 'A')}},
                        {{"type", "audio"}, {"data", "abcd"}}})}},
         "[image image/png, 1000 Zeichen Base64]\n[audio , 4 Zeichen Base64]",
         false},
        {"Ressource: text vor uri, uri allein, keins",
         {{"content", json::array({{{"type", "resource"}, {"resource", {{"text", "T"}, {"uri", "u:1"}}}},
                                   {{"type", "resource"}, {"resource", {{"uri", "u:2"}, {"blob", "AAAA"}}}},
                                   {{"type", "resource"}, {"resource", json::object()}}})}},
         "T\nu:2\n",
         false},
        {"Verweise",
         {{"content",
           json::array({{{"type", "resource_link"}, {"uri", "u:3"}}, {{"type", "resource_link"}}})}},
         "[u:3]\n[]",
         false},
        {"unbekannte Typen und Nicht-Objekte zählen nicht",
         {{"content",
           json::array({1, {{"type", "video"}}, {{"type", 5}}, {{"type", "text"}, {"text", "z"}}})}},
         "z",
         false},
        {"structuredContent kompakt und sortiert",
         {{"content", json::array()}, {"structuredContent", {{"b", 1}, {"a", true}}}},
         R"({"a":true,"b":1})",
         false},
        {"leerer Text schlägt structuredContent",
         {{"content", json::array({{{"type", "text"}, {"text", ""}}})}, {"structuredContent", {{"a", 1}}}},
         "",
         false},
        {"isError als Text zählt nicht",
         {{"content", json::array({{{"type", "text"}, {"text", "t"}}})}, {"isError", "true"}},
         "t",
         false},
        {"isError ohne Inhalt", {{"isError", true}}, "", true},
        {"Ergebnis kein Objekt", json::array({1}), "", false},
    };
    for (const auto& f : faelle) {
        auto e = mcp::werkzeug_ergebnis_als_text(f.ergebnis);
        EXPECT_EQ(e.text, f.text) << f.name;
        EXPECT_EQ(e.fehler, f.fehler) << f.name;
    }
}

TEST(McpTexte, EndeKuerzenUndEreignisdaten) {
    EXPECT_EQ(mcp::ende_kuerzen("  abc \n", 3), "abc");
    EXPECT_EQ(mcp::ende_kuerzen("abcdä", 2), "… dä");
    EXPECT_EQ(mcp::sse_daten_sammeln("event: message\r\ndata: {\"a\":\n: kommentar\ndata:1}\nid: 4"),
              (std::vector<std::string>{"{\"a\":", "1}"}));
    EXPECT_TRUE(mcp::sse_daten_sammeln("event: x").empty());
}

TEST(McpNamen, ModellNamen) {
    struct Fall {
        std::string server, werkzeug, name;
    };
    std::vector<Fall> faelle = {
        {"wetter", "vorhersage_holen", "mcp__wetter__vorhersage_holen"},
        {"notizen", "Seite.lesen (neu)", "mcp__notizen__Seite_lesen__neu_"},
        {"x", "prüfen", "mcp__x__pr_fen"},
        {"x", "", "mcp__x__"},
        {std::string(40, 's'), std::string(30, 'w'),
         "mcp__" + std::string(40, 's') + "__" + std::string(17, 'w')},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(mcp::werkzeug_name_bauen(f.server, f.werkzeug), f.name) << f.werkzeug;
}

TEST(McpAdressen, InterneZiele) {
    struct Fall {
        const char* ip;
        bool offen;
    };
    for (auto [ip, offen] : std::vector<Fall>{{"127.0.0.1", false},
                                              {"10.0.0.1", false},
                                              {"169.254.169.254", false},
                                              {"172.16.5.4", false},
                                              {"192.168.1.1", false},
                                              {"100.64.0.1", false},
                                              {"0.0.0.0", false},
                                              {"224.0.0.1", false},
                                              {"::1", false},
                                              {"::", false},
                                              {"fd00::1", false},
                                              {"fe80::1", false},
                                              {"ff02::1", false},
                                              {"::ffff:127.0.0.1", false},
                                              {"::ffff:10.1.2.3", false},
                                              {"93.184.216.34", true},
                                              {"2606:4700::1111", true},
                                              {"172.32.0.1", true}})
        EXPECT_EQ(mcp::adresse_oeffentlich(ip), offen) << ip;
}

TEST(McpBefehl, Bauen) {
    EXPECT_EQ(mcp::stdio_befehl_bauen({}).fehler, "Kein Befehl angegeben.");
    for (std::string prog : {"pnpm", "yarn", "C:\\node\\npx.cmd", "npx.cmd.bat", "tool.bat"})
        EXPECT_EQ(
            mcp::stdio_befehl_bauen({prog}).fehler,
            fmt::format("„{}“ ist ein Windows-Skript (.cmd/.bat) und bräuchte cmd.exe – das startet Zelta OS "
                        "nicht. Bitte ein .exe-Programm oder npx/npm nutzen.",
                        prog))
            << prog;
    auto plain = mcp::stdio_befehl_bauen({"prog.CMD", "a b"});
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(plain.wert->programm, "prog.CMD");
    EXPECT_EQ(plain.wert->argumente, std::vector<std::string>{"a b"});

    test::TempOrdner leer;
    test::UmgebungSetzen pfad("PATH", leer.pfad().string());
    EXPECT_EQ(mcp::stdio_befehl_bauen({"npx.cmd", "-y", "paket"}).fehler,
              "„npx“ braucht node – bitte zuerst werkzeug_einrichten node.");
}

// The child is planned by the tool catalogue as the shell tool's are: found on PATH, its words
// kept exactly, npx also under its Windows name; a name nobody finds is started as given.
TEST(McpBefehl, GeplantWieDieShell) {
    test::TempOrdner bin;
    // Real programs (a shell script would run in the built-in shell, not as a child of its own).
    for (const char* name : {"mcp-werkzeug", "npx"})
        std::filesystem::copy_file("/bin/true", bin / name);
    test::UmgebungSetzen pfad("PATH", bin.pfad().string());
    auto b = mcp::stdio_befehl_bauen({"mcp-werkzeug", "a b", "it's", "$HOME", "|"});
    ASSERT_TRUE(b.ok()) << b.fehler;
    EXPECT_EQ(b.wert->programm, (bin.pfad() / "mcp-werkzeug").string());
    EXPECT_EQ(b.wert->argumente, (std::vector<std::string>{"a b", "it's", "$HOME", "|"}));
    auto npx = mcp::stdio_befehl_bauen({"npx.cmd", "-y", "paket"});
    ASSERT_TRUE(npx.ok()) << npx.fehler;
    EXPECT_EQ(npx.wert->programm, (bin.pfad() / "npx").string());
    EXPECT_EQ(npx.wert->argumente, (std::vector<std::string>{"-y", "paket"}));
    auto fehlt = mcp::stdio_befehl_bauen({"gibt-es-nicht", "x"});
    ASSERT_TRUE(fehlt.ok());
    EXPECT_EQ(fehlt.wert->programm, "gibt-es-nicht");
    EXPECT_EQ(fehlt.wert->argumente, std::vector<std::string>{"x"});
}

// Whether a line of a peer's log has the member, and for `wert` that value.
bool im_log(const std::string& datei, const char* name, const json& wert = nullptr) {
    for (const auto& z : mcp_test::log_lesen(datei))
        if (z.is_object() && z.contains(name) && (wert.is_null() || z[name] == wert))
            return true;
    return false;
}

class McpClient : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string log = ordner / "log.jsonl";
    std::string id = neue_id();
    void TearDown() override { mcp::verbindung_vergessen(id); }

    mcp::McpVerbindung sdk(mcp::Paare mehr = {}) {
        mehr.emplace_back("MCP_LOG", log);
        return mcp_test::stdio({"node", peer("stdio_peer.mjs")}, mehr, ordner.pfad());
    }
    std::vector<json> zeilen() {
        std::vector<json> z;
        for (auto& e : mcp_test::log_lesen(log))
            z.push_back(json::parse(e["zeile"].get<std::string>()));
        return z;
    }
    std::set<int> pids() {
        std::set<int> p;
        for (auto& e : mcp_test::log_lesen(log))
            p.insert(e["pid"].get<int>());
        return p;
    }
};

TEST_F(McpClient, StdioHandshakeWiederverwendungUndNeuerProzessBeiNeuenDaten) {
    auto r = mcp::werkzeug_aufrufen(id, "calc", sdk(), "add", {{"a", 2}, {"b", 3}});
    ASSERT_TRUE(r.ok()) << r.fehler;
    EXPECT_EQ(*r.wert, "5");
    auto rohe = mcp_test::log_lesen(log);
    ASSERT_GE(rohe.size(), 3u);
    EXPECT_EQ(rohe[0]["zeile"],
              R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
              R"("clientInfo":{"name":"zelta-os","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
    EXPECT_EQ(rohe[1]["zeile"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

    // Same data, child alive: only tools/call, next id, same process; arguments that are no object go as {}.
    auto zwei = mcp::werkzeug_aufrufen(id, "calc", sdk(), "umgebung", json::array({1}));
    ASSERT_TRUE(zwei.ok()) << zwei.fehler;
    auto z = zeilen();
    ASSERT_EQ(z.size(), 4u);
    EXPECT_EQ(z[2]["id"], 2);
    EXPECT_EQ(z[3]["id"], 3);
    EXPECT_EQ(z[3]["params"]["arguments"], json::object());
    EXPECT_EQ(pids().size(), 1u);

    // Only allowlisted variables and the configured pairs reach the child; it runs in its folder.
    json innen = json::parse(*zwei.wert);
    EXPECT_EQ(innen["env"].value("MCP_LOG", ""), log);
    EXPECT_FALSE(innen["env"].contains("ZELTA_TEST_GEHEIM"));
    EXPECT_EQ(fs::path(innen["cwd"].get<std::string>()), ordner.pfad());

    // New data: the old child ends, a new one starts with initialize id 1.
    int alt = *pids().begin();
    auto drei = mcp::werkzeug_aufrufen(id, "calc", sdk({{"X", "1"}}), "add", {{"a", 1}, {"b", 1}});
    ASSERT_TRUE(drei.ok()) << drei.fehler;
    EXPECT_EQ(pids().size(), 2u);
    EXPECT_EQ(zeilen()[4]["id"], 1);
    EXPECT_TRUE(test::warten_bis([&] { return !mcp_test::prozess_lebt(alt); }));
}

TEST_F(McpClient, GeheimnisDesServersBleibtDemKindVerborgen) {
    test::UmgebungSetzen geheim("ZELTA_TEST_GEHEIM", "s3cr3t");
    auto r = mcp::werkzeug_aufrufen(id, "calc", sdk(), "umgebung", json::object());
    ASSERT_TRUE(r.ok()) << r.fehler;
    EXPECT_EQ(r.wert->find("s3cr3t"), std::string::npos);
}

TEST_F(McpClient, GleichzeitigeAufrufeTeilenEinenProzessMitFortlaufendenIds) {
    std::vector<std::thread> faeden;
    std::atomic<int> gut = 0;
    for (int i = 0; i < 4; ++i)
        faeden.emplace_back([&, i] {
            if (mcp::werkzeug_aufrufen(id, "calc", sdk(), "mul", {{"a", i}, {"b", 2}}).ok())
                ++gut;
        });
    for (auto& f : faeden)
        f.join();
    EXPECT_EQ(gut, 4);
    std::vector<int> ids;
    for (auto& z : zeilen())
        if (z.value("method", "") == "tools/call")
            ids.push_back(z["id"].get<int>());
    EXPECT_EQ(ids, (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(pids().size(), 1u);
}

TEST_F(McpClient, WerkzeugfehlerUndBildBehaltenDieVerbindung) {
    auto f = mcp::werkzeug_aufrufen(id, "calc", sdk(), "kaputt", json::object());
    EXPECT_EQ(f.fehler, "Werkzeug meldet einen Fehler.");
    auto b = mcp::werkzeug_aufrufen(id, "calc", sdk(), "bild", json::object());
    ASSERT_TRUE(b.ok()) << b.fehler;
    EXPECT_EQ(*b.wert, "x\n[image image/png, 1000 Zeichen Base64]");
    auto u = mcp::werkzeug_aufrufen(id, "calc", sdk(), "gibtsnicht", json::object());
    EXPECT_FALSE(u.ok());
    EXPECT_EQ(pids().size(), 1u);
}

TEST_F(McpClient, BeiAbsturzNeuerStartUndGruppeEndetBeimVergessen) {
    auto kind = mcp::werkzeug_aufrufen(id, "calc", sdk(), "kind", json::object());
    ASSERT_TRUE(kind.ok()) << kind.fehler;
    int enkel = std::stoi(*kind.wert);
    int eltern = *pids().begin();
    EXPECT_TRUE(mcp_test::prozess_lebt(enkel));
    mcp::verbindung_vergessen(id);
    EXPECT_TRUE(
        test::warten_bis([&] { return !mcp_test::prozess_lebt(eltern) && !mcp_test::prozess_lebt(enkel); }));

    // A child that died between calls is replaced without a failure.
    auto r = mcp::werkzeug_aufrufen(id, "calc", sdk(), "add", {{"a", 1}, {"b", 2}});
    ASSERT_TRUE(r.ok());
    int zweiter = 0;
    for (int p : pids())
        if (p != eltern)
            zweiter = p;
    ::kill(zweiter, SIGKILL);
    EXPECT_TRUE(test::warten_bis([&] { return !mcp_test::prozess_lebt(zweiter); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto danach = mcp::werkzeug_aufrufen(id, "calc", sdk(), "add", {{"a", 1}, {"b", 2}});
    ASSERT_TRUE(danach.ok()) << danach.fehler;
    EXPECT_EQ(pids().size(), 3u);
}

// Hand-written peers: what the SDK never sends.
TEST_F(McpClient, Fehlergegenstellen) {
    mcp_test::KurzeGrenzen kurz(std::chrono::milliseconds(1500));
    struct Fall {
        std::string modus;
        std::string erwartet; // the listed tool, or the start of the failure text
        bool gelingt;
    };
    std::vector<Fall> faelle = {
        {"vorher", "richtig", true},
        {"ids", "richtig", true},
        {"zwei", "allein", true},
        {"utf8", "MCP-Server „utf8“ ist abgestürzt (Exit-Code –).", false},
        {"gross", "MCP-Server „gross“: Antwort zu groß.", false},
        {"stumm", "MCP-Server „stumm“ antwortet nicht (20 s, initialize).", false},
        {"crash",
         "MCP-Server „crash“ ist abgestürzt (Exit-Code 3). Letzte Fehlerausgabe: boom Das OS läuft weiter; "
         "der "
         "nächste Aufruf startet den Server neu.",
         false},
    };
    for (const auto& f : faelle) {
        std::string flog = ordner / (f.modus + ".log");
        auto v = mcp_test::stdio({"node", peer("fehler_peer.mjs"), f.modus}, {{"MCP_LOG", flog}});
        auto kanal = mcp::verbinden(f.modus, v);
        mcp::Ausgang<json> r = kanal.ok() ? mcp::rpc_anfrage(*kanal.wert, "tools/list", json::object(),
                                                             std::chrono::milliseconds(1500), 20)
                                          : mcp::Ausgang<json>::schlecht(kanal.fehler);
        EXPECT_EQ(r.ok(), f.gelingt) << f.modus << ": " << r.fehler;
        if (f.gelingt) {
            EXPECT_EQ((*r.wert)["tools"][0]["name"], f.erwartet) << f.modus;
        } else {
            EXPECT_EQ(r.fehler.substr(0, f.erwartet.size()), f.erwartet) << f.modus;
        }
        if (f.modus == "vorher") {
            auto z = mcp_test::rohlog_lesen(flog);
            ASSERT_GE(z.size(), 2u);
            EXPECT_EQ(
                z[1],
                R"({"error":{"code":-32601,"message":"vom Client nicht unterstützt"},"id":"a","jsonrpc":"2.0"})");
        }
    }
}

TEST_F(McpClient, AbsturzMeldungIstMaskiertUndDerNaechsteAufrufStartetNeu) {
    auto v = mcp_test::stdio({"node", peer("fehler_peer.mjs"), "crash_sofort"});
    auto a = mcp::werkzeug_aufrufen(id, "crash", v, "x", json::object());
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.fehler.find("Exit-Code 3"), std::string::npos) << a.fehler;
    EXPECT_EQ(a.fehler.find("sk-ant-api03"), std::string::npos) << a.fehler;
    EXPECT_NE(mcp::werkzeug_aufrufen(id, "crash", v, "x", json::object()).fehler.find("abgestürzt"),
              std::string::npos);
}

TEST_F(McpClient, StdioStartfehler) {
    auto r = mcp::werkzeug_aufrufen(id, "weg", mcp_test::stdio({"/nicht/da"}), "x", json::object());
    EXPECT_EQ(r.fehler.rfind("MCP-Server „weg“ startet nicht (/nicht/da): ", 0), 0u) << r.fehler;
}

TEST_F(McpClient, NpxUeberPfadMitApostroph) {
    // A stand-in npx on PATH that records its arguments and starts the SDK peer.
    fs::create_directories(ordner.pfad() / "bin");
    std::string args = ordner / "args";
    {
        std::ofstream s(ordner.pfad() / "bin" / "npx");
        s << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << args << "\nexec node " << peer("stdio_peer.mjs")
          << "\n";
    }
    fs::permissions(ordner.pfad() / "bin" / "npx", fs::perms::owner_all);
    const char* alt = std::getenv("PATH");
    test::UmgebungSetzen pfad("PATH", (ordner.pfad() / "bin").string() + ":" + (alt ? alt : ""));
    auto r = mcp::werkzeug_aufrufen(id, "npx", mcp_test::stdio({"npx.cmd", "-y", "it's"}), "add",
                                    {{"a", 1}, {"b", 1}});
    ASSERT_TRUE(r.ok()) << r.fehler;
    EXPECT_EQ(mcp_test::rohlog_lesen(args), (std::vector<std::string>{"-y", "it's"}));
}

// --- streamable HTTP ---

TEST_F(McpClient, HttpMitUndOhneSitzung) {
    for (std::string modus : {"zustand", "los"}) {
        std::string hlog = ordner / (modus + ".log");
        mcp_test::HttpGegenstelle g("http_peer.mjs", modus, hlog);
        std::string sid = neue_id();
        auto v = mcp_test::http(g.adresse(), true, {{"x-geheim", "wert-1"}});
        auto r = mcp::werkzeug_aufrufen(sid, "web", v, "add", {{"a", 20}, {"b", 22}});
        ASSERT_TRUE(r.ok()) << modus << ": " << r.fehler;
        EXPECT_EQ(*r.wert, "42");
        ASSERT_TRUE(mcp::werkzeug_aufrufen(sid, "web", v, "mul", {{"a", 2}, {"b", 3}}).ok());
        auto posts = mcp_test::log_lesen(hlog);
        ASSERT_EQ(posts.size(), 4u) << modus;
        EXPECT_EQ(posts[0]["koerper"],
                  R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
                  R"("clientInfo":{"name":"zelta-os","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
        EXPECT_TRUE(posts[0]["sitzung"].is_null());
        EXPECT_TRUE(posts[0]["version"].is_null());
        EXPECT_EQ(posts[1]["koerper"], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
        for (size_t i = 1; i < posts.size(); ++i) {
            EXPECT_EQ(posts[i]["version"], "2025-06-18") << modus << i;
            EXPECT_EQ(posts[i]["geheim"], "wert-1");
            if (modus == "zustand")
                EXPECT_TRUE(posts[i]["sitzung"].is_string() && posts[i]["sitzung"] != "") << i;
            else
                EXPECT_TRUE(posts[i]["sitzung"].is_null()) << i;
        }
        EXPECT_EQ(json::parse(posts[3]["koerper"].get<std::string>())["id"], 3);
        mcp::verbindung_vergessen(sid);
    }
}

TEST_F(McpClient, HttpFehlerbilder) {
    {
        mcp_test::HttpGegenstelle g("http_fehler.mjs", "404", log);
        auto r = mcp::werkzeug_aufrufen(id, "web", mcp_test::http(g.adresse()), "x", json::object());
        std::string seite = "<html>" + std::string(1980, 'x') + "ENDE</html>";
        EXPECT_EQ(r.fehler, "MCP-Server „web“ antwortet mit HTTP 404: … " + seite.substr(seite.size() - 300));
    }
    {
        const test::ZuPort tot;
        auto r = mcp::werkzeug_aufrufen(
            id, "web", mcp_test::http(fmt::format("http://127.0.0.1:{}/", tot.port())), "x", json::object());
        EXPECT_EQ(r.fehler, "MCP-Server „web“ nicht erreichbar: Verbindung abgelehnt.");
    }
    {
        mcp_test::HttpGegenstelle g("http_fehler.mjs", "offen", log);
        auto start = std::chrono::steady_clock::now();
        auto k = mcp::verbinden("offen", mcp_test::http(g.adresse()));
        ASSERT_TRUE(k.ok()) << k.fehler;
        auto r = mcp::rpc_anfrage(*k.wert, "tools/list", json::object(), std::chrono::seconds(20), 20);
        ASSERT_TRUE(r.ok()) << r.fehler;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
    {
        mcp_test::HttpGegenstelle g("http_fehler.mjs", "split", log);
        auto k = mcp::verbinden("split", mcp_test::http(g.adresse()));
        ASSERT_TRUE(k.ok()) << k.fehler;
        auto r = mcp::rpc_anfrage(*k.wert, "tools/list", json::object(), std::chrono::seconds(20), 20);
        ASSERT_TRUE(r.ok()) << r.fehler;
        EXPECT_EQ((*r.wert)["tools"][0]["name"], "ä-werkzeug");
    }
    {
        mcp_test::HttpGegenstelle g("http_fehler.mjs", "gross", log);
        auto k = mcp::verbinden("gross", mcp_test::http(g.adresse()));
        ASSERT_TRUE(k.ok()) << k.fehler;
        auto r = mcp::rpc_anfrage(*k.wert, "tools/list", json::object(), std::chrono::seconds(20), 20);
        EXPECT_EQ(r.fehler, "MCP-Server „gross“: Antwort zu groß.");
    }
    EXPECT_EQ(mcp::verbinden("x", mcp_test::http("HTTP://a")).fehler,
              "Adresse muss mit http:// oder https:// beginnen.");
}

// A peer that dies after the handshake is named and reported as what happened, in German.
TEST_F(McpClient, HttpAbbruecheMitDemNamenDesServers) {
    struct Fall {
        std::string modus, text;
    } faelle[] = {
        {"zu", "MCP-Server „web“ hat die Verbindung ohne Antwort beendet."},
        {"stirbt", "MCP-Server „web“ hat die Verbindung mitten in der Antwort beendet."},
        {"stirbt_json", "MCP-Server „web“ hat die Verbindung mitten in der Antwort beendet."},
    };
    for (const auto& f : faelle) {
        mcp_test::HttpGegenstelle g("http_fehler.mjs", f.modus, log);
        auto k = mcp::verbinden("web", mcp_test::http(g.adresse()));
        ASSERT_TRUE(k.ok()) << f.modus << ": " << k.fehler;
        auto r = mcp::rpc_anfrage(*k.wert, "tools/list", json::object(), std::chrono::seconds(20), 20);
        EXPECT_EQ(r.fehler, f.text) << f.modus;
    }
}

// Texts cut by UTF-16 units, as servers write them (half an emoji), in a tool list and a tool
// result: read with U+FFFD in their place, over every transport and with both SDK versions.
TEST_F(McpClient, EinzelneSurrogateWerdenErsatzzeichen) {
    mcp_test::KurzeGrenzen kurz(std::chrono::seconds(5), std::chrono::seconds(5));
    const std::string ersatz = "\xEF\xBF\xBD";
    for (const auto& version : mcp_test::SDK_VERSIONEN)
        for (std::string art : {"stdio", "zustand", "los"}) {
            SCOPED_TRACE(version + " " + art);
            const mcp::Paare umgebung = {{"MCP_SDK", version}, {"MCP_EXTRA", "surrogat"}};
            std::optional<mcp_test::HttpGegenstelle> g;
            mcp::McpVerbindung v;
            if (art == "stdio") {
                v = mcp_test::stdio({"node", peer("stdio_peer.mjs")}, umgebung);
            } else {
                g.emplace("http_peer.mjs", art, log, umgebung);
                v = mcp_test::http(g->adresse());
            }
            auto k = mcp::verbinden("halb", v);
            ASSERT_TRUE(k.ok()) << k.fehler;
            auto liste = mcp::rpc_anfrage(*k.wert, "tools/list", json::object(), std::chrono::seconds(5), 20);
            ASSERT_TRUE(liste.ok()) << liste.fehler;
            std::string beschreibung;
            for (const auto& w : (*liste.wert)["tools"])
                if (w["name"] == "halb")
                    beschreibung = w["description"];
            EXPECT_EQ(beschreibung, "Halbes Emoji: " + ersatz);
            const std::string sid = neue_id();
            auto r = mcp::werkzeug_aufrufen(sid, "halb", v, "halb", json::object());
            mcp::verbindung_vergessen(sid);
            ASSERT_TRUE(r.ok()) << r.fehler;
            EXPECT_EQ(*r.wert, "Rest " + ersatz + " und " + ersatz + " Ende \xF0\x9F\x98\x80");
        }
}

// A stateful server that restarted knows the old session no more (404): the call itself opens a
// new session and goes through on it.
TEST_F(McpClient, NeugestarteterServerBekommtBeimErstenAufrufEineNeueSitzung) {
    for (const auto& version : mcp_test::SDK_VERSIONEN) {
        SCOPED_TRACE(version);
        std::string hlog = ordner / (version + ".log");
        mcp_test::HttpGegenstelle g("http_peer.mjs", "zustand", hlog, {{"MCP_SDK", version}});
        const std::string sid = neue_id();
        auto v = mcp_test::http(g.adresse());
        ASSERT_TRUE(mcp::werkzeug_aufrufen(sid, "web", v, "add", {{"a", 1}, {"b", 2}}).ok());
        ASSERT_EQ(test::anfrage(g.port(), "GET", "/neustart").status, 200);
        auto r = mcp::werkzeug_aufrufen(sid, "web", v, "add", {{"a", 2}, {"b", 3}});
        mcp::verbindung_vergessen(sid);
        ASSERT_TRUE(r.ok()) << r.fehler;
        EXPECT_EQ(*r.wert, "5");
        // initialize, initialized, call; the call on the old session, a new handshake, the call again.
        auto posts = mcp_test::log_lesen(hlog);
        ASSERT_EQ(posts.size(), 7u);
        auto methode = [&](size_t i) {
            return json::parse(posts[i]["koerper"].get<std::string>()).value("method", "");
        };
        const json alt = posts[2]["sitzung"];
        ASSERT_TRUE(alt.is_string());
        EXPECT_EQ(posts[3]["sitzung"], alt);
        EXPECT_EQ(methode(3), "tools/call");
        EXPECT_EQ(methode(4), "initialize");
        EXPECT_TRUE(posts[4]["sitzung"].is_null());
        EXPECT_TRUE(posts[4]["version"].is_null());
        EXPECT_EQ(methode(5), "notifications/initialized");
        const json neu = posts[5]["sitzung"];
        EXPECT_TRUE(neu.is_string() && neu != alt) << neu;
        EXPECT_EQ(methode(6), "tools/call");
        EXPECT_EQ(posts[6]["sitzung"], neu);
        EXPECT_EQ(posts[6]["koerper"], posts[3]["koerper"]);
    }
}

// A call given up while its tool hangs is withdrawn at the server, and the server's slot is free at
// once for the next call, on the same connection; over stdio and both HTTP modes.
TEST_F(McpClient, GestoppterAufrufWirdAbgesagtUndGibtDenServerFrei) {
    mcp_test::KurzeGrenzen kurz(std::chrono::seconds(5), std::chrono::seconds(5));
    for (const auto& version : mcp_test::SDK_VERSIONEN)
        for (std::string art : {"stdio", "zustand", "los"}) {
            SCOPED_TRACE(version + " " + art);
            const std::string hlog = ordner / (version + art + ".log");
            std::optional<mcp_test::HttpGegenstelle> g;
            mcp::McpVerbindung v;
            if (art == "stdio") {
                v = mcp_test::stdio({"node", peer("stdio_peer.mjs")},
                                    {{"MCP_SDK", version}, {"MCP_EXTRA", "haengen"}, {"MCP_LOG", hlog}});
            } else {
                g.emplace("http_peer.mjs", art, hlog,
                          mcp::Paare{{"MCP_SDK", version}, {"MCP_EXTRA", "haengen"}});
                v = mcp_test::http(g->adresse());
            }
            const std::string sid = neue_id();
            std::atomic<bool> stopp = false;
            mcp::Ausgang<std::string> haengt;
            std::thread rufer([&] {
                haengt = mcp::werkzeug_aufrufen(sid, "h", v, "haengen", json::object(),
                                                [&] { return stopp.load(); });
            });
            bool laeuft = test::warten_bis([&] { return im_log(hlog, "haengt"); });
            auto start = std::chrono::steady_clock::now();
            stopp = true;
            rufer.join();
            ASSERT_TRUE(laeuft);
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
            EXPECT_EQ(haengt.fehler, "MCP-Server „h“: Aufruf gestoppt.");
            // The withdrawal names the hung request. A stateful server ends the tool on it; a
            // stateless one cannot relate it to the request and sees only the closed connection.
            json haengende_id;
            for (const auto& z : mcp_test::log_lesen(hlog))
                if (z.contains("haengt"))
                    haengende_id = z["haengt"];
            EXPECT_TRUE(test::warten_bis([&] {
                for (const auto& z : mcp_test::log_lesen(hlog)) {
                    const json n =
                        json::parse(z.value("zeile", z.value("koerper", std::string())), nullptr, false);
                    if (n.is_object() && n.value("method", "") == "notifications/cancelled" &&
                        n["params"]["requestId"] == haengende_id)
                        return true;
                }
                return false;
            })) << haengende_id;
            if (art != "los") {
                EXPECT_TRUE(test::warten_bis([&] { return im_log(hlog, "abgesagt"); }));
            }

            start = std::chrono::steady_clock::now();
            auto danach = mcp::werkzeug_aufrufen(sid, "h", v, "add", {{"a", 1}, {"b", 2}});
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
            ASSERT_TRUE(danach.ok()) << danach.fehler;
            EXPECT_EQ(*danach.wert, "3");
            size_t handschlaege = 0;
            for (const auto& z : mcp_test::log_lesen(hlog)) {
                const std::string text = z.value("zeile", z.value("koerper", std::string()));
                handschlaege += text.find("\"initialize\"") != std::string::npos;
            }
            EXPECT_EQ(handschlaege, 1u);
            mcp::verbindung_vergessen(sid);
        }
}

TEST_F(McpClient, InterneZieleGesperrtBisZurFreigabe) {
    mcp_test::HttpGegenstelle g("http_peer.mjs", "los", log);
    const std::string p = std::to_string(g.port());
    for (std::string adresse :
         {"http://127.0.0.1:" + p + "/mcp", "http://localhost:" + p + "/mcp", "http://10.0.0.1:" + p + "/",
          std::string("http://169.254.169.254/"), "http://[::1]:" + p + "/mcp"}) {
        auto r = mcp::werkzeug_aufrufen(id, "web", mcp_test::http(adresse, false), "add", json::object());
        EXPECT_EQ(r.fehler, "MCP-Server „web“ nicht erreichbar: Adresse im internen Netz ist gesperrt.")
            << adresse;
    }
    EXPECT_TRUE(mcp_test::log_lesen(log).empty());
    auto frei =
        mcp::werkzeug_aufrufen(id, "web", mcp_test::http(g.adresse(), true), "add", {{"a", 1}, {"b", 2}});
    ASSERT_TRUE(frei.ok()) << frei.fehler;
    EXPECT_EQ(*frei.wert, "3");
}

} // namespace
