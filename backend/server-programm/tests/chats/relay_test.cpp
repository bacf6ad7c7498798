// The subscription relay of a cloud server over real HTTP on 127.0.0.1: whole and streamed answers
// from the stand-in claude program, refusals, the cap on running jobs, the MCP back-channel driven by
// the pinned SDK client, and the switch to another subscription after a usage limit.
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string STUB = std::string(ZELTA_TESTDATEN) + "/../modelle/stub_claude.mjs";

std::string zeile(const json& j) {
    return j.dump() + "\n";
}
std::string text_delta(const std::string& text) {
    return zeile(
        {{"type", "stream_event"},
         {"event", {{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}});
}
std::string erfolg(int ein, int aus) {
    return zeile({{"type", "result"},
                  {"subtype", "success"},
                  {"is_error", false},
                  {"usage", {{"input_tokens", ein}, {"output_tokens", aus}}}});
}
std::string fehler_ergebnis(const std::string& text) {
    return zeile({{"type", "result"}, {"is_error", true}, {"result", text}});
}

// A request whose answer head has arrived, its body left unread; the socket is closed at the end.
struct OffeneAntwort {
    int fd = -1;
    std::string kopf;
    ~OffeneAntwort() {
        if (fd >= 0)
            ::close(fd);
    }
};
std::unique_ptr<OffeneAntwort> kopf_abwarten(uint16_t port, const std::string& ziel, const std::string& token,
                                             const std::string& koerper) {
    auto o = std::make_unique<OffeneAntwort>();
    o->fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(o->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return o;
    std::string text =
        "POST " + ziel + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(koerper.size()) +
        "\r\n\r\n" + koerper;
    ::send(o->fd, text.data(), text.size(), MSG_NOSIGNAL);
    char puffer[4096];
    while (o->kopf.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(o->fd, puffer, sizeof puffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        o->kopf.append(puffer, static_cast<size_t>(n));
    }
    return o;
}

http::Lauscher binden() {
    auto l = http::Lauscher::binden("127.0.0.1:0");
    if (auto* f = std::get_if<std::string>(&l))
        throw std::runtime_error(*f);
    return std::move(std::get<http::Lauscher>(l));
}

class Relay : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    http::Lauscher lauscher = binden();
    uint16_t port = lauscher.port();
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig("cloud"));
    http::Router router;
    std::thread dienst;
    std::string token;

    ereignisse::ServerKonfig konfig(const std::string& art) {
        ereignisse::ServerKonfig k;
        k.art = art;
        // Trailing slashes: the back-channel address still has exactly one before "mcp-relay".
        k.eigene_adresse = "http://127.0.0.1:" + std::to_string(port) + "//";
        return k;
    }
    void SetUp() override {
        router.einbinden(api_abo::router());
        router.einbinden(api_abo::mcp_router());
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 4); });
        test::konto_anlegen(zustand, {.id = "a"});
        token = test::sitzung_anlegen(zustand, {.konto = "a"});
        abo("a1");
        abo("a2");
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "modell.befehl.claude",
                               json::array({"node", STUB, "--ordner", ordner.pfad().string()}).dump());
    }
    void TearDown() override {
        lauscher.beenden();
        dienst.join();
    }
    void abo(const std::string& id) {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, "
                         "geaendert_at) VALUES (?1,'a','claude','abo',?2,?3,'t','t')");
        s.bind(1, id);
        s.bind(2, "Abo " + id);
        s.bind(3, geheim::versiegeln(*zustand.schluessel,
                                     json{{"access_token", "t-" + id}, {"refresh_token", "r-" + id}}.dump()));
        s.exec();
    }
    void skript(const std::string& abo_id, const std::string& text) {
        std::ofstream(ordner / ("skript-" + abo_id + ".txt")) << text;
    }
    std::string wert(const std::string& abfrage) { return test::sql_wert(ordner / "zelta.db", abfrage); }
    test::HttpAntwort chat(const json& koerper, const std::string& anbieter = "claude") {
        return test::anfrage(port, "POST", "/api/v1/abo-relay/" + anbieter + "/chat/completions",
                             {.token = token, .koerper = koerper.dump()});
    }
    static json anfrage(bool strom = false) {
        json k = {{"model", "claude-sonnet-4-5"},
                  {"messages", json::array({{{"role", "user"}, {"content", "Hallo?"}}})}};
        if (strom)
            k["stream"] = true;
        return k;
    }
    json aufruf() {
        std::ifstream f(ordner / "aufruf.json");
        return json::parse(f, nullptr, false);
    }
};

