// Reading a text request: the error table with its exact texts, the thinking budget, the output limit,
// the sampling line, the truth rule and the choice of the prompt builder; the stream tag reader; the
// engine status record.
#include "lib.hpp"
#include "text_anfrage.hpp"

#include <gtest/gtest.h>

namespace {

using namespace engine::text_anfrage;
using engine::json_js::lesen;
using engine::json_js::schreiben;

Oder<TextAnfrage> chat(const std::string& koerper, const std::string& standard = "high",
                       const JsWert* zufall = nullptr) {
    return anfrage_lesen(koerper, true, standard, zufall, 123456789);
}

TEST(TextAnfrage, Fehlertabelle) {
    struct Fall {
        std::string koerper;
        bool chat;
        std::string meldung;
    };
    const std::vector<Fall> faelle = {
        {"", true, "model fehlt"},
        {"   ", true, "model fehlt"},
        {"[1]", true, "JSON ungueltig"},
        {"{\"model\":", true, "JSON ungueltig"},
        {"{\"model\":0,\"messages\":[]}", true, "model fehlt"},
        {"{\"model\":\"\",\"messages\":[]}", true, "model fehlt"},
        {"{\"model\":false,\"messages\":[]}", true, "model fehlt"},
        {"{\"model\":\"m\",\"denken\":\" high\",\"messages\":[]}", true,
         "denken: aus|low|medium|high|xhigh oder Zahl"},
        {"{\"model\":\"m\",\"denken\":true,\"messages\":[]}", true,
         "denken: aus|low|medium|high|xhigh oder Zahl"},
        {"{\"model\":\"m\",\"denken\":[],\"messages\":[]}", true,
         "denken: aus|low|medium|high|xhigh oder Zahl"},
        {"{\"model\":\"m\",\"temperature\":\"warm\",\"messages\":[]}", true, "temperature keine Zahl"},
        {"{\"model\":\"m\",\"repeat_penalty\":[1],\"messages\":[]}", true, "repetition_penalty keine Zahl"},
        {"{\"model\":\"m\",\"seed\":\"inf\",\"messages\":[]}", true, "seed keine Zahl"},
        {"{\"model\":\"m\"}", true, "messages fehlt"},
        {"{\"model\":\"m\",\"messages\":{}}", true, "messages fehlt"},
        {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"image_url\"}]}]}", true,
         "Bilder und PDF gehen \xC3\xBC"
         "ber die Bibliothek noch nicht."},
        {"{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":[{}]}]}", true,
         "Bilder und PDF gehen \xC3\xBC"
         "ber die Bibliothek noch nicht."},
        {"{\"model\":\"m\"}", false, "prompt fehlt"},
        {"{\"model\":\"m\",\"prompt\":[\"a\"]}", false, "prompt fehlt"},
    };
    for (const Fall& f : faelle) {
        const auto r = anfrage_lesen(f.koerper, f.chat, "high", nullptr, 0);
        ASSERT_FALSE(r.ok()) << f.koerper;
        EXPECT_EQ(r.fehler->meldung, f.meldung) << f.koerper;
        EXPECT_STREQ(r.fehler->code, "ungueltig");
        EXPECT_EQ(r.fehler->status, 400);
    }
    // The host's default is read like a level: an invalid default fails the chat request.
    EXPECT_EQ(chat("{\"model\":\"m\",\"messages\":[]}", "sehr").fehler->meldung,
              "denken: aus|low|medium|high|xhigh oder Zahl");
}

