// The pure model-name rules: default context windows, the large Claude family, reset times,
// limits named in error texts and quantisation labels.
#include "lib/lib.hpp"
#include "modelle/namen.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace {

int64_t jetzt_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(ModelleNamen, KontextStandard) {
    struct Fall {
        const char* anbieter;
        const char* modell;
        uint32_t fenster;
    };
    const Fall faelle[] = {
        {"claude", "claude-haiku-4-5", 200000},
        {"claude", "Claude-Opus-4", 1000000},
        {"claude", "claude-sonnet-4-5", 1000000},
        {"claude", "claude-haiku-opus", 200000},
        {"claude", "claude-3", 200000},
        {"Claude", "claude-opus-4", 128000},
        {"gemini", "irgendwas", 1048576},
        {"openai", "gpt-5", 400000},
        {"xai", "grok-4-FAST", 2000000},
        {"xai", "grok-4", 256000},
        {"duvavazudi", "x", 262144},
        {"openrouter", "anthropic/claude-haiku-opus", 1000000},
        {"openrouter", "anthropic/claude-3", 128000},
        {"openrouter", "x-ai/Grok-4", 256000},
        {"openrouter", "sonnet-ohne-hersteller", 128000},
        {"lokal", "claude-opus", 128000},
        {"", "m", 128000},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(modelle::kontext_standard(f.anbieter, f.modell), f.fenster)
            << f.anbieter << " " << f.modell;
}

TEST(ModelleNamen, EngineFensterFolgtDemGemeldetenWert) {
    modelle::engine_kontext_setzen(0);
    EXPECT_EQ(modelle::kontext_standard("engine", "qwen"), 200000u);
    modelle::engine_kontext_setzen(32768);
    EXPECT_EQ(modelle::kontext_standard("engine", "qwen"), 32768u);
    modelle::engine_kontext_setzen(0);
}

TEST(ModelleNamen, OpusOderSonnet) {
    EXPECT_TRUE(modelle::ist_opus_oder_sonnet("Claude-OPUS-4-1"));
    EXPECT_TRUE(modelle::ist_opus_oder_sonnet("sonnet"));
    EXPECT_FALSE(modelle::ist_opus_oder_sonnet("claude-haiku-opus"));
    EXPECT_FALSE(modelle::ist_opus_oder_sonnet("gpt-5"));
}

TEST(ModelleNamen, ResetZeitenFesterZeitpunkte) {
    struct Fall {
        const char* wert;
        std::optional<std::string> ergebnis;
    };
    const Fall faelle[] = {
        {"1700000000", "2023-11-14T22:13:20.000Z"},
        {"1000000001", "2001-09-09T01:46:41.000Z"},
        {" 2024-05-01T10:00:00+02:00 ", "2024-05-01T08:00:00.000Z"},
        {"2024-02-29T23:59:59.1234Z", "2024-02-29T23:59:59.123Z"},
        {"2023-02-29T10:00:00Z", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"1h 30m", std::nullopt},
        {"h", std::nullopt},
        {"5x", std::nullopt},
        {"5", std::nullopt}, // a lone number is seconds from now, checked below
        {"99999999999999999999", std::nullopt},
        {"253402300800", std::nullopt}, // year 10000
        {"morgen", std::nullopt},
    };
    for (const auto& f : faelle) {
        if (std::string_view(f.wert) == "5")
            continue;
        EXPECT_EQ(modelle::reset_zeit_normalisieren(f.wert), f.ergebnis) << f.wert;
    }
}

TEST(ModelleNamen, ResetZeitenRelativZuJetzt) {
    struct Fall {
        const char* wert;
        int64_t ms;
    };
    const Fall faelle[] = {{"60", 60000},     {"+60", 60000},     {"-5", -5000},
                           {"90s", 90000},    {"1h30m", 5400000}, {"2.5s", 2500},
                           {"10m5s", 605000}, {"250ms", 250},     {"1000000000", 1000000000LL * 1000}};
    for (const auto& f : faelle) {
        int64_t vorher = jetzt_ms();
        auto text = modelle::reset_zeit_normalisieren(f.wert);
        int64_t nachher = jetzt_ms();
        ASSERT_TRUE(text) << f.wert;
        auto ms = lib::rfc3339_ms(*text);
        ASSERT_TRUE(ms) << *text;
        // The result is cut to whole milliseconds of a clock read between the two readings.
        EXPECT_GE(*ms, vorher + f.ms - 1) << f.wert;
        EXPECT_LE(*ms, nachher + f.ms + 1) << f.wert;
        EXPECT_EQ(text->size(), 24u) << *text;
    }
}

TEST(ModelleNamen, KontextGrenzeAusFehlertext) {
    struct Fall {
        const char* text;
        std::optional<uint32_t> grenze;
    };
    const Fall faelle[] = {
        {"This model's maximum context length is 128000 tokens", 128000},
        {"prompt is too long: 212,431 tokens > 200000 maximum", 200000},
        {"input too long", std::nullopt},
        {"context window of 999 tokens, requested 150_000", 150000},
        {"Maximum context: 12 and 900", std::nullopt},
        {"the context window of 1_000_000 tokens", 1000000},
        {"context length of 99999999999 tokens", 4294967295u},
        {"rate limit 5000 exceeded", std::nullopt},
        {"KONTEXT zu lang: 64.000 bei 8,192 und 70000", 8192},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(modelle::kontext_grenze_aus_fehler(f.text), f.grenze) << f.text;
}

TEST(ModelleNamen, QuantStufe) {
    struct Fall {
        const char* name;
        std::optional<std::string> stufe;
    };
    const Fall faelle[] = {
        {"qwen3-30b-a3b-q4_k_m", "Q4"}, {"model-bf16-q8", std::nullopt}, {"q10-model", std::nullopt},
        {"llama-3-8b", std::nullopt},   {"Mistral-Q8_0.gguf", "Q8"},     {"x-int4-q4", std::nullopt},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(modelle::quant_stufe(f.name), f.stufe) << f.name;
}

} // namespace
