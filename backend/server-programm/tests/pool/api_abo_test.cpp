// The relay's chat-completions forms: the request reader, the whole and streamed answers, the error
// answer and tool calls written as marked text.
#include "lib/lib.hpp"
#include "pool/api_abo.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using json = nlohmann::json;
using api_abo::RelayNachricht;

modelle::ModellAnfrage gelesen(const json& koerper, std::string_view modell = "m") {
    auto g = api_abo::anfrage_lesen(koerper, modell);
    if (auto* f = std::get_if<api_abo::LeseFehler>(&g))
        ADD_FAILURE() << "abgelehnt: " << f->code << " " << f->meldung;
    return std::holds_alternative<modelle::ModellAnfrage>(g) ? std::get<modelle::ModellAnfrage>(g)
                                                             : modelle::ModellAnfrage{};
}

json nutzer(const json& inhalt) {
    return {{"role", "user"}, {"content", inhalt}};
}

bool ist_aufruf_id(const std::string& id) {
    return std::regex_match(id, std::regex("call_[0-9a-f]{16}"));
}

TEST(RelayLesen, AblehnungenMitCodeUndText) {
    const std::string FEHLT = "Feld „messages“ fehlt.";
    const std::string UNGUELTIG = "Die letzte Nachricht muss vom Nutzer oder ein Werkzeug-Ergebnis sein.";
    const std::string WERKZEUG = "Jedes Werkzeug braucht function.name.";
    const std::string ROLLE = "Rollen: system, user, assistant, tool.";
    struct Fall {
        const char* name;
        json koerper;
        std::string code;
        std::string meldung;
    };
    const json eine = json::array({nutzer("hi")});
    const std::vector<Fall> faelle = {
        {"kein Objekt", json::array({1, 2}), "messages_fehlt", FEHLT},
        {"ohne messages", json::object(), "messages_fehlt", FEHLT},
        {"messages null", {{"messages", nullptr}}, "messages_fehlt", FEHLT},
        {"messages Objekt", {{"messages", json::object()}}, "messages_fehlt", FEHLT},
        {"messages Text", {{"messages", "hi"}}, "messages_fehlt", FEHLT},
        {"leere Liste", {{"messages", json::array()}}, "messages_ungueltig", UNGUELTIG},
        {"nur system",
         {{"messages", {{{"role", "system"}, {"content", "s"}}}}},
         "messages_ungueltig",
         UNGUELTIG},
        {"endet mit assistant",
         {{"messages", {nutzer("a"), {{"role", "assistant"}, {"content", "b"}}}}},
         "messages_ungueltig",
         UNGUELTIG},
        {"Rolle function",
         {{"messages", {{{"role", "function"}, {"content", "x"}}, nutzer("a")}}},
         "rolle_nicht_unterstuetzt",
         ROLLE},
        // The tools are read first, so a bad tool wins over missing messages.
        {"leerer Werkzeugname ohne messages",
         {{"tools", {{{"function", {{"name", ""}}}}}}},
         "tools_ungueltig",
         WERKZEUG},
        {"Werkzeug ohne function",
         {{"tools", {{{"type", "function"}}}}, {"messages", eine}},
         "tools_ungueltig",
         WERKZEUG},
        {"function kein Objekt",
         {{"tools", {{{"function", "f"}}}}, {"messages", eine}},
         "tools_ungueltig",
         WERKZEUG},
        {"Name keine Zeichenkette",
         {{"tools", {{{"function", {{"name", 5}}}}}}, {"messages", eine}},
         "tools_ungueltig",
         WERKZEUG},
        {"zweites Werkzeug schlecht",
         {{"tools", {{{"function", {{"name", "a"}}}}, 7}}, {"messages", eine}},
         "tools_ungueltig",
         WERKZEUG},
    };
    for (const auto& f : faelle) {
        auto g = api_abo::anfrage_lesen(f.koerper, "m");
        ASSERT_TRUE(std::holds_alternative<api_abo::LeseFehler>(g)) << f.name;
        EXPECT_EQ(std::get<api_abo::LeseFehler>(g).code, f.code) << f.name;
        EXPECT_EQ(std::get<api_abo::LeseFehler>(g).meldung, f.meldung) << f.name;
    }
}