TEST_F(Relay, GanzeAntwortUndStromMitBuchung) {
    skript("a1", text_delta("Hal") + text_delta("lo") + erfolg(20, 5));
    auto a = chat(anfrage());
    ASSERT_EQ(a.status, 200) << a.koerper;
    auto j = json::parse(a.koerper);
    EXPECT_TRUE(std::regex_match(j["id"].get<std::string>(), std::regex("chatcmpl-[0-9a-f]{24}"))) << j;
    EXPECT_EQ(j["object"], "chat.completion");
    EXPECT_EQ(j["model"], "claude-sonnet-4-5");
    EXPECT_EQ(j["choices"][0]["message"], json({{"role", "assistant"}, {"content", "Hallo"}}));
    EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(j["usage"], json({{"prompt_tokens", 20}, {"completion_tokens", 5}, {"total_tokens", 25}}));
    // The run is booked on the subscription under a reference of its own.
    EXPECT_TRUE(test::warten_bis([&] { return wert("SELECT count(*) FROM buchungen") == "1"; }));
    EXPECT_TRUE(std::regex_match(wert("SELECT vorgang FROM buchungen"), std::regex("api-[0-9a-f]{20}")));
    EXPECT_EQ(wert("SELECT art || ':' || abo_id || ':' || tokens_ein || '/' || tokens_aus FROM buchungen"),
              "eigen:a1:20/5");
    // The stand-in got the question on standard input.
    EXPECT_NE(aufruf()["stdin"].get<std::string>().find("Hallo?"), std::string::npos);

    auto s = chat(anfrage(true));
    ASSERT_EQ(s.status, 200) << s.koerper;
    EXPECT_EQ(s.kopf["content-type"], "text/event-stream");
    EXPECT_EQ(s.kopf["cache-control"], "no-cache");
    const std::string k = test::entstuecken(s);
    auto werte = test::strom_werte(s);
    ASSERT_EQ(werte.size(), 5u) << k;
    EXPECT_EQ(werte[0]["choices"][0]["delta"], json({{"role", "assistant"}}));
    EXPECT_EQ(werte[1]["choices"][0]["delta"], json({{"content", "Hal"}}));
    EXPECT_EQ(werte[2]["choices"][0]["delta"], json({{"content", "lo"}}));
    EXPECT_EQ(werte[3]["choices"][0]["finish_reason"], "stop");
    EXPECT_EQ(werte[3]["usage"]["total_tokens"], 25);
    EXPECT_TRUE(werte[4].is_discarded()); // data: [DONE]
    EXPECT_TRUE(k.ends_with("data: [DONE]\n\n")) << k;
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(werte[i]["id"], werte[0]["id"]);
    EXPECT_TRUE(test::warten_bis([&] { return wert("SELECT count(*) FROM buchungen") == "2"; }));
}

