// Request bodies of the two HTTP transports: the chat-completions body with its provider and
// thinking-level members, and the Anthropic Messages body.
#include <gtest/gtest.h>

#include "modelle/anthropic.hpp"
#include "modelle/openai.hpp"

using nlohmann::json;
using namespace modelle;

namespace {

// A conversation with every message kind: a user text, an assistant step with two tool calls and
// no text, their two results, a plain assistant answer and the latest user text.
ModellAnfrage gespraech() {
    ModellAnfrage a;
    a.modell = "m1";
    a.system = "Du bist hilfreich.";
    a.max_tokens = 1000;
    a.nachrichten = {
        Nutzer{"Lies x"},
        Assistent{
            "", {{"c1", "lesen", json{{"pfad", "x"}}}, {"c2", "suchen", json{{"muster", "a b"}, {"n", 2}}}}},
        Ergebnis{"c1", "lesen", "Inhalt", false},
        Ergebnis{"c2", "suchen", "nichts", true},
        Assistent{"Fertig.", {}},
        Nutzer{"Und y?"},
    };
    return a;
}

TEST(ModelleOpenaiKoerper, GesamterKoerperMitWerkzeugenUndAnhaengen) {
    ModellAnfrage a = gespraech();
    // The second tool's texts need escapes: the tools' text is written apart from the rest.
    a.werkzeuge = {{"lesen", "Liest eine Datei", json{{"type", "object"}}, true},
                   {"such\"en", "Sucht „Muster“ mit \"Anführung\"\tund\nZeilen\\", json::object(), true}};
    // The last user message is followed by tool results: it still gets the attachments.
    a.nachrichten.push_back(Assistent{"", {{"c3", "lesen", json::object()}}});
    a.nachrichten.push_back(Ergebnis{"c3", "lesen", "y", false});
    a.anhang_teile = {{"image/png", "iVBO"}, {"application/pdf", "JVBE"}, {"application/PDF", "JVBF"}};

    json erwartet = json::parse(R"({
      "max_tokens": 1000, "model": "m1", "stream": true, "stream_options": {"include_usage": true},
      "tools": [{"type": "function", "function": {"name": "lesen", "description": "Liest eine Datei",
                 "parameters": {"type": "object"}}},
                {"type": "function", "function": {"name": "such\"en",
                 "description": "Sucht „Muster“ mit \"Anführung\"\tund\nZeilen\\", "parameters": {}}}],
      "messages": [
        {"role": "system", "content": "Du bist hilfreich."},
        {"role": "user", "content": "Lies x"},
        {"role": "assistant", "content": null, "tool_calls": [
          {"id": "c1", "type": "function", "function": {"name": "lesen", "arguments": "{\"pfad\":\"x\"}"}},
          {"id": "c2", "type": "function", "function": {"name": "suchen", "arguments": "{\"muster\":\"a b\",\"n\":2}"}}]},
        {"role": "tool", "tool_call_id": "c1", "content": "Inhalt"},
        {"role": "tool", "tool_call_id": "c2", "content": "nichts"},
        {"role": "assistant", "content": "Fertig."},
        {"role": "user", "content": [
          {"type": "text", "text": "Und y?"},
          {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBO"}},
          {"type": "file", "file": {"filename": "anhang.pdf", "file_data": "data:application/pdf;base64,JVBE"}},
          {"type": "image_url", "image_url": {"url": "data:application/PDF;base64,JVBF"}}]},
        {"role": "assistant", "content": null, "tool_calls": [
          {"id": "c3", "type": "function", "function": {"name": "lesen", "arguments": "{}"}}]},
        {"role": "tool", "tool_call_id": "c3", "content": "y"}
      ]})");
    auto k = openai::koerper_bauen(a, "anderer");
    EXPECT_EQ(k.voll(), erwartet) << k.voll().dump(1);
    EXPECT_FALSE(k.mit_denkstufe);
    // Written in ascending key order, arguments compact; the tools' text joins as the last key.
    EXPECT_EQ(k.text().substr(0, 30), R"({"max_tokens":1000,"messages":)");
    EXPECT_EQ(k.text(), erwartet.dump());
}

TEST(ModelleOpenaiKoerper, OhneNachrichtenNurSystemUndKeineAnhaenge) {
    ModellAnfrage a;
    a.modell = "m";
    a.anhang_teile = {{"image/png", "AAAA"}};
    auto k = openai::nachrichten_bauen(a);
    EXPECT_EQ(k["messages"], json::parse(R"([{"role":"system","content":""}])"));
    EXPECT_FALSE(k.contains("tools"));
    // An assistant message with neither text nor calls keeps an empty string.
    a.nachrichten = {Assistent{"", {}}};
    EXPECT_EQ(openai::nachrichten_bauen(a)["messages"][1],
              json::parse(R"({"role":"assistant","content":""})"));
}

struct AnbieterFall {
    const char* name;
    const char* anbieter;
    const char* modell;
    std::optional<std::string> stufe;
    const char* zusatz; // members expected beyond the common body (model replaced when given)
    bool mit_denkstufe;
};

TEST(ModelleOpenaiKoerper, AnbieterUndDenkstufen) {
    openai::engine_stand_setzen("Q4", 32768);
    const AnbieterFall faelle[] = {
        {"engine ohne Stufe", "engine", "m", std::nullopt,
         R"({"stufe":"Q4","kontext":32768,"enable_thinking":true,"reasoning_effort":"xhigh"})", false},
        {"engine high", "engine", "m", "high",
         R"({"stufe":"Q4","kontext":32768,"enable_thinking":true,"reasoning_effort":"high"})", false},
        {"engine aus denkt weiter", "engine", "m", "aus",
         R"({"stufe":"Q4","kontext":32768,"enable_thinking":true,"reasoning_effort":"xhigh"})", false},
        {"engine_aus", "engine", "m", "engine_aus",
         R"({"stufe":"Q4","kontext":32768,"enable_thinking":false,"denken":"aus"})", false},
        {"xai aus wird low", "xai", "g", "aus", R"({"reasoning_effort":"low"})", true},
        {"xai max bleibt", "xai", "g", "max", R"({"reasoning_effort":"max"})", true},
        {"openai ohne Stufe", "openai", "g", std::nullopt, R"({})", false},
        {"OpenAI fremd geschrieben", "OpenAI", "g", "high", R"({})", false},
        {"openrouter high", "openrouter", "g", "high", R"({})", false},
        {"duvavazudi Suffix", "duvavazudi", "a:b:medium", std::nullopt,
         R"({"model":"a:b","reasoning_effort":"medium"})", false},
        {"duvavazudi nur letzter Doppelpunkt", "duvavazudi", "a:medium:x", std::nullopt, R"({})", false},
        {"duvavazudi Suffix und aus", "duvavazudi", "glm:high", "aus",
         R"({"model":"glm","reasoning_effort":"high","chat_template_kwargs":{"enable_thinking":false,"thinking":false}})",
         false},
        {"Suffix bei anderem Anbieter", "xai", "glm:high", std::nullopt, R"({})", false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        ModellAnfrage a;
        a.modell = f.modell;
        a.denkstufe = f.stufe;
        // Texts that need escaping: the tools' text must be what the whole value would give.
        a.werkzeuge = {
            {"lesen", "Liest \"x\"\n\tganz – äöü\u0001", json{{"type", "object"}, {"b", {1, "\\"}}}, true}};
        json erwartet = openai::nachrichten_bauen(a);
        erwartet.merge_patch(json::parse(f.zusatz));
        erwartet["tools"] = openai::werkzeug_liste(a.werkzeuge);
        auto k = openai::koerper_bauen(a, f.anbieter);
        EXPECT_EQ(k.voll(), erwartet) << k.voll().dump();
        EXPECT_EQ(k.text(), erwartet.dump());
        EXPECT_EQ(k.mit_denkstufe, f.mit_denkstufe);
    }
    // Without a reported level or context the engine fields are left out.
    openai::engine_stand_setzen(std::nullopt, 0);
    ModellAnfrage a;
    auto k = openai::koerper_bauen(a, "engine");
    EXPECT_FALSE(k.json.contains("stufe"));
    EXPECT_FALSE(k.json.contains("kontext"));
}

TEST(ModelleAnthropicKoerper, GesamterKoerper) {
    ModellAnfrage a = gespraech();
    a.system = "Regeln\n\n[Systeminformation des OS]\nZeit: jetzt";
    a.werkzeuge = {{"lesen", "Liest", json{{"type", "object"}}, true}};
    a.anhang_teile = {{"image/png", "iVBO"}, {"application/pdf", "JVBE"}};
    a.nachrichten.push_back(Ergebnis{"c9", "x", "nach Nutzer", false});
    json erwartet = json::parse(R"({
      "model": "m1", "max_tokens": 1000, "stream": true,
      "system": [{"type": "text", "text": "Regeln", "cache_control": {"type": "ephemeral"}},
                 {"type": "text", "text": "[Systeminformation des OS]\nZeit: jetzt"}],
      "tools": [{"name": "lesen", "description": "Liest", "input_schema": {"type": "object"}}],
      "messages": [
        {"role": "user", "content": "Lies x"},
        {"role": "assistant", "content": [
          {"type": "tool_use", "id": "c1", "name": "lesen", "input": {"pfad": "x"}},
          {"type": "tool_use", "id": "c2", "name": "suchen", "input": {"muster": "a b", "n": 2}}]},
        {"role": "user", "content": [
          {"type": "tool_result", "tool_use_id": "c1", "content": "Inhalt", "is_error": false},
          {"type": "tool_result", "tool_use_id": "c2", "content": "nichts", "is_error": true}]},
        {"role": "assistant", "content": [{"type": "text", "text": "Fertig."}]},
        {"role": "user", "content": [
          {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBO"}},
          {"type": "document", "source": {"type": "base64", "media_type": "application/pdf", "data": "JVBE"}},
          {"type": "text", "text": "Und y?"}]},
        {"role": "user", "content": [
          {"type": "tool_result", "tool_use_id": "c9", "content": "nach Nutzer", "is_error": false}]}
      ]})");
    EXPECT_EQ(anthropic::anfrage_bauen(a), erwartet) << anthropic::anfrage_bauen(a).dump(1);
}

TEST(ModelleAnthropicKoerper, LeereFaelle) {
    ModellAnfrage a;
    a.modell = "m";
    a.anhang_teile = {{"image/png", "AAAA"}};
    json k = anthropic::anfrage_bauen(a);
    EXPECT_EQ(k["messages"], json::array());
    EXPECT_EQ(k["system"], json(""));
    EXPECT_FALSE(k.contains("tools"));
    EXPECT_FALSE(k.contains("thinking"));
    a.nachrichten = {Assistent{"", {}}, Assistent{" ", {}}};
    k = anthropic::anfrage_bauen(a);
    EXPECT_EQ(k["messages"][0]["content"], json::parse(R"([{"type":"text","text":"…"}])"));
    EXPECT_EQ(k["messages"][1]["content"], json::parse(R"([{"type":"text","text":" "}])"));
}

TEST(ModelleAnthropicKoerper, DenkstufenNachModell) {
    struct Fall {
        const char* modell;
        const char* stufe;
        uint32_t max_tokens;
        const char* thinking;
        const char* output_config; // nullptr: absent
        uint32_t max_erwartet;
    } faelle[] = {
        {"claude-opus-5", "xhigh", 1000, R"({"type":"adaptive"})", R"({"effort":"xhigh"})", 1000},
        {"claude-5-sonnet", "max", 1000, R"({"type":"adaptive"})", R"({"effort":"max"})", 1000},
        {"claude-opus-5", "High", 1000, R"({"type":"adaptive"})", R"({"effort":"low"})", 1000},
        {"claude-opus-5", "low", 1000, R"({"type":"adaptive"})", R"({"effort":"low"})", 1000},
        {"claude-opus-52", "high", 8000, R"({"type":"enabled","budget_tokens":16384})", nullptr, 20480},
        {"claude-sonnet-4", "medium", 64000, R"({"type":"enabled","budget_tokens":8192})", nullptr, 64000},
        {"claude-sonnet-4", "max", 10, R"({"type":"enabled","budget_tokens":2048})", nullptr, 6144},
        {"claude-sonnet-4", "xhigh", 10, R"({"type":"enabled","budget_tokens":32768})", nullptr, 36864},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::string(f.modell) + " " + f.stufe);
        ModellAnfrage a;
        a.modell = f.modell;
        a.denkstufe = f.stufe;
        a.max_tokens = f.max_tokens;
        json k = anthropic::anfrage_bauen(a);
        EXPECT_EQ(k["thinking"], json::parse(f.thinking));
        if (f.output_config)
            EXPECT_EQ(k["output_config"], json::parse(f.output_config));
        else
            EXPECT_FALSE(k.contains("output_config"));
        EXPECT_EQ(k["max_tokens"], f.max_erwartet);
    }
}

TEST(ModelleAnthropicKoerper, SystemteilungAmErstenMarker) {
    const std::string M = "\n\n[Systeminformation des OS";
    struct Fall {
        std::string system;
        std::vector<std::string> bloecke; // first cached, second plain
    } faelle[] = {
        {"ohne Marker", {"ohne Marker"}},
        {M + "] a", {M + "] a"}},
        {"  \n" + M + "] a", {"  \n" + M + "] a"}},
        {"Wort" + M + "]\nZeile", {"Wort", "[Systeminformation des OS]\nZeile"}},
        {"A" + M + "1" + M + "2", {"A", "[Systeminformation des OS1" + M + "2"}},
    };
    for (const auto& f : faelle) {
        ModellAnfrage a;
        a.system = f.system;
        json s = anthropic::anfrage_bauen(a)["system"];
        ASSERT_EQ(s.size(), f.bloecke.size()) << s.dump();
        EXPECT_EQ(
            s[0],
            json({{"type", "text"}, {"text", f.bloecke[0]}, {"cache_control", {{"type", "ephemeral"}}}}));
        if (f.bloecke.size() == 2) {
            EXPECT_EQ(s[1], json({{"type", "text"}, {"text", f.bloecke[1]}}));
        }
    }
}

} // namespace
