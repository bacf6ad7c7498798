// grep, find, ls, rm, cp and mv on fixture folders made by the test, and the file tree helpers.
#include "basis/basis.hpp"
#include "eigen_sh/befehle.hpp"
#include "hilfe.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Fall {
    const char* skript;
    const char* aus;
    const char* err;
    int code;
    const char* eingabe = nullptr;
};

void baum(const testhilfe::Ordner& o) {
    o.datei("obst.txt", "apfel\nBirne\napfelmus\n");
    o.datei("zwei.txt", "Apfel\nkirsche\n");
    o.datei("crlf.txt", "apfel\r\nbirne\r\n");
    o.datei("bin.dat", std::string("apfel\0", 6));
    o.datei("src/a.txt", "apfel im ordner\n");
    o.datei("src/tief/b.md", "apfel tief\n");
    o.datei("src/node_modules/c.txt", "apfel modul\n");
    o.datei("src/Big.txt", "x\n");
    o.datei(".versteckt", "v\n");
    ::symlink("src", (o.pfad / "verweis").c_str());
}

void pruefen(const std::vector<Fall>& faelle) {
    for (const auto& f : faelle) {
        testhilfe::Ordner o;
        baum(o);
        std::string ein = f.eingabe ? f.eingabe : "";
        testhilfe::Lauf l = testhilfe::shell(f.skript, o.pfad, f.eingabe ? &ein : nullptr);
        // "$O" in an expected error text stands for the fixture folder.
        std::string err = f.err;
        for (size_t p = err.find("$O"); p != std::string::npos; p = err.find("$O"))
            err.replace(p, 2, o.pfad.string());
        EXPECT_EQ(l.aus, f.aus) << f.skript;
        EXPECT_EQ(l.err, err) << f.skript;
        EXPECT_EQ(l.code, f.code) << f.skript;
    }
}

TEST(Grep, Optionen) {
    pruefen({
        {"grep apfel obst.txt", "apfel\napfelmus\n", "", 0},
        {"grep -x apfel obst.txt; grep -v apfel obst.txt; grep -c apfel obst.txt", "apfel\nBirne\n2\n", "",
         0},
        {"grep -n apfel obst.txt", "1:apfel\n3:apfelmus\n", "", 0},
        {"grep -i APFEL zwei.txt; grep -w apfel obst.txt", "Apfel\napfel\n", "", 0},
        {"grep -o 'p[a-z]' obst.txt", "pf\npf\n", "", 0},
        {"grep -on 'e' obst.txt", "1:e\n2:e\n3:e\n", "", 0},
        {"grep -ov apfel obst.txt", "Birne\n", "", 0},
        {"grep apfel obst.txt zwei.txt; grep -h apfel obst.txt zwei.txt",
         "obst.txt:apfel\nobst.txt:apfelmus\napfel\napfelmus\n", "", 0},
        {"grep -H -n Birne obst.txt", "obst.txt:2:Birne\n", "", 0},
        {"grep -m 1 apfel obst.txt; grep -m 0 apfel obst.txt; grep -m x apfel obst.txt | wc -l",
         "apfel\napfel\n2\n", "", 0},
        {"grep -c -m 1 apfel obst.txt", "1\n", "", 0},
        {"grep -l apfel obst.txt zwei.txt crlf.txt; grep -L apfel obst.txt zwei.txt",
         "obst.txt\ncrlf.txt\nzwei.txt\n", "", 0},
        {"grep -l -c apfel obst.txt zwei.txt", "obst.txt\nzwei.txt:0\n", "", 0},
        // -L writes only names, never the selected lines of the other inputs.
        {"grep -L apfel obst.txt zwei.txt; grep -L -c apfel obst.txt zwei.txt",
         "zwei.txt\nobst.txt:2\nzwei.txt\n", "", 0},
        {"grep -c gibtsnicht obst.txt", "0\n", "", 1},
        {"grep -q apfel obst.txt fehlt; echo $?", "0\n", "grep: fehlt: Datei oder Ordner nicht gefunden\n",
         0},
        {"grep -q apfel fehlt obst.txt", "", "grep: fehlt: Datei oder Ordner nicht gefunden\n", 0},
        {"grep apfel fehlt obst.txt", "apfel\napfelmus\n", "grep: fehlt: Datei oder Ordner nicht gefunden\n",
         0},
        {"grep Birne fehlt obst.txt", "Birne\n", "grep: fehlt: Datei oder Ordner nicht gefunden\n", 0},
        {"grep nichts fehlt obst.txt", "", "grep: fehlt: Datei oder Ordner nicht gefunden\n", 2},
        {"grep -s nichts fehlt obst.txt", "", "", 2},
        {"grep apfel src", "", "grep: src: ist ein Ordner\n", 1},
        {"grep -x birne crlf.txt | od -c | head -n 1", "0000000   b   i   r   n   e  \\n\n", "", 0},
        {"grep apfel", "apfel 1\n", "", 0, "apfel 1\nbirne\n"},
        {"grep -H apfel - -", "(Eingabe):apfel\n", "", 0, "apfel\n"},
        {"grep", "", "grep: Muster fehlt\n", 1},
        {"grep -i", "", "grep: Muster fehlt\n", 1},
        {"grep -e a -e Birne obst.txt", "Birne\n", "", 0},
        {"grep -A 2 Birne obst.txt", "Birne\n", "", 0},
        {"grep 'a(' obst.txt; grep -E 'a(' obst.txt", "", "grep: falsches Muster: missing ): (?:a()\n", 1},
        {"grep --color=auto a", "", "unbekannte Option --color=auto\n", 1},
        {"grep 'apfel|Birne' obst.txt; egrep 'apfel|Birne' obst.txt | wc -l", "3\n", "", 0},
        {"fgrep a.f obst.txt; echo $?; egrep -F 'l|B' obst.txt; echo $?", "1\n1\n", "", 0},
        {"grep 'ap\\(fel\\)\\{1\\}mus' obst.txt", "apfelmus\n", "", 0},
        {"grep --reverse apfel obst.txt", "obst.txt:apfel\nobst.txt:apfelmus\n", "", 0},
        {"grep '\xEF\xBF\xBD' -",
         "a\xEF\xBF\xBD"
         "b\n",
         "", 0,
         "a\xFF"
         "b\n"},
    });
}

