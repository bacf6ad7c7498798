// The model-compatible routes through the whole router on a loopback listener, called with the
// official npm clients; the fake provider plays the OpenAI-compatible and the Anthropic upstream.
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aussen/aussen.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class KompatTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    test::FakeAnbieter fake;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    http::Router router = programm::router_bauen(zustand);
    std::thread dienst;
    std::string token;

    ereignisse::ServerKonfig konfig() {
        auto c = programm::konfig_vorgabe();
        c.arbeit = ordner / "arbeit";
        return c;
    }
    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
        token = test::programm_token_anlegen(zustand, {.konto = "a", .name = "k", .bereich = "/v1/"});
        sql("INSERT INTO pool_freigaben(konto_id, anbieter, art, geaendert_at) VALUES ('a', 'openai', "
            "'unbegrenzt', 't')");
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.openai', '" + fake.basis() +
            "/v1'), ('modell.basis.claude', '" + fake.basis() + "')");
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 4); });
    }
    void TearDown() override {
        lauscher.beenden();
        dienst.join();
    }
    void sql(const std::string& text) {
        auto db = zustand.db();
        db->exec(text);
    }
    std::string wert(const std::string& abfrage) {
        auto db = zustand.db();
        return db->execAndGet(abfrage).getString();
    }
    void abo(const std::string& id, const std::string& konto, const std::string& anbieter,
             const std::string& art, const std::string& klartext, bool im_pool) {
        auto db = zustand.db();
        SQLite::Statement s(
            db.verbindung(),
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, im_pool, aktiv, "
            "erstellt_at, geaendert_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 't', 't')");
        s.bind(1, id);
        s.bind(2, konto);
        s.bind(3, anbieter);
        s.bind(4, art);
        s.bind(5, "Abo " + id);
        s.bind(6, geheim::versiegeln(*zustand.schluessel, klartext));
        s.bind(7, im_pool ? 1 : 0);
        s.exec();
    }
    // One call of the official client; its printed result.
    json klient(const std::string& art, const json& anfrage, const std::string& key = "") {
        lib::ProzessAuftrag p;
        p.programm = "node";
        p.argumente = {std::string(ZELTA_AUSSEN_KLIENTEN) + "/aufruf.mjs", art,
                       std::to_string(lauscher.port()), key.empty() ? token : key, anfrage.dump()};
        p.umgebung = {"PATH=/usr/bin:/bin", "HOME=" + ordner.pfad().string()};
        p.ordner = ZELTA_AUSSEN_KLIENTEN;
        p.zeitlimit = std::chrono::seconds(60);
        std::string aus;
        auto e = lib::prozess_ausfuehren(p,
                                         [&](std::string_view zeile) {
                                             aus += zeile;
                                             return true;
                                         },
                                         {});
        EXPECT_EQ(e.exit_code, 0) << e.fehlerausgabe;
        json j = json::parse(aus, nullptr, false);
        EXPECT_TRUE(j.is_object()) << aus << e.fehlerausgabe;
        return j;
    }
    test::HttpAntwort roh(const std::string& ziel, const std::string& koerper, test::Aufruf a = {}) {
        if (a.token.empty())
            a.token = token;
        a.koerper = koerper;
        return test::anfrage(lauscher.port(), "POST", ziel, a);
    }
};

const std::regex MSG_ID("^msg_[0-9a-f]{16}$");

