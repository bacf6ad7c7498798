// The byte-level BPE tokenizer: refused kinds, the pre-tokenizer's pieces, merges by priority, special
// tokens, the byte fallback, and the round trip of mixed scripts with characters split over tokens.
#include "tokenizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace engine::tokenizer;

std::string zeichen(char32_t c) {
    std::string s;
    if (c < 0x80)
        s.push_back(char(c));
    else if (c < 0x800) {
        s.push_back(char(0xC0 | (c >> 6)));
        s.push_back(char(0x80 | (c & 0x3F)));
    } else {
        s.push_back(char(0xE0 | (c >> 12)));
        s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        s.push_back(char(0x80 | (c & 0x3F)));
    }
    return s;
}

// The byte alphabet of byte-level BPE: printable Latin-1 bytes stand for themselves, the other 68
// bytes for U+0100 onwards in ascending order.
std::string byteZeichen(int b) {
    static std::vector<char32_t> tabelle = [] {
        std::vector<char32_t> t(256);
        char32_t n = 0x100;
        for (int i = 0; i < 256; ++i)
            t[size_t(i)] = (i >= 33 && i <= 126) || (i >= 161 && i <= 172) || (i >= 174) ? char32_t(i) : n++;
        return t;
    }();
    return zeichen(tabelle[size_t(b)]);
}

const std::vector<std::string> sonder = {"<|im_start|>", "<|im_end|>", "<think>", "</think>", "<|im"};

// A vocabulary of the 256 byte characters, some merged words and the special tokens.
struct Vokabular {
    std::vector<std::string> tokens, merges;
    std::vector<int32_t> arten;
    Vokabular() {
        for (int b = 0; b < 256; ++b)
            tokens.push_back(byteZeichen(b));
        const std::string G = byteZeichen(' '), C = byteZeichen(0xC3), ae = byteZeichen(0xA4);
        merges = {"H e",        "l l",        "ll o",   "He llo",    G + " w", "o r",  "l d",  G + "w or",
                  G + "wor ld", C + " " + ae, "kaputt", " fuehrend", "u s",    "us e", "use r"};
        for (const std::string& m : merges)
            if (m.find(' ') != std::string::npos && m.find(' ') > 0) {
                std::string t = m;
                t.erase(t.find(' '), 1);
                tokens.push_back(t);
            }
        arten.assign(tokens.size(), 1);
        for (const std::string& s : sonder) {
            tokens.push_back(s);
            arten.push_back(3);
        }
    }
    int32_t id(const std::string& t) const {
        return int32_t(std::find(tokens.begin(), tokens.end(), t) - tokens.begin());
    }
    Tokenizer bauen(const std::string& vorteilung = "qwen35", bool bos = false) const {
        auto r = aus_metadaten(tokens, merges, arten, "gpt2", vorteilung, id("<|im_start|>"),
                               id("<|im_end|>"), bos, false);
        EXPECT_TRUE(r.ok()) << r.fehler;
        return r.wert;
    }
};

TEST(Tokenizer, AbgelehnteArten) {
    const Vokabular v;
    EXPECT_EQ(aus_metadaten(v.tokens, v.merges, v.arten, "llama", "qwen2", {}, {}, false, false).fehler,
              "Tokenizer: Art \xE2\x80\x9Ellama\xE2\x80\x9C wird nicht unterstuetzt (erwartet gpt2)");
    EXPECT_EQ(aus_metadaten(v.tokens, v.merges, v.arten, "", "qwen2", {}, {}, false, false).fehler,
              "Tokenizer: Art \xE2\x80\x9E\xE2\x80\x9C wird nicht unterstuetzt (erwartet gpt2)");
    EXPECT_EQ(aus_metadaten(v.tokens, v.merges, v.arten, "gpt2", "default", {}, {}, false, false).fehler,
              "Tokenizer: Vorteilung \xE2\x80\x9E"
              "default\xE2\x80\x9C wird nicht unterstuetzt (erwartet qwen35 oder qwen2)");
}

TEST(Tokenizer, Vorteilung) {
    struct Fall {
        std::string text;
        std::vector<std::string> stuecke;
        bool qwen2 = false;
    };
    const std::string mark = "\xCC\x81"; // U+0301, a combining mark
    const std::vector<Fall> faelle = {
        {"Hello world", {"Hello", " world"}},
        {"a  b", {"a", " ", " b"}},
        {"x   ", {"x", "   "}},
        {"don't", {"don", "'t"}},
        {"I'LL", {"I", "'LL"}},
        {"12345", {"1", "2", "3", "4", "5"}},
        {"a\n\nb", {"a", "\n\n", "b"}},
        {"foo!!\n", {"foo", "!!\n"}},
        {"e" + mark + "x", {"e" + mark + "x"}},
        {"e" + mark + "x", {"e", mark + "x"}, true},
        {"a\xC2\x85"
         "b",
         {"a", "\xC2\x85"
               "b"}},
        {"a\xEF\xBB\xBF\xEF\xBB\xBF"
         "b",
         {"a", "\xEF\xBB\xBF",
          "\xEF\xBB\xBF"
          "b"}},
        {" \xE4\xB8\xAD\xE6\x96\x87 !?", {" \xE4\xB8\xAD\xE6\x96\x87", " !?"}},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80 ok", {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", " ok"}},
        {"a \n b", {"a", " \n", " b"}},
        {"\r\nx", {"\r\n", "x"}},
    };
    for (const Fall& f : faelle)
        EXPECT_EQ(vorteilen(f.text, f.qwen2), f.stuecke) << f.text;
}