TEST(RelayLesen, WerkzeugeUndNachrichten) {
    json koerper = {
        {"model", "egal"},
        {"stream", true},
        {"temperature", 0.3},
        {"tools",
         {{{"type", "function"},
           {"function",
            {{"name", "wetter"}, {"description", "Wetter"}, {"parameters", {{"type", "object"}, {"x", 1}}}}}},
          {{"function", {{"name", "b"}, {"description", 3}, {"parameters", "kein schema"}}}},
          {{"function", {{"name", "c"}}}}}},
        {"messages",
         {{{"role", "system"}, {"content", "A"}},
          {{"content", "ohne rolle"}},
          "nackter text",
          {{"role", "developer"}, {"content", ""}},
          {{"role", "assistant"},
           {"content", "ich rufe"},
           {"tool_calls",
            {{{"id", "c1"}, {"function", {{"name", "erst"}, {"arguments", R"({"ort":"Bonn"})"}}}},
             {{"id", "c1"}, {"function", {{"name", "wetter"}, {"arguments", "{kaputt"}}}},
             {{"id", "c2"}, {"function", {{"name", "b"}, {"arguments", {{"direkt", 1}}}}}},
             7}}},
          {{"role", "system"},
           {"content", {{{"type", "text"}, {"text", "B"}}, {{"text", "C"}}, {{"type", "x"}}}}},
          {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "sonnig"}},
          {{"role", "tool"}, {"tool_call_id", "unbekannt"}, {"content", 5}}}}};
    auto a = gelesen(koerper, "");
    EXPECT_EQ(a.modell, "");
    EXPECT_EQ(a.system, "A\n\n\n\nB\nC");
    ASSERT_EQ(a.werkzeuge.size(), 3u);
    EXPECT_EQ(a.werkzeuge[0].name, "wetter");
    EXPECT_EQ(a.werkzeuge[0].beschreibung, "Wetter");
    EXPECT_EQ(*a.werkzeuge[0].parameter, json({{"type", "object"}, {"x", 1}}));
    const json leer_schema = {{"type", "object"}, {"properties", json::object()}};
    EXPECT_EQ(a.werkzeuge[1].beschreibung, "");
    EXPECT_EQ(*a.werkzeuge[1].parameter, leer_schema);
    EXPECT_EQ(*a.werkzeuge[2].parameter, leer_schema);
    EXPECT_FALSE(a.werkzeuge[0].lesend);

    ASSERT_EQ(a.nachrichten.size(), 5u);
    EXPECT_EQ(std::get<modelle::Nutzer>(a.nachrichten[0]).text, "ohne rolle");
    EXPECT_EQ(std::get<modelle::Nutzer>(a.nachrichten[1]).text, "");
    const auto& as = std::get<modelle::Assistent>(a.nachrichten[2]);
    EXPECT_EQ(as.text, "ich rufe");
    ASSERT_EQ(as.aufrufe.size(), 4u);
    EXPECT_EQ(as.aufrufe[0].args, json({{"ort", "Bonn"}}));
    EXPECT_EQ(as.aufrufe[1].args, json::object());
    EXPECT_EQ(as.aufrufe[2].args, json::object()); // an object instead of a text
    EXPECT_EQ(as.aufrufe[3].id, "");
    EXPECT_EQ(as.aufrufe[3].name, "");
    EXPECT_EQ(as.aufrufe[3].args, json::object());
    const auto& e1 = std::get<modelle::Ergebnis>(a.nachrichten[3]);
    EXPECT_EQ(e1.id, "c1");
    EXPECT_EQ(e1.name, "wetter"); // the later call with the same id wins
    EXPECT_EQ(e1.inhalt, "sonnig");
    EXPECT_FALSE(e1.fehler);
    const auto& e2 = std::get<modelle::Ergebnis>(a.nachrichten[4]);
    EXPECT_EQ(e2.id, "unbekannt");
    EXPECT_EQ(e2.name, "");
    EXPECT_EQ(e2.inhalt, "");
    EXPECT_FALSE(a.mcp_adresse);
    EXPECT_FALSE(a.denkstufe);
    EXPECT_EQ(a.max_tokens, 4096u);
}

TEST(RelayLesen, LeereOderFalscheWerkzeuglisteIstKeinFehler) {
    for (const json& werkzeuge : {json::array(), json::object(), json("x"), json(nullptr)}) {
        auto a = gelesen({{"tools", werkzeuge}, {"messages", {nutzer("x")}}});
        EXPECT_TRUE(a.werkzeuge.empty()) << werkzeuge.dump();
        EXPECT_EQ(a.nachrichten.size(), 1u) << werkzeuge.dump();
    }
}