TEST(TextAnfrage, DenkenGrenzeUndFlaggen) {
    struct Budget {
        std::string felder;
        uint32_t budget;
    };
    for (const Budget& b : std::vector<Budget>{{"\"denken\":\"HIGH\"", 8192},
                                               {"\"denken\":\"0100\"", 100},
                                               {"\"denken\":\"99999999\"", 60000},
                                               {"\"denken\":2048.9", 2048},
                                               {"\"denken\":-5", 0},
                                               {"\"denken\":\"xhigh\"", 32768},
                                               {"\"denken\":null,\"reasoning_effort\":\"low\"", 2048},
                                               {"\"enable_thinking\":false", 0},
                                               {"\"chat_template_kwargs\":{\"enable_thinking\":false}", 0},
                                               {"\"denken\":\"low\",\"enable_thinking\":false", 2048},
                                               {"\"enable_thinking\":true", 8192},
                                               {"\"x\":1", 8192}}) {
        const auto r = chat("{\"model\":\"m\",\"messages\":[]," + b.felder + "}");
        ASSERT_TRUE(r.ok()) << b.felder << r.fehler->meldung;
        EXPECT_EQ(r.wert.denk_budget, b.budget) << b.felder;
    }
    // A text completion looks at no thinking key.
    const auto text =
        anfrage_lesen("{\"model\":\"m@denken\",\"prompt\":\"\",\"denken\":[]}", false, "high", nullptr, 0);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.wert.denk_budget, 0u);
    EXPECT_EQ(text.wert.modell, "m");
    EXPECT_EQ(text.wert.prompt, "");
    EXPECT_FALSE(text.wert.spezial);
    EXPECT_EQ(chat("{\"model\":true,\"messages\":[]}").wert.modell, "true");

    struct Grenze {
        std::string wert;
        bool gegeben;
        uint32_t max;
    };
    for (const Grenze& g : std::vector<Grenze>{{"0", false, 0},
                                               {"-3", false, 0},
                                               {"\"inf\"", true, 65536},
                                               {"\" 200 \"", true, 200},
                                               {"\"abc\"", false, 0},
                                               {"true", true, 1},
                                               {"100000", true, 65536},
                                               {"7.9", true, 7},
                                               {"[5]", false, 0}}) {
        const auto r = chat("{\"model\":\"m\",\"messages\":[],\"max_tokens\":" + g.wert + "}");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.wert.max_gegeben, g.gegeben) << g.wert;
        EXPECT_EQ(r.wert.max_tokens, g.max) << g.wert;
    }
    EXPECT_TRUE(chat("{\"model\":\"m\",\"messages\":[],\"stream\":\"false\"}").wert.strom);
    EXPECT_FALSE(chat("{\"model\":\"m\",\"messages\":[],\"stream\":0}").wert.strom);
    EXPECT_TRUE(chat("{\"model\":\"m\",\"messages\":[],\"stream_options\":{\"include_usage\":1}}")
                    .wert.nutzung_im_strom);
}

TEST(TextAnfrage, Zufallszeile) {
    EXPECT_FALSE(chat("{\"model\":\"m\",\"messages\":[]}").wert.zufall);
    const auto t = chat("{\"model\":\"m\",\"messages\":[],\"temperature\":0.7}");
    ASSERT_TRUE(t.wert.zufall);
    EXPECT_EQ(t.wert.zufall->zeile, "\tz=0.7,1,0,0,0,1,123456789");
    EXPECT_EQ(schreiben(t.wert.zufall->werte), "{\"temperature\":0.7}");
    const auto s = chat("{\"model\":\"m\",\"messages\":[],\"seed\":4294967297,\"repeat_penalty\":1.1,"
                        "\"temperature\":\"0.5\"}");
    EXPECT_EQ(s.wert.zufall->zeile, "\tz=0.5,1,0,0,0,1.1,1");
    EXPECT_EQ(schreiben(s.wert.zufall->werte),
              "{\"temperature\":0.5,\"repetition_penalty\":1.1,\"seed\":4294967297}");
    EXPECT_EQ(
        chat(
            "{\"model\":\"m\",\"messages\":[],\"seed\":-1,\"repeat_penalty\":1.1,\"repetition_penalty\":1.3}")
            .wert.zufall->zeile,
        "\tz=0,1,0,0,0,1.3,-1");
    // Defaults of the host fill the fields the request leaves out; unreadable ones are skipped.
    const JsWert standard = lesen("{\"top_k\":\"viele\",\"top_p\":0.9,\"temperature\":0.2}").wert;
    EXPECT_EQ(
        chat("{\"model\":\"m\",\"messages\":[],\"temperature\":null}", "high", &standard).wert.zufall->zeile,
        "\tz=0.2,0.9,0,0,0,1,123456789");
}