TEST(Tokenizer, MergesNachRangUndSondertokens) {
    const Vokabular v;
    const Tokenizer t = v.bauen();
    EXPECT_EQ(zeichen(t.byte_zeichen[' ']), zeichen(0x120));
    EXPECT_EQ(zeichen(t.byte_zeichen['\n']), zeichen(0x10A));
    // Ignored merge lines still use up their priority.
    EXPECT_EQ(t.merge_raenge.at(std::string("u") + '\0' + "s"), 12);
    EXPECT_EQ(kodieren(t, "Hello world").wert,
              (std::vector<int32_t>{v.id("Hello"), v.id(byteZeichen(' ') + "world")}));
    // The longest special token wins over its prefix; a "<" that starts none is plain text.
    const std::vector<int32_t> erwartet = {v.id("<|im_start|>"),
                                           v.id("user"),
                                           v.id(byteZeichen('\n')),
                                           v.id("H"),
                                           v.id("i"),
                                           v.id("<|im_end|>"),
                                           v.id(byteZeichen('\n')),
                                           v.id("<"),
                                           v.id("x"),
                                           v.id("<|im")};
    EXPECT_EQ(kodieren_mit_sondertokens(t, "<|im_start|>user\nHi<|im_end|>\n<x<|im").wert, erwartet);
    EXPECT_EQ(kodieren(t, "<think>").wert.size(), 7u);
    EXPECT_EQ(t.sondertokens.front(), "<|im_start|>");
    EXPECT_EQ(t.sondertokens.back(), "<|im");

    // Overlapping occurrences of one pair: the left one merges first.
    Vokabular a;
    a.merges = {"a a"};
    a.tokens.push_back("aa");
    const Tokenizer ta = a.bauen();
    EXPECT_EQ(kodieren(ta, "aaa").wert, (std::vector<int32_t>{a.id("aa"), a.id("a")}));

    // bos once at the front of a text cut by special tokens.
    const Tokenizer tb = v.bauen("qwen35", true);
    const auto mitBos = kodieren_mit_sondertokens(tb, "a<think>b</think>c").wert;
    EXPECT_EQ(std::count(mitBos.begin(), mitBos.end(), v.id("<|im_start|>")), 1);
    EXPECT_EQ(mitBos.front(), v.id("<|im_start|>"));
    EXPECT_EQ(mitBos.size(), 6u);
}

TEST(Tokenizer, RundreiseUndZerschnitteneZeichen) {
    const Vokabular v;
    const Tokenizer t = v.bauen();
    for (const std::string text :
         {"Hello world, \xC3\xA4\xC3\xB6\xC3\xBC \xC3\x9F!",
          "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 "
          "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
          "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD emoji \xE2\x9D\xA4\xEF\xB8\x8F",
          "\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A \xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\x82\xE0\xA4\xA6\xE0\xA5\x80\n\t "
          "x  ",
          "<|im_start|>user\nHallo<|im_end|>"}) {
        const auto ids = kodieren_mit_sondertokens(t, text);
        ASSERT_TRUE(ids.ok()) << ids.fehler;
        // Decoded one id at a time: characters split over several tokens come out once complete.
        Dekodierpuffer p;
        std::string zurueck;
        for (int32_t id : ids.wert) {
            const auto teil = text_dekodieren(t, p, {id}, true);
            ASSERT_TRUE(teil.ok());
            zurueck += teil.wert;
        }
        EXPECT_EQ(zurueck, text);
        EXPECT_TRUE(p.bytes.empty());
    }
    // The two bytes of ä one at a time: nothing, then the character.
    Dekodierpuffer p;
    EXPECT_EQ(text_dekodieren(t, p, {v.id(byteZeichen(0xC3))}, false).wert, "");
    EXPECT_EQ(p.bytes, "\xC3");
    EXPECT_EQ(text_dekodieren(t, p, {v.id(byteZeichen(0xA4))}, false).wert, "\xC3\xA4");
    // A stray continuation byte becomes U+FFFD; a lead byte followed by a non-continuation one too.
    EXPECT_EQ(text_dekodieren(t, p, {v.id(byteZeichen(0xA4)), v.id("x")}, false).wert, "\xEF\xBF\xBDx");
    EXPECT_EQ(text_dekodieren(t, p, {v.id(byteZeichen(0xE4)), v.id("x")}, false).wert, "\xEF\xBF\xBDx");
    // Special tokens are dropped unless kept; an id at the vocabulary's size is refused.
    EXPECT_EQ(bytes_dekodieren(t, {v.id("<|im_end|>")}, false).wert, "");
    EXPECT_EQ(bytes_dekodieren(t, {v.id("<|im_end|>")}, true).wert, "<|im_end|>");
    const int32_t n = int32_t(v.tokens.size());
    EXPECT_EQ(bytes_dekodieren(t, {n}, false).fehler,
              "Tokenizer: Token " + std::to_string(n) + " ausserhalb 0.." + std::to_string(n - 1));
}

TEST(Tokenizer, ByteErsatz) {
    // Without the byte characters the fallback finds the <0xHH> tokens (type 6, decoded to their byte).
    std::vector<std::string> tokens = {"a", "<0xC3>", "<0xA4>"};
    std::vector<int32_t> arten = {1, 6, 6};
    auto r = aus_metadaten(tokens, {}, arten, "gpt2", "qwen2", {}, {}, false, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(kodieren(r.wert, "a\xC3\xA4").wert, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(bytes_dekodieren(r.wert, {1, 2, 0}, false).wert, "\xC3\xA4"
                                                               "a");
    EXPECT_EQ(kodieren(r.wert, "ab").fehler, "Tokenizer: kein Token fuer Byte 98");
}

} // namespace