TEST(Grep, Rekursiv) {
    pruefen({
        {"grep -r apfel src",
         "src/a.txt:apfel im ordner\nsrc/node_modules/c.txt:apfel modul\nsrc/tief/b.md:apfel tief\n", "", 0},
        {"grep -r --include=*.txt --exclude-dir=node_modules apfel",
         "./crlf.txt:apfel\n./obst.txt:apfel\n./obst.txt:apfelmus\n./src/a.txt:apfel im ordner\n", "", 0},
        {"grep -rl apfel src/", "src/a.txt\nsrc/node_modules/c.txt\nsrc/tief/b.md\n", "", 0},
        {"grep -r apfel bin.dat; grep apfel bin.dat | wc -c", "7\n", "", 0},
    });
}

TEST(Find, Ausdruecke) {
    pruefen({
        {"find src",
         "src\nsrc/Big.txt\nsrc/a.txt\nsrc/node_modules\nsrc/node_modules/c.txt\nsrc/tief\nsrc/tief/b.md\n",
         "", 0},
        {"find src -maxdepth 0; find src -mindepth 1 -maxdepth 1",
         "src\nsrc/Big.txt\nsrc/a.txt\nsrc/node_modules\nsrc/tief\n", "", 0},
        {"find ./src/ -maxdepth 1 -type d", "./src/\n./src/node_modules\n./src/tief\n", "", 0},
        {"find src -name '*.txt' ! -name a.txt", "src/Big.txt\nsrc/node_modules/c.txt\n", "", 0},
        {"find src -iname 'BIG*'; find src ! ! -name b.md; find src -name b.md -not",
         "src/Big.txt\nsrc/tief/b.md\n"
         "src/tief/b.md\n",
         "", 0},
        {"find . -path '*tief*' -type f", "./src/tief/b.md\n", "", 0},
        {"find . -maxdepth 1 -type l; find verweis", "./verweis\nverweis\n", "", 0},
        {"find fehlt src -name b.md", "src/tief/b.md\n", "find: fehlt: Datei oder Ordner nicht gefunden\n",
         1},
        {"find . -o -name x", "",
         "find: -o: nicht unterstuetzt (eingebaut: -name -iname -path -type -maxdepth -mindepth "
         "-not -delete)\n",
         1},
        {"find . -name", "", "find: -name braucht einen Wert\n", 1},
        {"find . -maxdepth -1", "", "find: -maxdepth braucht eine Zahl\n", 1},
        {"find src/tief -delete; [ -e src/tief ] || echo weg; [ -e src/a.txt ] && echo rest", "weg\nrest\n",
         "", 0},
        {"find src -name '*.md' -delete; find src -type f | wc -l", "3\n", "", 0},
    });
}

