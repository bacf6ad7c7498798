// The output lines the session recognises and the request lines it writes.
#include "zeilen.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Zeilen, AusgabezeilenDeuten) {
    struct Fall {
        std::string zeile;
        int32_t art;
        std::string id, text;
        std::vector<int32_t> toks;
    };
    const Fall faelle[] = {
        {"{\"karten\":", 0, "", "", {}},
        {"{\"karten\":[]}", 3, "", "", {}},
        {"{\"karten\":[{\"karte\":0,\"schichten\":[0,4],\"gb\":0.1,\"ladenS\":0.2}],\"ladenS\":0.2,"
         "\"vramGB\":0.1}",
         3,
         "",
         "",
         {}},
        {"{\"nPrompt\":5,\"fehler\":0,\"aus\":[1,2,3]}", 4, "", "ende", {1, 2, 3}},
        {"{\"nPrompt\":5,\"fehler\":2,\"aus\":[1,2,3]}", 4, "", "fehler", {1, 2, 3}},
        {"{\"nPrompt\":5,\"aus\":[1,x]}", 0, "", "", {}},
        {"{\"nPrompt\":5}", 0, "", "", {}},
        {"{\"id\":\"a\",\"toks\":[]}", 1, "a", "", {}},
        {"{\"id\":\"a\",\"toks\":[7,8]}", 1, "a", "", {7, 8}},
        {"{\"id\":\"a\",\"toks\":[-3, 4]}", 1, "a", "", {-3, 4}},
        {"{\"id\":\"a\",\"fertig\":\"eos\"}", 2, "a", "eos", {}},
        {"{\"id\":\"a\",\"fertig\":\"\"}", 0, "a", "", {}},
        {"{\"id\":\"a\",\"fehler\":\"Zeile: neu <id> <max> <tok,...>\"}", 0, "a", "", {}},
        {"{\"fehler\":\"unbekannt: x\"}", 0, "", "", {}},
        {"", 0, "", "", {}},
    };
    for (const Fall& f : faelle) {
        kern::KernZeile k = kern::zeileDeuten(f.zeile);
        EXPECT_EQ(k.art, f.art) << f.zeile;
        EXPECT_EQ(k.id, f.id) << f.zeile;
        EXPECT_EQ(k.text, f.text) << f.zeile;
        EXPECT_EQ(k.toks, f.toks) << f.zeile;
    }
    EXPECT_EQ(kern::textWert("{\"id\":\"abc", "id"), "") << "ohne schliessendes Anfuehrungszeichen";
}

TEST(Zeilen, AnfragezeilenSchreiben) {
    const int32_t t[] = {1, 22, 333};
    EXPECT_EQ(kern::anfrageZeile(false, "r1", 10, t, 3, "\tz=0.7,0.9"), "neu r1 10 1,22,333\tz=0.7,0.9");
    EXPECT_EQ(kern::anfrageZeile(true, "r1", 10, t, 3, ""), "10 1,22,333");
}

} // namespace
