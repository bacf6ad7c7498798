// Helpers of the built-in commands: options, test expressions, printf, escapes, arithmetic, time, texts,
// sort order and argument rewriting.
#include "eigen_sh/befehle.hpp"
#include "hilfe.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace {

using namespace eigen_sh::befehle;
using V = std::vector<std::string>;

TEST(Hilfen, OptionenLesen) {
    auto ok = [](const V& w, std::string_view kennbuchstaben) {
        return std::get<BefehlsOptionen>(optionen_lesen(w, kennbuchstaben));
    };
    auto fehler = [](const V& w, std::string_view kennbuchstaben) {
        return std::get<std::string>(optionen_lesen(w, kennbuchstaben));
    };
    auto s = ok({"-k2", "-t,", "file"}, "kto");
    EXPECT_EQ(*s.wert('k'), "2");
    EXPECT_EQ(*s.wert('t'), ",");
    EXPECT_EQ(s.operanden, V{"file"});
    auto g = ok({"-e", "-v", "x"}, "emABC");
    EXPECT_EQ(*g.wert('e'), "-v");
    EXPECT_TRUE(g.schalter.empty());
    EXPECT_EQ(g.operanden, V{"x"});
    EXPECT_EQ(fehler({"-n"}, "nc"), "-n braucht einen Wert");
    auto r = ok({"-rf", "--", "-x"}, "");
    EXPECT_EQ(r.schalter, (std::vector<char>{'r', 'f'}));
    EXPECT_EQ(r.operanden, V{"-x"});
    EXPECT_EQ(ok({"-", "file", ""}, "").operanden, (V{"-", "file", ""}));
    EXPECT_EQ(fehler({"--all", "--zzz"}, ""), "unbekannte Option --zzz");
    EXPECT_EQ(*ok({"--include=*.txt"}, "emABC").wert('I'), "*.txt");
    EXPECT_EQ(*ok({"--exclude-dir="}, "emABC").wert('X'), "");
    EXPECT_EQ(fehler({"--color=auto"}, "emABC"), "unbekannte Option --color=auto");
    EXPECT_EQ(fehler({"--help"}, ""), "--help: nicht unterstuetzt (eingebauter Befehl der App-Shell)");
    EXPECT_EQ(*ok({"-m", "755", "-m", "700", "d"}, "m").wert('m'), "700");
    EXPECT_EQ(ok({"-c5"}, "nc").werte.at('c'), "5");
    EXPECT_EQ(ok({"-kto"}, "kto").werte.at('k'), "to");
    EXPECT_EQ(ok({"--reverse", "-5"}, "").schalter, (std::vector<char>{'r', '5'}));
    EXPECT_TRUE(ist_eingebaut("."));
    EXPECT_TRUE(ist_eingebaut("["));
    EXPECT_FALSE(ist_eingebaut("Echo"));
    EXPECT_TRUE(ist_eingebaut("zwischenablage"));
}

TEST(Hilfen, TestAuswerten) {
    testhilfe::Ordner o;
    o.datei("datei", "x");
    o.datei("leer", "");
    o.datei("setup.EXE", "x");
    o.datei("run.bat", "x");
    o.datei(".sh", "x");
    o.datei("ordner/x", "");
    ::symlink("datei", (o.pfad / "link").c_str());
    auto z = eigen_sh::zustand_neu(o.pfad, {});
    struct Fall {
        V woerter;
        std::variant<bool, std::string> erwartet;
    } faelle[] = {
        {{}, false},
        {{""}, false},
        {{"-n"}, true},
        {{"!", ""}, true},
        {{"-n", ""}, false},
        {{"-z", ""}, true},
        {{"5", "-lt", "10"}, true},
        {{"5", "-lt", "x"}, std::string("x: Zahl erwartet")},
        {{" 5", "-eq", "5"}, true},
        {{"a", "-a", "b", "-o", ""}, true},
        {{"(", "a", "-o", "b", ")", "-a", "c"}, std::string("(: unbekannter Test")},
        {{"!", "a", "=", "b"}, true},
        {{"a", "b", "c", "d"}, std::string("zu viele Argumente")},
        {{"a", "foo", "b"}, std::string("foo: unbekannter Vergleich")},
        {{"-f", "datei"}, true},
        {{"-f", "ordner"}, false},
        {{"-d", "ordner"}, true},
        {{"-e", "fehlt"}, false},
        {{"-s", "leer"}, false},
        {{"-s", "datei"}, true},
        {{"-x", "ordner"}, true},
        {{"-x", "setup.EXE"}, true},
        {{"-x", "run.bat"}, false},
        {{"-x", ".sh"}, false},
        {{"-L", "link"}, true},
        {{"-h", "datei"}, false},
        {{"-q", "datei"}, std::string("-q: unbekannter Test")},
        {{"datei", "-nt", "fehlt"}, true},
        {{"fehlt", "-nt", "fehlt2"}, false},
        {{"fehlt", "-ot", "datei"}, true},
        {{"(", "x", ")"}, true},
        {{"!", "(", "", ")"}, true},
        {{"9223372036854775808", "-gt", "1"}, std::string("9223372036854775808: Zahl erwartet")},
    };
    for (const auto& f : faelle) {
        std::string bild;
        for (auto& w : f.woerter)
            bild += "[" + w + "]";
        EXPECT_EQ(test_auswerten(f.woerter, z), f.erwartet) << bild;
    }
    // Deep negation chains end with an error text, not a crash.
    V tief(100000, "!");
    tief.push_back("x");
    EXPECT_TRUE(std::holds_alternative<std::string>(test_auswerten(tief, z)));
}