TEST(Ls, Formen) {
    pruefen({
        {"ls", "bin.dat\ncrlf.txt\nobst.txt\nsrc\nverweis\nzwei.txt\n", "", 0},
        {"ls -a src", ".\n..\nBig.txt\na.txt\nnode_modules\ntief\n", "", 0},
        {"ls -A | head -n 1", ".versteckt\n", "", 0},
        {"ls src/tief src/node_modules", "src/node_modules:\nc.txt\n\nsrc/tief:\nb.md\n", "", 0},
        {"ls obst.txt src/tief", "obst.txt\n\nsrc/tief:\nb.md\n", "", 0},
        {"ls -d src src/a.txt", "src\nsrc/a.txt\n", "", 0},
        {"mkdir leer; ls -l leer", "total 0\n", "", 0},
        {"ls -l obst.txt | cut -c 1-21", "-rw-r--r--         21\n", "", 0},
        {"ls -ld src | cut -c 1-10; chmod a-w obst.txt; ls -l obst.txt | cut -c 1-10",
         "drwxr-xr-x\n-r--r--r--\n", "", 0},
        {"ls fehlt obst.txt", "obst.txt\n", "ls: fehlt: Datei oder Ordner nicht gefunden\n", 2},
        {"ls --zzz", "", "unbekannte Option --zzz\n", 1},
    });
}

TEST(Rm, Operanden) {
    pruefen({
        {"rm obst.txt; [ -e obst.txt ] || echo weg", "weg\n", "", 0},
        {"rm -rf . ; rm -rf ..; rm -r src/..; rm ''; ls | wc -l", "6\n",
         "rm: '.' wird nicht geloescht\nrm: '..' wird nicht geloescht\nrm: 'src/..' wird nicht geloescht\n"
         "rm: '' wird nicht geloescht\n",
         0},
        {"rm /", "", "rm: '/' wird nicht geloescht\n", 1},
        {"rm -f fehlt; echo $?; rm fehlt", "0\n", "rm: fehlt: Datei oder Ordner nicht gefunden\n", 1},
        {"rm src", "", "rm: src: ist ein Ordner (-r fehlt)\n", 1},
        {"mkdir leer; rm -d leer; [ -e leer ] || echo weg", "weg\n", "", 0},
        {"rm", "", "rm: Datei fehlt\n", 1},
        {"rm -f", "", "", 0},
        {"rm verweis; [ -d src ] && echo ziel-da", "ziel-da\n", "", 0},
        {"chmod a-w src/tief; rm -r src; [ -e src ] || echo weg", "weg\n", "", 0},
    });
}

TEST(CpMv, Operanden) {
    pruefen({
        {"cp obst.txt neu; cat neu | wc -l", "3\n", "", 0},
        {"cp obst.txt zwei.txt; cat zwei.txt | head -n 1", "apfel\n", "", 0},
        {"cp -n obst.txt zwei.txt; echo $?; head -n 1 zwei.txt", "0\nApfel\n", "", 0},
        {"cp src kopie", "", "cp: -r nicht angegeben; Ordner '$O/src' ausgelassen\n", 1},
        {"cp -r src kopie; find kopie | wc -l", "7\n", "", 0},
        {"cp -r src src/tief/x", "", "cp: '$O/src' kann nicht in sich selbst kopiert werden\n", 1},
        {"cp -r src srcb; [ -d srcb/tief ] && echo ok", "ok\n", "", 0},
        {"cp obst.txt zwei.txt crlf.txt", "", "cp: Ziel 'crlf.txt' ist kein Ordner\n", 1},
        {"cp obst.txt", "", "cp: Quelle und Ziel fehlen\n", 1},
        {"mkdir z; cp obst.txt src/ z; ls z", "obst.txt\n",
         "cp: -r nicht angegeben; Ordner '$O/src/' ausgelassen\n", 0},
        {"cp fehlt x", "", "cp: $O/fehlt: Datei oder Ordner nicht gefunden\n", 1},
        {"cp obst.txt nichtda/x", "", "cp: $O/nichtda/x: Datei oder Ordner nicht gefunden\n", 1},
        {"mv obst.txt zwei.txt; cat zwei.txt | wc -l; [ -e obst.txt ] || echo weg", "3\nweg\n", "", 0},
        {"mkdir z; mv fehlt obst.txt src/ z; echo $?; ls z", "1\nobst.txt\nsrc\n",
         "mv: fehlt: Datei oder Ordner nicht gefunden\n", 0},
        {"mv src neu; [ -f neu/tief/b.md ] && echo ok", "ok\n", "", 0},
    });
}

