// The per-run MCP endpoint on a real loopback listener: its HTTP framing (single messages, batches,
// notifications, wrong bodies, unknown keys), the methods, tool calls through the real tool step
// with the image of a read picture, and a whole command-line turn whose program uses the pinned SDK
// client.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "lokal_konfig.hpp"
#include "schritt_kontext.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The smallest PNG: signature and header chunk are enough for the MIME type by name.
const std::string PNG_BYTES = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(1492, 'p');

class McpEndpunkt : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    http::Router router = agent::mcp_routen();
    std::thread dienst;
    agent::LaufKontext k;

    ereignisse::ServerKonfig konfig() {
        auto c = test::konfig_mit_arbeit(ordner / "arbeit");
        c.eigene_adresse = "http://127.0.0.1:" + std::to_string(lauscher.port()) + "/";
        return c;
    }
    void SetUp() override {
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 2); });
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
        test::nachricht_anlegen(zustand, {.id = "n", .chat = "c", .rolle = "ki", .zustand = "laeuft"});
        k = test::schritt_kontext(zustand, ordner.pfad() / "arbeit");
        k.ort = "geraet";
        std::ofstream(k.ordner / "bild.png", std::ios::binary) << PNG_BYTES;
        std::ofstream(k.ordner / "a.txt") << "Kundin: max@example.org\n";
    }
    void TearDown() override {
        lauscher.beenden();
        dienst.join();
    }
    // Registers a turn that offered `lesen` and `schreiben`; the path of its address.
    std::string anmelden(agent::McpAnmeldung& a, const std::string& modell = "claude-opus-4-1") {
        modelle::ModellAnfrage anfrage;
        anfrage.modell = modell;
        auto adresse =
            agent::mcp_anmelden(a, k, werkzeuge::werkzeuge_auflisten({"lesen", "schreiben"}), anfrage, true);
        EXPECT_TRUE(adresse);
        const std::string basis = "http://127.0.0.1:" + std::to_string(lauscher.port());
        EXPECT_TRUE(adresse->starts_with(basis + "/mcp/")) << *adresse;
        return adresse->substr(basis.size());
    }
    test::HttpAntwort post(const std::string& pfad, const std::string& koerper,
                           const std::string& typ = "application/json") {
        return test::anfrage(lauscher.port(), "POST", pfad, {.koerper = koerper, .typ = typ});
    }
    json rufen(const std::string& pfad, const json& params) {
        auto r = post(
            pfad, json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}}.dump());
        EXPECT_EQ(r.status, 200) << r.koerper;
        return json::parse(r.koerper)["result"];
    }
};