TEST(TextAnfrage, WahrheitsregelUndVorlage) {
    EXPECT_EQ(std::string(WAHRHEITS_REGEL).size(), 398u);
    const std::string regel = WAHRHEITS_REGEL;
    const auto a = chat("{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}]}");
    EXPECT_EQ(a.wert.prompt,
              "<|im_start|>system\n" + regel +
                  "<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n");
    EXPECT_TRUE(a.wert.marken) << "the host's default level thinks";
    const auto ohne = chat("{\"model\":\"m\",\"denken\":\"aus\",\"wahrheit\":false,\"tools\":[],"
                           "\"messages\":[{\"role\":\"user\",\"content\":\"Hi\"}]}");
    EXPECT_EQ(ohne.wert.prompt,
              "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
    EXPECT_FALSE(ohne.wert.marken);
    EXPECT_TRUE(ohne.wert.spezial);

    const JsWert liste =
        lesen("[{\"role\":\"system\",\"content\":[{\"type\":\"text\",\"text\":\"S\"}]}]").wert;
    EXPECT_EQ(
        schreiben(wahrheit_einfuegen(liste)),
        "[{\"role\":\"system\",\"content\":[{\"type\":\"text\",\"text\":\"S\"},{\"type\":\"text\",\"text\":" +
            schreiben(JsWert::von(regel)) + "}]}]");
    const JsWert text = lesen("[{\"role\":\"system\",\"content\":\"S\"}]").wert;
    EXPECT_EQ(wahrheit_einfuegen(text).liste[0].feld("content")->text, "S\n\n" + regel);
    const JsWert leer = lesen("[{\"role\":\"system\",\"content\":null}]").wert;
    EXPECT_EQ(schreiben(wahrheit_einfuegen(leer)), schreiben(leer));
    EXPECT_EQ(wahrheit_einfuegen(lesen("[]").wert).liste.size(), 1u);
    // "false" as text leaves the rule on.
    EXPECT_NE(
        chat("{\"model\":\"m\",\"wahrheit\":\"false\",\"messages\":[]}").wert.prompt.find("Wahrheits-Regel"),
        std::string::npos);
}

std::string stuecke(const std::vector<Stueck>& s) {
    std::string t;
    for (const Stueck& x : s)
        t += (x.art == Stueck::Art::Denken ? "D[" : "I[") + x.text + "]";
    return t;
}

TEST(MarkenLeser, Stuecke) {
    struct Fall {
        bool denken, werkzeuge;
        std::vector<std::string> teile;
        std::string erwartet; // pieces of every step, then "|" and those of the end
        size_t aufrufe = 0;
    };
    const std::vector<Fall> faelle = {
        {true, true, {"abc</th", "ink>\n\nHallo"}, "D[abc]I[Hallo]|"},
        {true, true, {"a</think>", "\nb"}, "D[a]I[\nb]|"},
        {true, true, {"<think>\nPlan"}, "D[\nPlan]|"},
        {true, true, {"<think>"}, "|"},
        {true, true, {"x</think><tool_call>{\"name\":\"f\"}</tool_call>"}, "D[x]|", 1},
        {false, true, {"Siehe <tool", "s>"}, "I[Siehe ]I[<tools>]|"},
        {false, true, {"Ende </th"}, "I[Ende ]|I[</th]"},
        {false, true, {"a<tool_call>{\"name\":\"f\"}</tool_call>nach"}, "I[a]|I[nach]", 1},
        {false, false, {"<think>a</think><tool_call>"}, "I[<think>a</think><tool_call>]|"},
        {false, true, {"x <tool"}, "I[x ]|I[<tool]"},
        {true, true, {"<tool_call>{\"name\":\"g\",\"arguments\":{}}"}, "|", 1},
        {true, true, {"lang", " ohne </t"}, "D[lang]D[ ohne ]|D[</t]"},
    };
    for (const Fall& f : faelle) {
        MarkenLeser l(f.denken, f.werkzeuge);
        std::vector<Stueck> s;
        for (const std::string& t : f.teile)
            l.anhaengen(t, s);
        std::string ergebnis = stuecke(s) + "|";
        s.clear();
        const auto aufrufe = l.abschliessen(s);
        ergebnis += stuecke(s);
        EXPECT_EQ(ergebnis, f.erwartet) << f.teile[0];
        EXPECT_EQ(aufrufe.size(), f.aufrufe) << f.teile[0];
    }
}

TEST(Stand, StatusRecord) {
    engine::KernStand aus;
    EXPECT_EQ(schreiben(engine::stand_json(aus, {"a"})),
              "{\"verbunden\":false,\"grund\":\"Die Bibliothek ist nicht eingeschaltet (alter Weg aktiv).\","
              "\"karten\":[],\"modelle\":[]}");
    engine::KernStand ni{engine::KernStand::Art::NichtInstalliert, {}, {}, "x.dll fehlt"};
    EXPECT_EQ(engine::stand_json(ni, {}).feld("grund")->text, "Engine nicht installiert: x.dll fehlt");

    engine::KernStand b;
    b.art = engine::KernStand::Art::Bereit;
    b.zustand = lesen("{\"zustand\":2,\"modell\":\"C:\\\\m\\\\a.b.gguf\",\"fehlerText\":\"\",\"offen\":1,"
                      "\"kontext\":4096,\"token\":7,\"ungueltig\":0,\"karten\":[{\"hip\":0,\"eigenGB\":3.5,"
                      "\"spitzeGB\":4}]}")
                    .wert;
    b.karten =
        lesen("{\"karten\":[{\"hip\":0,\"bus\":3,\"name\":\"K\",\"gesamtGB\":24,\"frei1GB\":20,\"frei2GB\":"
              "18,\"ruhig\":true,\"eigenGB\":1},{\"hip\":1,\"gesamtGB\":8,\"frei1GB\":10,\"eigenGB\":2},5],"
              "\"wacheGB\":23.4,\"planGB\":1.5}")
            .wert;
    EXPECT_EQ(
        schreiben(engine::stand_json(b, {"m1"})),
        "{\"verbunden\":true,\"grund\":null,\"zustand\":\"geladen\",\"modell\":\"a.b\",\"modelle\":[\"m1\"],"
        "\"karten\":[{\"hip\":0,\"bus\":3,\"name\":\"K\",\"gesamtGB\":24,\"freiGB\":18,\"belegtGB\":6,"
        "\"ruhig\":true,\"eigenGB\":3.5,\"spitzeGB\":4},{\"hip\":1,\"bus\":null,\"name\":null,\"gesamtGB\":8,"
        "\"freiGB\":0,\"belegtGB\":8,\"ruhig\":null,\"eigenGB\":2,\"spitzeGB\":null},{\"hip\":null,\"bus\":"
        "null,\"name\":null,\"gesamtGB\":0,\"freiGB\":0,\"belegtGB\":0,\"ruhig\":null,\"eigenGB\":null,"
        "\"spitzeGB\":null}],\"grenzeGB\":23.4,\"planGB\":1.5,\"laufend\":1,\"kontext\":{\"max\":4096},"
        "\"token\":7,\"ungueltig\":0,\"fehler\":[]}");
    for (const auto& [pfad, name] : std::vector<std::pair<std::string, std::string>>{
             {"/m/q.gguf", "q"}, {"/m/.gguf", ".gguf"}, {"x/..", ""}, {"C:", ""}, {"C:\\m\\", "m"}})
        EXPECT_EQ(engine::modell_name(pfad), name) << pfad;
    b.zustand = lesen("{\"zustand\":2.5,\"modell\":\"q.gguf\",\"fehlerText\":\"kaputt\"}").wert;
    const JsWert r = engine::stand_json(b, {});
    EXPECT_EQ(r.feld("zustand")->text, "leer");
    EXPECT_TRUE(r.feld("modell")->istNull());
    EXPECT_EQ(schreiben(*r.feld("fehler")), "[\"kaputt\"]");
}

} // namespace