// Only git writes in a repository's .git folder: its config and hooks name programs that git runs.
TEST(GitOrdner, SchreibendeBefehleLassenIhnUnveraendert) {
    const std::vector<std::string> skripte = {
        "echo x > .git/config",
        "echo x >> .git/config",
        "printf '[filter]' | tee .git/config",
        "printf 'b\\na\\n' | sort -o .git/config",
        "touch .git/neu",
        "mkdir .git/hooks",
        "mkdir -p sub/.git/hooks",
        "cp boese .git/config",
        "cp -r vorlage kopie",
        "mv boese .git/config",
        "mv .git/config weg",
        "rm -f .git/config",
        "rm -r .git",
        "mv vorlage/.git sub.git; mv sub.git .git/modules",
        "cd .git && echo x > config",
        "echo x > g/config",
        "echo x > c",
    };
    for (const auto& skript : skripte) {
        testhilfe::Ordner o;
        o.datei(".git/config", "[core]\n");
        o.datei("vorlage/.git/config", "[filter \"p\"]\n");
        o.datei("boese", "[filter \"p\"]\n");
        ::symlink(".git", (o.pfad / "g").c_str());
        ::symlink(".git/config", (o.pfad / "c").c_str());
        testhilfe::Lauf l = testhilfe::shell(skript, o.pfad);
        EXPECT_NE(l.err.find(basis::GIT_ORDNER_GESPERRT), std::string::npos) << skript << ": " << l.err;
        EXPECT_NE(l.code, 0) << skript;
        EXPECT_EQ(o.lesen(".git/config"), "[core]\n") << skript;
        std::vector<std::string> namen;
        for (const auto& e : fs::recursive_directory_iterator(o.pfad / ".git"))
            namen.push_back(e.path().filename().string());
        EXPECT_EQ(namen, std::vector<std::string>{"config"}) << skript;
        EXPECT_FALSE(fs::exists(o.pfad / "kopie" / ".git")) << skript;
        EXPECT_FALSE(fs::exists(o.pfad / "sub" / ".git")) << skript;
    }
    // Names that only resemble it stay writable.
    testhilfe::Ordner o;
    testhilfe::Lauf l =
        testhilfe::shell("echo x > .gitignore && echo y > a.git && mkdir .github && touch .github/w", o.pfad);
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(l.code, 0);
    EXPECT_EQ(o.lesen("a.git"), "y\n");
}

TEST(Dateibaum, Hilfen) {
    testhilfe::Ordner o;
    baum(o);
    using eigen_sh::befehle::GefundeneDatei;
    std::vector<GefundeneDatei> liste;
    eigen_sh::befehle::dateien_sammeln(o.pfad / "src", "src/", liste, std::string("node_modules"));
    std::vector<std::string> anzeigen;
    for (auto& g : liste)
        anzeigen.push_back(g.anzeige);
    EXPECT_EQ(anzeigen, (std::vector<std::string>{"src/Big.txt", "src/a.txt", "src/tief/b.md"}));
    // A file named like the excluded folder is still collected; links are not followed.
    o.datei("x/node_modules", "");
    ::symlink("../src", (o.pfad / "x/link").c_str());
    liste.clear();
    eigen_sh::befehle::dateien_sammeln(o.pfad / "x", "x", liste, std::string("node_modules"));
    ASSERT_EQ(liste.size(), 1u);
    EXPECT_EQ(liste[0].anzeige, "x/node_modules");
    // Copying a into ab is allowed (component comparison), a into a/b is not.
    o.datei("a/f", "1");
    EXPECT_FALSE(eigen_sh::befehle::kopieren(o.pfad / "a", o.pfad / "ab", true).has_value());
    EXPECT_TRUE(eigen_sh::befehle::kopieren(o.pfad / "a", o.pfad / "a/b", true).has_value());
    // A tree with read-only folders inside is still removed.
    o.datei("ro/inner/f", "1");
    ::chmod((o.pfad / "ro/inner").c_str(), 0500);
    ::chmod((o.pfad / "ro").c_str(), 0500);
    EXPECT_FALSE(eigen_sh::befehle::baum_entfernen(o.pfad / "ro"));
    EXPECT_FALSE(fs::exists(o.pfad / "ro"));
}

} // namespace
