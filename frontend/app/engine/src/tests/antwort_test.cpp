// Running a request and writing its answer: the answer forms with reasoning, content and tool calls
// over a scripted token source, the thinking budget's answer pass, the error answers, and a chat
// request through the real engine on the engine's Q8_0 test model, whole and streamed.
#include "text_anfrage.hpp"

#include "kern-zustand.hpp"
#include "ressourcen.hpp"
#include "schnittstelle.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace {

using namespace engine::text_anfrage;
namespace tok = engine::tokenizer;
using engine::json_js::lesen;
using engine::json_js::schreiben;

// The host's connection, recorded.
struct Mitschrift : Verbindung {
    uint16_t status = 0;
    std::string art, koerper;
    int koepfe = 0;
    bool wegAb = false; // the client goes away after the first body bytes
    void kopf_senden(uint16_t s, const std::string& a) override {
        status = s;
        art = a;
        ++koepfe;
    }
    void koerper_senden(const std::string& b) override { koerper += b; }
    bool weg() override { return wegAb && !koerper.empty(); }
    // The events of a stream: the JSON texts after "data: ".
    std::vector<std::string> ereignisse() const {
        std::vector<std::string> e;
        size_t p = 0;
        while (p < koerper.size()) {
            const size_t ende = koerper.find("\n\n", p);
            EXPECT_EQ(koerper.compare(p, 6, "data: "), 0);
            e.push_back(koerper.substr(p + 6, ende - p - 6));
            p = ende + 2;
        }
        return e;
    }
};

// The byte alphabet, the thinking markers as user-defined tokens and the two stop tokens.
tok::Tokenizer skriptTokenizer() {
    std::vector<std::string> tokens;
    char32_t n = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool selbst = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
        std::string s;
        const char32_t c = selbst ? char32_t(b) : n++;
        if (c < 0x80)
            s.push_back(char(c));
        else {
            s.push_back(char(0xC0 | (c >> 6)));
            s.push_back(char(0x80 | (c & 0x3F)));
        }
        tokens.push_back(s);
    }
    std::vector<int32_t> arten(256, 1);
    for (const char* s : {"<think>", "</think>"}) {
        tokens.push_back(s);
        arten.push_back(4);
    }
    for (const char* s : {"<|im_start|>", "<|im_end|>", "<|endoftext|>"}) {
        tokens.push_back(s);
        arten.push_back(3);
    }
    auto r = tok::aus_metadaten(tokens, {}, arten, "gpt2", "qwen35", {}, {}, false, false);
    EXPECT_TRUE(r.ok());
    return r.wert;
}

std::vector<int64_t> ids(const tok::Tokenizer& t, const std::string& text) {
    const auto k = tok::kodieren_mit_sondertokens(t, text);
    return {k.wert.begin(), k.wert.end()};
}

// A token source that plays one id list per pass in batches of three, up to the pass's limit.
struct Skript {
    std::vector<std::vector<int64_t>> laeufe;
    std::vector<std::optional<TextFehler>> fehler;
    std::vector<std::vector<int64_t>> prompts;
    std::vector<uint32_t> grenzen;
    Engine engine() {
        return Engine{[this](const std::vector<int64_t>& p, uint32_t grenze, const std::string*,
                             const TokenRueckruf& r) -> std::optional<TextFehler> {
            const size_t i = prompts.size();
            prompts.push_back(p);
            grenzen.push_back(grenze);
            if (i < fehler.size() && fehler[i])
                return fehler[i];
            const std::vector<int64_t>& alle = laeufe.at(i);
            const size_t n = std::min<size_t>(alle.size(), grenze);
            for (size_t a = 0; a < n; a += 3)
                if (!r(std::vector<int64_t>(alle.begin() + long(a), alle.begin() + long(std::min(a + 3, n)))))
                    break;
            return std::nullopt;
        }};
    }
};

const std::string WERKZEUG_ANFRAGE =
    R"({"model":"m@denken","messages":[{"role":"user","content":"x"}],"denken":"low","wahrheit":false,)"
    R"("tools":[{"type":"function","function":{"name":"f"}}],"max_tokens":500)";
const std::string WERKZEUG_AUSGABE =
    "plan</think>Antwort <tool_call>\n{\"name\":\"f\",\"arguments\":{\"a\":1}}\n"
    "</tool_call>\n<tool_call>{\"name\":\"g\",\"arguments\":\"x\"}</tool_call>";