TEST_F(Relay, AblehnungenStartenKeinProgramm) {
    struct Fall {
        const char* name;
        std::string token;
        std::string anbieter;
        json koerper;
        int status;
        std::string code;
    } faelle[] = {
        {"ohne Sitzung", "", "claude", anfrage(), 401, ""},
        {"Anbieter in anderer Schreibung", token, "Claude", anfrage(), 403, "anbieter_nicht_frei"},
        {"Anbieter ohne Abo", token, "openai", anfrage(), 403, "anbieter_nicht_frei"},
        {"Werkzeug ohne Namen",
         token,
         "claude",
         {{"messages", anfrage()["messages"]}, {"tools", json::array({{{"type", "function"}}})}},
         400,
         "tools_ungueltig"},
        {"ohne Nachrichten", token, "claude", {{"model", "m"}}, 400, "messages_fehlt"},
    };
    for (const auto& f : faelle) {
        auto a = test::anfrage(port, "POST", "/api/v1/abo-relay/" + f.anbieter + "/chat/completions",
                               {.token = f.token, .koerper = f.koerper.dump()});
        EXPECT_EQ(a.status, f.status) << f.name << ": " << a.koerper;
        auto j = json::parse(a.koerper, nullptr, false);
        if (!f.code.empty()) {
            EXPECT_EQ(j["error"]["code"], f.code) << f.name << ": " << a.koerper;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(ordner / "aufruf.json"));

    // A key echoed in a failure's text never reaches the caller: here the program path of a
    // misconfigured command line, which the start failure names.
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "modell.befehl.claude",
                               json::array({"/nonexistent/sk-ant-api03-" + std::string(40, 'Q')}).dump());
    }
    for (bool strom : {false, true}) {
        // Also a streamed request gets a failure before its first text as a plain error answer.
        auto a = chat(anfrage(strom));
        EXPECT_EQ(a.status, 502) << a.koerper << " " << a.alle_kopf.size();
        EXPECT_EQ(a.kopf["content-type"], "application/json");
        auto j = json::parse(a.koerper, nullptr, false);
        EXPECT_EQ(j["error"]["code"], "befehl_fehlt") << a.koerper;
        EXPECT_EQ(a.koerper.find("QQQQQQQQ"), std::string::npos) << a.koerper;
        EXPECT_NE(a.koerper.find("[GEHEIM]"), std::string::npos) << a.koerper;
    }
    auto zu_gross = test::anfrage(port, "POST", "/api/v1/abo-relay/claude/chat/completions",
                                  {.token = token, .koerper = std::string(33u * 1024 * 1024, ' ')});
    EXPECT_EQ(zu_gross.status, 413);
}

TEST_F(Relay, NurInDerCloud) {
    auto lokal = ereignisse::zustand_anlegen(ordner / "lokal.db", konfig("lokal"));
    test::konto_anlegen(lokal, {.id = "a"});
    auto t = test::sitzung_anlegen(lokal, {.konto = "a"});
    for (const auto& [methode, ziel] : {std::pair{"GET", "/api/v1/abo-relay"},
                                        std::pair{"POST", "/api/v1/abo-relay/claude/chat/completions"}}) {
        auto a = test::aufrufen(router, lokal, methode, ziel, {.token = t, .koerper = anfrage().dump()});
        EXPECT_EQ(a.status, 404) << ziel;
        EXPECT_EQ(json::parse(a.koerper)["error"]["message"], "Nur in der Cloud.") << ziel;
    }
    auto liste = test::anfrage(port, "GET", "/api/v1/abo-relay", {.token = token});
    ASSERT_EQ(liste.status, 200) << liste.koerper;
    auto j = json::parse(liste.koerper);
    ASSERT_EQ(j["anbieter"].size(), 1u) << j;
    EXPECT_EQ(j["anbieter"][0]["anbieter"], "claude");
    EXPECT_TRUE(j["anbieter"][0]["modelle"].is_array() && !j["anbieter"][0]["modelle"].empty()) << j;
}

