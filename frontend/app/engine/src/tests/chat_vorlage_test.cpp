// The chat template and the answer parser.
#include "chat_vorlage.hpp"

#include <gtest/gtest.h>

namespace {

using namespace engine::chat_vorlage;
using engine::json_js::lesen;

JsWert j(const std::string& s) {
    const auto e = lesen(s);
    EXPECT_TRUE(e.ok()) << s << e.fehler;
    return e.wert;
}

const std::string KOPF =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are "
    "provided with function signatures within <tools></tools> XML tags:\n<tools>\n";
const std::string FUSS = "\n</tools>\n\nFor each function call, return a json object with function name and "
                         "arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": "
                         "<function-name>, \"arguments\": <args-json-object>}\n</tool_call>";

TEST(ChatVorlage, PromptMitWerkzeugenUndDenken) {
    const JsWert werkzeug = j(R"([{"type":"function","function":{"name":"f"}}])");
    EXPECT_EQ(prompt_bauen(j(R"([{"role":"system","content":"S"},{"role":"user","content":"Hi"}])"),
                           &werkzeug, true)
                  .text,
              "<|im_start|>system\nS\n\n" + KOPF + R"({"type":"function","function":{"name":"f"}})" + FUSS +
                  "<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n");
    // No system message: the tools section alone; a tool without a type is wrapped.
    const JsWert ohneTyp = j(R"([{"name":"f"},{"type":"","x":1}])");
    EXPECT_EQ(
        prompt_bauen(j(R"([{"role":"user","content":"Hi"}])"), &ohneTyp, false).text,
        "<|im_start|>system\n" + KOPF +
            "{\"type\":\"function\",\"function\":{\"name\":\"f\"}}\n{\"type\":\"function\",\"function\":{"
            "\"type\":\"\",\"x\":1}}" +
            FUSS +
            "<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
    // An empty system content and no tools: no system turn.
    EXPECT_EQ(
        prompt_bauen(j(R"([{"role":"system","content":""},{"role":"user","content":"x"}])"), nullptr, true)
            .text,
        "<|im_start|>user\nx<|im_end|>\n<|im_start|>assistant\n<think>\n");
    EXPECT_EQ(prompt_bauen(j("{}"), nullptr, true).fehler, "messages muss eine Liste sein");
    EXPECT_EQ(einfach_prompt_bauen(j("\"x\"")).fehler, "messages muss eine Liste sein");
}

TEST(ChatVorlage, AufrufeUndErgebnisse) {
    const JsWert n = j(R"([
        {"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url"},{"type":"text","text":null}]},
        {"role":"assistant","content":"","tool_calls":[
            {"function":{"name":"f","arguments":"{\"a\":1}"}},
            {"function":{"arguments":null}}]},
        {"role":"tool","content":"r1"},
        {"role":"tool","content":"r2"},
        {"role":"assistant","content":"Ok","tool_calls":[{"name":"g","arguments":{"b":[1,2]}}]},
        {"role":"system","content":7},
        {"content":"ohne Rolle"}
    ])");
    EXPECT_EQ(
        prompt_bauen(n, nullptr, false).text,
        "<|im_start|>user\na<|vision_start|><|image_pad|><|vision_end|><|im_end|>\n"
        "<|im_start|>assistant\n<tool_call>\n{\"name\": \"f\", \"arguments\": {\"a\":1}}\n</tool_call>\n"
        "<tool_call>\n{\"name\": \"undefined\", \"arguments\": {}}\n</tool_call><|im_end|>\n"
        "<|im_start|>user\n<tool_response>\nr1\n</tool_response>\n<tool_response>\nr2\n</tool_response>"
        "<|im_end|>\n"
        "<|im_start|>assistant\nOk\n<tool_call>\n{\"name\": \"g\", \"arguments\": "
        "{\"b\":[1,2]}}\n</tool_call>"
        "<|im_end|>\n"
        "<|im_start|>system\n7<|im_end|>\n"
        "<|im_start|>undefined\nohne Rolle<|im_end|>\n"
        "<|im_start|>assistant\n<think>\n\n</think>\n\n");
    // The simple form drops images and takes input_text parts.
    EXPECT_EQ(
        einfach_prompt_bauen(j(R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url"},
                                        {"type":"input_text","text":"b"},{"type":"text","text":""}]}, 5])"))
            .text,
        "<|im_start|>user\nab<|im_end|>\n<|im_start|>undefined\n<|im_end|>\n<|im_start|>assistant\n<think>"
        "\n\n"
        "</think>\n\n");
}

TEST(ChatVorlage, AlsText) {
    EXPECT_EQ(als_text(nullptr), "undefined");
    struct Fall {
        std::string json, text;
    };
    for (const Fall& f : std::vector<Fall>{{"null", "null"},
                                           {"true", "true"},
                                           {"1.5e21", "1.5e+21"},
                                           {"[1,null,\"a\",[2,3]]", "1,,a,2,3"},
                                           {"{\"a\":1}", "[object Object]"}}) {
        const JsWert w = j(f.json);
        EXPECT_EQ(als_text(&w), f.text);
    }
}

TEST(ChatVorlage, AntwortZerlegen) {
    const ZerlegteAntwort a = antwort_zerlegen(
        "<think>x</think>Hi <tool_call>{\"name\":\"f\",\"arguments\":{\"a\":1}}</tool_call>", true);
    EXPECT_EQ(a.denken, "x");
    EXPECT_EQ(a.inhalt, "Hi");
    ASSERT_EQ(a.werkzeug_aufrufe.size(), 1u);
    EXPECT_EQ(a.werkzeug_aufrufe[0].name, "f");
    EXPECT_EQ(a.werkzeug_aufrufe[0].argumente, "{\"a\":1}");

    const ZerlegteAntwort ohne = antwort_zerlegen("<think>kein Ende", true);
    EXPECT_FALSE(ohne.denken);
    EXPECT_EQ(ohne.inhalt, "<think>kein Ende");

    const ZerlegteAntwort kaputt =
        antwort_zerlegen(" a<tool_call>{kaputt}</tool_call>b<tool_call>[1]</"
                         "tool_call>c<tool_call>\n{\"name\":3,\"arguments\":\"x\"}",
                         false);
    EXPECT_EQ(kaputt.inhalt, "abc");
    ASSERT_EQ(kaputt.werkzeug_aufrufe.size(), 1u);
    EXPECT_EQ(kaputt.werkzeug_aufrufe[0].name, "");
    EXPECT_EQ(kaputt.werkzeug_aufrufe[0].argumente, "x");
    // Thinking off: </think> is content.
    EXPECT_EQ(antwort_zerlegen("a</think>b", false).inhalt, "a</think>b");
    EXPECT_EQ(trimmen("\xE3\x80\x80 x \xC2\xA0\n"), "x");
}

} // namespace
