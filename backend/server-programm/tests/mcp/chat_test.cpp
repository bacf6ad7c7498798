// MCP tools in a chat answer on the real server: offered to a (fake) provider under their model
// names, called through the server's connection, a tool switched off while the model thinks.
#include <map>
#include <thread>

#include <fmt/format.h>

#include "fake_anbieter.hpp"
#include "gegenstelle.hpp"

namespace {

using nlohmann::json;

test::Skript strom(std::vector<json> chunks) {
    chunks.push_back(
        {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(chunks)};
    return s;
}

test::Skript text(const std::string& t) {
    return strom({{{"choices", {{{"delta", {{"content", t}}}}}}}});
}

// The tools of one recorded model request: name to description.
std::map<std::string, std::string> angeboten(const test::AufgezeichneteAnfrage& a) {
    std::map<std::string, std::string> aus;
    json k = json::parse(a.koerper);
    for (const auto& t : k.value("tools", json::array()))
        aus[t["function"]["name"]] = t["function"].value("description", "");
    return aus;
}

class McpChat : public test::LokalChatTest {
  protected:
    std::string log = ordner / "peer.log";
    test::HttpAntwort los(const std::string& methode, const std::string& ziel,
                          const json& koerper = nullptr) {
        return test::anfrage(port, methode, ziel,
                             {.token = token, .koerper = koerper.is_null() ? "" : koerper.dump()});
    }
    // A stdio server of the SDK peer with the further tools `extra`, tested; its id, empty on failure.
    std::string stdio_server(const std::string& name, const std::string& extra) {
        auto neu = los("POST", "/api/v1/mcp",
                       {{"name", name},
                        {"art", "stdio"},
                        {"befehl", json::array({"node", mcp_test::peer("stdio_peer.mjs")})},
                        {"umgebung", {{"MCP_LOG", log}, {"MCP_EXTRA", extra}}}});
        EXPECT_EQ(neu.status, 201) << neu.koerper;
        if (neu.status != 201)
            return "";
        const std::string id = json::parse(neu.koerper)["id"];
        auto t = los("POST", "/api/v1/mcp/" + id + "/testen");
        EXPECT_EQ(json::parse(t.koerper)["ok"], true) << t.koerper;
        return json::parse(t.koerper)["ok"] == true ? id : "";
    }
};

TEST_F(McpChat, WerkzeugeImAngebotUndAusgeschaltetWaehrendDerRunde) {
    const std::string id = stdio_server("calc", "");
    ASSERT_FALSE(id.empty());

    auto erste = test::aufrufe_strom(
        {{"mcp__calc__add", {{"a", 1}, {"b", 2}}}, {"mcp__calc__mul", {{"a", 6}, {"b", 7}}}});
    erste.halten = true;
    fake.antworten({erste, text("fertig")});
    // The send answers once the run is under way; the provider holds the first round meanwhile.
    test::HttpAntwort s;
    std::thread sender([&] { s = los("POST", "/api/v1/chats/c/nachrichten", {{"text", "Rechne bitte."}}); });
    bool gehalten = test::warten_bis([&] { return fake.offen() > 0; });
    if (!gehalten) {
        fake.freigeben();
        sender.join();
        FAIL() << "keine Modellanfrage";
    }
    ASSERT_EQ(los("PATCH", "/api/v1/mcp/" + id, {{"werkzeug", "add"}, {"an", false}}).status, 200);
    fake.freigeben();
    sender.join();
    ASSERT_EQ(s.status, 200) << s.koerper;
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT COUNT(*) FROM werkzeug_aufrufe WHERE zustand IN ('fertig','fehler')") == "2";
    }));
    EXPECT_EQ(wert("SELECT zustand || '|' || ergebnis FROM werkzeug_aufrufe WHERE name='mcp__calc__add'"),
              "fehler|Das MCP-Werkzeug „add“ ist ausgeschaltet.");
    EXPECT_EQ(wert("SELECT zustand || '|' || ergebnis FROM werkzeug_aufrufe WHERE name='mcp__calc__mul'"),
              "fertig|42");

    auto anfragen = fake.anfragen();
    ASSERT_GE(anfragen.size(), 1u);
    auto erstes = angeboten(anfragen[0]);
    EXPECT_EQ(erstes["mcp__calc__mul"], "[MCP calc] Multipliziert zwei Zahlen");
    EXPECT_TRUE(erstes.contains("mcp__calc__add"));
    // The switched-off tool never reached the peer; the other call used the tested connection.
    std::vector<std::string> aufgerufen;
    for (auto& e : mcp_test::log_lesen(log)) {
        json z = json::parse(e["zeile"].get<std::string>());
        if (z.value("method", "") == "tools/call")
            aufgerufen.push_back(
                fmt::format("{}:{}", z["params"]["name"].get<std::string>(), z["id"].dump()));
    }
    EXPECT_EQ(aufgerufen, std::vector<std::string>{"mul:3"});

    // The next answer no longer offers it.
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT zustand FROM nachrichten WHERE rolle='ki' LIMIT 1") != "laeuft"; }));
    fake.antworten({text("ok")});
    size_t vorher = fake.anfragen().size();
    ASSERT_EQ(los("POST", "/api/v1/chats/c/nachrichten", {{"text", "Noch einmal."}}).status, 200);
    ASSERT_TRUE(test::warten_bis([&] { return fake.anfragen().size() > vorher; }));
    auto zweites = angeboten(fake.anfragen()[vorher]);
    EXPECT_FALSE(zweites.contains("mcp__calc__add"));
    EXPECT_TRUE(zweites.contains("mcp__calc__mul"));
}