TEST(RelayLesen, ToolNurNachFruehererAssistentenNachricht) {
    json koerper = {
        {"messages",
         {{{"role", "tool"}, {"tool_call_id", "c9"}, {"content", "x"}},
          {{"role", "assistant"}, {"tool_calls", {{{"id", "c9"}, {"function", {{"name", "n"}}}}}}},
          {{"role", "tool"}, {"tool_call_id", "c9"}, {"content", "y"}}}}};
    auto a = gelesen(koerper);
    ASSERT_EQ(a.nachrichten.size(), 3u);
    EXPECT_EQ(std::get<modelle::Ergebnis>(a.nachrichten[0]).name, "");
    EXPECT_EQ(std::get<modelle::Assistent>(a.nachrichten[1]).text, "");
    EXPECT_EQ(std::get<modelle::Ergebnis>(a.nachrichten[2]).name, "n");
}

TEST(RelayLesen, BilderNurDerLetztenNutzerNachricht) {
    json teile = {{{"type", "text"}, {"text", "eins"}},
                  {{"text", "zwei"}},
                  {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AAAA"}}}},
                  {{"image_url", "data:image/jpeg;base64,QkJC;base64,x"}},
                  {{"image_url", {{"url", "https://example.invalid/a.png"}}}},
                  {{"image_url", {{"url", "data:image/gif,roh"}}}},
                  {{"image_url", {{"url", 5}}}}};
    auto a = gelesen({{"messages", {nutzer(teile)}}});
    ASSERT_EQ(a.nachrichten.size(), 1u);
    EXPECT_EQ(std::get<modelle::Nutzer>(a.nachrichten[0]).text, "eins\nzwei");
    ASSERT_EQ(a.anhang_teile.size(), 2u);
    EXPECT_EQ(a.anhang_teile[0].mime, "image/png");
    EXPECT_EQ(a.anhang_teile[0].daten, "AAAA");
    EXPECT_EQ(a.anhang_teile[1].mime, "image/jpeg");
    EXPECT_EQ(a.anhang_teile[1].daten, "QkJC;base64,x");

    // A tool result after the last user message keeps its images; a later user message drops them.
    json mit_tool = {{"messages",
                      {nutzer(teile),
                       {{"role", "assistant"}, {"tool_calls", {{{"id", "i"}}}}},
                       {{"role", "tool"}, {"tool_call_id", "i"}}}}};
    EXPECT_EQ(gelesen(mit_tool).anhang_teile.size(), 2u);
    json spaeter = {
        {"messages", {nutzer(teile), {{"role", "assistant"}, {"content", "ok"}}, nutzer("ohne bild")}}};
    EXPECT_TRUE(gelesen(spaeter).anhang_teile.empty());
}

TEST(RelayLesen, AusgabegrenzeUndDenkstufe) {
    struct Fall {
        json zusatz;
        uint32_t erwartet;
    };
    const std::vector<Fall> faelle = {
        {json::object(), 4096},
        {{{"max_tokens", 0}}, 1},
        {{{"max_completion_tokens", 100000}}, 64000},
        {{{"max_tokens", -5}}, 4096},
        {{{"max_tokens", 100.5}}, 4096},
        {{{"max_tokens", 1e3}}, 4096},
        {{{"max_tokens", "100"}}, 4096},
        {{{"max_tokens", 300}, {"max_completion_tokens", 200}}, 200},
        {{{"max_tokens", 300}, {"max_completion_tokens", -1}}, 300},
        {{{"max_tokens", 64000}}, 64000},
        {{{"max_tokens", 18446744073709551615ull}}, 64000},
    };
    for (const auto& f : faelle) {
        json k = f.zusatz;
        k["messages"] = {nutzer("x")};
        EXPECT_EQ(gelesen(k).max_tokens, f.erwartet) << f.zusatz.dump();
    }
    json k = {{"messages", {nutzer("x")}}, {"reasoning_effort", "xhigh"}};
    EXPECT_EQ(gelesen(k, "claude-opus-4").denkstufe, std::optional<std::string>("medium"));
    EXPECT_EQ(gelesen(k, "claude-sonnet-4").denkstufe, std::optional<std::string>("xhigh"));
    k["reasoning_effort"] = "";
    EXPECT_EQ(gelesen(k, "claude-sonnet-4").denkstufe, std::optional<std::string>("low"));
    k["reasoning_effort"] = 3;
    EXPECT_FALSE(gelesen(k, "claude-sonnet-4").denkstufe);
}

TEST(RelayFormen, KleineSchreiberUndFehlerantwort) {
    EXPECT_EQ(api_abo::nutzung_json(10, 5).dump(),
              R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})");
    EXPECT_EQ(
        api_abo::werkzeug_aufruf_json("call_1", "wetter", {{"ort", "Köln"}, {"a", {1, 2}}}).dump(),
        R"({"function":{"arguments":"{\"a\":[1,2],\"ort\":\"Köln\"}","name":"wetter"},"id":"call_1","type":"function"})");

    auto a = api_abo::openai_fehler(42, "x", "kaputt");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.koerper, R"({"error":{"code":"x","message":"kaputt","type":"server_error"}})");
    EXPECT_EQ(api_abo::openai_fehler(429, "grenze", "voll").status, 429);
    EXPECT_EQ(api_abo::openai_fehler(1000, "x", "y").status, 502);
    EXPECT_EQ(api_abo::openai_fehler(999, "x", "y").status, 999);
    EXPECT_EQ(api_abo::openai_fehler(100, "x", "y").status, 100);
    ASSERT_NE(a.kopf("content-type"), nullptr);
    EXPECT_EQ(*a.kopf("content-type"), "application/json");

    const std::string schluessel = "sk-ant-api03-" + std::string(40, 'Q');
    auto g = api_abo::openai_fehler(401, "anbieter_fehler", "Anbieter sagt: key " + schluessel + " ungültig");
    EXPECT_EQ(g.koerper.find(schluessel), std::string::npos);
    EXPECT_NE(g.koerper.find("[GEHEIM]"), std::string::npos) << g.koerper;
}

