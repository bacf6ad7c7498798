#include "http/http.hpp"
#include "lib/json.hpp"
#include "lib/lib.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace {

http::Anfrage mit_koerper(const char* typ, const char* koerper) {
    http::Anfrage a;
    a.methode = "POST";
    a.pfad = "/x";
    if (typ)
        a.kopfzeilen.emplace_back("content-type", typ);
    a.koerper = koerper;
    return a;
}

// Numbers as engines report them: any JSON number, or a text with a decimal comma; never a guess.
TEST(JsonZahl, ZahlAusWert) {
    using nlohmann::json;
    const std::vector<std::pair<json, std::optional<double>>> faelle{
        {json(3), 3.0},         {json(-2), -2.0},      {json(1.5), 1.5},      {json(" 0,5 "), 0.5},
        {json("+2,25"), 2.25},  {json("1e3"), 1000.0}, {json("1.234,5"), {}}, {json("zwölf"), {}},
        {json("+-1"), {}},      {json(""), {}},        {json(nullptr), {}},   {json(true), {}},
        {json::array({1}), {}}, {json::object(), {}},  {json("0x10"), {}},
    };
    for (const auto& [wert, erwartet] : faelle)
        EXPECT_EQ(lib::zahl_aus_wert(wert), erwartet) << wert.dump();
    auto unendlich = lib::zahl_aus_wert(json("inf"));
    ASSERT_TRUE(unendlich);
    EXPECT_TRUE(std::isinf(*unendlich));
}

TEST(JsonKoerper, InhaltstypUndSyntax) {
    struct Fall {
        const char* typ;
        const char* koerper;
        int status; // 0 = accepted
    };
    const Fall faelle[] = {
        {"application/json", R"({"a":1})", 0},
        {"application/json; charset=utf-8", R"({"a":1})", 0},
        {"Application/JSON", "[1,2]", 0},
        {"application/vnd.zelta+json", "{}", 0},
        {nullptr, "{}", 415},
        {"text/plain", "{}", 415},
        {"application/jsonx", "{}", 415},
        {"application/json", "", 400},
        {"application/json", "{\"a\":1} x", 400},
        {"application/json", "{\"a\":1}  \n", 0},
        {"application/json", R"({"a":1,"a":2})", 400},
        {"application/json", R"({"a":{"b":1,"b":1}})", 400},
        {"application/json", R"([{"a":1},{"a":2}])", 0},
        {"application/json", R"({"a":{"b":1},"b":2})", 0},
    };
    for (const auto& f : faelle) {
        auto a = mit_koerper(f.typ, f.koerper);
        try {
            http::json_koerper(a);
            EXPECT_EQ(f.status, 0) << (f.typ ? f.typ : "-") << " " << f.koerper;
        } catch (const lib::TextFehler& e) {
            EXPECT_EQ(e.status, f.status) << (f.typ ? f.typ : "-") << " " << f.koerper << ": " << e.text;
        }
    }
}

TEST(JsonKoerper, DoppelterSchluesselWirdBenannt) {
    auto a = mit_koerper("application/json", R"({"titel":"a","titel":"b"})");
    try {
        http::json_koerper(a);
        FAIL() << "doppelter Schlüssel angenommen";
    } catch (const lib::TextFehler& e) {
        EXPECT_EQ(e.text, "Ungültiges JSON: der Schlüssel „titel“ kommt doppelt vor.");
    }
}

TEST(JsonFelder, FehlendeUndFalscheFelderNennenIhrenPfad) {
    auto j = nlohmann::json::parse(
        R"({"titel":"T","zahl":7,"an":true,"leer":null,"falsch":"7","geraet":{"name":3},)"
        R"("gross":9223372036854775807,"zu_gross":18446744073709551615,"negativ":-9223372036854775808})");
    EXPECT_EQ(lib::text_feld(j, "titel"), "T");
    EXPECT_EQ(lib::zahl_feld(j, "zahl"), 7);
    EXPECT_TRUE(lib::wahr_feld(j, "an"));
    EXPECT_FALSE(lib::text_feld_opt(j, "leer").has_value());
    EXPECT_FALSE(lib::zahl_feld_opt(j, "fehlt").has_value());
    EXPECT_EQ(lib::zahl_feld(j, "gross"), INT64_MAX);
    EXPECT_EQ(lib::zahl_feld(j, "negativ"), INT64_MIN);

    struct Fall {
        std::function<void()> lesen;
        const char* text;
    };
    const Fall faelle[] = {
        {[&] { lib::text_feld(j, "modell"); }, "Ungültiger JSON-Inhalt: Feld „modell“ fehlt."},
        {[&] { lib::text_feld(j, "leer"); }, "Ungültiger JSON-Inhalt: Feld „leer“ fehlt."},
        {[&] { lib::zahl_feld(j, "falsch"); }, "Ungültiger JSON-Inhalt: Feld „falsch“: ganze Zahl erwartet."},
        // Above the signed range: refused, never wrapped to a negative number.
        {[&] { lib::zahl_feld(j, "zu_gross"); },
         "Ungültiger JSON-Inhalt: Feld „zu_gross“: ganze Zahl erwartet."},
        {[&] { lib::wahr_feld_opt(j, "zahl"); },
         "Ungültiger JSON-Inhalt: Feld „zahl“: true oder false erwartet."},
        {[&] { lib::text_feld(j["geraet"], "name", "geraet"); },
         "Ungültiger JSON-Inhalt: Feld „geraet.name“: Text erwartet."},
        {[&] { lib::json_objekt(nlohmann::json::array()); },
         "Ungültiger JSON-Inhalt: ein Objekt wird erwartet."},
    };
    for (const auto& f : faelle) {
        try {
            f.lesen();
            ADD_FAILURE() << "angenommen: " << f.text;
        } catch (const lib::TextFehler& e) {
            EXPECT_EQ(e.status, 422);
            EXPECT_EQ(e.text, f.text);
        }
    }
}