TEST_F(Relay, NeunterLaufDesKontosWirdAbgewiesen) {
    // The runs hold until the test lets them go: however slowly the eight start, none has ended when
    // the ninth arrives.
    skript("a1", text_delta("x") + "@bis frei\n" + erfolg(1, 1));
    // Each stream opens with the first text, so its job is running when its head is here.
    std::vector<std::unique_ptr<OffeneAntwort>> offen;
    for (int i = 0; i < 8; ++i) {
        offen.push_back(
            kopf_abwarten(port, "/api/v1/abo-relay/claude/chat/completions", token, anfrage(true).dump()));
        ASSERT_TRUE(offen.back()->kopf.starts_with("HTTP/1.1 200")) << offen.back()->kopf;
    }
    auto neunter = chat(anfrage());
    EXPECT_EQ(neunter.status, 429) << neunter.koerper;
    auto j = json::parse(neunter.koerper, nullptr, false);
    EXPECT_EQ(j["error"]["code"], "zu_viele_laeufe");
    EXPECT_EQ(j["error"]["message"], "Zu viele laufende Anfragen – bitte warten, bis eine fertig ist.");
    // The callers leave early: their runs go on and are booked all the same.
    offen.clear();
    std::ofstream(ordner / "frei") << "";
    // Once the runs are over the account may start again.
    EXPECT_TRUE(test::warten_bis([&] { return wert("SELECT count(*) FROM buchungen") == "8"; }));
    skript("a1", text_delta("y") + erfolg(1, 1));
    EXPECT_EQ(chat(anfrage()).status, 200);
}

TEST_F(Relay, McpRueckkanal) {
    skript("a1", "@mcp wetter {\"ort\":\"Berlin\"}\n@haengen\n");
    json k = anfrage(true);
    // A schema without "type": the list still gives one, else SDK programs refuse the tool.
    k["tools"] = json::array({{{"type", "function"},
                               {"function",
                                {{"name", "wetter"},
                                 {"description", "Wetter eines Orts"},
                                 {"parameters", {{"properties", {{"ort", {{"type", "string"}}}}}}}}}}});
    std::optional<test::HttpAntwort> antwort;
    std::thread rufer([&] { antwort = chat(k); });
    ASSERT_TRUE(test::warten_bis([&] { return std::filesystem::exists(ordner / "mcp-liste.json"); }, 20s));
    const std::string adresse =
        json::parse(aufruf()["mcpKonfig"].get<std::string>())["mcpServers"]["zelta"]["url"];
    const std::string praefix = "http://127.0.0.1:" + std::to_string(port) + "/mcp-relay/";
    ASSERT_TRUE(adresse.starts_with(praefix)) << adresse;
    const std::string schluessel = adresse.substr(praefix.size());
    EXPECT_TRUE(std::regex_match(schluessel, std::regex("[0-9a-f]{32}"))) << schluessel;
    std::ifstream lf(ordner / "mcp-liste.json");
    auto liste = json::parse(lf)["tools"];
    ASSERT_EQ(liste.size(), 1u) << liste;
    EXPECT_EQ(liste[0]["name"], "wetter");
    EXPECT_EQ(liste[0]["inputSchema"]["type"], "object");

    // While the key is live: a forwarded request from outside this machine gets the unknown-key
    // answer, a local one the list.
    const std::string ziel = "/mcp-relay/" + schluessel;
    const std::string liste_anfrage = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    auto fremd = test::anfrage(port, "POST", ziel,
                               {.koerper = liste_anfrage, .kopf = {{"x-forwarded-for", "203.0.113.5"}}});
    EXPECT_EQ(fremd.status, 404) << fremd.koerper;
    EXPECT_EQ(json::parse(fremd.koerper)["error"]["code"], -32001);
    auto lokal = test::anfrage(port, "POST", ziel, {.koerper = liste_anfrage});
    EXPECT_EQ(lokal.status, 200) << lokal.koerper;
    // A batch answers in order; notifications, unknown methods without id and a call without id get
    // nothing, and nothing is forwarded, so the answer comes at once. A protocol version the relay
    // does not speak is answered with its own.
    auto stapel = test::anfrage(
        port, "POST", ziel,
        {.koerper = R"([{"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"x-1"}},
                        {"jsonrpc":"2.0","id":7,"method":"ping"},
                        {"jsonrpc":"2.0","id":3,"method":"resources/list"},
                        {"jsonrpc":"2.0","method":"resources/list"},
                        {"jsonrpc":"2.0","method":"tools/call","params":{"name":"wetter"}},
                        {"jsonrpc":"2.0","id":4},
                        5])"});
    ASSERT_EQ(stapel.status, 200) << stapel.koerper;
    EXPECT_EQ(
        json::parse(stapel.koerper),
        json::parse(
            R"([{"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},
                                "serverInfo":{"name":"zelta","version":"0.1.0"}}},
                              {"jsonrpc":"2.0","id":7,"result":{}},
                              {"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Methode unbekannt"}},
                              {"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Methode unbekannt"}}])"));
    auto nur_hinweis = test::anfrage(port, "POST", ziel, {.koerper = R"([{"jsonrpc":"2.0","method":"x"}])"});
    EXPECT_EQ(nur_hinweis.status, 202);
    EXPECT_EQ(nur_hinweis.koerper, "");

    const int pid = aufruf()["pid"];
    std::ofstream(ordner / "weiter") << "";
    rufer.join();
    ASSERT_TRUE(antwort);
    EXPECT_EQ(antwort->status, 200) << antwort->koerper;
    const auto ende = std::chrono::steady_clock::now();
    auto werte = test::strom_werte(*antwort);
    ASSERT_GE(werte.size(), 3u) << test::entstuecken(*antwort);
    auto aufrufe = werte[1]["choices"][0]["delta"]["tool_calls"];
    ASSERT_EQ(aufrufe.size(), 1u) << werte[1];
    EXPECT_TRUE(std::regex_match(aufrufe[0]["id"].get<std::string>(), std::regex("call_[0-9a-f]{16}")))
        << aufrufe[0];
    EXPECT_EQ(aufrufe[0]["function"]["name"], "wetter");
    EXPECT_EQ(aufrufe[0]["function"]["arguments"], R"({"ort":"Berlin"})");
    EXPECT_EQ(werte[2]["choices"][0]["finish_reason"], "tool_calls") << werte[2];
    // The stand-in is ended with the run, and the key is gone with it.
    EXPECT_TRUE(test::warten_bis([&] { return ::kill(pid, 0) != 0; }, 1s));
    EXPECT_LT(std::chrono::steady_clock::now() - ende, 1s);
    auto weg = test::anfrage(port, "POST", ziel, {.koerper = liste_anfrage});
    EXPECT_EQ(weg.status, 404) << weg.koerper;
    EXPECT_EQ(
        json::parse(weg.koerper),
        json::parse(
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Lauf unbekannt oder beendet"}})"));
}

