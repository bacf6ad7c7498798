// Scripts run by the built-in shell. For the POSIX core the expected result is what dash prints for the
// same script in the same fixture folder; the cases where the shell deliberately differs say so.
#include "hilfe.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using testhilfe::Lauf;

struct Fixture {
    testhilfe::Ordner o;
    Fixture() {
        o.datei("a.txt", "alpha\n");
        o.datei("b.txt", "beta\n");
        o.datei(".hidden", "h\n");
        o.datei("sub/c.txt", "gamma\n");
        o.datei("zahlen", "3\n1\n2\n");
    }
};

struct DashFall {
    const char* name;
    const char* skript;
};

const DashFall DASH_FAELLE[] = {
    {"Quoting", "x='a  b'; echo $x; echo \"$x\"; echo 'q\"x' \"s'y\" a\\ b; echo \"\" | wc -l"},
    {"Parameterformen", "x=a.b.c; echo ${x%.*} ${x%%.*} ${x#*.} ${x##*.} ${#x} ${y:-def} ${y-und} ${x:+alt}"},
    {"Zuweisung mit :=", "echo ${y:=5}; echo $y"},
    {"Befehlsersetzung",
     "a=$(echo hi; echo there); echo \"$a\"; echo `echo back`; echo $(echo $(echo tief))"},
    {"Status einer Zuweisung", "x=$(false); echo $?; y=$(true); echo $?"},
    {"Arithmetik",
     "x=41; echo $((1+2*3)) $(( (1+2)*3 )) $((-7/2)) $((-7%2)) $((10-4-3)) $((2<3==1)) $((x+1)) $((0x1f))"},
    {"case",
     "for w in apple banana cherry x '*'; do case $w in a*) echo A;; b*|c*) echo BC;; \\*) echo stern;; "
     "*) echo other;; esac; done"},
    {"case mit Variablen",
     "x='*'; case ab in \"$x\") echo q;; $x) echo u;; esac; case '*' in \"$x\") echo q2;; esac"},
    {"while und until",
     "i=0; while [ $i -lt 3 ]; do echo $i; i=$((i+1)); done; until [ $i -eq 0 ]; do i=$((i-1)); "
     "done; echo $i"},
    {"break und continue",
     "for a in 1 2 3; do for b in x y z; do if [ $b = y ]; then continue 2; fi; echo $a$b; "
     "done; done; for a in 1 2; do for b in 1 2; do break 2; done; echo nie; done; echo ende"},
    {"and und or", "true && echo y || echo n; false && echo y || echo n; false || false || echo third"},
    {"Pipeline", "printf 'c\\nb\\na\\n' | sort | head -n 2; printf 'x\\ny\\n' | wc -l"},
    {"Here-Dokument", "x=world; cat <<EOF\nhello $x\n'q' \"d\" $(echo sub)\nEOF\ncat <<'E'\n$x\nE\n"},
    {"Here-Dokument mit Tabs", "cat <<-EOF\n\t\teingerueckt\n\tEOF\necho nach"},
    {"Umleitungen",
     "echo one > f; echo two >> f; cat f; cat < f | wc -l; echo weg > /dev/null; cat < /dev/null"},
    {"Umleitung 2>&1",
     "{ echo out; echo err >&2; } > f 2>&1; cat f; { echo o2; echo e2 >&2; } 2>&1 >/dev/null"},
    {"set -e", "set -e; echo a; false; echo b"},
    {"set -e mit oder", "set -e; false || true; if false; then echo x; fi; ! true; echo c"},
    {"Globbing", "echo *.txt; echo */*.txt; echo nomatch*; echo s*/c.txt; echo ./*.txt; echo \"*.txt\""},
    {"Status und Negation", "false; echo $?; ! false; echo $?; ! true; echo $?"},
    {"Unterschale", "x=1; (x=2; cd sub; echo $x; exit 4); echo $? $x; pwd | grep -c sub"},
    {"Positionsparameter",
     "set -- 'a b' c; for i in \"$@\"; do echo \"[$i]\"; done; for i in $@; do echo \"<$i>\"; "
     "done; echo $# \"$*\"; set --; for i in \"$@\"; do echo nie; done; echo \"[$*]\""},
    {"exit in einer Pipeline", "exit 5 | true; echo weiter; exit 3; echo nie"},
    {"Felder leerer Werte",
     "e=; set -- $e \"\" x; echo $#; x=' a  b '; set -- $x; echo $#; y=pre${x}post; echo $y"},
    {"test und Klammer",
     "[ -f a.txt ] && echo datei; [ -d sub ] && echo ordner; test 2 -gt 10 || echo nein; "
     "[ abc = abc ] && echo gleich; [ -z \"\" ] && echo leer; [ ! -e fehlt ] && echo fehlt"},
    {"printf",
     "printf '%s-%s\\n' a b c; printf '%5.2f|%-4d|%04d\\n' 3.14159 7 -7; printf '%x %X %o\\n' 255 255 8; "
     "printf '%+d %+d\\n' 5 -5; printf 'x\\n' a b; printf '%.2s|%3c|\\n' Hello xyz"},
    {"Zuweisung vor eingebautem Befehl", "x=5; x=7 true; echo $x; x=9 printenv x; echo $?"},
    {"read aus Here-Dokument", "while read line; do echo \"got $line\"; done <<EOF\n1\n2\nEOF"},
    {"read mit mehreren Namen", "printf '  x  y  z  \\n' | { read a b; echo \"[$a][$b]\"; }"},
    {"Tilde", "HOME=/home/test; echo ~ ~/x a~"},
    {"Punkt und eval", "echo 'v=gesetzt' > s.sh; . ./s.sh; echo $v; eval 'echo $v; w=2'; echo $w"},
    {"shift", "set -- a b c; shift; echo $*; shift 2; echo $# $?"},
    {"Schleife ueber Befehlsersetzung", "for f in $(ls); do echo \"> $f\"; done"},
    {"Leere Befehlszeile mit Umleitung", "> leer; wc -c < leer"},
    {"Kommentare", "echo a#b #c\necho d # e"},
    {"Klammerausdruecke in case",
     "for w in a1 B2 c- ']'; do case $w in [a-b]*) echo ab;; [!a-z]?) echo gross;; "
     "*[-]) echo strich;; []]) echo klammer;; esac; done"},
    {"Musterentfernung mit Anfuehrung", "x='a*b*c'; echo ${x#*\\*} ${x%\\**}; p='*'; echo ${x#\"$p\"}"},
    {"Verschachtelte Anfuehrung",
     "echo \"$(echo \"a  b\")\" \"${u:-$(echo 'x y')}\"; v=\"$(printf '%s' \"q\")\"; echo $v"},
    {"Arithmetik mit Namen", "a=3 b=4; echo $((a*b)) $(($a+$b)) $((a>b||b>a))"},
    {"Leere Schleifen", "for x in; do echo nie; done; echo $?; while false; do :; done; echo $?"},
    {"Schleife mit Umleitung",
     "for i in 1 2; do echo $i; done > f; cat f; while read x; do echo \"<$x>\"; done < f"},
    {"Gruppe und Status", "{ false; }; echo $?; { true; false; } || echo oder"},
    {"if elif else",
     "for v in 1 2 3; do if [ $v = 1 ]; then echo eins; elif [ $v = 2 ]; then echo zwei; else echo "
     "sonst; fi; done"},
    {"Zeilenfortsetzung", "echo eins \\\nzwei; echo \"x\\\ny\""},
};

TEST(ShellWieDash, Faelle) {
    if (::access(DASH_PROGRAMM, X_OK) != 0)
        GTEST_SKIP() << DASH_PROGRAMM << " fehlt: Vergleich mit dash uebersprungen";
    for (const auto& f : DASH_FAELLE) {
        Fixture fx;
        Lauf erwartet = testhilfe::dash(f.skript, fx.o.pfad);
        Fixture fx2;
        Lauf ist = testhilfe::shell(f.skript, fx2.o.pfad);
        EXPECT_EQ(ist.aus, erwartet.aus) << f.name << "\n" << f.skript;
        EXPECT_EQ(ist.err, erwartet.err) << f.name << "\n" << f.skript;
        EXPECT_EQ(ist.code, erwartet.code) << f.name << "\n" << f.skript;
    }
}

// Program files and cd forms the shell follows POSIX in: standard output and status as dash gives
// them; standard error is the shell's own German text (dash words it in English).
struct DashProgrammFall {
    const char* name;
    const char* skript;
    const char* err;
};

const DashProgrammFall DASH_PROGRAMM_FAELLE[] = {
    {"Ausfuehrbare Datei ohne Kopfzeile ist ein Skript",
     "printf 'echo lauf $1 $#\n' > s; chmod +x s; ./s a b; echo $?; x=$(./s c); echo \"[$x]\"", ""},
    {"exec einer ausfuehrbaren Datei ohne Kopfzeile",
     "printf 'echo ex $1\nexit 3\n' > s; chmod +x s; exec ./s q", ""},
    {"Ausfuehrbare Datei ohne Kopfzeile ueber PATH",
     "mkdir bin; printf 'echo im pfad\n' > bin/werk; chmod 755 bin/werk; PATH=\"$PWD/bin:$PATH\"; werk; echo "
     "$?",
     ""},
    {"Fehlende Datei mit Ordnerteil", "./fehlt; echo $?", "sh: ./fehlt: Befehl nicht gefunden\n"},
    {"cd --", "mkdir -p -- -x/y; cd -- sub; basename \"$(pwd)\"; cd -- ../-x; basename \"$PWD\"", ""},
};

TEST(ShellWieDash, ProgrammdateienUndCd) {
    for (const auto& f : DASH_PROGRAMM_FAELLE) {
        Fixture fx;
        Lauf erwartet = testhilfe::dash(f.skript, fx.o.pfad);
        Fixture fx2;
        Lauf ist = testhilfe::shell(f.skript, fx2.o.pfad);
        EXPECT_EQ(ist.aus, erwartet.aus) << f.name << "\n" << f.skript;
        EXPECT_EQ(ist.code, erwartet.code) << f.name << "\n" << f.skript;
        EXPECT_EQ(ist.err, f.err) << f.name << "\ndash: " << erwartet.err;
    }
}

// Where the shell deliberately differs from dash, the expected texts are the shell's own.
struct EigenerFall {
    const char* name;
    const char* skript;
    const char* aus;
    const char* err;
    int code;
};

const EigenerFall EIGENE_FAELLE[] = {
    // No function definitions in this shell.
    {"Funktionen gibt es nicht", "echo a\nf() { echo x; }", "", "sh: Syntaxfehler: unerwartet: '('\n", 2},
    // All parts of a pipeline run in the same state, so read at its end keeps its variable.
    {"read am Ende einer Pipeline", "echo hi | read v; echo \"v=$v\"", "v=hi\n", "", 0},
    // The :? form writes the shell's own message and ends with 1.
    {":? ohne Wert", "echo vor; echo ${x:?}; echo nach", "vor\n\n", "sh: x: nicht gesetzt\n", 1},
    {":? mit Text", "echo ${x:?fehlt hier}", "\n", "sh: x: fehlt hier\n", 1},
    // Arithmetic errors are reported and the value 0 is used.
    {"Arithmetikfehler", "echo $((7/0)) weiter", "0 weiter\n", "sh: $(( 7/0 )): Division durch 0\n", 0},
    {"Arithmetik unbekanntes Zeichen", "echo $((a = 1))", "0\n", "sh: $(( a = 1 )): unerwartet: =\n", 0},
    {"Befehl nicht gefunden", "gibtsnicht_xyz; echo $?", "127\n",
     "sh: gibtsnicht_xyz: Befehl nicht gefunden\n", 0},
    // ".*" never yields "." or "..".
    {"Punkt-Glob", "echo .*", ".hidden\n", "", 0},
    {"Syntaxfehler verhindert alles", "echo a\necho b\nif", "",
     "sh: Syntaxfehler: 'then' erwartet, gefunden Ende\n", 2},
    {"break auf oberster Ebene", "echo a; break; echo b", "a\n", "", 0},
    {"exit mit 300", "exit 300", "", "", 300},
    {"exit ohne Zahl", "false; exit abc", "", "", 1},
    {"Grosse Buchstaben sind kein eingebauter Befehl", "Echo hi; echo $?", "127\n",
     "sh: Echo: Befehl nicht gefunden\n", 0},
    {"Windows-Befehl", "dienste; echo $?", "1\n", "dienste: auf diesem System nicht verfügbar\n", 0},
    {"Variable nicht exportiert", "v=1; printenv v; echo $?; export v; printenv v", "1\n1\n", "", 0},
    // The operand of a braced form is read by double-quote rules: quotes stay, escapes are resolved.
    {"Operand mit Anfuehrung bleibt woertlich", "HOME=/home/t; echo ${x:-\"a b\"} ${x:-\\\"$HOME\\\"}",
     "\"a b\" \"/home/t\"\n", "", 0},
    {"pipefail", "set -o pipefail; false | true; echo $?; set +o pipefail; false | true; echo $?", "1\n0\n",
     "", 0},
    {"Unterskript zu tief", "echo 'echo x; . ./s.sh' > s.sh; . ./s.sh 2>/dev/null | wc -l", "41\n", "", 0},
    {"eval mit Syntaxfehler", "eval 'if'; echo $?", "2\n",
     "sh: Syntaxfehler: 'then' erwartet, gefunden Ende\n", 0},
    {"eval exit beendet das Skript", "eval 'exit 4'; echo nie", "", "", 4},
    {"source mit exit", "echo 'exit 3' > s.sh; . ./s.sh; echo $?", "3\n", "", 0},
    {"Skriptdatei mit Syntaxfehler", "printf 'if\\n' > t.sh; ./t.sh; echo $?", "2\n",
     "./t.sh: Syntaxfehler: 'then' erwartet, gefunden Ende\n", 0},
    {"Skriptdatei aendert nichts",
     "printf 'x=2; cd sub; exit 3\\n' > t.sh; x=1; ./t.sh a; echo $? $x; pwd | grep -c sub", "3 1\n0\n", "",
     1},
    {"Zuweisung vor Programm", "X=1 env | grep -c '^X=1$'; echo ${X-leer}", "1\nleer\n", "", 0},
    {"exec beendet", "exec echo hi; echo nie", "hi\n", "", 0},
    {"sh -c mit Parametern", "sh -c 'echo $1' x y", "y\n", "", 0},
    {"bash ohne Datei", "bash fehlt.sh; echo $?", "127\n",
     "bash: fehlt.sh: Datei oder Ordner nicht gefunden\n", 0},
    // Redirection targets that cannot be opened: the command does not run.
    {"Umleitung in fehlenden Ordner", "echo x > nichtda/f; echo $?; cat < fehlt; echo $?", "1\n1\n",
     "sh: nichtda/f: Datei oder Ordner nicht gefunden\nsh: fehlt: Datei oder Ordner nicht gefunden\n", 0},
    {"NUL in Grossbuchstaben verwirft", "echo x > NUL; echo y 2>Nul >&2; ls | grep -ci nul", "0\n", "", 1},
    {"Umleitung auf andere Deskriptoren", "echo x 3> f3; cat f3 | wc -c; echo y 2>&3", "x\n0\ny\n", "", 0},
    // All values of a command's assignments are expanded before the first one is set.
    {"Zuweisungen in einer Zeile", "a=1 b=$a; echo \"[$b]\"; c=x; c=y d=$c; echo $d", "[]\nx\n", "", 0},
    // Lengths count characters, not bytes.
    {"Laenge in Zeichen", "u='\xC3\xA4\xC3\xB6'; echo ${#u}", "2\n", "", 0},
    // Every trailing carriage return and line feed is removed from a command substitution.
    {"Ersetzung mit CRLF", "x=$(printf 'a\\r\\n\\r\\n'); echo \"[$x]\"", "[a]\n", "", 0},
    // shift with too large a count fails with 1 and the script goes on.
    {"shift zu viel", "set -- a b; shift 5; echo $? $#; shift x; echo $#", "1 2\n1\n", "", 0},
    // Leading and doubled separators are harmless; ";;" outside case is an error.
    {"Trenner vorne", ";\n; echo ok", "ok\n", "", 0},
    {"Doppeltes Semikolon", "echo ok;;", "", "sh: Syntaxfehler: unerwartet: ';;'\n", 2},
    {"Stapel von Klammern", "echo $((((((((((1))))))))))", "1\n", "", 0},
};

TEST(ShellEigen, Faelle) {
    for (const auto& f : EIGENE_FAELLE) {
        Fixture fx;
        Lauf l = testhilfe::shell(f.skript, fx.o.pfad);
        EXPECT_EQ(l.aus, f.aus) << f.name;
        EXPECT_EQ(l.err, f.err) << f.name;
        EXPECT_EQ(l.code, f.code) << f.name;
    }
}

TEST(ShellLauf, LangeEingabenEndenOhneAbsturz) {
    testhilfe::Ordner o;
    struct Fall {
        std::string skript;
        std::string aus;
        int code;
    } faelle[] = {
        // A long run of "#" in a length form, deep subshells, deep arithmetic brackets.
        {"x=abc; echo ${" + std::string(100000, '#') + "x}", "1\n", 0},
        {"echo ${##x}", "1\n", 0},
        {std::string(5000, '(') + "echo x" + std::string(5000, ')'), "", 2},
        {"echo $((" + std::string(50000, '(') + "1" + std::string(50000, ')') + "))", "0\n", 0},
        {"[ " +
             [] {
                 std::string s;
                 for (int i = 0; i < 50000; ++i)
                     s += "! ";
                 return s;
             }() +
             "x ]; echo $?",
         "2\n", 0},
    };
    for (const auto& f : faelle) {
        Lauf l = testhilfe::shell(f.skript, o.pfad);
        EXPECT_EQ(l.aus, f.aus) << f.skript.substr(0, 40);
        EXPECT_EQ(l.code, f.code) << f.skript.substr(0, 40);
    }
}

// The processor time of this process and of its children that were waited for. A bound on work
// is checked on this, not on the wall clock: on a busy machine the wall clock mostly measures the
// other processes.
std::chrono::microseconds rechenzeit() {
    auto summe = [](int wer) {
        rusage r{};
        ::getrusage(wer, &r);
        return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
               std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
    };
    return summe(RUSAGE_SELF) + summe(RUSAGE_CHILDREN);
}

// A producer that never ends fills its pipe up to the bound and is then ended like a program writing
// into a closed pipe; the consumer and the rest of the script run on, quickly and in bounded memory.
TEST(ShellLauf, EndloserErzeugerEndetAnDerPuffergrenze) {
    testhilfe::Ordner o;
    const std::string grenze = std::to_string(eigen_sh::PUFFER_GRENZE);
    struct Fall {
        std::string skript;
        std::string aus;
        std::string err;
    };
    const Fall faelle[] = {
        {"yes | head -n 2; echo $?", "y\ny\n0\n", ""},
        {"cat /dev/urandom | sleep 0.1; echo $?", "0\n", ""},
        {"set -o pipefail; yes | head -n 1; echo $?", "y\n141\n", ""},
        // The pipe holds exactly the bound, the byte past it is not kept.
        {"yes | wc -c", grenze + "\n", ""},
        {"head -c 100000000 /dev/zero | wc -c; echo $?", grenze + "\n0\n", ""},
        {"wc -c < /dev/zero", std::to_string(eigen_sh::PUFFER_GRENZE + 1) + "\n", ""},
        // A built-in writer ends the shell code it runs in; an external one only itself.
        {"while :; do seq 1000000; done | head -n 1; echo weiter", "1\nweiter\n", ""},
        {"{ yes; echo danach >&2; } | head -n 1", "y\n", "danach\n"},
        {"echo $({ seq 100000000; echo nie; } | grep -c nie)", "0\n", ""},
        // Command substitution: the same bound, the run goes on.
        {"x=$(yes); echo $? ${#x}", "141 " + std::to_string(eigen_sh::PUFFER_GRENZE - 1) + "\n", ""},
    };
    for (const auto& f : faelle) {
        auto start = std::chrono::steady_clock::now();
        auto rechnen = rechenzeit();
        Lauf l = testhilfe::shell(f.skript, o.pfad);
        auto gerechnet = rechenzeit() - rechnen;
        auto dauer = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(l.aus, f.aus) << f.skript;
        EXPECT_EQ(l.err, f.err) << f.skript;
        EXPECT_EQ(l.code, 0) << f.skript;
        EXPECT_LT(gerechnet, std::chrono::seconds(5)) << f.skript;
        // Nothing sits blocked either: well below the shell's time limit of 30 s, even when loaded.
        EXPECT_LT(dauer, std::chrono::seconds(20)) << f.skript;
    }
    // The plain case on its own: it stops within a second's work.
    auto rechnen = rechenzeit();
    Lauf l = testhilfe::shell("yes | head -n 2", o.pfad);
    EXPECT_EQ(l.aus, "y\ny\n");
    EXPECT_LT(rechenzeit() - rechnen, std::chrono::seconds(1));
}

TEST(ShellLauf, ZeitlimitBeendetMusterentfernung) {
    testhilfe::Ordner o;
    eigen_sh::ShellOptionen opt;
    opt.zeitlimit_s = 1;
    auto start = std::chrono::steady_clock::now();
    auto e = eigen_sh::ausfuehren("x=$(seq 200000); y=${x%%*[!0-9]*[!0-9]*[!0-9]*x}; echo nie", o.pfad, opt);
    EXPECT_EQ(e.code, -1);
    EXPECT_TRUE(e.zeitlimit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ShellLauf, ZeitlimitBeendetEndlosschleife) {
    testhilfe::Ordner o;
    eigen_sh::ShellOptionen opt;
    opt.zeitlimit_s = 1;
    auto start = std::chrono::steady_clock::now();
    auto e = eigen_sh::ausfuehren("echo los; while true; do :; done; echo nie", o.pfad, opt);
    EXPECT_EQ(e.code, -1);
    EXPECT_TRUE(e.zeitlimit);
    EXPECT_EQ(e.ausgabe, "los\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ShellLauf, ZeitlimitBeendetSleepUndProgramm) {
    testhilfe::Ordner o;
    for (const char* skript : {"sleep 30", "/bin/sleep 30; echo nie"}) {
        eigen_sh::ShellOptionen opt;
        opt.zeitlimit_s = 1;
        auto start = std::chrono::steady_clock::now();
        auto e = eigen_sh::ausfuehren(skript, o.pfad, opt);
        EXPECT_EQ(e.code, -1) << skript;
        EXPECT_TRUE(e.zeitlimit) << skript;
        EXPECT_EQ(e.ausgabe, "") << skript;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << skript;
    }
}

TEST(ShellLauf, StopFlaggeBeendetExternesProgrammUndKinder) {
    testhilfe::Ordner o;
    eigen_sh::ShellOptionen opt;
    opt.abbruch = std::make_shared<std::atomic<bool>>(false);
    auto flagge = opt.abbruch;
    std::thread stopper([flagge] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flagge->store(true);
    });
    auto start = std::chrono::steady_clock::now();
    // dash starts a child sleep that holds the output pipe: the stop must end both.
    auto e = eigen_sh::ausfuehren("echo vor; " DASH_PROGRAMM " -c 'sleep 30; echo x'; echo nie", o.pfad, opt);
    stopper.join();
    EXPECT_EQ(e.code, -1);
    EXPECT_FALSE(e.zeitlimit);
    EXPECT_EQ(e.ausgabe, "vor\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ShellLauf, ExternesProgrammUmgebungUndEingabe) {
    Fixture fx;
    struct Fall {
        const char* skript;
        const char* eingabe; // nullptr: no input at all
        const char* aus;
    } faelle[] = {
        // A program without given input reads end of input at once.
        {"/bin/cat; echo fertig", nullptr, "fertig\n"},
        {"/bin/cat", "abc", "abc"},
        // The program consumes the input: a later reader finds nothing.
        {"/bin/head -c 1 >/dev/null; cat", "xyz", ""},
        {"v=lokal; " DASH_PROGRAMM " -c 'echo \"[$v]\"'", nullptr, "[]\n"},
        {"export v=exp; " DASH_PROGRAMM " -c 'echo \"[$v]\"'", nullptr, "[exp]\n"},
        {"w=einmal " DASH_PROGRAMM " -c 'echo \"[$w]\"'; echo \"[$w]\"", nullptr, "[einmal]\n[]\n"},
        // Standard output first, then standard error, whatever the order of writing.
        {DASH_PROGRAMM " -c 'echo e >&2; echo o' 2>&1", nullptr, "o\ne\n"},
        {DASH_PROGRAMM " -c 'exit 42'; echo $?", nullptr, "42\n"},
        // The program ends without reading its piped input: no failure.
        {"seq 1 300000 | " DASH_PROGRAMM " -c 'exit 0'; echo $?", nullptr, "0\n"},
    };
    for (const auto& f : faelle) {
        std::string ein = f.eingabe ? f.eingabe : "";
        Lauf l = testhilfe::shell(f.skript, fx.o.pfad, f.eingabe ? &ein : nullptr);
        EXPECT_EQ(l.aus, f.aus) << f.skript;
    }
}

TEST(ShellLauf, ProgrammSuche) {
    Fixture fx;
    fx.o.datei("bin1/tool.cmd", "x");
    fx.o.datei("bin2/tool", "#!/bin/sh\necho skript-tool $1\n");
    fx.o.datei("bin3/nurbatch.bat", "x");
    fx.o.datei("bin2/ohne", "kein shebang\n");
    fx.o.datei("run.sh", "echo lauf $#\n");
    std::string pfad = (fx.o.pfad / "bin1").string() + ":" + (fx.o.pfad / "bin2").string() + ":" +
                       (fx.o.pfad / "bin3").string();
    struct Fall {
        const char* skript;
        std::string aus;
        std::string err;
    } faelle[] = {
        {"tool a", "skript-tool a\n", ""},
        {"nurbatch; echo $?", "126\n",
         "sh: nurbatch: " + (fx.o.pfad / "bin3/nurbatch.bat").string() +
             " ist eine .cmd/.bat-Datei \xE2\x80\x93 die braucht cmd.exe, das startet die App nie.\n"},
        {"ohne; echo $?", "127\n", "sh: ohne: Befehl nicht gefunden\n"},
        {"./run.sh a b", "lauf 2\n", ""},
        {"type cd; which cd; command -v cd", "cd ist ein eingebauter Befehl\ncd\ncd\n", ""},
        {"type gibtsnicht; echo $?; which gibtsnicht; echo $?", "1\n1\n",
         "type: gibtsnicht: nicht gefunden\n"},
        {"type tool", "tool ist " + (fx.o.pfad / "bin2/tool").string() + "\n", ""},
    };
    for (const auto& f : faelle) {
        eigen_sh::ShellOptionen opt;
        opt.pfad = pfad;
        auto e = eigen_sh::ausfuehren(f.skript, fx.o.pfad, opt);
        EXPECT_EQ(e.ausgabe, f.aus) << f.skript;
        EXPECT_EQ(e.fehler, f.err) << f.skript;
    }
}

TEST(ShellLauf, ProgrammSucheKopfzeilen) {
    testhilfe::Ordner o;
    std::filesystem::create_directories(o.pfad / "bin");
    std::filesystem::copy_file("/bin/cat", o.pfad / "bin/katze");
    o.datei("run.sh", "#!/usr/bin/env katze\nInhalt\n");
    o.datei("leerzeichen", "#!  /usr/bin/env   bash  \necho als Skript\n");
    o.datei("nurenv.sh", "#!/usr/bin/env\necho nurenv\n");
    o.datei("nurenv", "#!/usr/bin/env\necho nurenv\n");
    o.datei("bom.sh", "\xEF\xBB\xBF#!/usr/bin/env katze\necho bom\n");
    o.datei("build.cmd", "x");
    o.datei("build.cmd.exe", "x");
    o.datei("tool.exe", "x");
    o.datei("powershell.exe", "x");
    o.datei("bin/schleife", "#!/usr/bin/env schleife\n");
    ::chmod((o.pfad / "bin/schleife").c_str(), 0755);
    std::string p = o.pfad.string();
    struct Fall {
        const char* skript;
        std::string aus;
        std::string err;
    } faelle[] = {
        {"./run.sh", "#!/usr/bin/env katze\nInhalt\n", ""},
        {"./leerzeichen", "als Skript\n", ""},
        {"./nurenv.sh; ./nurenv; echo $?", "nurenv\n127\n", "sh: ./nurenv: Befehl nicht gefunden\n"},
        // A byte-order mark hides the "#!" line: the file runs as a script of this shell.
        {"./bom.sh", "bom\n", "sh: \xEF\xBB\xBF#!/usr/bin/env: Befehl nicht gefunden\n"},
        {"./build.cmd; echo $?", "126\n",
         "sh: ./build.cmd: " + p +
             "/./build.cmd ist eine .cmd/.bat-Datei \xE2\x80\x93 die braucht cmd.exe, das startet "
             "die App nie.\n"},
        {"type ./tool", "./tool ist " + p + "/./tool.exe\n", ""},
        {"./powershell.exe; echo $?", "127\n",
         "sh: " + p + "/./powershell.exe: Datei oder Ordner nicht gefunden\n"},
        {"schleife; echo $?", "127\n", "sh: schleife: Befehl nicht gefunden\n"},
        {"npm; echo $?", "127\n", "sh: npm: Befehl nicht gefunden\n"},
    };
    for (const auto& f : faelle) {
        eigen_sh::ShellOptionen opt;
        opt.pfad = p + "/bin";
        auto e = eigen_sh::ausfuehren(f.skript, o.pfad, opt);
        EXPECT_EQ(e.ausgabe, f.aus) << f.skript;
        EXPECT_EQ(e.fehler, f.err) << f.skript;
    }
    // A node program next to npm's script folder: npm runs through node with npm's script as first argument.
    std::filesystem::copy_file("/bin/echo", o.pfad / "bin/node");
    {
        eigen_sh::ShellOptionen ohne;
        ohne.pfad = p + "/bin";
        // Without npm's script beside node, npm is looked up on PATH like any other program.
        EXPECT_EQ(eigen_sh::ausfuehren("npm; echo $?", o.pfad, ohne).ausgabe, "127\n");
    }
    std::filesystem::create_directories(o.pfad / "bin/node_modules/npm/bin");
    std::ofstream(o.pfad / "bin/node_modules/npm/bin/npm-cli.js") << "";
    eigen_sh::ShellOptionen opt;
    opt.pfad = p + "/bin";
    auto e = eigen_sh::ausfuehren("npm install", o.pfad, opt);
    EXPECT_EQ(e.ausgabe, p + "/bin/node_modules/npm/bin/npm-cli.js install\n");
}

TEST(ShellLauf, ZustandAusDerUmgebung) {
    testhilfe::Ordner o;
    const char* home = std::getenv("HOME");
    std::string alt = home ? home : "";
    ::unsetenv("HOME");
    ::setenv("USERPROFILE", "/profil", 1);
    auto z = eigen_sh::zustand_neu(o.pfad, {});
    ::setenv("HOME", "/eigen", 1);
    auto z2 = eigen_sh::zustand_neu(o.pfad, {});
    ::unsetenv("USERPROFILE");
    if (home)
        ::setenv("HOME", alt.c_str(), 1);
    EXPECT_EQ(*z.variable("HOME"), "/profil");
    EXPECT_EQ(*z2.variable("HOME"), "/eigen");
    EXPECT_EQ(*z.variable("PWD"), o.pfad.string());
    EXPECT_TRUE(z.lokal.empty());
}

TEST(ShellLauf, DirekterAufruf) {
    testhilfe::Ordner o;
    auto d = eigen_sh::direkt_aufruf("ls 'a b' c", o.pfad, "/bin:/usr/bin");
    EXPECT_FALSE(d.has_value()) << "ls ist eingebaut";
    d = eigen_sh::direkt_aufruf("od 'a b' c", o.pfad, "/usr/bin:/bin");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->programm.filename(), "od");
    EXPECT_EQ(d->argumente, (std::vector<std::string>{"a b", "c"}));
    for (const char* text : {"od | od", "X=1 od", "od > x", "od $(echo)", "echo hi", "if", "nichtda_xyz"})
        EXPECT_FALSE(eigen_sh::direkt_aufruf(text, o.pfad, "/usr/bin:/bin").has_value()) << text;
}

} // namespace

namespace {

// The embedding program's check sees the words a command really runs with, wherever it stands.
TEST(ShellLauf, PruefungSiehtJedenEinfachenBefehl) {
    testhilfe::Ordner o;
    std::vector<std::string> gesehen;
    eigen_sh::ShellOptionen opt;
    opt.zeitlimit_s = 30;
    opt.pruefung = std::make_shared<eigen_sh::BefehlPruefung>(
        [&gesehen](const std::vector<std::string>& w) -> std::optional<std::string> {
            std::string zeile;
            for (const auto& t : w)
                zeile += (zeile.empty() ? "" : " ") + t;
            gesehen.push_back(zeile);
            if (w[0] == "rm")
                return std::string("Durch Regel verboten: shell(rm *)");
            return std::nullopt;
        });
    const char* faelle[] = {
        "command rm ziel/a",
        "eval 'rm ziel/a'",
        "x=rm; $x ziel/a",
        "sh -c 'rm ziel/a'",
        "bash -c 'rm -r ziel'",
        "echo $(rm ziel/a)",
        "find ziel -name a -delete",
        "exec rm ziel/a",
        "env X=1 rm ziel/a",
        "echo ziel/a | xargs rm",
        "if true; then `rm ziel/a`; fi",
        "rm ziel/a & wait",
    };
    for (const char* skript : faelle) {
        o.datei("ziel/a", "bleibt\n");
        gesehen.clear();
        auto e = eigen_sh::ausfuehren(skript, o.pfad, opt);
        EXPECT_EQ(o.lesen("ziel/a"), "bleibt\n") << skript;
        EXPECT_NE(e.fehler.find(": Durch Regel verboten: shell(rm *)\n"), std::string::npos)
            << skript << ": " << e.fehler;
    }
    // What is not refused runs, and the check saw it expanded.
    gesehen.clear();
    auto e = eigen_sh::ausfuehren("d=ziel; cat $d/a", o.pfad, opt);
    EXPECT_EQ(e.ausgabe, "bleibt\n");
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(gesehen, (std::vector<std::string>{"cat ziel/a"}));
}

} // namespace