TEST(Antwort, GanzMitDenkenUndWerkzeugen) {
    const tok::Tokenizer t = skriptTokenizer();
    Skript s;
    s.laeufe = {ids(t, WERKZEUG_AUSGABE + "<|im_end|>")};
    const auto a = anfrage_lesen(WERKZEUG_ANFRAGE + "}", true, "high", nullptr, 0);
    ASSERT_TRUE(a.ok());
    Mitschrift v;
    antworten(a.wert, t, 4096, s.engine(), 1700000000, 1700000000000, v);
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.art, "application/json");
    EXPECT_EQ(s.prompts.at(0), ids(t, a.wert.prompt));
    EXPECT_EQ(s.grenzen.at(0), 2048u);
    const uint64_t n = s.laeufe[0].size();
    // The end of thinking completes in the batch of "</think>"'s id: the fifth id, in the second batch.
    EXPECT_EQ(
        v.koerper,
        "{\"choices\":[{\"finish_reason\":\"tool_calls\",\"index\":0,\"message\":{\"content\":\"Antwort\","
        "\"reasoning_content\":\"plan\",\"role\":\"assistant\",\"tool_calls\":[{\"function\":{\"arguments\":"
        "\"{\\\"a\\\":1}\",\"name\":\"f\"},\"id\":\"call_loyw3v280\",\"type\":\"function\"},{\"function\":{"
        "\"arguments\":\"x\",\"name\":\"g\"},\"id\":\"call_loyw3v281\",\"type\":\"function\"}]}}],"
        "\"created\":1700000000,\"id\":\"chatcmpl-loyw3v28\",\"model\":\"m\",\"object\":\"chat.completion\","
        "\"usage\":{\"completion_tokens\":" +
            std::to_string(n) +
            ",\"completion_tokens_details\":{\"reasoning_tokens\":6},\"denken\":{"
            "\"abgeschnitten\":false,\"antwortTok\":" +
            std::to_string(n - 6) +
            ",\"budget\":2048,\"denkTok\":6},\"prompt_tokens\":" + std::to_string(s.prompts[0].size()) +
            ",\"total_tokens\":" + std::to_string(s.prompts[0].size() + n) + ",\"zufall\":\"greedy\"}}");
}

TEST(Antwort, StromMitDenkenUndWerkzeugen) {
    const tok::Tokenizer t = skriptTokenizer();
    Skript s;
    s.laeufe = {ids(t, WERKZEUG_AUSGABE)};
    const auto a =
        anfrage_lesen(WERKZEUG_ANFRAGE + R"(,"stream":true,"stream_options":{"include_usage":true},)"
                                         R"("temperature":0.5,"seed":42})",
                      true, "high", nullptr, 0);
    ASSERT_TRUE(a.ok());
    Mitschrift v;
    antworten(a.wert, t, 4096, s.engine(), 1700000000, 1700000000000, v);
    EXPECT_EQ(v.koepfe, 1);
    EXPECT_EQ(v.art, "text/event-stream");
    const auto e = v.ereignisse();
    ASSERT_GE(e.size(), 6u);
    const std::string kopf = "\"created\":1700000000,\"id\":\"chatcmpl-loyw3v28\",\"model\":\"m\",";
    EXPECT_EQ(e.front(), "{\"choices\":[]," + kopf +
                             "\"object\":\"chat.completion.chunk\",\"x_prompt_tokens\":" +
                             std::to_string(s.prompts[0].size()) + "}");
    EXPECT_EQ(e.back(), "[DONE]");
    std::string denken, inhalt;
    size_t i = 1;
    for (; i < e.size(); ++i) {
        const auto j = lesen(e[i]).wert;
        const JsWert* delta = j.feld("choices") ? j.feld("choices")->liste.at(0).feld("delta") : nullptr;
        if (!delta || delta->objekt.empty() || delta->feld("tool_calls"))
            break;
        EXPECT_TRUE(j.feld("choices")->liste[0].feld("finish_reason")->istNull());
        if (const JsWert* d = delta->feld("reasoning_content")) {
            EXPECT_TRUE(inhalt.empty()) << "thinking comes before content";
            denken += d->text;
        } else
            inhalt += delta->feld("content")->text;
    }
    EXPECT_EQ(denken, "plan");
    EXPECT_EQ(inhalt, "Antwort ");
    ASSERT_EQ(e.size(), i + 4);
    EXPECT_EQ(
        e[i],
        "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"arguments\":\"{\\\"a\\\":1}\",\"name\":"
        "\"f\"},\"id\":\"call_loyw3v280\",\"index\":0,\"type\":\"function\"},{\"function\":{\"arguments\":"
        "\"x\",\"name\":\"g\"},\"id\":\"call_loyw3v281\",\"index\":1,\"type\":\"function\"}]},"
        "\"finish_reason\":null,\"index\":0}]," +
            kopf + "\"object\":\"chat.completion.chunk\"}");
    EXPECT_EQ(e[i + 1], "{\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\",\"index\":0}]," + kopf +
                            "\"object\":\"chat.completion.chunk\"}");
    // The usage chunk with the sampling values as floating-point numbers.
    EXPECT_NE(e[i + 2].find(",\"zufall\":{\"seed\":42.0,\"temperature\":0.5}}"), std::string::npos)
        << e[i + 2];
    EXPECT_EQ(
        e[i + 2].rfind("{\"choices\":[]," + kopf + "\"object\":\"chat.completion.chunk\",\"usage\":{", 0),
        0u);
}

