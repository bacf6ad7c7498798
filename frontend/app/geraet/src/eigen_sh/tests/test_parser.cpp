// Tokenizer and grammar: token kinds, word parts, here-documents and the German error texts.
#include "eigen_sh/parser.hpp"

#include <gtest/gtest.h>

namespace {

using namespace eigen_sh;
using parser::Token;

std::string fehler_von(const std::string& text) {
    auto e = parser::skript_parsen(text);
    return e.ok() ? "" : e.fehler;
}

// A compact picture of a word: kind letter and text per part, e.g. "T:a Z:b P*:x".
std::string bild(const Wort& w) {
    std::string s;
    for (const auto& t : w.teile) {
        if (!s.empty())
            s += ' ';
        const char* k = "ZTPBRH";
        s += k[static_cast<int>(t.art)];
        if (t.in_anfuehrung)
            s += '*';
        s += ':' + t.text;
    }
    return s;
}

std::string erstes_wort(const std::string& text) {
    auto t = parser::zerlegen(text);
    EXPECT_TRUE(t.ok()) << t.fehler;
    if (!t.ok() || t.wert->empty() || (*t.wert)[0].art != Token::Art::Wort)
        return "<kein Wort>";
    return bild((*t.wert)[0].wort);
}

TEST(Parser, WortTeile) {
    struct Fall {
        const char* text;
        const char* bild;
    } faelle[] = {
        {"a\"b\"c", "T:a Z:b T:c"},
        {"''", "Z:"},
        {"$", "Z:$"},
        {"\"$\"", "Z:$"},
        {"$10", "P:1 T:0"},
        {"${10}", "P:10"},
        {"$((1+(2*3)))", "R:1+(2*3)"},
        {"$((cd x) && ls)", "B:(cd x) && ls"},
        {"~/bin", "H: T:/bin"},
        {"a~", "T:a~"},
        {"x=~", "T:x=~"},
        {"\"a$x\"", "Z:a P*:x"},
        {"\"$x\"", "P*:x"},
        {"\"\"", "Z:"},
        {"C:\\Users\\x", "T:C: Z:U T:sers Z:x"},
        {"\"C:\\Users\"", "Z:C:\\Users"},
        {"`echo \\$x \\a`", "B:echo $x \\a"},
        {"${x:-a b}", "P:x:-a b"},
        {"a#b", "T:a#b"},
        {"i\\\nf", "T:i T:f"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(erstes_wort(f.text), f.bild) << f.text;
}

TEST(Parser, UmleitungsToken) {
    auto t = parser::zerlegen("cmd 2>&1 a2>x >&- 2>&file");
    ASSERT_TRUE(t.ok()) << t.fehler;
    auto& v = *t.wert;
    ASSERT_EQ(v.size(), 9u);
    EXPECT_EQ(v[1].umleitung.art, UmleitungsArt::Verdoppeln);
    EXPECT_EQ(v[1].umleitung.fd, 2);
    EXPECT_EQ(v[1].umleitung.ziel_fd, 1);
    EXPECT_EQ(bild(v[2].wort), "T:a2");
    EXPECT_EQ(v[3].umleitung.art, UmleitungsArt::Schreiben);
    EXPECT_EQ(v[3].umleitung.fd, 1);
    EXPECT_EQ(v[5].umleitung.fd, 1);
    EXPECT_EQ(bild(v[6].wort), "Z:/dev/null");
    EXPECT_EQ(v[7].umleitung.fd, -1);
    EXPECT_EQ(bild(v[8].wort), "T:file");
}

TEST(Parser, HereDokumente) {
    auto t = parser::zerlegen("cat <<'EOF' <<-X\n$a\nEOF\n\t\tb $c\n\tX\r\nweiter\n");
    ASSERT_TRUE(t.ok()) << t.fehler;
    auto& v = *t.wert;
    EXPECT_EQ(bild(v[1].umleitung.koerper), "Z:$a\n");
    EXPECT_EQ(bild(v[2].umleitung.koerper), "Z:b  P*:c Z:\n");
    EXPECT_EQ(bild(v[4].wort), "T:weiter");
}

TEST(Parser, Fehlertexte) {
    struct Fall {
        const char* text;
        const char* fehler;
    } faelle[] = {
        {"echo \"a", "fehlendes '\"'"},
        {"echo 'a", "fehlendes \"'\""},
        {"echo `a", "fehlendes '`'"},
        {"echo $(a", "fehlende ')'"},
        {"echo ${a", "fehlende '}'"},
        {"cat <&3", "<& wird nicht unterstuetzt"},
        {"cat <<<x", "Here-Dokument ohne Endmarke"},
        {"cat <<EOF", "Here-Dokument: Endmarke 'EOF' fehlt"},
        {"cat <<EOF\nabc\n", "Here-Dokument: Endmarke 'EOF' fehlt"},
        {"12345678901>x", "falsche Umleitung"},
        {"f() { echo x; }", "unerwartet: '('"},
        {"echo a )", "unerwartet: ')'"},
        {"a ;; b", "unerwartet: ';;'"},
        {"if true then echo; fi", "unerwartet: 'fi'"},
        {"{ echo a }", "'}' erwartet, gefunden Ende"},
        {"fi", "unerwartet: 'fi'"},
        {"if true", "'then' erwartet, gefunden Ende"},
        {"( if a; then b; )", "'fi' erwartet, gefunden ')'"},
        {"case $x in (a|b) echo ab;; *) echo other esac", "'esac' fehlt"},
        {"case $x in ; esac", "case: Muster erwartet, gefunden ';'"},
        {"case $x in a echo; esac", "case: ')' fehlt"},
        {"case", "case: Wort fehlt"},
        {"for 1x in a; do :; done", "for: Variablenname fehlt"},
        {"for x in a b do echo; done", "'do' erwartet, gefunden 'done'"},
        {"echo >", "Umleitung ohne Ziel bei Ende"},
        {"echo > | x", "Umleitung ohne Ziel bei '|'"},
        {"a |", "unerwartet: Ende"},
        {"| x", "unerwartet: '|'"},
        {"( a", "')' fehlt"},
        {"x=1 \"if\"", ""},
        {"\"fi\"", ""},
        {"", ""},
        {"# nur Kommentar\n;;;", "unerwartet: ';;'"},
        {"a &\n", ""},
        {"cat <<EOF\nx\nEOF", ""},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(fehler_von(f.text), f.fehler) << f.text;
}

TEST(Parser, Baum) {
    auto e =
        parser::skript_parsen("! a | b && c\na=1 >out b=2 cmd c=3\nfor x; do :; done\nfor y in; do :; done\n"
                              "{ a; } > out 2>&1\n");
    ASSERT_TRUE(e.ok()) << e.fehler;
    auto& l = *e.wert;
    ASSERT_EQ(l.size(), 5u);
    EXPECT_TRUE(l[0].erste.negiert);
    EXPECT_EQ(l[0].erste.befehle.size(), 2u);
    ASSERT_EQ(l[0].weitere.size(), 1u);
    EXPECT_TRUE(l[0].weitere[0].und);
    const auto& ein = std::get<Einfach>(l[1].erste.befehle[0].art);
    ASSERT_EQ(ein.zuweisungen.size(), 2u);
    EXPECT_EQ(ein.zuweisungen[1].name, "b");
    ASSERT_EQ(ein.woerter.size(), 2u);
    EXPECT_EQ(bild(ein.woerter[1]), "T:c=3");
    EXPECT_EQ(l[1].erste.befehle[0].umleitungen.size(), 1u);
    EXPECT_FALSE(std::get<Fuer>(l[2].erste.befehle[0].art).werte.has_value());
    ASSERT_TRUE(std::get<Fuer>(l[3].erste.befehle[0].art).werte.has_value());
    EXPECT_TRUE(std::get<Fuer>(l[3].erste.befehle[0].art).werte->empty());
    EXPECT_TRUE(std::holds_alternative<Gruppe>(l[4].erste.befehle[0].art));
    EXPECT_EQ(l[4].erste.befehle[0].umleitungen.size(), 2u);
}

TEST(Parser, ZuweisungsFormen) {
    auto e = parser::skript_parsen("a=b=c =x 1a=b");
    ASSERT_TRUE(e.ok());
    const auto& ein = std::get<Einfach>((*e.wert)[0].erste.befehle[0].art);
    ASSERT_EQ(ein.zuweisungen.size(), 1u);
    EXPECT_EQ(bild(ein.zuweisungen[0].wert), "T:b=c");
    ASSERT_EQ(ein.woerter.size(), 2u);
    EXPECT_EQ(bild(ein.woerter[0]), "T:=x");
}

TEST(Parser, TiefeVerschachtelungEndetMitFehler) {
    std::string tief(100000, '(');
    EXPECT_EQ(fehler_von(tief), "zu tief verschachtelt");
    std::string ifs;
    for (int i = 0; i < 5000; ++i)
        ifs += "if a; then ";
    EXPECT_EQ(fehler_von(ifs), "zu tief verschachtelt");
}

} // namespace