TEST_F(Relay, WerkzeugeAlsTextOhneEigeneAdresse) {
    // Without its own address the server cannot offer the back-channel: the tools go into the system
    // text and the calls come back as marked blocks.
    auto k = konfig("cloud");
    k.eigene_adresse.reset();
    auto ohne = ereignisse::zustand_anlegen(ordner / "ohne.db", k);
    test::konto_anlegen(ohne, {.id = "a"});
    auto t = test::sitzung_anlegen(ohne, {.konto = "a"});
    {
        auto db = ohne.db();
        auto& s = db.sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, "
                         "geaendert_at) VALUES ('t1','a','claude','abo','T1',?1,'t','t')");
        s.bind(1, geheim::versiegeln(*ohne.schluessel, R"({"access_token":"x","refresh_token":"y"})"));
        s.exec();
        db::einstellung_setzen(db.verbindung(), "modell.befehl.claude",
                               json::array({"node", STUB, "--ordner", ordner.pfad().string()}).dump());
    }
    json werkzeug = {{"type", "function"},
                     {"function", {{"name", "wetter"}, {"parameters", json::object()}}}};
    json koerper = anfrage();
    koerper["tools"] = json::array({werkzeug});
    struct Fall {
        const char* name;
        std::string skript;
        int status;
        size_t aufrufe;
    } faelle[] = {
        {"nur ein Block",
         text_delta(R"(<werkzeug_aufruf>{"name":"wetter","arguments":{"ort":"Bonn"}}</werkzeug_aufruf>)") +
             erfolg(4, 2),
         200, 1},
        {"Block in einem gescheiterten Lauf",
         text_delta(R"(<werkzeug_aufruf>{"name":"wetter","arguments":{}}</werkzeug_aufruf>)") + "@exit 3\n",
         502, 0},
    };
    for (const auto& f : faelle) {
        skript("t1", f.skript);
        auto a = test::aufrufen(router, ohne, "POST", "/api/v1/abo-relay/claude/chat/completions",
                                {.token = t, .koerper = koerper.dump()});
        EXPECT_EQ(a.status, f.status) << f.name << ": " << a.koerper;
        auto argv = aufruf()["argv"];
        EXPECT_EQ(std::find(argv.begin(), argv.end(), "--mcp-config"), argv.end()) << f.name;
        EXPECT_NE(argv.dump().find("wetter"), std::string::npos) << f.name << ": " << argv;
        if (f.status != 200)
            continue;
        auto nachricht = json::parse(a.koerper)["choices"][0]["message"];
        EXPECT_EQ(nachricht["content"], nullptr) << a.koerper;
        ASSERT_EQ(nachricht["tool_calls"].size(), f.aufrufe) << a.koerper;
        EXPECT_EQ(nachricht["tool_calls"][0]["function"]["arguments"], R"({"ort":"Bonn"})");
        EXPECT_EQ(json::parse(a.koerper)["choices"][0]["finish_reason"], "tool_calls");
    }
}