TEST(Antwort, DenkbudgetUndFehler) {
    const tok::Tokenizer t = skriptTokenizer();
    // The budget runs out while the model still thinks: the closing text, then an answer pass after the
    // collected thinking with the request's limit.
    {
        Skript s;
        s.laeufe = {ids(t, "abcdefgh"), ids(t, "Ende")};
        const auto a = anfrage_lesen(
            R"({"model":"m","prompt":"p","messages":[{"role":"user","content":"x"}],"denken":4,"max_tokens":3})",
            true, "high", nullptr, 0);
        Mitschrift v;
        antworten(a.wert, t, 4096, s.engine(), 1, 1, v);
        ASSERT_EQ(s.prompts.size(), 2u);
        EXPECT_EQ(s.grenzen, (std::vector<uint32_t>{4, 3}));
        EXPECT_EQ(s.prompts[1], ids(t, a.wert.prompt + "abcd\n\n</think>\n\n"));
        const auto j = lesen(v.koerper).wert;
        const JsWert& m = *j.feld("choices")->liste[0].feld("message");
        EXPECT_EQ(m.feld("reasoning_content")->text, "abcd");
        EXPECT_EQ(m.feld("content")->text, "End");
        EXPECT_EQ(schreiben(*j.feld("usage")->feld("denken")),
                  "{\"abgeschnitten\":true,\"antwortTok\":3,\"budget\":4,\"denkTok\":4}");
        EXPECT_EQ(j.feld("usage")->feld("completion_tokens")->zahl, 7);
        EXPECT_EQ(j.feld("usage")->feld("prompt_tokens")->zahl, double(s.prompts[1].size()));
    }
    // The thinking ended inside the budget's last batch: the answer continues with the room left.
    {
        Skript s;
        s.laeufe = {ids(t, "ab</think>cd"), ids(t, "xyz")};
        const auto a =
            anfrage_lesen(R"({"model":"m","messages":[],"denken":5,"max_tokens":4,"wahrheit":false})", true,
                          "high", nullptr, 0);
        Mitschrift v;
        antworten(a.wert, t, 4096, s.engine(), 1, 1, v);
        EXPECT_EQ(s.grenzen, (std::vector<uint32_t>{5, 2}));
        const auto j = lesen(v.koerper).wert;
        EXPECT_EQ(schreiben(*j.feld("usage")->feld("denken")),
                  "{\"abgeschnitten\":false,\"antwortTok\":4,\"budget\":5,\"denkTok\":3}");
        EXPECT_EQ(j.feld("choices")->liste[0].feld("message")->feld("content")->text, "cdxy");
    }
    // A budget and a limit beyond the context: each pass asks the engine for no more than the room
    // the prompt leaves (a context of the prompt and 50 more: 48 new tokens, two spare).
    {
        Skript s;
        s.laeufe = {ids(t, "a</think>b")};
        const auto a = anfrage_lesen(
            R"({"model":"m","prompt":"0123456789","messages":[],"denken":"xhigh","max_tokens":9000,"wahrheit":false})",
            true, "high", nullptr, 0);
        ASSERT_TRUE(a.ok());
        const auto n = ids(t, a.wert.prompt).size();
        Mitschrift v;
        antworten(a.wert, t, uint32_t(n) + 50, s.engine(), 1, 1, v);
        EXPECT_EQ(v.status, 200) << v.koerper;
        EXPECT_EQ(s.grenzen, (std::vector<uint32_t>{48}));
    }
    // A prompt too long for the context: 400 with the error object, streamed or not.
    for (const char* strom : {"false", "true"}) {
        Skript s;
        const auto a =
            anfrage_lesen(std::string(R"({"model":"m","prompt":"0123456789","stream":)") + strom + "}", false,
                          "high", nullptr, 0);
        Mitschrift v;
        antworten(a.wert, t, 41, s.engine(), 1, 1, v);
        EXPECT_EQ(v.status, 400);
        EXPECT_EQ(v.art, "application/json");
        EXPECT_EQ(v.koerper,
                  "{\"error\":{\"message\":\"Prompt 10 Token ueber ctx 41\",\"type\":\"ungueltig\"},"
                  "\"fehler\":\"Prompt 10 Token ueber ctx 41\"}");
        EXPECT_TRUE(s.prompts.empty());
    }
    // An engine failure in the answer pass of a stream: an error chunk, then [DONE].
    {
        Skript s;
        s.laeufe = {ids(t, "abcd"), {}};
        s.fehler = {std::nullopt, TextFehler{"engine", 500, "Die Engine wurde beendet."}};
        const auto a = anfrage_lesen(R"({"model":"m","messages":[],"denken":2,"stream":true})", true, "high",
                                     nullptr, 0);
        Mitschrift v;
        antworten(a.wert, t, 4096, s.engine(), 1, 1, v);
        EXPECT_EQ(v.status, 200);
        const auto e = v.ereignisse();
        ASSERT_GE(e.size(), 3u);
        EXPECT_EQ(e[e.size() - 2],
                  "{\"error\":{\"message\":\"Die Engine wurde beendet.\",\"type\":\"engine\"},"
                  "\"fehler\":\"Die Engine wurde beendet.\"}");
        EXPECT_EQ(e.back(), "[DONE]");
    }
    // A text completion stream: text chunks, the final chunk with an empty text; a client that goes
    // away ends the run without end chunks.
    {
        Skript s;
        s.laeufe = {ids(t, "hallo")};
        const auto a = anfrage_lesen(R"({"model":"m","prompt":"p","stream":true,"max_tokens":4})", false,
                                     "high", nullptr, 0);
        Mitschrift v;
        antworten(a.wert, t, 4096, s.engine(), 5, 36, v);
        const auto e = v.ereignisse();
        ASSERT_EQ(e.size(), 5u);
        EXPECT_NE(e[0].find("\"object\":\"chat.completion.chunk\",\"x_prompt_tokens\":1}"),
                  std::string::npos);
        EXPECT_EQ(e[1],
                  "{\"choices\":[{\"finish_reason\":null,\"index\":0,\"text\":\"hal\"}],\"created\":5,\"id\":"
                  "\"cmpl-10\",\"model\":\"m\",\"object\":\"text_completion\"}");
        EXPECT_EQ(
            e[3],
            "{\"choices\":[{\"finish_reason\":\"stop\",\"index\":0,\"text\":\"\"}],\"created\":5,\"id\":"
            "\"cmpl-10\",\"model\":\"m\",\"object\":\"text_completion\"}");
        Skript s2;
        s2.laeufe = {ids(t, "hallo welt")};
        Mitschrift weg;
        weg.wegAb = true;
        antworten(a.wert, t, 4096, s2.engine(), 5, 36, weg);
        EXPECT_EQ(weg.ereignisse().size(), 1u) << weg.koerper;
    }
}