TEST(JsonFremd, TiefeGrenzeUndFehlerOhneAusnahme) {
    struct Fall {
        const char* name;
        std::string text;
        bool gelesen;
    } faelle[] = {
        {"normal", R"({"a":[1,{"b":2}],"a":3})", true}, // outside data may repeat keys
        {"kaputt", R"({"a":)", false},
        {"512 Ebenen", std::string(512, '[') + std::string(512, ']'), true},
        {"513 Ebenen", std::string(513, '[') + std::string(513, ']'), false},
        {"200000 Ebenen", std::string(200000, '[') + std::string(200000, ']'), false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(!lib::json_fremd_lesen(f.text).is_discarded(), f.gelesen);
    }
}

// Escaped UTF-16 halves without their partner (text cut by UTF-16 units) are read as U+FFFD;
// whole pairs, escaped backslashes and the rest of the text stay as they are.
TEST(JsonFremd, EinzelneSurrogateAlsErsatzzeichen) {
    const std::string ersatz = "\xEF\xBF\xBD";
    struct Fall {
        const char* name;
        std::string text;
        std::string gelesen; // the value of "t"
    } faelle[] = {
        {"hohe Hälfte allein", R"({"t":"a\ud800b"})", "a" + ersatz + "b"},
        {"tiefe Hälfte allein", R"({"t":"\uDC00"})", ersatz},
        {"Emoji halb am Ende", R"({"t":"x\ud83d"})", "x" + ersatz},
        {"zwei hohe, dann ein Paar", R"({"t":"\ud83d\ud83d\ude00"})", ersatz + "\xF0\x9F\x98\x80"},
        {"ganzes Paar", R"({"t":"\ud83d\ude00","u":"\ud800"})", "\xF0\x9F\x98\x80"},
        {"Rückstrich vor u ist keine Flucht", R"({"t":"\\ud800","u":"\udfff"})", "\\ud800"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto wert = lib::json_fremd_lesen(f.text);
        ASSERT_FALSE(wert.is_discarded());
        EXPECT_EQ(wert["t"], f.gelesen);
    }
    EXPECT_EQ(lib::json_fremd_lesen(R"({"t":"\ud800"})").dump(), "{\"t\":\"" + ersatz + "\"}");
    // Still refused: a broken text around the half, and a half outside of any text.
    EXPECT_TRUE(lib::json_fremd_lesen(R"({"t":"\ud800)").is_discarded());
    EXPECT_TRUE(lib::json_fremd_lesen(R"(\ud800)").is_discarded());
}

} // namespace

using nlohmann::json;

// The fast writer must give exactly what dump() gives, and fail where it fails.
TEST(JsonText, GleichWieDump) {
    std::string steuer;
    for (int c = 0; c < 0x20; ++c)
        steuer += static_cast<char>(c);
    const std::vector<json> faelle = {
        json::parse(R"({"b":[1,-2,0.1,1e300,18446744073709551615,true,false,null,{},[]],"a":"x"})"),
        json("ganz schlicht und länger als acht Zeichen, mit / und ~ und \x7f"),
        json(steuer + "\"\\" + steuer),
        json("äöü ß € 😀 – \xc2\xa0 \xef\xbb\xbf \xf4\x8f\xbf\xbf"),
        json({{"schlüssel \"mit\" \\", "wert\n"}, {"", ""}}),
        json::array({std::string(1000, 'x') + "\"" + std::string(7, 'y'), "abcdefg\"", "abcdefgh\t",
                     "\x01" + std::string(20, 'z')}),
        json(1.5),
        json(-0.0),
        json(nullptr),
    };
    for (const auto& wert : faelle) {
        SCOPED_TRACE(wert.dump());
        EXPECT_EQ(lib::json_schreiben(wert), wert.dump());
    }
    // Texts of random bytes around the boundaries of 8-byte blocks and of UTF-8 sequences.
    const std::string bausteine[] = {
        "a",   "\"", "\\",   "\n",       "\x1f",         "\x7f",     "ä",
        "€",   "😀",  "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf", "\xf5\x80\x80\x80",
        "\x80"};
    uint32_t zufall = 12345;
    int ungueltig = 0;
    for (int runde = 0; runde < 3000; ++runde) {
        std::string text;
        const int laenge = runde % 40;
        for (int i = 0; i < laenge; ++i) {
            zufall = zufall * 1103515245u + 12345u;
            // Mostly plain letters, so that whole blocks of eight occur.
            const uint32_t wahl = (zufall >> 16) % 60;
            text += wahl < 15 ? bausteine[wahl] : std::string(1, static_cast<char>('a' + wahl % 26));
        }
        const json wert = {{"t", text}, {text.size() % 2 ? "k" : text, 1}};
        std::string erwartet, geschrieben;
        bool fehler_erwartet = false, fehler = false;
        try {
            erwartet = wert.dump();
        } catch (const json::type_error&) {
            fehler_erwartet = true;
        }
        try {
            geschrieben = lib::json_schreiben(wert);
        } catch (const json::type_error&) {
            fehler = true;
        }
        ungueltig += fehler_erwartet;
        ASSERT_EQ(fehler, fehler_erwartet) << text;
        if (!fehler) {
            ASSERT_EQ(geschrieben, erwartet);
        }
    }
    // Both kinds came up: valid texts and invalid UTF-8.
    EXPECT_GT(ungueltig, 100);
    EXPECT_LT(ungueltig, 2900);
}