TEST(RelayFormen, FehlerNachrichtGeschwaerztUndGekuerzt) {
    const std::string schluessel = "sk-ant-oat01-" + std::string(60, 'Z');
    std::string lang;
    for (int i = 0; i < 600; ++i)
        lang += "ä";
    auto n = api_abo::relay_fehler_nachricht(429, "grenze_erreicht", "Bearer " + schluessel + " " + lang);
    const auto& f = std::get<RelayNachricht::Fehler>(n.wert);
    EXPECT_EQ(f.status, 429);
    EXPECT_EQ(f.code, "grenze_erreicht");
    EXPECT_EQ(f.text.find(schluessel.substr(0, 20)), std::string::npos);
    EXPECT_TRUE(f.text.find("[GEHEIM]") != std::string::npos) << f.text;
    EXPECT_EQ(lib::zeichen_anfang(f.text, 1000), f.text);
    EXPECT_EQ(lib::zeichen_anfang(f.text, 400), f.text);
    EXPECT_NE(lib::zeichen_anfang(f.text, 399), f.text); // exactly 400 characters, not bytes
    EXPECT_TRUE(f.text.ends_with("ä"));

    // In a running stream it arrives as it was built, masked, followed by the end mark.
    api_abo::RelayStrom strom{"chatcmpl-1", "m"};
    auto stueck = api_abo::relay_strom_schritt(strom, &n);
    EXPECT_EQ(stueck.find(schluessel.substr(0, 20)), std::string::npos);
    EXPECT_EQ(stueck, "data: " +
                          json({{"error",
                                 {{"code", "grenze_erreicht"},
                                  {"message", f.text},
                                  {"status", 429},
                                  {"type", "server_error"}}}})
                              .dump() +
                          "\n\ndata: [DONE]\n\n");
}

// "created" comes from the clock; checked for its range, then fixed for the byte comparison.
json ohne_zeit(const json& wert, int64_t vorher, int64_t nachher) {
    EXPECT_TRUE(wert.at("created").is_number_integer());
    int64_t t = wert.at("created").get<int64_t>();
    EXPECT_GE(t, vorher);
    EXPECT_LE(t, nachher);
    json k = wert;
    k["created"] = 0;
    return k;
}