// The usage names the sampling values only when they make the engine sample.
TEST(Antwort, ZufallNurWennGezogen) {
    const tok::Tokenizer t = skriptTokenizer();
    struct Fall {
        std::string felder, zufall;
    };
    for (const Fall& f : std::vector<Fall>{{"", "\"greedy\""},
                                           {",\"temperature\":0,\"seed\":3", "\"greedy\""},
                                           {",\"repetition_penalty\":1", "\"greedy\""},
                                           {",\"temperature\":0.7", "{\"temperature\":0.7}"},
                                           {",\"presence_penalty\":0.5", "{\"presence_penalty\":0.5}"},
                                           {",\"repeat_penalty\":1.1,\"temperature\":0",
                                            "{\"repetition_penalty\":1.1,\"temperature\":0.0}"}}) {
        Skript s;
        s.laeufe = {ids(t, "ok")};
        const auto a =
            anfrage_lesen(R"({"model":"m","prompt":"p")" + f.felder + "}", false, "high", nullptr, 0);
        ASSERT_TRUE(a.ok()) << f.felder;
        Mitschrift v;
        antworten(a.wert, t, 4096, s.engine(), 1, 1, v);
        EXPECT_NE(v.koerper.find("\"zufall\":" + f.zufall + "}}"), std::string::npos)
            << f.felder << v.koerper;
    }
}

