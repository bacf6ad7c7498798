// Glob patterns: matching, protecting quoted text and path expansion on a fixture folder.
#include "eigen_sh/muster.hpp"
#include "hilfe.hpp"

#include <gtest/gtest.h>

namespace {

using eigen_sh::muster::passt;

TEST(Muster, Passt) {
    struct Fall {
        const char* muster;
        const char* text;
        bool falten;
        bool erwartet;
    } faelle[] = {
        {"*", "", false, true},
        {"", "", false, true},
        {"?", "", false, false},
        {"a*b*c", "aXbYbZc", false, true},
        {"a*b", "aXbY", false, false},
        {"a*", "a", false, true},
        {"[!a-c]x", "dx", false, true},
        {"[!a-c]x", "bx", false, false},
        {"[^a-c]x", "bx", false, false},
        {"[]]", "]", false, true},
        {"[!]a]", "b", false, true},
        {"[a-]", "-", false, true},
        {"[abc", "[abc", false, true},
        {"[z-a]", "a", false, false},
        {"\\*", "*", false, true},
        {"\\*", "x", false, false},
        {"a\\", "a\\", false, true},
        {"*.TXT", "a.txt", true, true},
        {"*.TXT", "a.txt", false, false},
        {"[A-Z]*", "\xC3\x84rger", true, false},
        {"*.txt", "x/y.txt", false, true},
        {"?", "\xC3\xA4", false, true},
        {"\xC3\x84*", "\xC3\xA4x", true, true},
        {"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         false, false},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(passt(f.muster, f.text, f.falten), f.erwartet) << f.muster << " ~ " << f.text;
}

TEST(Muster, Maskieren) {
    EXPECT_EQ(eigen_sh::muster::maskieren("a*[b]\\?"), "a\\*\\[b\\]\\\\\\?");
    EXPECT_TRUE(passt(eigen_sh::muster::maskieren("[x]*"), "[x]*", false));
    EXPECT_FALSE(passt(eigen_sh::muster::maskieren("[x]*"), "x", false));
}

TEST(Muster, PfadeErweitern) {
    testhilfe::Ordner o;
    o.datei("b.txt", "");
    o.datei("a.txt", "");
    o.datei(".hidden.txt", "");
    o.datei("sub/c.txt", "");
    o.datei("s*x", "");
    using V = std::vector<std::string>;
    struct Fall {
        const char* muster;
        V erwartet;
    } faelle[] = {
        {"*.txt", V{"a.txt", "b.txt"}},
        {".*", V{".hidden.txt"}},
        {"*/*.txt", V{"sub/c.txt"}},
        {"*/", V{"sub/"}},
        {"s*/c.txt", V{"sub/c.txt"}},
        {"./*.txt", V{"./a.txt", "./b.txt"}},
        {"nothere/*", V{}},
        {"s\\*x", V{"s*x"}},
        {"s\\*?", V{"s*x"}},
        {"[ab].txt", V{"a.txt", "b.txt"}},
        {"sub//c*", V{"sub/c.txt"}},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(eigen_sh::muster::pfade_erweitern(o.pfad, f.muster), f.erwartet) << f.muster;
    EXPECT_EQ(eigen_sh::muster::pfade_erweitern(o.pfad, "/"), V{"/"});
    auto absolut = eigen_sh::muster::pfade_erweitern(o.pfad, o.pfad.string() + "/*.txt");
    EXPECT_EQ(absolut, (V{o.pfad.string() + "/a.txt", o.pfad.string() + "/b.txt"}));
}

} // namespace