TEST(RelayFormen, GanzeAntwort) {
    const int64_t vorher = lib::jetzt_ms() / 1000;
    auto aufruf = api_abo::werkzeug_aufruf_json("call_0123456789abcdef", "wetter", {{"ort", "Bonn"}});
    auto nur_werkzeug = api_abo::relay_antwort("chatcmpl-a", "claude-x", "", {aufruf}, 12, 3);
    auto beides = api_abo::relay_antwort("chatcmpl-a", "claude-x", "Moment", {aufruf}, 12, 3);
    auto leer = api_abo::relay_antwort("chatcmpl-b", "", "", {}, 0, 0);
    auto text = api_abo::relay_antwort("chatcmpl-c", "m", "Hallo", {}, 7, 2);
    const int64_t nachher = lib::jetzt_ms() / 1000;

    const std::string tc =
        R"("tool_calls":[{"function":{"arguments":"{\"ort\":\"Bonn\"}","name":"wetter"},"id":"call_0123456789abcdef","type":"function"}])";
    EXPECT_EQ(
        ohne_zeit(nur_werkzeug, vorher, nachher).dump(),
        R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":null,"role":"assistant",)" +
            tc +
            R"(}}],"created":0,"id":"chatcmpl-a","model":"claude-x","object":"chat.completion","usage":{"completion_tokens":3,"prompt_tokens":12,"total_tokens":15}})");
    EXPECT_EQ(
        ohne_zeit(beides, vorher, nachher).dump(),
        R"({"choices":[{"finish_reason":"tool_calls","index":0,"message":{"content":"Moment","role":"assistant",)" +
            tc +
            R"(}}],"created":0,"id":"chatcmpl-a","model":"claude-x","object":"chat.completion","usage":{"completion_tokens":3,"prompt_tokens":12,"total_tokens":15}})");
    EXPECT_EQ(
        ohne_zeit(leer, vorher, nachher).dump(),
        R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"","role":"assistant"}}],"created":0,"id":"chatcmpl-b","model":"","object":"chat.completion","usage":{"completion_tokens":0,"prompt_tokens":0,"total_tokens":0}})");
    EXPECT_EQ(ohne_zeit(text, vorher, nachher)["choices"][0]["message"].dump(),
              R"({"content":"Hallo","role":"assistant"})");
}

// Checks every "created" of a stream body against the clock and writes it as 0, so that the rest can
// be compared byte for byte.
std::string zeit_weg(const std::string& koerper, int64_t vorher, int64_t nachher) {
    static const std::regex muster("\"created\":([0-9]+)");
    std::string aus;
    auto anfang = std::sregex_iterator(koerper.begin(), koerper.end(), muster);
    size_t pos = 0;
    for (auto it = anfang; it != std::sregex_iterator(); ++it) {
        int64_t t = std::stoll((*it)[1].str());
        EXPECT_GE(t, vorher);
        EXPECT_LE(t, nachher);
        aus += koerper.substr(pos, it->position() - pos) + "\"created\":0";
        pos = it->position() + it->length();
    }
    return aus + koerper.substr(pos);
}

const std::string KOPF = R"(data: {"choices":[{"delta":)";

std::string chunk(const std::string& delta, const std::string& grund, const std::string& nutzung = "") {
    return KOPF + delta + R"(,"finish_reason":)" + grund +
           R"(,"index":0}],"created":0,"id":"chatcmpl-s","model":"claude-y","object":"chat.completion.chunk")" +
           (nutzung.empty() ? "" : R"(,"usage":)" + nutzung) + "}\n\n";
}

TEST(RelayFormen, StromMitTextUndWerkzeugen) {
    const int64_t vorher = lib::jetzt_ms() / 1000;
    api_abo::RelayStrom strom{"chatcmpl-s", "claude-y"};
    std::string koerper =
        api_abo::relay_streamen(strom.id, strom.modell, {{"role", "assistant"}}, std::nullopt, std::nullopt);
    const std::vector<RelayNachricht> folge = {
        {RelayNachricht::Text{"Hal"}},
        {RelayNachricht::Text{"lo \"du\"\n"}},
        {RelayNachricht::Werkzeugaufruf{{"call_00000000000000aa", "wetter", {{"ort", "Bonn"}}}}},
        {RelayNachricht::Werkzeugaufruf{{"call_00000000000000bb", "zeit", json::object()}}},
        // The flag is not set: the sent tool calls alone decide the finish reason.
        {RelayNachricht::Fertig{20, 5, false}},
        {RelayNachricht::Text{"zu spät"}},
    };
    for (const auto& n : folge)
        koerper += api_abo::relay_strom_schritt(strom, &n);
    koerper += api_abo::relay_strom_schritt(strom, nullptr);
    const int64_t nachher = lib::jetzt_ms() / 1000;

    const std::string erwartet =
        chunk(R"({"role":"assistant"})", "null") + chunk(R"({"content":"Hal"})", "null") +
        chunk(R"({"content":"lo \"du\"\n"})", "null") +
        chunk(
            R"({"tool_calls":[{"function":{"arguments":"{\"ort\":\"Bonn\"}","name":"wetter"},"id":"call_00000000000000aa","index":0,"type":"function"}]})",
            "null") +
        chunk(
            R"({"tool_calls":[{"function":{"arguments":"{}","name":"zeit"},"id":"call_00000000000000bb","index":1,"type":"function"}]})",
            "null") +
        chunk("{}", R"("tool_calls")", R"({"completion_tokens":5,"prompt_tokens":20,"total_tokens":25})") +
        "data: [DONE]\n\n";
    EXPECT_EQ(zeit_weg(koerper, vorher, nachher), erwartet);
}

