// Repository layer: discovery, refs, configuration, ignore rules, revisions and the command line entry.
#include "hilfen.hpp"

#include <chrono>
#include <cstdlib>

namespace eigen_git::test {
namespace {

namespace fs = std::filesystem;
using namespace befehle;

class GitRepo : public GitTest {
  protected:
    ObjektId commit(const std::string& nachricht, std::vector<ObjektId> eltern = {}) {
        auto r = oeffnen();
        objekte::CommitDaten c;
        c.baum = *objekte::baum_schreiben(r.sp(), {});
        c.eltern = std::move(eltern);
        c.autor = c.committer = "A <a> 1 +0000";
        c.nachricht = nachricht + "\n";
        return *objekte::objekt_schreiben(r.sp(), "commit", objekte::commit_serialisieren(c));
    }
};

TEST_F(GitRepo, RepositorySuche) {
    eigen("git init -q");
    fs::create_directories(repo_ordner / "a" / "b");
    fs::create_directories(repo_ordner / "leer" / ".git"); // a .git folder without HEAD is passed over
    auto r = repo::repo_finden(repo_ordner / "a" / "b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->arbeitsbaum, repo_ordner);
    EXPECT_EQ(repo::repo_finden(repo_ordner / "leer")->arbeitsbaum, repo_ordner);
    struct Fall {
        std::string inhalt;
        std::optional<fs::path> git;
    };
    const Fall faelle[] = {
        {"gitdir: ../main/.git/worktrees/x\n", repo_ordner / "wt" / "../main/.git/worktrees/x"},
        {"  gitdir: /abs/git  \n", fs::path("/abs/git")},
        {"irgendwas", std::nullopt},
    };
    fs::create_directories(repo_ordner / "wt" / "unter");
    for (const auto& f : faelle) {
        datei_setzen(repo_ordner / "wt" / ".git", f.inhalt);
        auto w = repo::repo_finden(repo_ordner / "wt" / "unter");
        ASSERT_EQ(w.has_value(), f.git.has_value()) << f.inhalt;
        if (w) {
            EXPECT_EQ(w->arbeitsbaum, repo_ordner / "wt");
            EXPECT_EQ(w->git_ordner, *f.git);
        }
    }
    EXPECT_FALSE(repo::repo_finden(wurzel / "home"));
    auto a = eigen("git status", repo_ordner / "wt");
    EXPECT_EQ(a.code, 128);
    EXPECT_EQ(a.err, "fatal: not a git repository (or any of the parent directories): .git\n");
    EXPECT_EQ(kurz_id(*id_aus_hex("0abcdef012345678901234567890123456789012")), "0abcdef");
    EXPECT_EQ(fehler_ausgabe(1, "fatal: x").err, "fatal: x\n");
    EXPECT_EQ(fehler_ausgabe(1, "y\n").err, "y\n");
    EXPECT_EQ(fehler_ausgabe(1, "").err, "");
}

TEST_F(GitRepo, HeadUndRefs) {
    eigen("git init -q");
    auto r = oeffnen();
    ObjektId c1 = commit("eins");
    ObjektId c2 = commit("zwei", {c1});
    ObjektId tag = *objekte::objekt_schreiben(r.sp(), "tag", "object " + id_hex(c1) + "\ntype commit\n\nt\n");
    fs::path g = r.git_ordner;
    EXPECT_FALSE(repo::head_id(r)) << "unborn branch";
    EXPECT_TRUE(repo::head_dateien(r).empty());
    struct KopfFall {
        std::string text;
        bool symbolisch;
        std::string ref;
        std::string id;
    };
    std::string gross = id_hex(c1);
    for (char& c : gross)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const KopfFall kopf[] = {
        {"ref:refs/heads/x\n", true, "refs/heads/x", ""},
        {"ref: refs/remotes/origin/main\n", true, "refs/remotes/origin/main", ""},
        {gross + "\n", false, "", id_hex(c1)},
        {"kaputt", false, "", std::string(40, '0')},
    };
    for (const auto& f : kopf) {
        datei_setzen(g / "HEAD", f.text);
        auto h = repo::head_lesen(r);
        EXPECT_EQ(h.symbolisch, f.symbolisch) << f.text;
        EXPECT_EQ(h.ref, f.ref);
        if (!f.symbolisch) {
            EXPECT_EQ(id_hex(h.id), f.id);
        }
    }
    datei_setzen(g / "HEAD", "ref: refs/remotes/origin/main\n");
    EXPECT_EQ(repo::aktueller_zweig(r), "refs/remotes/origin/main");
    fs::remove(g / "HEAD");
    EXPECT_EQ(repo::head_lesen(r).id, ObjektId{});
    datei_setzen(g / "HEAD", "ref: refs/heads/main\n");
    // packed-refs with a peeled line; loose refs win; a loose ref that is not an id hides the packed one.
    datei_setzen(g / "packed-refs", "# pack-refs with: peeled fully-peeled sorted \n" + id_hex(c1) +
                                        " refs/heads/main\r\n" + id_hex(tag) + " refs/tags/v1\n^" +
                                        id_hex(c1) + "\n" + id_hex(c1) + " refs/heads/nur-gepackt\n" +
                                        id_hex(c1) + " refs/heads/verdeckt\n");
    EXPECT_EQ(repo::ref_aufloesen(r, "refs/tags/v1"), tag);
    EXPECT_EQ(repo::ref_aufloesen(r, "refs/heads/main"), c1);
    ASSERT_FALSE(repo::ref_schreiben(r, "refs/heads/main", c2));
    ASSERT_FALSE(repo::ref_schreiben(r, "refs/heads/feature/x", c2));
    datei_setzen(g / "refs" / "heads" / "verdeckt", "kein id\n");
    datei_setzen(g / "refs" / "heads" / "selbst", "ref: refs/heads/selbst\n");
    datei_setzen(g / "refs" / "heads" / "kreis1", "ref: refs/heads/kreis2\n");
    datei_setzen(g / "refs" / "heads" / "kreis2", "ref: refs/heads/kreis1\n");
    EXPECT_EQ(repo::ref_aufloesen(r, "refs/heads/verdeckt"), std::nullopt);
    EXPECT_EQ(repo::ref_aufloesen(r, "refs/heads/selbst"), std::nullopt);
    EXPECT_EQ(repo::ref_aufloesen(r, "refs/heads/kreis1"), std::nullopt);
    auto liste = repo::refs_auflisten(r, "refs/heads/");
    std::vector<std::string> namen;
    for (const auto& [n, _] : liste)
        namen.push_back(n);
    // A loose file without an id leaves the packed value in the listing, though it hides it on lookup.
    EXPECT_EQ(namen, (std::vector<std::string>{"refs/heads/feature/x", "refs/heads/main",
                                               "refs/heads/nur-gepackt", "refs/heads/verdeckt"}));
    EXPECT_EQ(liste["refs/heads/main"], c2);
    // Deleting a packed branch drops its line and the peel lines after it, LF endings everywhere.
    ASSERT_FALSE(repo::ref_loeschen(r, "refs/tags/v1"));
    ASSERT_FALSE(repo::ref_loeschen(r, "refs/heads/main"));
    EXPECT_EQ(datei_inhalt(g / "packed-refs"), "# pack-refs with: peeled fully-peeled sorted \n" +
                                                   id_hex(c1) + " refs/heads/nur-gepackt\n" + id_hex(c1) +
                                                   " refs/heads/verdeckt\n");
    EXPECT_FALSE(repo::ref_aufloesen(r, "refs/heads/main"));
    // Committing on a branch without a ref file creates it with its folders.
    datei_setzen(g / "HEAD", "ref: refs/heads/neu/tief\n");
    ASSERT_FALSE(repo::head_nachfuehren(r, c2));
    EXPECT_EQ(datei_inhalt(g / "refs" / "heads" / "neu" / "tief"), id_hex(c2) + "\n");
}

TEST_F(GitRepo, RevisionenAufloesen) {
    eigen("git init -q");
    auto r = oeffnen();
    EXPECT_FALSE(repo::revision_aufloesen(r, "HEAD"));
    ObjektId c1 = commit("eins");
    ObjektId c2 = commit("zwei", {c1});
    ObjektId seite = commit("seite", {c1});
    ObjektId c3 = commit("merge", {c2, seite});
    ObjektId tag = *objekte::objekt_schreiben(r.sp(), "tag", "object " + id_hex(c2) + "\ntype commit\n\nt\n");
    repo::ref_schreiben(r, "refs/heads/main", c3);
    repo::ref_schreiben(r, "refs/heads/zweig", c1);
    repo::ref_schreiben(r, "refs/tags/zweig", c2); // a tag wins over a branch of the same name
    repo::ref_schreiben(r, "refs/tags/rel-1", tag);
    repo::ref_schreiben(r, "refs/remotes/origin/main", seite);
    repo::ref_schreiben(r, "refs/remotes/origin/HEAD", c1);
    struct Fall {
        std::string text;
        std::optional<ObjektId> id;
    };
    const Fall faelle[] = {
        {"HEAD", c3},
        {"@", c3},
        {"", c3},
        {"head", std::nullopt},
        {"main", c3},
        {"heads/main", c3},
        {"refs/heads/main", c3},
        {"zweig", c2},
        {"origin/main", seite},
        {"origin", c1},
        {"~1", c2},
        {"^", c2},
        {"HEAD~0", c3},
        {"HEAD^0", c3},
        {"HEAD^^", c1},
        {"HEAD~2", c1},
        {"HEAD^2", seite},
        {"HEAD^3", std::nullopt},
        {"HEAD~5", std::nullopt},
        {"rel-1", tag},
        {"rel-1^0", c2},
        {id_hex(c1).substr(0, 7), c1},
        {id_hex(c1).substr(0, 3), std::nullopt},
        {std::string(40, '1'), std::nullopt},
        {"HEAD~99999999999999999999", std::nullopt},
        {"main..zweig", std::nullopt},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(repo::revision_aufloesen(r, f.text), f.id) << f.text;
}

TEST_F(GitRepo, KonfigurationLesen) {
    fs::path g = wurzel / "global", l = wurzel / "lokal";
    datei_setzen(g, "[core]\n\tbare = true\n[user]\nname = Global\n");
    datei_setzen(l,
                 "[core]\n bare = false\n bare = false2\n[remote \"origin\"]\nurl = x\n[Remote \"Origin\"]\n"
                 "url = y\n[branch.Main]\nmerge = z\n[s]\nq = \"a;b\" ; note\nh = a # note\n"
                 "sp = \"  a  \"\nflag\nesc = \"x\\\\y\\\"z\\tq\"\n");
    struct Fall {
        std::string schluessel;
        std::optional<std::string> wert;
    };
    const Fall faelle[] = {
        {"core.bare", "false2"},
        {"CORE.Bare", "false2"},
        {"remote.origin.url", "x"},
        {"remote.Origin.url", "y"},
        {"branch.main.merge", "z"},
        {"s.q", "a;b"},
        {"s.h", "a"},
        {"s.sp", "  a"},
        {"s.flag", "true"},
        {"s.esc", "x\\y\"z\tq"},
        {"user.name", "Global"},
        {"user.email", std::nullopt},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(repo::config_wert({g, l}, f.schluessel), f.wert) << f.schluessel;
    EXPECT_EQ(repo::config_schluessel("Branch.Main.Remote"), "branch.Main.remote");
    EXPECT_TRUE(repo::config_lesen(wurzel / "fehlt").empty());
    // Where the global file is.
    ::setenv("GIT_CONFIG_GLOBAL", "/x/y", 1);
    EXPECT_EQ(repo::globale_config_pfad(), fs::path("/x/y"));
    ::unsetenv("GIT_CONFIG_GLOBAL");
    ::unsetenv("HOME");
    ::setenv("USERPROFILE", "/up", 1);
    EXPECT_EQ(repo::globale_config_pfad(), fs::path("/up/.gitconfig"));
    ::unsetenv("USERPROFILE");
    EXPECT_EQ(repo::globale_config_pfad(), std::nullopt);
}

TEST_F(GitRepo, KonfigurationSchreiben) {
    fs::path d = wurzel / "neu" / "config";
    ASSERT_FALSE(repo::config_setzen(d, "user.name", std::string("Max")));
    EXPECT_EQ(datei_inhalt(d), "[user]\n\tname = Max\n");
    datei_setzen(d, "# Kommentar\r\n[user]\r\n  NAME=alt\r\n\tname = doppelt\n[core]\n\tx = 1\n");
    ASSERT_FALSE(repo::config_setzen(d, "user.name", std::string("Neu")));
    EXPECT_EQ(datei_inhalt(d), "# Kommentar\n[user]\n\tname = Neu\n[core]\n\tx = 1\n");
    ASSERT_FALSE(repo::config_setzen(d, "user.email", std::string("a b")));
    ASSERT_FALSE(repo::config_setzen(d, "remote.origin.url", std::string("a;b")));
    ASSERT_FALSE(repo::config_setzen(d, "s.w", std::string("x\\\"y")));
    EXPECT_EQ(datei_inhalt(d), "# Kommentar\n[user]\n\tname = Neu\n\temail = a b\n[core]\n\tx = 1\n"
                               "[remote \"origin\"]\n\turl = \"a;b\"\n[s]\n\tw = \"x\\\\\\\"y\"\n");
    EXPECT_EQ(repo::config_wert({d}, "s.w"), "x\\\"y");
    EXPECT_EQ(repo::config_wert({d}, "remote.origin.url"), "a;b");
    EXPECT_EQ(repo::config_setzen(d, "ohnepunkt", std::string("x")), "error: key does not contain a section");
    std::string vorher = datei_inhalt(d);
    EXPECT_EQ(repo::config_setzen(d, "user.fehlt", std::nullopt), std::string());
    EXPECT_EQ(datei_inhalt(d), vorher);
    ASSERT_FALSE(repo::config_setzen(d, "user.email", std::nullopt));
    EXPECT_EQ(repo::config_wert({d}, "user.email"), std::nullopt);
}

TEST(GitMuster, GlobUndPfadangaben) {
    struct Fall {
        const char* muster;
        const char* text;
        bool quer;
        bool passt;
    };
    const Fall faelle[] = {
        {"a?b", "a/b", false, false},
        {"a?b", "a/b", true, true},
        {"[a-c]x", "bx", false, true},
        {"[!a-c]x", "dx", false, true},
        {"[!a-c]x", "bx", false, false},
        {"[]]", "]", false, true},
        {"[abc", "[abc", false, true},
        {"[abc", "a", false, false},
        {"*.txt", "a/b.txt", false, false},
        {"*.txt", "a/b.txt", true, true},
        {"**", "a/b/c", false, true},
        {"**/temp", "temp", false, true},
        {"**/temp", "x/y/temp", false, true},
        {"doc/**/*.txt", "doc/x/a.txt", false, true},
        {"doc/**/*.txt", "doc/a.txt", false, true},
        {"a**b", "axxb", false, true},
        {"\\*", "*", false, true},
        {"\\*", "x", false, false},
        {"a\\", "a\\", false, true},
        {"", "", false, true},
        {"x", "", false, false},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(ignore::muster_passt(f.muster, f.text, f.quer), f.passt) << f.muster << " " << f.text;
    // A hostile pattern ends in bounded time.
    EXPECT_FALSE(ignore::muster_passt(std::string(40, '*') + "x", std::string(60, 'a'), true));
    struct Angabe {
        const char* angabe;
        const char* pfad;
        bool passt;
    };
    const Angabe angaben[] = {
        {"src", "src", true},       {"src", "src/a/b", true}, {"src", "srcx", false},
        {"src", "srcx/a.c", false}, {"*.rs", "a/b.rs", true}, {"a[bc]", "ab", true},
        {"a[bc]", "ad", false},     {"", "x", true},          {"a[x", "a[x/y", true},
    };
    for (const auto& a : angaben)
        EXPECT_EQ(ignore::pfadangabe_passt(a.angabe, a.pfad), a.passt) << a.angabe << " " << a.pfad;
}

TEST(GitMuster, IgnoreRegeln) {
    ignore::IgnoreListe l;
    ignore::ignore_text_lesen(
        l,
        "build/\n/nur-oben\ndoc/*.txt\n**/temp\n*.log\n!keep.log\nlogs/\n!logs/keep.log\n"
        "\\#notes\n\\!wichtig\n   \n#kommentar\ntrail   \n",
        "");
    ignore::ignore_text_lesen(l, "x\n", "src/");
    EXPECT_EQ(l[8].muster, "#notes");
    EXPECT_EQ(l[9].muster, "!wichtig");
    EXPECT_EQ(l[10].muster, "trail");
    EXPECT_EQ(l.size(), 12u);
    struct Fall {
        const char* pfad;
        bool ordner;
        bool ignoriert;
    };
    const Fall faelle[] = {
        {"build", true, true},         {"src/build", true, true},    {"build", false, false},
        {"nur-oben", false, true},     {"a/nur-oben", false, false}, {"doc/a.txt", false, true},
        {"doc/x/a.txt", false, false}, {"temp", false, true},        {"a/b/temp", false, true},
        {"a.log", false, true},        {"keep.log", false, false},   {"src/x", false, true},
        {"src/a/x", false, true},      {"x", false, false},          {"lib/x", false, false},
        {"#notes", false, true},       {"!wichtig", false, true},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(ignore::ist_ignoriert(l, f.pfad, f.ordner), f.ignoriert) << f.pfad;
    // A negation cannot bring back a file inside an ignored folder.
    EXPECT_FALSE(ignore::ist_ignoriert(l, "logs/keep.log", false));
    EXPECT_TRUE(ignore::pfad_ignoriert(l, "logs/keep.log", false));
}

TEST_F(GitRepo, ArbeitsbaumAuflisten) {
    eigen("git init -q");
    for (const char* f : {"b.txt", "a/x.txt", "a/y/z.txt", "vendor/.git/HEAD", "sub/.git",
                          "node_modules/m.js", "node_modules/.gitignore", "a/lokal.tmp", "b/lokal.tmp"})
        schreiben(f, "x");
    fs::create_directories(repo_ordner / "leer");
    schreiben(".gitignore", "node_modules/\n");
    schreiben("a/.gitignore", "*.tmp\n");
    fs::create_symlink(repo_ordner / "a", repo_ordner / "link");
    schreiben("ausgeschlossen.txt", "x");
    datei_setzen(repo_ordner / ".git" / "info" / "exclude", "# Kommentar\nausgeschlossen.txt\n");
    auto r = oeffnen();
    auto l = ignore::arbeitsbaum_auflisten(r);
    EXPECT_EQ(l.pfade, (std::vector<std::string>{".gitignore", "a/.gitignore", "a/x.txt", "a/y/z.txt",
                                                 "b.txt", "b/lokal.tmp", "link", "sub/", "vendor/"}));
    EXPECT_EQ(ignore::elternordner_praefixe("a/b/c"), (std::vector<std::string>{"a/", "a/b/"}));
    EXPECT_TRUE(ignore::elternordner_praefixe("c").empty());
    std::set<std::string> index_pfade{"b.txt"};
    EXPECT_FALSE(ignore::im_weg(index_pfade, r, "b.txt"));
    EXPECT_TRUE(ignore::im_weg(index_pfade, r, "a"));
    EXPECT_FALSE(ignore::im_weg(index_pfade, r, "fehlt"));
}

TEST(GitEintritt, BefehlszeileZerlegen) {
    struct Fall {
        std::string zeile;
        std::optional<std::vector<std::string>> woerter;
    };
    using V = std::vector<std::string>;
    const Fall faelle[] = {
        {"  git status ", V{"git", "status"}},
        {"git commit -m \"a \\\"b\\\" c\"", V{"git", "commit", "-m", "a \"b\" c"}},
        {"git add a\\ b", V{"git", "add", "a b"}},
        {"git commit -m \"\"", V{"git", "commit", "-m", ""}},
        {"git commit -m '$HOME'", V{"git", "commit", "-m", "$HOME"}},
        {"git x\"a\"'b'c", V{"git", "xabc"}},
        {"git a\"\\n\"", V{"git", "a\\n"}},
        {"git\u00a0status", V{"git", "status"}},
        {"git log | head", std::nullopt},
        {"git commit -m \"$X\"", std::nullopt},
        {"git a; b", std::nullopt},
        {"git a\nb", std::nullopt},
        {"git 'offen", std::nullopt},
        {"git \"offen", std::nullopt},
        {"git a\\", std::nullopt},
        {"git `x`", std::nullopt},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(befehlszeile_zerlegen(f.zeile), f.woerter) << f.zeile;
}

TEST_F(GitRepo, EintrittUndGlobaleOptionen) {
    eigen("git init -q");
    fs::create_directories(repo_ordner / "sub");
    // -C and -c reach the command: the commit runs in sub with the given identity.
    ::unsetenv("GIT_AUTHOR_NAME");
    schreiben("sub/a.txt", "a\n");
    eigen("git add .");
    auto c = git_zeile_ausfuehren("git -C sub -c User.Name=Ann commit -q -m x", repo_ordner);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->code, 0) << c->err;
    EXPECT_EQ(eigen("git log --format=%an").aus, "Ann\n");
    auto nutzung = GitAusgabe{"usage: git <befehl> [<args>]\n(eigenes git der App)\n", "", 0};
    for (const char* zeile : {"git", "git -P"}) {
        auto a = git_zeile_ausfuehren(zeile, repo_ordner);
        ASSERT_TRUE(a) << zeile;
        EXPECT_EQ(a->aus, nutzung.aus);
        EXPECT_EQ(a->code, 0);
    }
    auto exe = git_zeile_ausfuehren("  git.exe rev-parse --is-inside-work-tree", repo_ordner);
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->aus, "true\n");
    auto v = git_zeile_ausfuehren("git --version", wurzel);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->aus, "git version 2.47.0.zelta (eigenes git der App)\n");
    EXPECT_EQ(v->aus.size(), 47u);
    // Lines that are no git command lines, or use shell syntax, are left to the shell.
    for (const char* zeile : {"Git status", "gitk", "git log | head", "echo git"})
        EXPECT_FALSE(git_zeile_ausfuehren(zeile, repo_ordner)) << zeile;
    // An unknown command word: declined when a real git is on PATH, else the not-built-in message.
    EXPECT_FALSE(git_zeile_ausfuehren("git stash", repo_ordner));
    EXPECT_FALSE(git_zeile_ausfuehren("git -C", repo_ordner));
    std::string path = std::getenv("PATH");
    ::setenv("PATH", (wurzel / "leer").c_str(), 1);
    auto stash = git_zeile_ausfuehren("git stash", repo_ordner);
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(stash);
    EXPECT_EQ(stash->code, 1);
    EXPECT_EQ(stash->err,
              "git stash: noch nicht eingebaut (eigenes git der App); git.exe ist nicht eingerichtet\n");
    // The shell's git command hands an unknown command to the real git, hooks switched off.
    fs::create_directories(repo_ordner / ".git" / "hooks");
    datei_setzen(repo_ordner / ".git" / "hooks" / "pre-commit",
                 "#!/bin/sh\ntouch " + (wurzel / "hook-lief").string() + "\n");
    fs::permissions(repo_ordner / ".git" / "hooks" / "pre-commit", fs::perms::owner_all);
    eigen("git config core.hooksPath .git/hooks");
    auto echt_commit = git_befehl({"commit", "-q", "--allow-empty", "--only", "-m", "leer"}, repo_ordner);
    EXPECT_EQ(echt_commit.code, 0) << echt_commit.err;
    EXPECT_FALSE(fs::exists(wurzel / "hook-lief"));
    EXPECT_EQ(git_befehl({"stash", "list"}, repo_ordner).code, 0);
}

TEST_F(GitRepo, EchtesGitMitSchutzUndZeitlimit) {
    // A stand-in for the real git that shows what it was given.
    fs::path attrappe = wurzel / "git-attrappe";
    datei_setzen(
        attrappe,
        "#!/bin/sh\nfor a; do if [ \"$a\" = schlafen ]; then sleep 30; fi; done\nprintf '%s\\n' \"$@\"\nenv\n"
        "echo fehler >&2\nexit 3\n");
    fs::permissions(attrappe, fs::perms::owner_all);
    ::setenv("ZELTA_GEHEIM", "geheim-wert", 1);
    auto a = echtes_git_ausfuehren(attrappe, {"-C", "x", "-c", "core.hooksPath=h", "diff", "--stat"},
                                   repo_ordner, 10);
    ::unsetenv("ZELTA_GEHEIM");
    EXPECT_EQ(a.code, 3);
    EXPECT_EQ(a.err, "fehler\n");
    for (const char* teil :
         {"core.hooksPath=/dev/null\n", "core.fsmonitor=false\n", "credential.helper=\n",
          "-C\nx\n-c\ncore.hooksPath=h\n-c\ncore.hooksPath=/dev/null\n",
          "--no-pager\ndiff\n--no-ext-diff\n--no-textconv\n--stat\n", "GIT_TERMINAL_PROMPT=0\n"})
        EXPECT_NE(a.aus.find(teil), std::string::npos) << teil;
    EXPECT_EQ(a.aus.find("geheim-wert"), std::string::npos) << "only allowlisted variables reach the child";
    auto start = std::chrono::steady_clock::now();
    auto lang = echtes_git_ausfuehren(attrappe, {"schlafen"}, repo_ordner, 1);
    auto dauer = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(lang.code, 128);
    EXPECT_EQ(lang.err, "fatal: git wurde nach 1 s abgebrochen (Zeitlimit)\n");
    EXPECT_LT(dauer, std::chrono::seconds(10));
}

TEST_F(GitRepo, PfadeUndNamen) {
    eigen("git init -q");
    fs::create_directories(repo_ordner / "sub" / "dir");
    schreiben("sub/datei.txt", "x");
    auto r = oeffnen();
    struct Fall {
        const char* praefix;
        std::string arg;
        std::string pfad;
    };
    const Fall faelle[] = {
        {"sub/", "a.txt", "sub/a.txt"},
        {"sub/", "../b.txt", "b.txt"},
        {"sub/", "../../c", "c"},
        {"sub/", ".", "sub"},
        {"sub/", "", "sub"},
        {"sub/", "./x/../y", "sub/y"},
        {"sub/", "a\\b", "sub/a/b"},
        {"", ".", ""},
        {"", (repo_ordner / "sub" / "datei.txt").string(), "sub/datei.txt"},
        {"", repo_ordner.string(), ""},
        {"", (repo_ordner / "sub" / "fehlt.txt").string(), "sub/fehlt.txt"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(pfad_im_repo(r, f.praefix, f.arg), f.pfad) << f.arg;
    EXPECT_EQ(praefix(repo_ordner, repo_ordner), "");
    EXPECT_EQ(praefix(repo_ordner, repo_ordner / "sub" / "dir"), "sub/dir/");
    EXPECT_EQ(praefix(repo_ordner, wurzel), "");
    struct Anzeige {
        const char* pfad;
        const char* basis;
        const char* ergebnis;
    };
    const Anzeige anzeigen[] = {
        {"x.txt", "sub/", "../x.txt"}, {"sub/a/b.txt", "sub/", "a/b.txt"},
        {"sub/a/", "sub/b/", "../a/"}, {"a/b.txt", "", "a/b.txt"},
        {"sub/", "sub/", "./"},
    };
    for (const auto& a : anzeigen)
        EXPECT_EQ(anzeige_pfad(a.pfad, a.basis), a.ergebnis) << a.pfad << " " << a.basis;
    for (const char* gut : {"feature/x", "\xc3\xa4-zweig", "a.b"})
        EXPECT_TRUE(zweigname_gueltig(gut)) << gut;
    for (const char* schlecht : {"", "/a", "a/", "a.lock", "a..b", "a//b", "a b", "a~1", "a^", "a:b", "a?",
                                 "a*", "a[1", "a\\b", "a\tb", "a\xc2\x85", "-a"})
        EXPECT_FALSE(zweigname_gueltig(schlecht)) << schlecht;
    for (const char* unsicher : {"../x", "a/../../x", "/abs", ".git/config", "a/.GIT/x", "a//b", "."})
        EXPECT_FALSE(pfad_sicher(unsicher)) << unsicher;
    EXPECT_TRUE(pfad_sicher("a/.gitignore"));
}

TEST_F(GitRepo, IdentitaetUndZeit) {
    eigen("git init -q");
    auto r = oeffnen();
    for (const char* n : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "ZELTA_KONTO", "USERNAME", "USER"})
        ::unsetenv(n);
    EXPECT_EQ(identitaet(r, {}, "AUTHOR").name, "Test Nutzer") << "global file";
    eigen("git config user.name Lokal");
    EXPECT_EQ(identitaet(r, {}, "AUTHOR").name, "Lokal") << "repository file wins";
    EXPECT_EQ(identitaet(r, {{"user.name", "A"}, {"user.name", "B"}}, "AUTHOR").name, "B");
    ::setenv("GIT_AUTHOR_NAME", "", 1);
    EXPECT_EQ(identitaet(r, {{"user.name", "A"}}, "AUTHOR").name, "");
    EXPECT_EQ(identitaet(r, {}, "COMMITTER").name, "Test Nutzer");
    ::unsetenv("GIT_AUTHOR_NAME");
    ::unsetenv("GIT_COMMITTER_EMAIL");
    fs::remove(wurzel / "home" / ".gitconfig");
    fs::remove(r.git_ordner / "config");
    ::setenv("USERNAME", "Zav Reduzade", 1);
    auto id = identitaet(r, {}, "AUTHOR");
    EXPECT_EQ(id.name, "Zav Reduzade");
    EXPECT_EQ(id.mail, "Zav.Reduzade@zelta-os.local");
    ::unsetenv("USERNAME");
    id = identitaet(r, {}, "AUTHOR");
    EXPECT_EQ(id.name, "ZELTA");
    EXPECT_EQ(id.mail, "ZELTA@zelta-os.local");
    struct Zeit {
        const char* wert;
        const char* erwartet; // nullptr: the current time with +0000
    };
    const Zeit zeiten[] = {
        {"@1700000000 +0100", "1700000000 +0100"},
        {"  1700000000    +0100  ", "1700000000    +0100"},
        {"1700000000", nullptr},
        {"1 2 3", nullptr},
        {"2023-01-01 10:00", nullptr},
    };
    for (const auto& z : zeiten) {
        ::setenv("GIT_COMMITTER_DATE", z.wert, 1);
        std::string t = zeitangabe("COMMITTER");
        if (z.erwartet) {
            EXPECT_EQ(t, z.erwartet);
        } else {
            EXPECT_EQ(t.substr(t.size() - 6), " +0000") << z.wert;
            EXPECT_GT(std::stoll(t), 1700000000LL) << z.wert;
        }
    }
    EXPECT_EQ(zeitangabe("AUTHOR"), "1700000000 +0100") << "roles are read separately";
}

} // namespace
} // namespace eigen_git::test