// ---- Through the real engine ---------------------------------------------------------------------

struct Empfang {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int32_t> toks;
    std::vector<int32_t> arten;
    static void rueckruf(void* nutzer, int32_t art, const char*, const int32_t* t, int32_t n, int32_t,
                         const char*) {
        auto* e = static_cast<Empfang*>(nutzer);
        std::lock_guard l(e->m);
        e->arten.push_back(art);
        if (art == 1)
            e->toks.insert(e->toks.end(), t, t + n);
        e->cv.notify_all();
    }
    bool warten(int32_t art) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(60),
                           [&] { return std::find(arten.begin(), arten.end(), art) != arten.end(); });
    }
};

class EchteEngine : public ::testing::Test {
  protected:
    KernSchnittstelle k{};
    Empfang e;
    std::string pfad;
    tok::Tokenizer t;
    std::vector<std::vector<int32_t>> erzeugt; // the engine's tokens of every generation

    void SetUp() override {
        kern_schnittstelle_fuellen(&k);
        kern::protokollPfadSetzen(
            (std::filesystem::temp_directory_path() / ("engine-text-" + std::to_string(getpid()) + ".log"))
                .string());
        pfad =
            (std::filesystem::temp_directory_path() / ("engine-text-" + std::to_string(getpid()) + ".gguf"))
                .string();
        testgguf::testmodell(testgguf::Form{}, testgguf::Speicher::Q8_0, 5).schreiben(pfad);
        std::vector<std::string> merges;
        std::vector<std::string> tokens = testgguf::vokabular(320, &merges);
        std::vector<int32_t> arten(tokens.size(), 1);
        for (size_t i = tokens.size() - 6; i < tokens.size(); ++i)
            arten[i] = 3;
        auto r = tok::aus_metadaten(tokens, merges, arten, "gpt2", "qwen35", {}, 316, false, false);
        ASSERT_TRUE(r.ok()) << r.fehler;
        t = r.wert;
        const std::string opt =
            "--modell\n" + pfad + "\n--dienst\n1\n--stueck\n512\n--ctx\n1024\n--karten\n0\n";
        ASSERT_EQ(k.laden(opt.c_str(), nullptr, 0, &Empfang::rueckruf, &e), 0);
        ASSERT_TRUE(e.warten(3));
    }
    void TearDown() override {
        k.entladen();
        std::filesystem::remove(pfad);
        std::filesystem::remove(std::filesystem::temp_directory_path() /
                                ("engine-text-" + std::to_string(getpid()) + ".log"));
    }
    // The generate operation of the host, over the engine's interface: one request, its tokens in one
    // batch when it finishes.
    Engine engine() {
        return Engine{[this](const std::vector<int64_t>& p, uint32_t grenze, const std::string*,
                             const TokenRueckruf& r) -> std::optional<TextFehler> {
            std::vector<int32_t> t32(p.begin(), p.end());
            {
                std::lock_guard l(e.m);
                e.arten.clear();
                e.toks.clear();
            }
            if (k.anfrage("a", int32_t(grenze), t32.data(), int32_t(t32.size()), "") != 0)
                return TextFehler{"engine", 500, "Anfrage abgelehnt"};
            if (!e.warten(2))
                return TextFehler{"engine", 504, "Die Engine hat 60 s lang nichts gemeldet"};
            erzeugt.push_back(e.toks);
            r(std::vector<int64_t>(e.toks.begin(), e.toks.end()));
            return std::nullopt;
        }};
    }
    std::string text(const std::vector<int32_t>& ids) {
        tok::Dekodierpuffer p;
        std::vector<int32_t> ohneStopp;
        for (int32_t id : ids)
            if (id != 314 && id != 316)
                ohneStopp.push_back(id);
        std::string s = tok::text_dekodieren(t, p, ohneStopp, false).wert;
        // What stays pending is the beginning of one character, cut off by the end.
        if (!p.bytes.empty())
            s += "\xEF\xBF\xBD";
        return s;
    }
};