TEST(RelayFormen, StromEnden) {
    const int64_t vorher = lib::jetzt_ms() / 1000;
    // Only text: "stop"; the flag alone also gives "tool_calls".
    api_abo::RelayStrom a{"chatcmpl-s", "claude-y"};
    RelayNachricht text{RelayNachricht::Text{"x"}};
    RelayNachricht fertig{RelayNachricht::Fertig{3, 4, false}};
    RelayNachricht fertig_flag{RelayNachricht::Fertig{3, 4, true}};
    std::string stop = api_abo::relay_strom_schritt(a, &text);
    stop += api_abo::relay_strom_schritt(a, &fertig);
    api_abo::RelayStrom b{"chatcmpl-s", "claude-y"};
    std::string flag = api_abo::relay_strom_schritt(b, &fertig_flag);
    // A run that breaks off: only the end mark, no finish reason; nothing after it.
    api_abo::RelayStrom c{"chatcmpl-s", "claude-y"};
    std::string abbruch = api_abo::relay_strom_schritt(c, &text);
    abbruch += api_abo::relay_strom_schritt(c, nullptr);
    EXPECT_EQ(api_abo::relay_strom_schritt(c, &fertig), "");
    EXPECT_EQ(api_abo::relay_strom_schritt(c, nullptr), "");
    const int64_t nachher = lib::jetzt_ms() / 1000;

    const std::string nutzung = R"({"completion_tokens":4,"prompt_tokens":3,"total_tokens":7})";
    EXPECT_EQ(zeit_weg(stop, vorher, nachher),
              chunk(R"({"content":"x"})", "null") + chunk("{}", R"("stop")", nutzung) + "data: [DONE]\n\n");
    EXPECT_EQ(zeit_weg(flag, vorher, nachher), chunk("{}", R"("tool_calls")", nutzung) + "data: [DONE]\n\n");
    EXPECT_EQ(zeit_weg(abbruch, vorher, nachher), chunk(R"({"content":"x"})", "null") + "data: [DONE]\n\n");
}

TEST(RelayWerkzeugText, Anleitung) {
    std::vector<modelle::WerkzeugDefinition> werkzeuge = {
        {"wetter", "Das Wetter", json{{"type", "object"}, {"properties", {{"ort", {{"type", "string"}}}}}},
         false},
        {"zeit", "", json{{"type", "object"}}, false}};
    const std::string text = api_abo::werkzeuge_als_text(werkzeuge);
    const std::string beispiel = R"({"name": "<werkzeug>", "arguments": {...}})";
    EXPECT_EQ(beispiel.size(), 42u);
    EXPECT_EQ(
        text,
        "Du hast Werkzeuge. Um eines aufzurufen, schreibe GENAU so (je Aufruf ein Block):\n"
        "<werkzeug_aufruf>" +
            beispiel +
            "</werkzeug_aufruf>\n"
            "Nach den Aufrufen hoere auf; die Ergebnisse kommen in der naechsten Nachricht als [Werkzeug … → "
            "Ergebnis: …]. Erfinde nie Ergebnisse. Ohne Werkzeug antworte normal.\n"
            R"(Werkzeuge: [{"description":"Das Wetter","name":"wetter","parameters":{"properties":{"ort":{"type":"string"}},"type":"object"}},{"description":"","name":"zeit","parameters":{"type":"object"}}])");
}

