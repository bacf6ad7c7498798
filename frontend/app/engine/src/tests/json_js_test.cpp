// The JSON reader and writer: error texts with their positions, the nesting limit, number texts,
// escapes and the key order of objects.
#include "json_js.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace engine::json_js;

TEST(Json, FehlerMitStelle) {
    struct Fall {
        std::string text;
        std::string fehler;
    };
    const std::vector<Fall> faelle = {
        {"", "JSON: Ende mitten im Wert (Stelle 0)"},
        {"   ", "JSON: Ende mitten im Wert (Stelle 3)"},
        {"[1,]", "JSON: unerwartetes Zeichen (Stelle 3)"},
        {"[1 2]", "JSON: in der Liste fehlt , oder ] (Stelle 3)"},
        {"[1", "JSON: in der Liste fehlt , oder ] (Stelle 2)"},
        {"{,}", "JSON: Schluessel fehlt (Stelle 1)"},
        {"{\"a\":1,}", "JSON: Schluessel fehlt (Stelle 7)"},
        {"{\"a\" 1}", "JSON: : fehlt (Stelle 5)"},
        {"{\"a\":1 \"b\":2}", "JSON: im Objekt fehlt , oder } (Stelle 7)"},
        {"1 2", "JSON: Zeichen nach dem Ende (Stelle 2)"},
        {"nul", "JSON: unbekanntes Wort (Stelle 0)"},
        {"[tru]", "JSON: unbekanntes Wort (Stelle 1)"},
        {"nullx", "JSON: Zeichen nach dem Ende (Stelle 4)"},
        {"1-2", "JSON: Zahl unlesbar (Stelle 0)"},
        {"[-]", "JSON: Zahl unlesbar (Stelle 1)"},
        {"1e", "JSON: Zahl unlesbar (Stelle 0)"},
        {"\"abc", "JSON: Text ohne Ende (Stelle 4)"},
        {"\"ab\\", "JSON: Text ohne Ende (Stelle 4)"},
        {"\"a\tb\"", "JSON: Steuerzeichen im Text (Stelle 3)"},
        {"\"a\\xb\"", "JSON: unbekannte Maskierung (Stelle 4)"},
        {"\"\\u12\"", "JSON: \\u braucht vier Hex-Ziffern (Stelle 3)"},
        {"\"\\u+123\"", "JSON: \\u braucht vier Hex-Ziffern (Stelle 3)"},
        {"\"\\ud800\\u12x4\"", "JSON: \\u braucht vier Hex-Ziffern (Stelle 9)"},
        {"\xEF\xBB\xBF{}", "JSON: unerwartetes Zeichen (Stelle 0)"},
        {"\"\xC3\"", "JSON: Text ist kein UTF-8 (Stelle 3)"},
        {"\xE2\x80\x83"
         "1",
         "JSON: unerwartetes Zeichen (Stelle 0)"},
    };
    for (const Fall& f : faelle) {
        const Ergebnis e = lesen(f.text);
        EXPECT_EQ(e.fehler, f.fehler) << f.text;
        EXPECT_TRUE(e.wert.istNull());
    }
}

TEST(Json, Verschachtelungsgrenze) {
    const std::string gut = std::string(129, '[') + std::string(129, ']');
    EXPECT_TRUE(lesen(gut).ok()) << lesen(gut).fehler;
    EXPECT_EQ(lesen(std::string(130, '[') + std::string(130, ']')).fehler,
              "JSON: zu tief verschachtelt (Stelle 129)");
    EXPECT_EQ(lesen(std::string(129, '[') + "1" + std::string(129, ']')).fehler,
              "JSON: zu tief verschachtelt (Stelle 129)");
    std::string objekte;
    for (int i = 0; i < 129; ++i)
        objekte += "{\"a\":";
    EXPECT_EQ(lesen(objekte + "1" + std::string(129, '}')).fehler,
              "JSON: zu tief verschachtelt (Stelle 645)");
}