TEST(KompatNamen, ModellBestimmenUndZerlegen) {
    using W = kompat::ModellWahl;
    auto paar = [](const char* a, const char* m) {
        return W(std::make_pair(std::string(a), std::string(m)));
    };
    struct Fall {
        const char* text;
        W bestimmt, zerlegt;
    };
    const Fall faelle[] = {
        {" Sonnet ", paar("claude", "claude-sonnet-5-5"), std::nullopt},
        {"sonnet[1m]", paar("claude", "claude-sonnet-5-5"), std::nullopt},
        {"claude-x-2[1m]", paar("claude", "claude-x-2"), paar("claude", "claude-x-2[1m]")},
        {"OpenAI/GPT-X", paar("openai", "gpt-x"), std::nullopt},
        {"openai/GPT-X", paar("openai", "gpt-x"), paar("openai", "GPT-X")},
        {"openrouter/vendor/model-x", paar("openrouter", "vendor/model-x"),
         paar("openrouter", "vendor/model-x")},
        {"engine/", paar("engine", ""), paar("engine", "")},
        {"anthropic/claude-x", std::nullopt, std::nullopt},
        {"sonnet-x", std::nullopt, std::nullopt},
        {"Qwen-X", paar("engine", "qwen-x"), paar("engine", "Qwen-X")},
        {"o5", std::nullopt, std::nullopt},
        {"[1m]", std::nullopt, std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.text);
        EXPECT_EQ(kompat::modell_bestimmen(f.text), f.bestimmt);
        EXPECT_EQ(kompat::modell_zerlegen(f.text), f.zerlegt);
    }
}

TEST(KompatUmwandeln, NachrichtenUndBloecke) {
    auto u =
        kompat::nachrichten_umwandeln(json::parse(R"({"system":[{"type":"text","text":"a"},"x",{"text":"b"}],
      "messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"AA"}}]},
                  {"role":"assistant","content":[{"type":"tool_use","name":"f"}]},
                  {"role":"user","content":[{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t",
                    "is_error":"true","content":[{"type":"text","text":"x"}]}]}]})"));
    ASSERT_TRUE(std::holds_alternative<kompat::Umgewandelt>(u)) << std::get<std::string>(u);
    const auto& w = std::get<kompat::Umgewandelt>(u);
    EXPECT_EQ(w.system, "a\nb");
    // The image belonged to an earlier user message: the last one has none.
    EXPECT_TRUE(w.bilder.empty());
    ASSERT_EQ(w.nachrichten.size(), 3u);
    const auto& assistent = std::get<modelle::Assistent>(w.nachrichten[0]);
    EXPECT_EQ(assistent.aufrufe.at(0).id, "");
    EXPECT_TRUE(assistent.aufrufe.at(0).args.is_null());
    const auto& ergebnis = std::get<modelle::Ergebnis>(w.nachrichten[1]);
    EXPECT_EQ(ergebnis.inhalt, "x");
    EXPECT_FALSE(ergebnis.fehler);
    EXPECT_EQ(std::get<modelle::Nutzer>(w.nachrichten[2]).text, "a");

    struct Fall {
        const char* koerper;
        const char* fehler;
    };
    const Fall faelle[] = {
        {R"({"messages":[]})", "messages ist leer"},
        {R"({"messages":[{"role":"system","content":"x"}]})", "role „system“ oder content ungueltig"},
        {R"({"messages":[{"role":"user","content":["x"]}]})", "Block ohne type in user"},
        {R"({"messages":[{"role":"user","content":"x"}],"system":5})", "system muss Text oder Liste sein"},
        {R"({"messages":[{"role":"user","content":[{"type":"tool_result"}]}]})",
         "tool_result ohne tool_use_id"},
    };
    for (const auto& f : faelle) {
        auto e = kompat::nachrichten_umwandeln(json::parse(f.koerper));
        ASSERT_TRUE(std::holds_alternative<std::string>(e)) << f.koerper;
        EXPECT_EQ(std::get<std::string>(e), f.fehler);
    }
    auto werkzeuge = kompat::werkzeuge_umwandeln(
        json::parse(R"([{"type":"web_search"},{"type":"custom","name":"a","input_schema":{}}])"),
        "anthropic");
    ASSERT_EQ(std::get<0>(werkzeuge).size(), 1u);
    EXPECT_EQ(
        std::get<std::string>(kompat::werkzeuge_umwandeln(json::parse(R"([{"name":"a"}])"), "anthropic")),
        "Werkzeug a: Schema fehlt");
}