// Tool names that collide once made model names (a dot and an underscore; two long names alike in
// their first 64 characters): each name is offered once, and its call reaches the tool offered under
// it. The peer's tools answer with their own names and are described by them.
TEST_F(McpChat, GleicheModellnamenErreichenDasAngeboteneWerkzeug) {
    ASSERT_FALSE(stdio_server("namen", "namen").empty());

    const std::string kurz = "mcp__namen__daten_lesen";
    const std::string lang = mcp::werkzeug_name_bauen("namen", std::string(70, 'l') + "_eins");
    ASSERT_EQ(lang, mcp::werkzeug_name_bauen("namen", std::string(70, 'l') + "_zwei"));
    fake.antworten({test::aufrufe_strom({{kurz, json::object()}, {lang, json::object()}}), text("fertig")});
    ASSERT_EQ(los("POST", "/api/v1/chats/c/nachrichten", {{"text", "Lies bitte."}}).status, 200);
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT COUNT(*) FROM werkzeug_aufrufe WHERE zustand IN ('fertig','fehler')") == "2";
    }));

    auto anfragen = fake.anfragen();
    ASSERT_GE(anfragen.size(), 1u);
    std::map<std::string, int> wie_oft;
    const json koerper = json::parse(anfragen[0].koerper);
    for (const auto& w : koerper["tools"])
        ++wie_oft[w["function"]["name"].get<std::string>()];
    const auto beschreibung = angeboten(anfragen[0]);
    for (const auto& name : {kurz, lang}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(wie_oft[name], 1);
        const std::string ergebnis =
            wert("SELECT zustand || '|' || ergebnis FROM werkzeug_aufrufe WHERE name='" + name + "'");
        ASSERT_TRUE(ergebnis.starts_with("fertig|")) << ergebnis;
        EXPECT_EQ("[MCP namen] " + ergebnis.substr(7), beschreibung.at(name));
    }
}

// A stop of the answer while its MCP call hangs: the call is withdrawn at the server, and the next
// answer's call to the same server is served at once.
TEST_F(McpChat, StoppWaehrendEinAufrufHaengtGibtDenServerFrei) {
    ASSERT_FALSE(stdio_server("h", "haengen").empty());
    auto im_log = [&](const char* name) {
        for (const auto& z : mcp_test::log_lesen(log))
            if (z.contains(name))
                return true;
        return false;
    };

    fake.antworten({test::aufrufe_strom({{"mcp__h__haengen", json::object()}}), text("nie")});
    test::HttpAntwort s;
    std::thread sender([&] { s = los("POST", "/api/v1/chats/c/nachrichten", {{"text", "Warte."}}); });
    const bool haengt = test::warten_bis([&] { return im_log("haengt"); });
    const auto start = std::chrono::steady_clock::now();
    auto stopp = los("POST", "/api/v1/chats/c/stopp");
    sender.join();
    ASSERT_TRUE(haengt);
    ASSERT_EQ(stopp.status, 200) << stopp.koerper;
    EXPECT_TRUE(test::warten_bis([&] { return im_log("abgesagt"); }, std::chrono::seconds(3)));
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT COUNT(*) FROM nachrichten WHERE zustand='laeuft'") == "0"; },
        std::chrono::seconds(3)));

    fake.antworten({test::aufrufe_strom({{"mcp__h__add", {{"a", 1}, {"b", 2}}}}), text("fertig")});
    ASSERT_EQ(los("POST", "/api/v1/chats/c/nachrichten", {{"text", "Rechne."}}).status, 200);
    EXPECT_TRUE(test::warten_bis(
        [&] { return wert("SELECT ergebnis FROM werkzeug_aufrufe WHERE name='mcp__h__add'") == "3"; },
        std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace
