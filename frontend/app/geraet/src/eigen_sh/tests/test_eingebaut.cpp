// Built-in commands run through the shell on fixture folders: their options, outputs, German error texts
// and statuses.
#include "hilfe.hpp"

#include <gtest/gtest.h>

namespace {

struct Fall {
    const char* skript;
    const char* aus;
    const char* err;
    int code;
    const char* eingabe = nullptr;
};

void pruefen(const std::vector<Fall>& faelle) {
    for (const auto& f : faelle) {
        testhilfe::Ordner o;
        o.datei("obst", "apfel\nBirne\napfelmus\n");
        o.datei("zahlen", "10\n9\nx\n-3\n");
        o.datei("crlf", "b\r\na\r\n");
        o.datei("doppelt", "a\na\nb\nc\nc\nc\n");
        o.datei("umlaut", "\xC3\xA4x\n");
        o.datei("sub/eins", "1\n");
        std::string ein = f.eingabe ? f.eingabe : "";
        testhilfe::Lauf l = testhilfe::shell(f.skript, o.pfad, f.eingabe ? &ein : nullptr);
        EXPECT_EQ(l.aus, f.aus) << f.skript;
        EXPECT_EQ(l.err, f.err) << f.skript;
        EXPECT_EQ(l.code, f.code) << f.skript;
    }
}

TEST(Eingebaut, TextAusgabe) {
    pruefen({
        {"echo -n hi; echo -n -e 'a\\tb'; echo -nx; echo -", "hia\tb-nx\n-\n", "", 0},
        {"echo -e 'a\\cb'; echo x", "ax\n", "", 0},
        {"echo 'a\\tb'; echo -eE 'a\\tb'; echo", "a\\tb\na\\tb\n\n", "", 0},
        {"seq 3; seq 5 -2 1; seq 5 1; seq a 2", "1\n2\n3\n5\n3\n1\n1\n2\n", "", 0},
        {"seq 1 0 5", "", "seq: Schritt 0\n", 1},
        {"seq", "", "seq: Zahlen fehlen\n", 1},
        {"seq 1 2 3 4", "", "seq: Zahlen fehlen\n", 1},
        {"seq 9223372036854775806 9223372036854775807", "9223372036854775806\n9223372036854775807\n", "", 0},
        {"printf", "", "printf: Format fehlt\n", 1},
        {"printf -x", "-x", "", 0},
        {"date +%Y | grep -c '^20[0-9][0-9]$'", "1\n", "", 0},
        {"date | grep -c ' UTC '", "1\n", "", 0},
        {"basename dir/file.txt .txt; basename .txt .txt; basename a/b/; basename", "file\n.txt\nb\n",
         "basename: Name fehlt\n", 1},
        {"dirname /a a a/b/; echo $?; dirname", "/\n.\na\n0\n", "", 1},
        {"sleep 2x; echo $?; sleep -5; echo $?; sleep 0.05s", "0\n0\n", "", 0},
        {"true a b; echo $?; : x; echo $?; false x", "0\n0\n", "", 1},
    });
}

TEST(Eingebaut, Variablen) {
    pruefen({
        {"export NEUVAR; export -p | grep NEUVAR", "export NEUVAR=''\n", "", 0},
        {"export Q=\"it's\"; export -p | grep '^export Q='; set | grep '^Q='",
         "export Q='it'\\''s'\nQ='it's'\n", "", 0},
        {"export -p X=1 >/dev/null; echo \"[${X-unset}]\"", "[unset]\n", "", 0},
        {"set -euo pipefail; false | true; echo $? \"$1\"", "0 pipefail\n", "", 0},
        {"set -e -o pipefail; false | true; echo nie", "", "", 1},
        {"set -e; set +e; false; echo weiter", "weiter\n", "", 0},
        {"set -x a b; echo $# $1", "2 a\n", "", 0},
        {"set a b; set --; echo $#", "0\n", "", 0},
        {"x=1; unset -v x y; echo \"[${x-weg}]\"", "[weg]\n", "", 0},
        {"read a b; echo \"[$a][$b]\"", "[x][y  z]\n", "", 0, "  x  y  z  \n"},
        {"read; echo $? \"[$REPLY]\"", "1 []\n", "", 0, ""},
        {"read -p prompt name; echo \"[$name][${prompt-}]\"", "[wert][]\n", "", 0, "wert\n"},
        {"read -r a; read -r b; echo \"$a|$b\"", "x\\y|z\n", "", 0, "x\\y\nz"},
        {"export HOME=/h; env -i | grep -c '^HOME=/h$'", "1\n", "", 0},
        {"A=0; env A=1 printenv A; echo $A", "1\n0\n", "", 0},
        {"env B=2 | grep '^B='", "B=2\n", "", 0},
        {"v=1; printenv v; echo $?", "1\n", "", 0},
        {"export HOME=/h; printenv GIBTSNICHT HOME; echo $?; printenv GIBTSNICHT", "/h\n1\n", "", 1},
    });
}

TEST(Eingebaut, Fluss) {
    pruefen({
        {"for i in 1 2 3; do for j in a b; do break 0; done; echo $i; done", "1\n2\n3\n", "", 0},
        {"for i in 1 2; do for j in a b; do echo $i$j; continue 2; done; done", "1a\n2a\n", "", 0},
        {"echo 'exit 3' > s; . ./s; echo $?", "3\n", "", 0},
        {"echo 'echo $1 $2' > s; set -- alt; . ./s x y; echo $1", "x y\nalt\n", "", 0},
        {"echo 'shift' > s; set -- a b; . ./s; echo $1", "b\n", "", 0},
        {"source", "", "source: Datei fehlt\n", 1},
        {". fehlt", "", ".: fehlt: Datei oder Ordner nicht gefunden\n", 1},
        {"echo 'v=1; cd sub' > s; sh s; echo \"[${v-}]\"; pwd | grep -c sub", "[]\n0\n", "", 1},
        {"sh -c; echo $?", "0\n", "", 0},
        {"sh", "aus der Eingabe\n", "", 0, "echo aus der Eingabe\ncat"},
        {"return 4; echo nie", "", "", 4},
        {"exec; echo weiter", "weiter\n", "", 0},
        {"command echo hi; command; echo $?", "hi\n0\n", "", 0},
        {"[ 1 = 1; echo $?", "2\n", "[: ']' fehlt\n", 0},
        {"[ ]; echo $?; test; echo $?", "1\n1\n", "", 0},
        {"test a b c d; echo $?", "2\n", "test: zu viele Argumente\n", 0},
        {"[ 5 -lt x ]; echo $?", "2\n", "[: x: Zahl erwartet\n", 0},
        {"eval; echo $?", "0\n", "", 0},
    });
}

TEST(Eingebaut, Base64) {
    pruefen({
        {"printf %s 'aGFsbG8=' | base64 -d", "hallo", "", 0},
        {"printf 'aGFs\nbG8=\n' | base64 -d | base64", "aGFsbG8=\n", "", 0},
        {"printf %s '' | base64 -d | wc -c", "0\n", "", 0},
        {"printf %s '#!' | base64 -d; echo $?", "1\n", "base64: ungültige Eingabe\n", 0},
        {"printf %s 'aGFsbG8=' | base64 -d > d; cat d", "hallo", "", 0},
    });
}

TEST(Eingebaut, OrdnerUndDateien) {
    pruefen({
        {"cd sub; pwd | grep -c '/sub$'; cd -; pwd | grep -c '/sub$'", "1\n0\n", "", 1},
        {"cd fehlt; echo $?; cd obst", "1\n", "cd: fehlt: Ordner nicht gefunden\ncd: obst: kein Ordner\n", 1},
        {"cd nichtda/../sub && pwd | grep -c '/sub$'", "1\n", "", 0},
        {"unset HOME; p=$(pwd); cd; [ \"$(pwd)\" = \"$p\" ] && echo gleich; [ \"$OLDPWD\" = \"$p\" ] && echo "
         "alt",
         "gleich\nalt\n", "", 0},
        {"cd sub; echo \"$PWD\" | grep -c '/sub$'; export -p | grep -c ' OLDPWD='", "1\n1\n", "", 0},
        {"mkdir -p a/b/c; mkdir -p a/b; echo $?; mkdir a; echo $?", "0\n1\n", "mkdir: a: existiert schon\n",
         0},
        {"mkdir -m 700 m1; [ -d m1 ] && echo da", "da\n", "", 0},
        {"mkdir x/y", "", "mkdir: x/y: Datei oder Ordner nicht gefunden\n", 1},
        {"mkdir --bogus", "", "mkdir: unbekannte Option --bogus\n", 1},
        {"rmdir sub; echo $?; mkdir leer; rmdir -p leer; [ -e leer ] || echo weg", "1\nweg\n",
         "rmdir: sub: Directory not empty\n", 0},
        {"touch t1; [ -f t1 ] && echo da; echo x >> t1; touch t1; cat t1", "da\nx\n", "", 0},
        {"touch fehlt/x", "", "touch: fehlt/x: Datei oder Ordner nicht gefunden\n", 1},
    });
}

TEST(Eingebaut, TextFilter) {
    pruefen({
        {"cat -n obst umlaut", "     1\tapfel\n     2\tBirne\n     3\tapfelmus\n     4\t\xC3\xA4x\n", "", 0},
        {"cat umlaut - umlaut -", "\xC3\xA4x\nIN\n\xC3\xA4x\n", "", 0, "IN\n"},
        {"cat fehlt sub umlaut", "\xC3\xA4x\n",
         "cat: fehlt: Datei oder Ordner nicht gefunden\ncat: sub: ist ein Ordner\n", 1},
        {"wc", "1 2 7\n", "", 0, "ab c\xC3\xA4\n"},
        {"wc -m", "5\n", "", 0, "ab c\xC3\xA4"},
        {"wc obst umlaut", "3 3 21 obst\n1 1 4 umlaut\n4 4 25 total\n", "", 0},
        {"wc -L obst", "obst\n", "", 0},
        {"wc -l < obst", "3\n", "", 0},
        {"sort -n zahlen", "-3\nx\n9\n10\n", "", 0},
        {"sort -nr zahlen", "10\n9\nx\n-3\n", "", 0},
        {"sort crlf | od -c | head -n 1", "0000000   a  \\n   b  \\n\n", "", 0},
        {"sort -t : -k 2", "y:a\nx:b\n", "", 0, "x:b\ny:a\n"},
        {"sort -u", "A\na\n", "", 0, "a\nA\na\n"},
        {"sort -u -f", "a\n", "", 0, "a\nA\na\n"},
        {"sort -r", "b\na\na\n", "", 0, "a\nb\na\n"},
        {"sort -o out obst; cat out", "Birne\napfel\napfelmus\n", "", 0},
        {"sort -o fehlt/out obst", "", "sort: Datei oder Ordner nicht gefunden\n", 2},
        {"uniq -c doppelt", "      2 a\n      1 b\n      3 c\n", "", 0},
        {"uniq -d doppelt; uniq -u doppelt; uniq -d -u doppelt", "a\nc\nb\n", "", 0},
        {"uniq -i", "a\nb\n", "", 0, "a\nA\nb\n"},
        {"uniq doppelt zahlen; cat zahlen | wc -l", "a\nb\nc\n4\n", "", 0},
        {"tee t1 t2 | wc -l; cat t1; echo z | tee -a t1 >/dev/null; cat t1 t2", "1\nin\nin\nz\nin\n", "", 0,
         "in\n"},
        {"tee fehlt/x", "daten", "tee: fehlt/x: Datei oder Ordner nicht gefunden\n", 1, "daten"},
        {"tee --help", "", "tee: --help: nicht unterstuetzt (eingebauter Befehl der App-Shell)\n", 1},
    });
}

TEST(Eingebaut, KopfUndEnde) {
    pruefen({
        {"seq 12 | head", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "", 0},
        {"seq 12 | tail", "3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n", "", 0},
        {"seq 9 | head -3; seq 9 | tail -n-2; seq 9 | head -n +2", "1\n2\n3\n8\n9\n1\n2\n", "", 0},
        // The short form is rewritten before the options are read, so "-n -2" becomes "-n -n2".
        {"seq 9 | tail -n -2", "", "tail: falsche Zahl: -n2\n", 1},
        {"seq 5 | tail -n +3; seq 3 | tail -n +1; seq 2 | tail -n +0", "3\n4\n5\n1\n2\n3\n1\n2\n", "", 0},
        {"seq 3 | head -n 0; seq 3 | tail -n 0", "", "", 0},
        {"head -c 3 umlaut | od -c | head -n 1", "0000000 303 244   x\n", "", 0},
        {"printf abcdef | tail -c 2; printf abcdef | head -n 5 -c 2", "efabcde", "", 0},
        {"printf 'a\\nb' | tail -n 1", "b", "", 0},
        {"head -n 1 obst umlaut", "==> obst <==\napfel\n\n==> umlaut <==\n\xC3\xA4x\n", "", 0},
        {"head -n 1 obst fehlt", "apfel\n", "head: fehlt: Datei oder Ordner nicht gefunden\n", 1},
        {"head -n 0 obst umlaut", "==> obst <==\n\n==> umlaut <==\n", "", 0},
        {"head -n abc obst", "", "head: falsche Zahl: abc\n", 1},
        {"tail -n '' obst", "", "tail: falsche Zahl: \n", 1},
        {"head -n - obst", "", "head: falsche Zahl: -\n", 1},
        {"head -n 18446744073709551616 obst", "", "head: falsche Zahl: 18446744073709551616\n", 1},
        {"head -n", "", "-n braucht einen Wert\n", 1},
    });
}

TEST(Eingebaut, Xargs) {
    pruefen({
        {"xargs echo", "a b c\n", "", 0, "a b\nc"},
        {"xargs -n 2 echo", "a b\nc\n", "", 0, "a b\nc"},
        {"xargs -n2", "a b\nc\n", "", 0, "a b\nc"},
        {"xargs echo nie; echo $?", "0\n", "", 0, " \n\t "},
        {"printf 'x\\0y\\0' | xargs -0 -n 1 echo; printf 'x\\0\\0y' | xargs -0 -n 1 echo", "x\ny\nx\n\ny\n",
         "", 0},
        {"xargs -I {} echo [{}] pre{}post", "[a] preapost\n[  b] pre  bpost\n", "", 0, "a\n\n  b\n   \n"},
        {"xargs -L 1 echo", "", "xargs: -L: nicht unterstuetzt\n", 1, "a"},
        {"xargs -n 1 sh -c 'exit $1' x", "", "", 123, "1 0"},
        {"xargs -n 1 sh -c 'exit $1' x; echo $?", "123\n", "", 0, "0 1 0"},
        {"xargs -I % cat %", "apfel\nBirne\napfelmus\n1\n", "", 0, "obst\nsub/eins\n"},
        {"xargs gibtsnicht_xyz", "", "sh: gibtsnicht_xyz: Befehl nicht gefunden\n", 123, "a"},
        {"xargs -n 1 sh -c 'echo $1; exit 7' x; echo $?", "a\nb\n123\n", "", 0, "a b"},
        // exit is run in the shell's own state: no further command is started.
        {"xargs -n 1 exit; echo nie", "", "", 3, "3 4"},
        {"xargs -n 1 sh -c 'echo $1 && break' x", "a\nb\n", "", 0, "a b"},
    });
}

} // namespace