TEST(KompatSchaetzung, ZeichenUndBilder) {
    struct Fall {
        const char* koerper;
        int64_t tokens;
    };
    const Fall faelle[] = {
        {R"({"messages":[{"role":"user","content":"Hallo"}]})", 7},
        {R"({"messages":[],"system":"","tools":[]})", 1},
        {R"({"messages":[{"role":"user","content":[{"type":"image","source":{"data":"AAAA"}}]}]})", 1605},
        // 1 + 4 + 4 + 7 + 5 umlauts + 1: characters, not bytes, and no cache_control.
        {R"({"messages":[{"role":"user","content":"äöüÄÖ","cache_control":{"type":"x"}}]})", 7},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(kompat::tokens_schaetzen(json::parse(f.koerper)), f.tokens) << f.koerper;
}

TEST_F(KompatTest, GanzeAntwortUeberGeteiltesAboMitBuchung) {
    abo("ab", "b", "openai", "api", "sk-b", true);
    fake.antworten({test::text_strom("Hallo", 11, 4)});
    json r = klient("messages", {{"model", "openai/GPT-X"},
                                 {"max_tokens", 100000},
                                 {"messages", {{{"role", "user"}, {"content", "Hi"}}}}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const json& m = r["wert"];
    EXPECT_EQ(m["type"], "message");
    EXPECT_EQ(m["model"], "gpt-x");
    EXPECT_TRUE(std::regex_match(m["id"].get<std::string>(), MSG_ID)) << m["id"];
    EXPECT_EQ(m["stop_reason"], "end_turn");
    EXPECT_TRUE(m["stop_sequence"].is_null());
    EXPECT_EQ(m["usage"]["input_tokens"], 11);
    EXPECT_EQ(m["usage"]["output_tokens"], 4);
    EXPECT_EQ(m["content"], json::parse(R"([{"type":"text","text":"Hallo"}])"));
    auto oben = json::parse(fake.anfragen().at(0).koerper);
    EXPECT_EQ(oben.value("max_tokens", oben.value("max_completion_tokens", 0)), 64000) << oben.dump();
    EXPECT_EQ(oben["model"], "gpt-x");
    EXPECT_EQ(
        wert("SELECT group_concat(art||':'||konto_id||':'||nutzer_id||':'||betrag_mikro||':'||modell, ' ') "
             "FROM (SELECT * FROM buchungen ORDER BY art)"),
        "fremd:b:a:30000:gpt-x pool:a:a:-30000:gpt-x");
    const std::string vorgang = wert("SELECT group_concat(DISTINCT vorgang) FROM buchungen");
    EXPECT_TRUE(std::regex_match(vorgang, std::regex("^api-[0-9a-f]{12}$"))) << vorgang;
}

TEST_F(KompatTest, StromMitTextUndWerkzeug) {
    abo("ab", "b", "openai", "api", "sk-b", true);
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(
        {{{"choices", {{{"delta", {{"content", "a"}}}}}}},
         {{"choices",
           {{{"delta",
              {{"tool_calls",
                {{{"index", 0},
                  {"type", "function"},
                  {"function", {{"name", "f"}, {"arguments", R"({"b":1,"a":2})"}}}}}}}}}}}},
         {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}},
         {{"choices", json::array()}, {"usage", {{"prompt_tokens", 5}, {"completion_tokens", 2}}}}})};
    fake.antworten({s});
    json r = klient("stream", {{"model", "openai/gpt-x"},
                               {"max_tokens", 50},
                               {"messages", {{{"role", "user"}, {"content", "Hi"}}}},
                               {"tools", {{{"name", "f"}, {"input_schema", {{"type", "object"}}}}}}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const json& w = r["wert"];
    ASSERT_FALSE(w.contains("fehler")) << w.dump();
    std::vector<std::string> arten;
    for (const auto& e : w["ereignisse"])
        arten.push_back(e["type"]);
    // The client hands on every event but the keep-alive "ping" (its place is checked on the wire).
    EXPECT_EQ(arten,
              (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                        "content_block_stop", "content_block_start", "content_block_delta",
                                        "content_block_stop", "message_delta", "message_stop"}))
        << w["ereignisse"].dump();
    const json& werkzeug = w["ereignisse"][4]["content_block"];
    EXPECT_EQ(werkzeug["type"], "tool_use");
    EXPECT_TRUE(std::regex_match(werkzeug["id"].get<std::string>(), std::regex("^toolu_[0-9a-f]{16}$")))
        << werkzeug.dump();
    EXPECT_EQ(w["ereignisse"][5]["delta"]["partial_json"], R"({"a":2,"b":1})");
    EXPECT_EQ(w["ereignisse"][7]["delta"]["stop_reason"], "tool_use");
    EXPECT_EQ(w["ereignisse"][7]["usage"]["input_tokens"], 5);
    const json& fertig = w["fertig"]["content"];
    ASSERT_EQ(fertig.size(), 2u) << w["fertig"].dump();
    EXPECT_EQ(fertig[0]["text"], "a");
    EXPECT_EQ(fertig[1]["input"], json::parse(R"({"a":2,"b":1})"));
}

TEST_F(KompatTest, NotAusImStromUndInDerGanzenForm) {
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('laufzeit.not_aus', '1')");
    const json anfrage = {
        {"model", "openai/gpt-x"}, {"max_tokens", 10}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}};
    json r = klient("stream", anfrage);
    const json& w = r["wert"];
    ASSERT_EQ(w["ereignisse"].size(), 1u) << w.dump();
    EXPECT_EQ(w["ereignisse"][0]["type"], "message_start");
    EXPECT_NE(w["fehler"]["fehler"].get<std::string>().find("not_aus: Not-Aus ist an."), std::string::npos)
        << w.dump();
    // The raw stream: one error event of the permission kind, nothing after it.
    json strom_anfrage = anfrage;
    strom_anfrage["stream"] = true;
    auto roh_strom = roh("/v1/messages", strom_anfrage.dump());
    EXPECT_EQ(roh_strom.status, 200);
    const std::string body = test::entstuecken(roh_strom);
    EXPECT_TRUE(body.starts_with("event: message_start\n")) << body;
    EXPECT_NE(body.find("\n\nevent: ping\ndata: {\"type\":\"ping\"}\n\nevent: error\n"), std::string::npos)
        << body;
    EXPECT_NE(body.find("event: error\ndata: {\"error\":{\"message\":\"not_aus: Not-Aus ist "
                        "an.\",\"type\":\"permission_error\"},\"type\":\"error\"}\n\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(body.find("message_stop"), std::string::npos);
    auto ganz = roh("/v1/messages", anfrage.dump());
    EXPECT_EQ(ganz.status, 423);
    EXPECT_EQ(ganz.koerper, R"({"error":{"message":"Not-Aus ist an.","type":"not_aus"},"type":"error"})");
    EXPECT_TRUE(fake.anfragen().empty());
}

TEST_F(KompatTest, ClaudeDurchreichenMitEinerMillionUndGrenze) {
    abo("ac", "a", "claude", "abo", R"({"access_token":"tok-a","ablauf_ms":0})", false);
    const std::string strom = test::sse_anthropic(
        {{{"type", "message_start"},
          {"message",
           {{"id", "msg_x"}, {"usage", {{"input_tokens", 100}, {"cache_read_input_tokens", 20}}}}}},
         {{"type", "message_delta"}, {"usage", {{"output_tokens", 50}}}},
         {{"type", "message_stop"}}});
    test::Skript ok;
    ok.kopf = {{"Content-Type", "text/event-stream"}};
    ok.stuecke = {strom.substr(0, 30), strom.substr(30)};
    fake.antworten({test::json_skript(400, R"({"error":{"message":"context-1m beta not allowed"}})"), ok});
    testing::internal::CaptureStderr();
    auto a = roh("/v1/messages", json({{"model", "Sonnet[1m]"},
                                       {"max_tokens", 100000},
                                       {"stream", true},
                                       {"messages", {{{"role", "user"}, {"content", "Hi"}}}}})
                                     .dump());
    const std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.kopf["content-type"], "text/event-stream");
    EXPECT_EQ(test::entstuecken(a), strom);
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    for (const auto& o : anfragen) {
        EXPECT_EQ(o.ziel, "/v1/messages");
        EXPECT_EQ(o.kopf.at("authorization"), "Bearer tok-a");
        auto k = json::parse(o.koerper);
        EXPECT_EQ(k["model"], "claude-sonnet-5-5");
        EXPECT_EQ(k["max_tokens"], 64000);
    }
    EXPECT_EQ(anfragen[0].kopf.at("anthropic-beta"), "oauth-2025-04-20,context-1m-2025-08-07");
    EXPECT_EQ(anfragen[1].kopf.at("anthropic-beta"), "oauth-2025-04-20");
    EXPECT_NE(fehler.find("kontext: claude-sonnet-5-5 mit context-1m abgelehnt, Maximum 200000"),
              std::string::npos)
        << fehler;
    // Own subscription: one "eigen" line once the relay has counted the stream.
    EXPECT_TRUE(test::warten_bis([&] { return wert("SELECT count(*) FROM buchungen") == "1"; }));
    EXPECT_EQ(wert("SELECT art||':'||tokens_ein||':'||tokens_aus FROM buchungen"), "eigen:120:50");
}

TEST_F(KompatTest, PruefaufrufErneuertDenAbgelaufenenAboToken) {
    // The stored token ran out; the provider's command-line program renews the credentials file.
    abo("ac", "a", "claude", "abo", R"({"access_token":"alt","refresh_token":"r","ablauf_ms":1})", false);
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.befehl.claude', '" +
        json::array({"node", std::string(ZELTA_TESTDATEN) + "/../modelle/stub_claude.mjs", "--ordner",
                     ordner.pfad().string()})
            .dump() +
        "')");
    const int64_t bald = lib::jetzt_ms() + 3600000;
    test::datei_schreiben(
        ordner / "skript.txt",
        "@datei " +
            json({{"claudeAiOauth", {{"accessToken", "neu"}, {"refreshToken", "r2"}, {"expiresAt", bald}}}})
                .dump() +
            "\n@exit 0\n");
    fake.antworten(
        {test::json_skript(200, R"({"id":"msg_x","usage":{"input_tokens":4,"output_tokens":2}})")});
    auto a = roh(
        "/v1/messages",
        json({{"model", "haiku"}, {"max_tokens", 5}, {"messages", {{{"role", "user"}, {"content", "Hi"}}}}})
            .dump());
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.koerper, R"({"id":"msg_x","usage":{"input_tokens":4,"output_tokens":2}})");
    ASSERT_EQ(fake.anfragen().size(), 1u);
    EXPECT_EQ(fake.anfragen()[0].kopf.at("authorization"), "Bearer neu");
    // The check call asked the cheapest model once; the answer was booked, the check call not.
    const json aufruf = json::parse(test::datei_lesen(ordner / "aufruf.json"));
    EXPECT_NE(aufruf.dump().find("claude-haiku-5-5"), std::string::npos);
    EXPECT_EQ(wert("SELECT count(*) FROM buchungen"), "1");
}