TEST_F(EchteEngine, ChatGanzUndAlsStrom) {
    const std::string anfrage =
        R"({"model":"klein","messages":[{"role":"user","content":"Hallo Welt, wie geht es?"}],"max_tokens":8,)"
        R"("denken":"aus")";
    const auto ganz = anfrage_lesen(anfrage + "}", true, "high", nullptr, 0);
    ASSERT_TRUE(ganz.ok());
    Mitschrift v;
    antworten(ganz.wert, t, 1024, engine(), 10, 10, v);
    ASSERT_EQ(v.status, 200) << v.koerper;
    ASSERT_EQ(erzeugt.size(), 1u);
    EXPECT_EQ(erzeugt[0].size(), 8u);
    const auto j = lesen(v.koerper);
    ASSERT_TRUE(j.ok()) << v.koerper;
    const std::string inhalt = j.wert.feld("choices")->liste[0].feld("message")->feld("content")->text;
    EXPECT_EQ(inhalt, text(erzeugt[0]));
    const JsWert& n = *j.wert.feld("usage");
    const size_t promptTokens = tok::kodieren_mit_sondertokens(t, ganz.wert.prompt).wert.size();
    EXPECT_EQ(n.feld("prompt_tokens")->zahl, double(promptTokens));
    EXPECT_EQ(n.feld("completion_tokens")->zahl, 8);
    EXPECT_EQ(n.feld("zufall")->text, "greedy");

    const auto strom = anfrage_lesen(anfrage + R"(,"stream":true,"stream_options":{"include_usage":true}})",
                                     true, "high", nullptr, 0);
    Mitschrift s;
    antworten(strom.wert, t, 1024, engine(), 10, 10, s);
    ASSERT_EQ(s.status, 200);
    EXPECT_EQ(erzeugt.at(1), erzeugt[0]) << "greedy decoding repeats itself";
    const auto ereignisse = s.ereignisse();
    ASSERT_GE(ereignisse.size(), 4u);
    EXPECT_NE(ereignisse[0].find("\"x_prompt_tokens\":" + std::to_string(promptTokens) + "}"),
              std::string::npos);
    std::string gestromt;
    for (size_t i = 1; i + 3 < ereignisse.size(); ++i)
        gestromt += lesen(ereignisse[i]).wert.feld("choices")->liste[0].feld("delta")->feld("content")->text;
    EXPECT_EQ(gestromt, inhalt);
    EXPECT_NE(ereignisse[ereignisse.size() - 3].find("\"delta\":{},\"finish_reason\":\"stop\""),
              std::string::npos);
    EXPECT_NE(ereignisse[ereignisse.size() - 2].find("\"usage\":{\"completion_tokens\":8,"),
              std::string::npos);
    EXPECT_EQ(ereignisse.back(), "[DONE]");
}

TEST_F(EchteEngine, DenkbudgetZweiterDurchlauf) {
    const auto a = anfrage_lesen(
        R"({"model":"klein","messages":[{"role":"user","content":"Hallo"}],"denken":3,"max_tokens":4,"stream":true,)"
        R"("stream_options":{"include_usage":true}})",
        true, "high", nullptr, 0);
    ASSERT_TRUE(a.ok());
    Mitschrift s;
    antworten(a.wert, t, 1024, engine(), 10, 10, s);
    ASSERT_EQ(erzeugt.size(), 2u) << s.koerper;
    EXPECT_EQ(erzeugt[0].size(), 3u);
    EXPECT_EQ(erzeugt[1].size(), 4u);
    size_t prompts = 0;
    for (const std::string& x : s.ereignisse())
        prompts += x.find("x_prompt_tokens") != std::string::npos;
    EXPECT_EQ(prompts, 2u);
    EXPECT_NE(
        s.koerper.find("\"denken\":{\"abgeschnitten\":true,\"antwortTok\":4,\"budget\":3,\"denkTok\":3}"),
        std::string::npos)
        << s.koerper;
    EXPECT_NE(s.koerper.find("\"completion_tokens\":7,"), std::string::npos);
}

} // namespace