namespace {

// Output that goes to a file is not held to the bound of captured output: built-ins write it out as
// it grows, programs write into the file themselves.
TEST(ShellLauf, UmleitungInDateiOhnePuffergrenze) {
    testhilfe::Ordner o;
    const size_t gross = eigen_sh::PUFFER_GRENZE + (size_t{4} << 20);
    std::ofstream(o.pfad / "gross", std::ios::binary) << std::string(gross, 'x');
    const std::string zahl = std::to_string(gross);
    const std::pair<std::string, size_t> faelle[] = {
        {"cat gross > kopie", gross},
        {"{ cat gross; echo ende; } > kopie", gross + 5},
        {"echo vorn > kopie; cat gross >> kopie", gross + 5},
        {"/usr/bin/head -c " + zahl + " /dev/zero > kopie", gross},
        {"(echo vorn; /usr/bin/head -c " + zahl + " gross) > kopie 2>&1", gross + 5},
    };
    for (const auto& [skript, groesse] : faelle) {
        std::filesystem::remove(o.pfad / "kopie");
        auto l = testhilfe::shell(skript, o.pfad);
        EXPECT_EQ(l.code, 0) << skript << ": " << l.err;
        EXPECT_EQ(std::filesystem::file_size(o.pfad / "kopie"), groesse) << skript;
    }
    // What goes to the caller stays bounded.
    auto l = testhilfe::shell("cat gross", o.pfad);
    EXPECT_EQ(l.aus.size(), eigen_sh::PUFFER_GRENZE);
}

} // namespace

namespace {

// A list ended by "&" runs beside what follows; `wait` takes its status and output, `$!` names it
// and `kill` stops it. A job's output joins the script's when it is waited for, so the order does
// not depend on timing (dash would print the a of the last case first or second).
TEST(ShellLauf, HintergrundUndWait) {
    testhilfe::Ordner o;
    struct Fall {
        const char* skript;
        const char* aus;
    };
    const Fall faelle[] = {
        {"(sleep 0.3; echo spaet) & echo frueh; wait $!; echo st=$?", "frueh\nspaet\nst=0\n"},
        {"(exit 3) & wait $!; echo $?", "3\n"},
        {"false & true & wait; echo $?", "0\n"},
        {"sleep 30 & kill $!; wait $!; echo $?", "143\n"},
        {"/bin/sleep 30 & kill %1; wait %1; echo $?", "143\n"},
        {"x=1; x=2 & wait; echo $x", "1\n"},
        {"echo a & echo b; wait", "b\na\n"},
        {"{ sleep 0.2; echo spaet; } > datei & wait; cat datei", "spaet\n"},
        // The script ends when its jobs have ended.
        {"(sleep 0.3; echo zuletzt) & echo zuerst", "zuerst\nzuletzt\n"},
    };
    for (const auto& f : faelle) {
        auto l = testhilfe::shell(f.skript, o.pfad);
        EXPECT_EQ(l.aus, f.aus) << f.skript << ": " << l.err;
        EXPECT_EQ(l.code, 0) << f.skript;
    }
    auto l = testhilfe::shell("wait %4; echo $?; wait 12345", o.pfad);
    EXPECT_EQ(l.aus, "127\n");
    EXPECT_EQ(l.code, 127);
    EXPECT_EQ(l.err, "sh: wait: %4: kein solcher Auftrag\nsh: wait: 12345: kein solcher Auftrag\n");
}

// Jobs run at the same time: ten built-in and ten program sleeps of a second take about one.
TEST(ShellLauf, HintergrundLaeuftNebeneinander) {
    testhilfe::Ordner o;
    for (const char* skript : {"for i in 1 2 3 4 5 6 7 8 9 10; do sleep 1 & done; wait",
                               "for i in 1 2 3 4 5 6 7 8 9 10; do /bin/sleep 1 & done; wait"}) {
        auto start = std::chrono::steady_clock::now();
        auto l = testhilfe::shell(skript, o.pfad);
        auto dauer = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(l.code, 0) << skript << ": " << l.err;
        EXPECT_GE(dauer, std::chrono::milliseconds(950)) << skript;
        EXPECT_LT(dauer, std::chrono::seconds(4)) << skript;
    }
}

// A job sees the run's time limit: a run over it stops its jobs too.
TEST(ShellLauf, HintergrundEndetMitDemZeitlimit) {
    testhilfe::Ordner o;
    eigen_sh::ShellOptionen opt;
    opt.zeitlimit_s = 1;
    auto start = std::chrono::steady_clock::now();
    auto e = eigen_sh::ausfuehren("sleep 30 & /bin/sleep 30 & wait; echo nie", o.pfad, opt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(e.code, -1);
    EXPECT_TRUE(e.zeitlimit);
    EXPECT_EQ(e.ausgabe, "");
}

} // namespace