TEST(RelayWerkzeugText, AufrufeLesen) {
    struct Fall {
        const char* name;
        std::string eingabe;
        std::string text;
        std::vector<std::pair<std::string, json>> aufrufe;
    };
    const std::string A = "<werkzeug_aufruf>";
    const std::string Z = "</werkzeug_aufruf>";
    const std::vector<Fall> faelle = {
        {"ohne Marken", "  Nur Text.\n ", "Nur Text.", {}},
        {"ein Block",
         "Ich schaue nach. " + A + R"({"name":"wetter","arguments":{"ort":"Bonn"},"x":1})" + Z,
         "Ich schaue nach.",
         {{"wetter", {{"ort", "Bonn"}}}}},
        {"JSON-Zaun",
         "a" + A + "\n```json\n{\"name\":\"w\",\"arguments\":{\"k\":2}}\n```\n" + Z + "b",
         "ab",
         {{"w", {{"k", 2}}}}},
        {"Zaun ohne json", A + "```{\"name\":\"w\"}``````" + Z, "", {{"w", json::object()}}},
        {"Argumente als Text",
         A + R"({"name":"w","arguments":"{\"k\":[1]}"})" + Z,
         "",
         {{"w", {{"k", {1}}}}}},
        {"Argumente als Text mit Liste", A + R"({"name":"w","arguments":"[1,2]"})" + Z, "", {{"w", {1, 2}}}},
        {"Argumente unlesbar", A + R"({"name":"w","arguments":"{kaputt"})" + Z, "", {{"w", json::object()}}},
        {"Argumente Liste", A + R"({"name":"w","arguments":[1]})" + Z, "", {{"w", json::object()}}},
        {"Argumente Zahl", A + R"({"name":"w","arguments":3})" + Z, "", {{"w", json::object()}}},
        {"Argumente null", A + R"({"name":"w","arguments":null})" + Z, "", {{"w", json::object()}}},
        {"leerer Name",
         "x " + A + R"({"name":"","arguments":{}})" + Z + " y",
         "x " + A + R"({"name":"","arguments":{}})" + Z + " y",
         {}},
        {"Name keine Zeichenkette", A + R"({"name":5})" + Z, A + R"({"name":5})" + Z, {}},
        {"ohne Name", A + R"({"arguments":{}})" + Z, A + R"({"arguments":{}})" + Z, {}},
        {"kein JSON", A + "hallo" + Z, A + "hallo" + Z, {}},
        {"kein Objekt", A + "[1]" + Z, A + "[1]" + Z, {}},
        {"offen ohne Ende",
         "vor " + A + R"({"name":"w"})" + " und " + A + R"({"name":"v"})" + Z,
         // The second opening marker lies inside the first block, so that one is not a call.
         "vor " + A + R"({"name":"w"})" + " und " + A + R"({"name":"v"})" + Z,
         {}},
        {"offen am Schluss",
         "a " + A + R"({"name":"w"})" + Z + " b " + A + R"({"name":"v"})",
         "a  b " + A + R"({"name":"v"})",
         {{"w", json::object()}}},
        {"zwei Blöcke",
         "eins " + A + R"({"name":"a"})" + Z + " zwei " + A + R"({"name":"b"})" + Z + " drei",
         "eins  zwei  drei",
         {{"a", json::object()}, {"b", json::object()}}},
        {"Schluss vor Anfang", Z + "x" + A + R"({"name":"a"})" + Z, Z + "x", {{"a", json::object()}}},
        {"zu tief geschachtelt",
         A + R"({"name":"a","arguments":)" + std::string(600, '[') + std::string(600, ']') + "}" + Z,
         A + R"({"name":"a","arguments":)" + std::string(600, '[') + std::string(600, ']') + "}" + Z,
         {}},
    };
    for (const auto& f : faelle) {
        auto g = api_abo::werkzeugaufrufe_lesen(f.eingabe);
        EXPECT_EQ(g.text, f.text) << f.name;
        ASSERT_EQ(g.aufrufe.size(), f.aufrufe.size()) << f.name;
        for (size_t i = 0; i < f.aufrufe.size(); ++i) {
            EXPECT_EQ(g.aufrufe[i].name, f.aufrufe[i].first) << f.name;
            EXPECT_EQ(g.aufrufe[i].args, f.aufrufe[i].second) << f.name;
            EXPECT_TRUE(ist_aufruf_id(g.aufrufe[i].id)) << f.name << " " << g.aufrufe[i].id;
        }
        if (g.aufrufe.size() == 2) {
            EXPECT_NE(g.aufrufe[0].id, g.aufrufe[1].id) << f.name;
        }
    }
}

} // namespace