TEST(Hilfen, Printf) {
    struct Fall {
        const char* format;
        V argumente;
        const char* erwartet;
    } faelle[] = {
        {"%s-%s\\n", {"a", "b", "c"}, "a-b\nc-\n"},
        {"x\\n", {"a", "b"}, "x\n"},
        {"%5.2f|%-4d|%04d", {"3.14159", "7", "-7"}, " 3.14|7   |-007"},
        {"%+d %+d", {"5", "-5"}, "+5 -5"},
        {"%05u", {"42"}, "   42"},
        {"%05d", {"42"}, "00042"},
        {"%x %X %o", {"255", "255", "8"}, "ff FF 10"},
        {"%x", {"-1"}, "ffffffffffffffff"},
        {"%d", {"'A"}, "65"},
        {"%d", {"1e3"}, "1000"},
        {"%d", {"abc"}, "0"},
        {"%d", {"0x1F"}, "0"},
        {"%d", {"1e300"}, "9223372036854775807"},
        {"%e", {"12345.678"}, "12345.678000"},
        {"%.2s", {"Hello"}, "He"},
        {"%3c", {"xyz"}, "  x"},
        {"%q", {"a"}, "%q"},
        {"abc %5", {}, "abc "},
        {"A\\101B", {}, "A\\101B"},
        {"A\\0101B", {}, "AAB"},
        {"%b|", {"a\\tb\\c", "z"}, "a\tb|z|"},
        {"%%|%s", {}, "%|"},
        {"%3s|", {"\xC3\xA4"}, "  \xC3\xA4|"},
        {"%d %d\\n", {"1"}, "1 0\n"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(printf_formatieren(f.format, f.argumente), f.erwartet) << f.format;
}

TEST(Hilfen, Escapes) {
    struct Fall {
        const char* text;
        std::string erwartet;
        bool weiter;
    } faelle[] = {
        {"a\\tb", "a\tb", true},
        {"a\\cb", "a", false},
        {"\\\\", "\\", true},
        {"\\0777", "\xC7\xBF", true},
        {"\\0", std::string("\0", 1), true},
        {"x\\f\\v\\1", "x\\f\\v\\1", true},
        {"end\\", "end\\", true},
        {"\\e\\a\\b\\r\\n", "\x1b\a\b\r\n", true},
    };
    for (const auto& f : faelle) {
        std::string aus;
        bool weiter = escapes_anwenden(f.text, aus);
        EXPECT_EQ(aus, f.erwartet) << f.text;
        EXPECT_EQ(weiter, f.weiter) << f.text;
    }
}

TEST(Hilfen, Rechnen) {
    std::map<std::string, std::string> v{{"s", " 41 "}, {"abc", "abc"}, {"leer", "  "}};
    struct Fall {
        const char* text;
        std::variant<int64_t, std::string> erwartet;
    } faelle[] = {
        {"", int64_t{0}},
        {"   ", int64_t{0}},
        {"1 + 2 * 3", int64_t{7}},
        {"(1 + 2) * 3", int64_t{9}},
        {"10 - 4 - 3", int64_t{3}},
        {"2 < 3 == 1", int64_t{1}},
        {"-7 / 2", int64_t{-3}},
        {"-7 % 2", int64_t{-1}},
        {"7 / 0", std::string("Division durch 0")},
        {"0 && 1 / 0", std::string("Division durch 0")},
        {"0x1f", int64_t{31}},
        {"0X1f", std::string("keine Zahl: 0X1f")},
        {"08", int64_t{8}},
        {"12abc", std::string("keine Zahl: 12abc")},
        {"x + 1", int64_t{1}},
        {"s + 1", int64_t{42}},
        {"leer + 1", int64_t{1}},
        {"abc + 1", std::string("abc: keine Zahl")},
        {"!5", int64_t{0}},
        {"!0", int64_t{1}},
        {"- - 3", int64_t{3}},
        {"!1 + 1", int64_t{1}},
        {"(1 + 2", std::string("')' fehlt")},
        {"1 +", std::string("Ausdruck unvollstaendig")},
        {"1 2", std::string("Ausdruck nicht verstanden")},
        {"a = 1", std::string("unerwartet: =")},
        {"9223372036854775807 + 1", int64_t{INT64_MIN}},
        {"9223372036854775808", std::string("keine Zahl: 9223372036854775808")},
        {"(0 - 9223372036854775807 - 1) / -1", int64_t{INT64_MIN}},
        {"(0 - 9223372036854775807 - 1) % -1", int64_t{0}},
        {"3 >= 3 && 2 != 2 || 1", int64_t{1}},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(rechnen(f.text, v), f.erwartet) << f.text;
    EXPECT_TRUE(std::holds_alternative<std::string>(rechnen(std::string(100000, '(') + "1", v)));
}

TEST(Hilfen, ZeitFormatieren) {
    struct Fall {
        int64_t sekunden;
        const char* format;
        const char* erwartet;
    } faelle[] = {
        {0, "%a %b %e %H:%M:%S UTC %Y", "Thu Jan  1 00:00:00 UTC 1970"},
        {-1, "%F %T", "1969-12-31 23:59:59"},
        {951782400, "%F", "2000-02-29"},
        {951782400 + 86400, "%F", "2000-03-01"},
        {4107456000 + 86400, "%F", "2100-03-01"},
        {1230768000 + 86400 * 40, "%y %m %d", "09 02 10"},
        {1700000000, "%s %Z %z", "1700000000 UTC +0000"},
        {0, "%Q 100%", "%Q 100%"},
        {0, "\xC3\xA4%n%%", "\xC3\xA4\n%"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(zeit_formatieren(f.sekunden, f.format), f.erwartet) << f.format;
}

TEST(Hilfen, PfadTexte) {
    struct Fall {
        const char* pfad;
        const char* ordner;
        const char* name;
    } faelle[] = {
        {"a/b/c", "a/b", "c"},
        {"a/b/", "a", "b"},
        {"/a", "/", "a"},
        {"a", ".", "a"},
        {"", ".", ""},
        {"/", "/", "/"},
        {"//a//b//", "//a", "b"},
        {"C:\\x\\y.txt", "C:\\x", "y.txt"},
        {"a//b", "a", "b"},
    };
    for (const auto& f : faelle) {
        EXPECT_EQ(ordnerteil(f.pfad), f.ordner) << f.pfad;
        EXPECT_EQ(namensteil(f.pfad), f.name) << f.pfad;
    }
    // On this platform paths are normalised with "/" separators.
    EXPECT_EQ(pfad_normalisieren("/x/a/b/../c"), "/x/a/c");
    EXPECT_EQ(pfad_normalisieren("a/../../b"), "../b");
    EXPECT_EQ(pfad_normalisieren("/.."), "/");
    EXPECT_EQ(pfad_normalisieren("a/."), "a");
    EXPECT_EQ(pfad_normalisieren(""), ".");
    EXPECT_EQ(zeilen_teilen("a\nb"), (std::vector<std::string_view>{"a\n", "b"}));
    EXPECT_EQ(zeilen_teilen("\n\n"), (std::vector<std::string_view>{"\n", "\n"}));
    EXPECT_TRUE(zeilen_teilen("").empty());
    EXPECT_EQ(zeilenende_entfernen("a\r\n"), "a");
    EXPECT_EQ(zeilenende_entfernen("a\n\r"), "a\n");
    struct Bre {
        const char* ein;
        const char* aus;
    } bre[] = {{"a\\(b\\)+", "a(b)\\+"}, {"x{2}", "x\\{2\\}"}, {"x\\{2\\}", "x{2}"},
               {"[]a]", "[\\]a]"},       {"a|b", "a\\|b"},     {"a\\|b", "a|b"},
               {"[^]x]y", "[^\\]x]y"},   {"a\\", "a\\\\"},     {"[(]", "[(]"}};
    for (const auto& b : bre)
        EXPECT_EQ(bre_umschreiben(b.ein), b.aus) << b.ein;
}

TEST(Hilfen, Sortierung) {
    auto sortieren = [](V zeilen, SortierEinstellungen e) {
        std::stable_sort(zeilen.begin(), zeilen.end(), [&](const std::string& a, const std::string& b) {
            return sortier_vergleich(e, a, b);
        });
        return zeilen;
    };
    SortierEinstellungen n;
    n.numerisch = true;
    EXPECT_EQ(sortieren({"10", "9", "x", "-3"}, n), (V{"-3", "x", "9", "10"}));
    EXPECT_EQ(sortieren({"1.2.3", "0.5"}, n), (V{"1.2.3", "0.5"}));
    SortierEinstellungen nk = n;
    nk.schluessel = 2;
    EXPECT_EQ(sortieren({"b 5", "a 5"}, nk), (V{"a 5", "b 5"}));
    SortierEinstellungen k;
    k.schluessel = 2;
    EXPECT_EQ(sortieren({"b 5", "a 5"}, k), (V{"b 5", "a 5"}));
    SortierEinstellungen tk;
    tk.schluessel = 2;
    tk.trenner = U',';
    EXPECT_EQ(sortier_schluessel(tk, "x,b,1"), "b,1");
    EXPECT_EQ(sortieren({"x,b,1", "y,a,2"}, tk), (V{"y,a,2", "x,b,1"}));
    SortierEinstellungen k3;
    k3.schluessel = 3;
    EXPECT_EQ(sortieren({"z y", "a b"}, k3), (V{"z y", "a b"}));
    SortierEinstellungen f;
    f.ohne_gross = true;
    EXPECT_EQ(sortieren({"b", "A", "a"}, f), (V{"A", "a", "b"}));
    EXPECT_EQ(sortieren({"a", "B"}, {}), (V{"B", "a"}));
    EXPECT_EQ(sortieren({"a", "B"}, f), (V{"a", "B"}));
    EXPECT_EQ(zahl_praefix("  -1.5x"), -1.5);
    for (const char* kein : {"-", ".", "5-3", "--4", "+4", "abc"})
        EXPECT_EQ(zahl_praefix(kein), 0.0) << kein;
    EXPECT_EQ(zeilen_ausgeben({"a", "b"}), "a\nb\n");
    EXPECT_EQ(zeilen_ausgeben({}), "");
}

TEST(Hilfen, ArgumentUmschreibung) {
    EXPECT_EQ(kopf_zahl_umschreiben({"-3", "datei", "-05", "-", "-n", "--5", "-5k", "5"}),
              (V{"-n3", "datei", "-n05", "-", "-n", "--5", "-5k", "5"}));
    EXPECT_EQ(grep_muster_liste({"a.b"}, {'F'}), V{"(?:a\\.b)"});
    EXPECT_EQ(grep_muster_liste({"a.b"}, {'E'}), V{"(?:a.b)"});
    EXPECT_EQ(grep_muster_liste({"a.b"}, {'E', 'F'}), V{"(?:a\\.b)"});
    EXPECT_EQ(grep_muster_liste({"a|b"}, {}), V{"(?:a\\|b)"});
    EXPECT_EQ(platzhalter_ersetzen({"cp", "%", "ziel/%.bak", "%%"}, "%", "x"),
              (V{"cp", "x", "ziel/x.bak", "xx"}));
    EXPECT_EQ(platzhalter_ersetzen({"a%"}, "%", "%"), V{"a%"});
}

TEST(Hilfen, EingabeZeilenUndWarten) {
    eigen_sh::ShellEingabe ein;
    ein.daten = "a\r\r\nb";
    ein.gegeben = true;
    EXPECT_EQ(zeile_lesen(ein), std::optional<std::string>("a"));
    EXPECT_EQ(zeile_lesen(ein), std::optional<std::string>("b"));
    EXPECT_EQ(zeile_lesen(ein), std::nullopt);
    EXPECT_EQ(vorzeichenlose_zahl("+7"), std::optional<uint64_t>(7));
    for (const char* kein : {"-7", "", "+", "18446744073709551616", "1a"})
        EXPECT_EQ(vorzeichenlose_zahl(kein), std::nullopt);
    testhilfe::Ordner o;
    auto z = eigen_sh::zustand_neu(o.pfad, {});
    EXPECT_TRUE(warten(z, std::chrono::nanoseconds(0)));
    z.abbruch->store(true);
    EXPECT_FALSE(warten(z, std::chrono::seconds(10)));
    EXPECT_EQ(z.ablauf.art, eigen_sh::Ablauf::Gestoppt);
    EXPECT_TRUE(warten(z, std::chrono::nanoseconds(0)));
}

} // namespace