TEST(Json, WerteUndMaskierungen) {
    const Ergebnis o = lesen(" {\"a\":1,\"b\":2,\"a\":3} ");
    ASSERT_TRUE(o.ok());
    ASSERT_EQ(o.wert.objekt.size(), 2u);
    EXPECT_EQ(o.wert.objekt[0].schluessel, "a");
    EXPECT_EQ(o.wert.objekt[0].wert.zahl, 3);
    EXPECT_EQ(o.wert.objekt[1].schluessel, "b");
    EXPECT_EQ(o.wert.feld("b")->zahl, 2);
    EXPECT_EQ(o.wert.feld("c"), nullptr);

    struct Zahl {
        std::string text;
        double wert;
    };
    for (const Zahl& z : std::vector<Zahl>{{"007", 7},
                                           {"1.", 1},
                                           {"-.5", -0.5},
                                           {"1E+2", 100},
                                           {"0.1", 0.1},
                                           {"1e400", std::numeric_limits<double>::infinity()},
                                           {"-1e400", -std::numeric_limits<double>::infinity()},
                                           {"2.2250738585072011e-308", 2.2250738585072011e-308}}) {
        const Ergebnis e = lesen(z.text);
        ASSERT_TRUE(e.ok()) << z.text << e.fehler;
        EXPECT_EQ(e.wert.zahl, z.wert) << z.text;
    }
    EXPECT_EQ(schreiben(lesen("1e400").wert), "null");

    struct Text {
        std::string json, text;
    };
    for (const Text& t : std::vector<Text>{
             {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
             {"\"\\ud800x\"", "\xEF\xBF\xBDx"},
             {"\"\\ud800\\u0041\"", "\xEF\xBF\xBD"
                                    "A"},
             {"\"\\udc00\"", "\xEF\xBF\xBD"},
             {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
             {"\"\\u00e4\xC3\xA4\"", "\xC3\xA4\xC3\xA4"},
         }) {
        const Ergebnis e = lesen(t.json);
        ASSERT_TRUE(e.ok()) << t.json << e.fehler;
        EXPECT_EQ(e.wert.text, t.text) << t.json;
    }
}

TEST(Json, SchreibenInEcmaScriptForm) {
    JsWert o = JsWert::neuesObjekt();
    for (const char* k : {"b", "2", "a", "1", "01", "4294967295", "4294967294"})
        o.setzen(k, JsWert::von(1.0));
    EXPECT_EQ(schreiben(o), "{\"1\":1,\"2\":1,\"4294967294\":1,\"b\":1,\"a\":1,\"01\":1,\"4294967295\":1}");

    std::string t;
    text_schreiben("a\x01/\x1f\x7f\"\\\n\xC3\xA4", t);
    EXPECT_EQ(t, "\"a\\u0001/\\u001f\x7f\\\"\\\\\\n\xC3\xA4\"");

    struct Zahl {
        double wert;
        const char* text;
    };
    for (const Zahl& z : std::vector<Zahl>{{1e21, "1e+21"},
                                           {1e20, "100000000000000000000"},
                                           {1e-7, "1e-7"},
                                           {1.5e-7, "1.5e-7"},
                                           {-2.5e30, "-2.5e+30"},
                                           {0.000001, "0.000001"},
                                           {-0.0, "0"},
                                           {123.456, "123.456"},
                                           {9007199254740992.0, "9007199254740992"},
                                           {0.1 + 0.2, "0.30000000000000004"},
                                           {5, "5"},
                                           {-1.25, "-1.25"},
                                           {std::nan(""), "NaN"},
                                           {-std::numeric_limits<double>::infinity(), "-Infinity"},
                                           {std::numeric_limits<double>::infinity(), "Infinity"}})
        EXPECT_EQ(zahl_schreiben(z.wert), z.text) << z.wert;

    // A read value written again keeps its members and their order.
    const std::string text = "{\"z\":[1,2.5,true,null,\"x\"],\"a\":{\"k\":false},\"10\":-3}";
    EXPECT_EQ(schreiben(lesen(text).wert), "{\"10\":-3,\"z\":[1,2.5,true,null,\"x\"],\"a\":{\"k\":false}}");
}

TEST(Json, Wahrheit) {
    EXPECT_FALSE(wahrheit(nullptr));
    for (const char* falsch : {"null", "false", "0", "-0", "\"\""}) {
        const Ergebnis e = lesen(falsch);
        EXPECT_FALSE(wahrheit(&e.wert)) << falsch;
    }
    for (const char* wahr : {"true", "1", "-1", "\"0\"", "[]", "{}"}) {
        const Ergebnis e = lesen(wahr);
        EXPECT_TRUE(wahrheit(&e.wert)) << wahr;
    }
    const JsWert nan = JsWert::von(std::nan(""));
    EXPECT_FALSE(wahrheit(&nan));
}

} // namespace