TEST_F(KompatTest, TokenZaehlung) {
    json r = klient("count", {{"model", "x"}, {"messages", {{{"role", "user"}, {"content", "Hallo"}}}}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["wert"], json({{"input_tokens", 7}}));
    auto bild =
        roh("/v1/messages/count_tokens",
            R"({"messages":[{"role":"user","content":[{"type":"image","source":{"data":"QUJD"}}]}]})");
    EXPECT_EQ(bild.koerper, R"({"input_tokens":1605})");
    auto text = roh("/v1/messages/count_tokens", R"({"model":"x","messages":"Hallo"})");
    EXPECT_EQ(text.status, 422);
    EXPECT_EQ(
        text.koerper,
        R"({"error":{"message":"messages fehlt oder ist keine Liste","type":"invalid_request_error"},"type":"error"})");
    auto kein_json = roh("/v1/messages/count_tokens", R"({"messages":[]})", {.typ = "text/plain"});
    EXPECT_EQ(kein_json.status, 422);
    // Without any access to claude the count is the estimate all the same.
    auto claude = roh("/v1/messages/count_tokens", R"({"model":"opus","messages":[]})");
    EXPECT_EQ(claude.status, 200);
    EXPECT_EQ(claude.koerper, R"({"input_tokens":1})");
}

TEST_F(KompatTest, ResponsesMitWerkzeugUndFehlern) {
    abo("ab", "b", "openai", "api", "sk-b", true);
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(
        {{{"choices", {{{"delta", {{"content", "Gern"}}}}}}},
         {{"choices",
           {{{"delta",
              {{"tool_calls",
                {{{"index", 0},
                  {"id", "c1"},
                  {"type", "function"},
                  {"function", {{"name", "f"}, {"arguments", "{}"}}}}}}}}}}}},
         {{"choices", json::array()}, {"usage", {{"prompt_tokens", 8}, {"completion_tokens", 3}}}}})};
    fake.antworten({s, test::text_strom("fertig", 9, 1)});
    const json werkzeuge = {{{"type", "function"}, {"name", "f"}, {"parameters", json::object()}}};
    json r = klient("responses", {{"model", "openai/gpt-x"}, {"input", "Hi"}, {"tools", werkzeuge}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const json& w = r["wert"];
    ASSERT_EQ(w["output"].size(), 2u) << w.dump();
    EXPECT_TRUE(std::regex_match(w["output"][0]["id"].get<std::string>(), std::regex("^msg_[0-9a-f]{12}$")));
    EXPECT_EQ(w["output"][1]["type"], "function_call");
    EXPECT_TRUE(std::regex_match(w["output"][1]["id"].get<std::string>(), std::regex("^fc_[0-9a-f]{12}$")));
    EXPECT_EQ(w["usage"]["total_tokens"], 11);
    json weiter = json::array({{{"role", "user"}, {"content", "Hi"}}});
    for (const auto& o : w["output"])
        weiter.push_back(o);
    weiter.push_back({{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "42"}});
    json zwei = klient("responses", {{"model", "openai/gpt-x"}, {"input", weiter}, {"tools", werkzeuge}});
    ASSERT_TRUE(zwei["ok"].get<bool>()) << zwei.dump();
    EXPECT_EQ(zwei["wert"]["output_text"], "fertig");
    auto zweite = json::parse(fake.anfragen().at(1).koerper);
    EXPECT_NE(zweite.dump().find("42"), std::string::npos);

    auto sonnet = roh("/v1/responses", R"({"model":"sonnet","input":"x"})");
    EXPECT_EQ(sonnet.status, 422);
    EXPECT_EQ(sonnet.koerper,
              R"x({"error":{"code":"schema","message":"Modell unbekannt (anbieter/modell angeben)",)x"
              R"x("type":"invalid_request_error"}})x");
    auto verschachtelt =
        roh("/v1/responses",
            R"({"model":"openai/gpt-x","input":"x","tools":[{"type":"function","function":{"name":"f"}}]})");
    EXPECT_NE(verschachtelt.koerper.find("Werkzeug ohne name"), std::string::npos);
    test::Aufruf ohne{.token = "x"};
    ohne.token.clear();
    ohne.koerper = R"({"model":"openai/gpt-x","input":"x"})";
    auto anonym = test::anfrage(lauscher.port(), "POST", "/v1/responses", ohne);
    EXPECT_EQ(anonym.status, 401);
    EXPECT_NE(anonym.koerper.find("Bitte anmelden."), std::string::npos);
}

} // namespace