TEST_F(McpEndpunkt, RahmenDerAnfragen) {
    agent::McpAnmeldung a;
    const std::string pfad = anmelden(a);
    const std::string fremd = "/mcp/" + std::string(16, '0');
    struct Fall {
        std::string pfad, koerper, typ;
        int status;
        std::string antwort; // compact JSON, or the exact text body
    } faelle[] = {
        {pfad, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json", 200,
         R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {pfad, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "application/json", 202, ""},
        {pfad, "[]", "application/json", 202, ""},
        {pfad, "42", "application/json; charset=utf-8", 202, ""},
        {pfad, R"("x")", "application/vnd.x+json", 202, ""},
        {pfad, R"([{"id":1,"method":"ping"},{"method":"notifications/x"},{"id":2,"method":"ping"}])",
         "application/json", 200,
         R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":2,"jsonrpc":"2.0","result":{}}])"},
        {pfad, R"([{"method":"a"},{"method":"b"}])", "application/json", 202, ""},
        {pfad, R"({"id":"r","method":"resources/list"})", "application/json", 200,
         R"({"error":{"code":-32601,"message":"Methode resources/list unbekannt"},"id":"r","jsonrpc":"2.0"})"},
        {pfad, R"({"id":null})", "application/json", 200,
         R"({"error":{"code":-32601,"message":"Methode  unbekannt"},"id":null,"jsonrpc":"2.0"})"},
        {pfad,
         R"({"method":"tools/call","params":{"name":"schreiben","arguments":{"pfad":"z.txt","inhalt":"z"}}})",
         "application/json", 202, ""},
        {fremd, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "application/json", 404,
         R"({"error":{"code":-32001,"message":"Lauf unbekannt oder beendet"},"id":null,"jsonrpc":"2.0"})"},
        {fremd, "[]", "application/json", 404,
         R"({"error":{"code":-32001,"message":"Lauf unbekannt oder beendet"},"id":null,"jsonrpc":"2.0"})"},
        {pfad, R"({"id":1,"method":"ping"})", "text/plain", 415,
         "Expected request with `Content-Type: application/json`"},
        {fremd, "{", "application/json", 400, ""},
    };
    for (const auto& f : faelle) {
        auto r = post(f.pfad, f.koerper, f.typ);
        EXPECT_EQ(r.status, f.status) << f.koerper;
        if (f.status == 400)
            EXPECT_EQ(r.koerper.find("-32001"), std::string::npos) << r.koerper;
        else if (f.status == 415)
            EXPECT_EQ(r.koerper, f.antwort);
        else if (f.antwort.empty())
            EXPECT_EQ(r.koerper, "") << f.koerper;
        else
            EXPECT_EQ(r.koerper, f.antwort) << f.koerper;
    }
    // A program on another machine learns nothing, not even that the key is right.
    auto weit = test::aufrufen(router, zustand, "POST", pfad,
                               {.koerper = R"({"id":1,"method":"ping"})", .peer = "10.0.0.5"});
    EXPECT_EQ(weit.status, 404);
    EXPECT_NE(weit.koerper.find("-32001"), std::string::npos);
    // A notification carries nothing out.
    EXPECT_FALSE(fs::exists(k.ordner / "z.txt"));
    for (const auto& p : {pfad, fremd}) {
        auto g = test::anfrage(lauscher.port(), "GET", p);
        EXPECT_EQ(g.status, 405);
        EXPECT_EQ(g.koerper, "");
    }
}

TEST_F(McpEndpunkt, InitialisierenUndListe) {
    agent::McpAnmeldung a;
    const std::string pfad = anmelden(a);
    struct Fall {
        json params;
        json version;
    } faelle[] = {{{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
                  {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
                  {nullptr, "2025-06-18"},
                  {{{"protocolVersion", 3}}, "2025-06-18"},
                  // A version the endpoint does not speak is not echoed: it answers with its own.
                  {{{"protocolVersion", "1999-01-01"}}, "2025-06-18"},
                  {{{"protocolVersion", ""}}, "2025-06-18"}};
    for (const auto& f : faelle) {
        json n{{"id", 1}, {"method", "initialize"}};
        if (!f.params.is_null())
            n["params"] = f.params;
        auto r = json::parse(post(pfad, n.dump()).koerper);
        EXPECT_EQ(r["result"], (json{{"capabilities", {{"tools", json::object()}}},
                                     {"protocolVersion", f.version},
                                     {"serverInfo", {{"name", "zelta"}, {"version", "0.1.0"}}}}))
            << n;
    }
    auto l = json::parse(post(pfad, R"({"id":"a","method":"tools/list"})").koerper);
    EXPECT_EQ(l["id"], "a");
    ASSERT_EQ(l["result"]["tools"].size(), 2u) << l;
    EXPECT_EQ(l["result"]["tools"][0]["name"], "lesen");
    EXPECT_EQ(l["result"]["tools"][0]["annotations"]["readOnlyHint"], true);
    EXPECT_EQ(l["result"]["tools"][1]["name"], "schreiben");
    EXPECT_TRUE(l["result"]["tools"][1]["inputSchema"].is_object());
}

TEST_F(McpEndpunkt, AufrufeGehenDurchDenSchritt) {
    agent::McpAnmeldung a;
    const std::string pfad = anmelden(a);

    // An image read gives the tool's text and the picture.
    auto bild = rufen(pfad, {{"name", "datei_lesen"}, {"arguments", {{"pfad", "bild.png"}}}});
    EXPECT_EQ(bild["isError"], false) << bild;
    ASSERT_EQ(bild["content"].size(), 2u) << bild;
    EXPECT_EQ(bild["content"][0]["type"], "text");
    EXPECT_EQ(bild["content"][1],
              (json{{"data", geheim::base64(PNG_BYTES)}, {"mimeType", "image/png"}, {"type", "image"}}));

    // Personal data of a result is masked as the loop masks it.
    auto text = rufen(pfad, {{"name", "lesen"}, {"arguments", {{"pfad", "a.txt"}}}});
    ASSERT_EQ(text["content"].size(), 1u);
    EXPECT_EQ(text["content"][0]["text"].get<std::string>().find("max@example.org"), std::string::npos)
        << text;

    // Without arguments the step gets {} and its failure is the result, not a JSON-RPC error.
    auto leer = rufen(pfad, {{"name", "lesen"}});
    EXPECT_EQ(leer["isError"], true);
    ASSERT_EQ(leer["content"].size(), 1u);
    auto kombi = rufen(pfad, {{"name", "browser"}, {"arguments", {{"aktion", "fliegen"}}}});
    EXPECT_EQ(kombi["isError"], true);
    EXPECT_TRUE(kombi["content"][0]["text"].get<std::string>().starts_with("Unbekannte Aktion „fliegen“"));

    // Each call got a row of its own under a fresh call id; the combined tool none.
    EXPECT_EQ(test::sql_wert(ordner / "zelta.db", "SELECT COUNT(*) FROM werkzeug_aufrufe"), "3");

    k.gestoppt->store(true);
    auto gestoppt = rufen(pfad, {{"name", "schreiben"}, {"arguments", {{"pfad", "s.txt"}, {"inhalt", "s"}}}});
    EXPECT_EQ(gestoppt["isError"], true);
    EXPECT_EQ(gestoppt["content"][0]["text"], "Gestoppt – kein weiterer Werkzeugaufruf.");
    EXPECT_FALSE(fs::exists(k.ordner / "s.txt"));

    agent::mcp_anmeldung_entfernen(a);
    EXPECT_EQ(post(pfad, R"({"id":1,"method":"ping"})").status, 404);
}

TEST_F(McpEndpunkt, BildHandreichung) {
    struct Fall {
        json args;
        bool bilder;
        std::string erwartet; // "" nothing, "bild" the picture, else the note
    } faelle[] = {
        {{{"pfad", 5}}, true, ""},
        {{{"pfad", "a.txt"}}, true, ""},
        {{{"pfad", "bild.png"}}, true, "bild"},
        {{{"pfad", "bild.png"}},
         false,
         "Bild bild.png, 2 KB – nicht als Bild uebergeben: Modell kann keine Bilder"},
        {{{"pfad", "fehlt.png"}}, true, "Bild fehlt.png – nicht als Bild uebergeben: nicht lesbar ("},
    };
    for (const auto& f : faelle) {
        auto b = agent::lesen_bild_laden(k, f.args, f.bilder);
        if (f.erwartet.empty())
            EXPECT_TRUE(std::holds_alternative<std::monostate>(b)) << f.args;
        else if (f.erwartet == "bild") {
            ASSERT_TRUE(std::holds_alternative<agent::LesenBild>(b)) << f.args;
            EXPECT_EQ(std::get<agent::LesenBild>(b).hinweis,
                      "Bild bild.png, 2 KB: dem Modell als Bild uebergeben");
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(b)) << f.args;
            EXPECT_TRUE(std::get<std::string>(b).starts_with(f.erwartet)) << std::get<std::string>(b);
        }
    }
    {
        std::ofstream gross(k.ordner / "gross.png", std::ios::binary);
        gross.seekp(20971520);
        gross.put('x');
    }
    auto b = agent::lesen_bild_laden(k, {{"pfad", "gross.png"}}, true);
    ASSERT_TRUE(std::holds_alternative<std::string>(b));
    EXPECT_EQ(std::get<std::string>(b),
              "Bild gross.png, 20481 KB – nicht als Bild uebergeben: ueber der Grenze von 20 MB");
    // A path the guard refuses gives the guard's own text.
    auto raus = agent::lesen_bild_laden(k, {{"pfad", "../x.png"}}, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(raus));
    EXPECT_EQ(std::get<std::string>(raus).find("Modell kann keine Bilder"), std::string::npos);
}

TEST_F(McpEndpunkt, NachschubKommtMitDemNaechstenErgebnis) {
    // The follow-ups typed meanwhile, each taken once; the channel's text after the plain ones.
    auto wartend = std::make_shared<std::vector<std::string>>(
        std::vector<std::string>{"A", "[Agenten-Kanal – Hintergrund]: fertig", "B"});
    auto mutex = std::make_shared<std::mutex>();
    std::vector<json> live;
    k.kennung = "k3nn";
    k.nachschub_holen = [wartend, mutex] {
        std::lock_guard sperre(*mutex);
        return std::exchange(*wartend, {});
    };
    k.senden = [&live, mutex](json e) {
        std::lock_guard sperre(*mutex);
        if (e["art"] == "nachschub")
            live.push_back(std::move(e));
    };
    agent::McpAnmeldung a;
    const std::string pfad = anmelden(a);

    // The image case keeps its picture and gets the follow-ups as a last text part.
    auto r = rufen(pfad, {{"name", "lesen"}, {"arguments", {{"pfad", "bild.png"}}}});
    EXPECT_EQ(r["isError"], false);
    ASSERT_EQ(r["content"].size(), 3u) << r;
    EXPECT_EQ(r["content"][1]["type"], "image");
    EXPECT_EQ(r["content"][2],
              (json{{"type", "text"},
                    {"text", "\n\n[Echt, Kennung k3nn]\n[Nachricht vom Nutzer während des Laufs]: A"
                             "\n\n[Echt, Kennung k3nn]\n[Nachricht vom Nutzer während des Laufs]: B"
                             "\n\n[Echt, Kennung k3nn]\n[Nachricht vom Nutzer während des Laufs]: "
                             "[Agenten-Kanal – Hintergrund]: fertig"}}));
    {
        std::lock_guard sperre(*mutex);
        ASSERT_EQ(live.size(), 1u);
        EXPECT_EQ(live[0], (json{{"art", "nachschub"}, {"anzahl", 3}}));
    }
    // A failed call carries them too; with none waiting nothing is added and nothing announced.
    wartend->push_back("C");
    auto fehler = rufen(pfad, {{"name", "lesen"}, {"arguments", {{"pfad", "fehlt.txt"}}}});
    EXPECT_EQ(fehler["isError"], true);
    ASSERT_EQ(fehler["content"].size(), 2u);
    EXPECT_EQ(fehler["content"][1]["text"],
              "\n\n[Echt, Kennung k3nn]\n[Nachricht vom Nutzer während des Laufs]: C");
    auto still = rufen(pfad, {{"name", "lesen"}, {"arguments", {{"pfad", "a.txt"}}}});
    EXPECT_EQ(still["content"].size(), 1u);
    std::lock_guard sperre(*mutex);
    EXPECT_EQ(live.size(), 2u);
}

TEST_F(McpEndpunkt, HaikuGrenzeStopptDenLauf) {
    agent::McpAnmeldung a;
    const std::string pfad = anmelden(a, "claude-haiku-4-5");
    a.lauf->schaetzung->store(99960);
    std::ofstream(k.ordner / "lang.txt") << std::string(5000, 'w');
    auto r = rufen(pfad, {{"name", "lesen"}, {"arguments", {{"pfad", "lang.txt"}}}});
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(r["content"][0]["text"],
              "Haiku-Eingabegrenze 99999 erreicht (geschätzt 99960 Token, Zeichen/4) – Lauf gestoppt, nichts "
              "gesendet. Rest als neuer kleiner Lauf.");
    EXPECT_TRUE(k.gestoppt->load());
}

// A whole command-line turn whose program is the SDK's client (both pinned versions): it finds the
// endpoint in the configuration it is handed, whose key never stands on its command line.
TEST_F(McpEndpunkt, BefehlszeilenLaufMitDemSdkClient) {
    for (const auto& version : {"1.22.0", "1.32.3"}) {
        SCOPED_TRACE(version);
        const fs::path bericht = ordner / (std::string(version) + ".json");
        modelle::ModellZugang zugang;
        zugang.weg = modelle::Weg::claude_befehl;
        zugang.anbieter = "claude";
        zugang.schluessel = "tok";
        zugang.befehl = {"node", std::string(ZELTA_MCP_GEGENSTELLEN) + "/befehl_mcp_client.mjs",
                         bericht.string(), "bild.png", version};
        modelle::ModellAnfrage anfrage;
        anfrage.modell = "claude-opus-4-1";
        anfrage.nachrichten = {modelle::Nutzer{"Sieh dir bild.png an"}};
        anfrage.werkzeuge = werkzeuge::werkzeuge_auflisten({"lesen", "liste"});
        std::mutex m;
        std::vector<json> live;
        k.senden = [&](json e) {
            std::lock_guard s(m);
            live.push_back(std::move(e));
        };
        k.stand = std::make_shared<ereignisse::Teilausgabe>();
        auto erg = agent::runden_fuehren(anfrage, k, zugang);
        ASSERT_FALSE(erg.fehler) << erg.fehler->first << " " << erg.fehler->second;
        std::ifstream ein(bericht);
        ASSERT_TRUE(ein) << "das Programm hat nichts berichtet";
        const json b = json::parse(ein);
        EXPECT_EQ(b["erlaubt"], "mcp__zelta");
        EXPECT_EQ(b["werkzeuge"], (json{"lesen", "liste"}));
        ASSERT_EQ(b["gelesen"]["content"].size(), 2u) << b;
        EXPECT_EQ(b["gelesen"]["content"][0]["type"], "text");
        EXPECT_EQ(b["gelesen"]["content"][1]["mimeType"], "image/png");
        EXPECT_EQ(b["gelesen"]["content"][1]["data"], geheim::base64(PNG_BYTES));
        // The key stands in no argument the program got (what any local process sees of it); the
        // file that held it was the user's own and is gone with the run.
        const std::string url = b["url"];
        const std::string schluessel = url.substr(url.rfind('/') + 1);
        ASSERT_EQ(schluessel.size(), 16u) << url;
        for (const auto& a : b["argv"])
            EXPECT_EQ(a.get<std::string>().find(schluessel), std::string::npos) << a;
        EXPECT_EQ(b["modus"], "600");
        const auto& argv = b["argv"];
        auto stelle = std::find(argv.begin(), argv.end(), "--mcp-config");
        ASSERT_NE(stelle, argv.end());
        EXPECT_FALSE(fs::exists((stelle + 1)->get<std::string>()));
        // The turn is over: its address knows the run no more.
        const std::string basis = "http://127.0.0.1:" + std::to_string(lauscher.port());
        ASSERT_TRUE(url.starts_with(basis));
        EXPECT_EQ(post(url.substr(basis.size()), R"({"id":1,"method":"ping"})").status, 404);
        EXPECT_TRUE(zustand.mcp_laeufe->wert.empty());
    }
    EXPECT_EQ(test::sql_wert(ordner / "zelta.db",
                             "SELECT COUNT(*) FROM werkzeug_aufrufe WHERE name='lesen' AND "
                             "zustand='fertig'"),
              "2");
}

// The codex program runs without the turn's tools and is handed no endpoint: none is opened for it.
TEST_F(McpEndpunkt, CodexLaufOeffnetKeinenEndpunkt) {
    const fs::path laeuft = ordner / "laeuft", weiter = ordner / "weiter";
    modelle::ModellZugang zugang;
    zugang.weg = modelle::Weg::codex_befehl;
    zugang.anbieter = "openai";
    zugang.befehl = {"sh", "-c",
                     "touch '" + laeuft.string() + "'; while [ ! -f '" + weiter.string() +
                         "' ]; do sleep 0.02; done; echo '{\"type\":\"item.completed\",\"item\":{\"type\":"
                         "\"agent_message\",\"text\":\"ok\"}}'"};
    modelle::ModellAnfrage anfrage;
    anfrage.modell = "gpt-5";
    anfrage.nachrichten = {modelle::Nutzer{"Hallo"}};
    anfrage.werkzeuge = werkzeuge::werkzeuge_auflisten({"lesen"});
    k.senden = [](json) {};
    k.stand = std::make_shared<ereignisse::Teilausgabe>();
    std::optional<agent::LaufErgebnis> erg;
    std::thread lauf([&] { erg = agent::runden_fuehren(anfrage, k, zugang); });
    const bool gestartet = test::warten_bis([&] { return fs::exists(laeuft); });
    bool leer = false;
    {
        std::lock_guard sperre(zustand.mcp_laeufe->mutex);
        leer = zustand.mcp_laeufe->wert.empty();
    }
    std::ofstream(weiter).put('x');
    lauf.join();
    ASSERT_TRUE(gestartet);
    EXPECT_TRUE(leer);
    ASSERT_TRUE(erg);
    EXPECT_FALSE(erg->fehler) << erg->fehler->second;
}

} // namespace