// Whether the UTC time text falls on 15:00 in Berlin.
bool um_drei_in_berlin(const std::string& utc) {
    std::tm t{};
    if (!strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &t))
        return false;
    std::time_t s = timegm(&t);
    std::tm lokal{};
    localtime_r(&s, &lokal);
    return lokal.tm_hour == 15 && lokal.tm_min == 0;
}

TEST_F(Relay, LimitWechseltDasAbo) {
    test::UmgebungSetzen zone("TZ", "Europe/Berlin");
    tzset();
    skript("a1", text_delta("Teil eins") +
                     fehler_ergebnis("You've hit your usage limit · resets 3pm (Europe/Berlin)") +
                     "@exit 1\n");
    skript("a2", text_delta("Weiter") + erfolg(3, 2));
    testing::internal::CaptureStderr();
    auto a = chat(anfrage());
    const std::string fehler = testing::internal::GetCapturedStderr();
    ASSERT_EQ(a.status, 200) << a.koerper;
    // What the caller already has stays in the answer, and the second subscription is told of it.
    EXPECT_EQ(json::parse(a.koerper)["choices"][0]["message"]["content"], "Teil einsWeiter");
    EXPECT_NE(aufruf()["stdin"].get<std::string>().find(
                  "Hallo?\n\n[Abo-Wechsel nach Limit] Deine Antwort bis "
                  "hierher:\nTeil eins\nMach dort weiter, wiederhole nichts."),
              std::string::npos)
        << aufruf()["stdin"];
    EXPECT_NE(fehler.find("api: Abo-Wechsel a1 -> a2\n"), std::string::npos) << fehler;
    EXPECT_EQ(wert("SELECT auslastung_5h FROM abos WHERE id='a1'"), "100.0");
    EXPECT_TRUE(um_drei_in_berlin(wert("SELECT reset_5h_at FROM abos WHERE id='a1'")))
        << wert("SELECT reset_5h_at FROM abos WHERE id='a1'");
    EXPECT_TRUE(test::warten_bis([&] { return wert("SELECT group_concat(abo_id) FROM buchungen") == "a2"; }));

    // With A1 alone there is nothing to switch to.
    {
        auto db = zustand.db();
        db->exec("DELETE FROM abos WHERE id='a2'");
        db->exec("UPDATE abos SET auslastung_5h=NULL, reset_5h_at=NULL WHERE id='a1'");
    }
    auto b = chat(anfrage());
    EXPECT_EQ(b.status, 429) << b.koerper;
    auto j = json::parse(b.koerper, nullptr, false);
    EXPECT_EQ(j["error"]["code"], "grenze_erreicht");
    EXPECT_TRUE(std::regex_match(
        j["error"]["message"].get<std::string>(),
        std::regex("Limit erreicht \\(alle Abos voll\\) – frei ab (\\d+\\.\\d+\\. )?15:00\\.")))
        << j;
    tzset();
}

} // namespace
