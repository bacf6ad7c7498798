// Command bodies of the built-in git: their options, outputs, exit codes and failures.
#include "hilfen.hpp"

#include <cstdlib>

namespace eigen_git::test {
namespace {

namespace fs = std::filesystem;
using namespace befehle;

class GitBefehl : public GitTest {
  protected:
    void start() { ASSERT_EQ(eigen("git init -q").code, 0); }
    // A repository with one commit of a.txt and sub/b.txt.
    void mit_commit() {
        start();
        schreiben("a.txt", "a\n");
        schreiben("sub/b.txt", "b\n");
        ASSERT_EQ(eigen("git add .").code, 0);
        ASSERT_EQ(eigen("git commit -q -m eins").code, 0);
    }
    void zeit(int64_t s) {
        std::string t = std::to_string(s) + " +0000";
        ::setenv("GIT_AUTHOR_DATE", t.c_str(), 1);
        ::setenv("GIT_COMMITTER_DATE", t.c_str(), 1);
    }
    std::string kopf() { return eigen("git rev-parse HEAD").aus.substr(0, 40); }
};

// --- init and config ---
TEST_F(GitBefehl, InitLegtRepositoryAn) {
    auto a = eigen("git init");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.aus,
              "Initialized empty Git repository in " + pfad_text(fs::canonical(repo_ordner)) + "/.git/\n");
    fs::path g = repo_ordner / ".git";
    for (const char* o : {"objects/info", "objects/pack", "refs/heads", "refs/tags", "info", "hooks"})
        EXPECT_TRUE(fs::is_directory(g / o)) << o;
    EXPECT_EQ(datei_inhalt(g / "HEAD"), "ref: refs/heads/main\n");
    EXPECT_EQ(datei_inhalt(g / "config").size(), 130u);
    EXPECT_EQ(datei_inhalt(g / "description").size(), 73u);
    EXPECT_EQ(datei_inhalt(g / "info" / "exclude").size(), 57u);
    auto zweit = eigen("git init -b anders");
    EXPECT_EQ(zweit.aus.substr(0, 22), "Reinitialized existing");
    EXPECT_EQ(datei_inhalt(g / "HEAD"), "ref: refs/heads/main\n");
    struct Fall {
        std::string zeile, zweig;
    };
    const Fall faelle[] = {{"git init -q -b trunk x1", "trunk"},
                           {"git init -q --initial-branch trunk x2", "trunk"},
                           {"git init -q --initial-branch=trunk x3", "trunk"},
                           {"git init -q x4", "dev"}};
    ::setenv("GIT_CONFIG_GLOBAL", (wurzel / "global").c_str(), 1);
    datei_setzen(wurzel / "global", "[init]\n\tdefaultBranch = dev\n");
    for (const auto& f : faelle) {
        auto r = eigen(f.zeile, wurzel);
        EXPECT_EQ(r.aus, "");
        std::string ordner = f.zeile.substr(f.zeile.size() - 2);
        EXPECT_EQ(datei_inhalt(wurzel / ordner / ".git" / "HEAD"), "ref: refs/heads/" + f.zweig + "\n");
    }
    eigen("git init -q a b", wurzel);
    EXPECT_TRUE(fs::exists(wurzel / "b" / ".git" / "HEAD"));
    EXPECT_FALSE(fs::exists(wurzel / "a" / "b"));
    EXPECT_FALSE(eigen_roh({"init", "--bare"}));
}

TEST_F(GitBefehl, ConfigBefehl) {
    auto aussen = eigen("git config user.name", wurzel);
    EXPECT_EQ(aussen.aus, "Test Nutzer\n");
    start();
    eigen("git config user.name Lokal");
    EXPECT_EQ(eigen("git config user.name").aus, "Lokal\n");
    EXPECT_EQ(eigen("git config --global user.name").aus, "Test Nutzer\n");
    auto fehlt = eigen("git config --get x.y");
    EXPECT_EQ(fehlt.code, 1);
    EXPECT_EQ(fehlt.aus, "");
    EXPECT_EQ(eigen("git config --unset x.y").code, 5);
    EXPECT_EQ(eigen("git config --unset user.name").code, 0);
    auto ohne = eigen("git config ohnepunkt wert");
    EXPECT_EQ(ohne.code, 128);
    EXPECT_EQ(ohne.err, "error: key does not contain a section\n");
    EXPECT_EQ(eigen("git config --list", wurzel).aus,
              "user.name=Test Nutzer\nuser.email=nutzer@example.org\ninit.defaultbranch=main\n");
    // --file works on that file alone, relative to the current folder.
    EXPECT_EQ(eigen("git config -f eigene.cfg abschnitt.Unter.Name wert").code, 0);
    EXPECT_EQ(lesen("eigene.cfg"), "[abschnitt \"Unter\"]\n\tname = wert\n");
    EXPECT_EQ(eigen("git config --file eigene.cfg --get abschnitt.Unter.name").aus, "wert\n");
    EXPECT_EQ(eigen("git config -f eigene.cfg user.name").code, 1);
    EXPECT_FALSE(eigen_roh({"config"}));
    EXPECT_FALSE(eigen_roh({"config", "--global"}));
    ::unsetenv("HOME");
    auto global = eigen("git config --global a.b c", wurzel);
    EXPECT_EQ(global.code, 128);
    EXPECT_EQ(global.err, "fatal: not in a git directory\n");
    EXPECT_EQ(eigen("git config --list", wurzel).aus, "");
}

// --- commit ---
TEST_F(GitBefehl, CommitNachrichtenUndZusammenfassung) {
    start();
    schreiben("a.txt", "a\n");
    schreiben("b.txt", "b\n");
    eigen("git add .");
    auto erst = eigen("git commit -m a -m b");
    EXPECT_EQ(erst.code, 0);
    EXPECT_EQ(erst.aus, "[main (root-commit) " + kopf().substr(0, 7) + "] a\n 2 files changed\n");
    auto r = oeffnen();
    EXPECT_EQ(objekte::commit_lesen(r.sp(), *repo::head_id(r))->nachricht, "a\n\nb\n");
    struct Fall {
        std::string zeile, nachricht;
    };
    const Fall faelle[] = {{"git commit -q --allow-empty -m ''", "\n"},
                           {"git commit -q --allow-empty -mfix", "fix\n"},
                           {"git commit -q --allow-empty --message=fix", "fix\n"},
                           {"git commit -q --amend", "fix\n\n"}};
    for (const auto& f : faelle) {
        EXPECT_EQ(eigen(f.zeile).code, 0) << f.zeile;
        EXPECT_EQ(objekte::commit_lesen(r.sp(), *repo::head_id(r))->nachricht, f.nachricht) << f.zeile;
    }
    // Nothing to commit: the status text with exit 1.
    auto nichts = eigen("git commit -m x");
    EXPECT_EQ(nichts.code, 1);
    EXPECT_EQ(nichts.aus, "On branch main\nnothing to commit, working tree clean\n");
    schreiben("a.txt", "geaendert\n");
    fs::remove(repo_ordner / "b.txt");
    auto alle = eigen("git commit -a -m zwei");
    EXPECT_EQ(alle.aus, "[main " + kopf().substr(0, 7) + "] zwei\n 2 files changed\n");
    EXPECT_EQ(eigen("git status --porcelain").aus, "");
    // Declined and refused forms.
    EXPECT_FALSE(eigen_roh({"commit", "datei", "-m", "x"}));
    EXPECT_FALSE(eigen_roh({"commit", "-m"}));
    auto leer = eigen("git commit --allow-empty");
    EXPECT_EQ(leer.code, 1);
    EXPECT_EQ(leer.err, "Aborting commit due to empty commit message.\n");
    // Detached HEAD: the label in the summary, HEAD itself moves.
    datei_setzen(r.git_ordner / "HEAD", kopf() + "\n");
    auto los = eigen("git commit --allow-empty -m los");
    EXPECT_EQ(los.aus.substr(0, 15), "[detached HEAD ");
    EXPECT_EQ(datei_inhalt(r.git_ordner / "HEAD"), kopf() + "\n");
}

TEST_F(GitBefehl, CommitOhneElternUndGitlinks) {
    start();
    auto nichts = eigen("git commit -m x");
    EXPECT_EQ(nichts.code, 1);
    EXPECT_EQ(nichts.aus, "On branch main\n\nNo commits yet\n\nnothing to commit (create/copy files and use "
                          "\"git add\" to track)\n");
    auto amend = eigen("git commit --amend -m x");
    EXPECT_EQ(amend.code, 128);
    EXPECT_EQ(amend.err, "fatal: You have nothing to amend.\n");
    // A gitlink entry stays through -a even though its folder is missing.
    auto r = oeffnen();
    std::vector<index::IndexEintrag> ix{
        index::index_eintrag("modul", *id_aus_hex(std::string(40, 'a')), objekte::MODUS_GITLINK, nullptr)};
    index::index_schreiben(r, ix);
    EXPECT_EQ(eigen("git commit -q -a -m m").code, 0);
    auto karte = repo::head_dateien(r);
    ASSERT_EQ(karte.size(), 1u);
    EXPECT_EQ(karte["modul"].modus, objekte::MODUS_GITLINK);
    EXPECT_EQ(eigen("git status --porcelain").aus, "");
}

// --- status ---
TEST_F(GitBefehl, StatusFormen) {
    start();
    EXPECT_EQ(eigen("git status -sb").aus, "## No commits yet on main\n");
    schreiben("a.txt", "a\n");
    eigen("git add a.txt");
    schreiben("a.txt", "geaendert\n");
    schreiben("sub/b.txt", "b\n");
    EXPECT_EQ(eigen("git status -s").aus, "AM a.txt\n?? sub/\n");
    eigen("git add sub");
    EXPECT_EQ(eigen("git status --porcelain", repo_ordner / "sub").aus, "AM ../a.txt\nA  b.txt\n");
    eigen("git commit -q -a -m eins");
    EXPECT_EQ(eigen("git status").aus, "On branch main\nnothing to commit, working tree clean\n");
    schreiben("neu.txt", "n\n");
    EXPECT_EQ(eigen("git status -uno").aus,
              "On branch main\nnothing to commit (use -u to show untracked files)\n");
    EXPECT_EQ(
        eigen("git status").aus,
        "On branch main\nUntracked files:\n  (use \"git add <file>...\" to include in what will be "
        "committed)\n\tneu.txt\n\nnothing added to commit but untracked files present (use \"git add\" to "
        "track)\n");
    eigen("git add neu.txt");
    fs::remove(repo_ordner / "a.txt");
    EXPECT_EQ(eigen("git status", repo_ordner / "sub").aus,
              "On branch main\nChanges to be committed:\n  (use \"git restore --staged <file>...\" to "
              "unstage)\n\tnew file:   ../neu.txt\n\nChanges not staged for commit:\n  (use \"git add/rm "
              "<file>...\" to update what will be committed)\n  (use \"git restore <file>...\" to discard "
              "changes in working directory)\n\tdeleted:    ../a.txt\n\n");
    EXPECT_FALSE(eigen_roh({"status", "--porcelain=v2"}));
    auto r = oeffnen();
    datei_setzen(r.git_ordner / "HEAD", kopf() + "\n");
    EXPECT_EQ(eigen("git status -sb").aus, "## HEAD (no branch)\n D a.txt\nA  neu.txt\n");
}

TEST_F(GitBefehl, StatusListenRegeln) {
    mit_commit();
    auto r = oeffnen();
    // A run bit that the index entry has too is no change of the work tree, only a staged one against
    // HEAD; a folder in place of a file is a deletion.
    fs::permissions(repo_ordner / "a.txt", fs::perms::owner_exec, fs::perm_options::add);
    auto ix = *index::index_lesen(r);
    ix[0].modus = objekte::MODUS_AUSF;
    index::index_schreiben(r, ix);
    fs::remove(repo_ordner / "sub" / "b.txt");
    fs::create_directories(repo_ordner / "sub" / "b.txt");
    schreiben("x/y/z.txt", "u\n");
    schreiben("sub/neu/u.txt", "u\n");
    auto s = status_ermitteln(r, true);
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->vorgemerkt.size(), 1u);
    EXPECT_EQ(s->vorgemerkt[0].buchstabe, 'M');
    EXPECT_EQ(s->vorgemerkt[0].pfad, "a.txt");
    ASSERT_EQ(s->geaendert.size(), 1u);
    EXPECT_EQ(s->geaendert[0].buchstabe, 'D');
    EXPECT_EQ(s->unverfolgt, (std::vector<std::string>{"sub/neu/", "x/"}));
    EXPECT_TRUE(status_ermitteln(r, false)->unverfolgt.empty());
    // Staged deletions sort among additions by path.
    eigen("git rm -q --cached a.txt");
    schreiben("0.txt", "0");
    eigen("git add 0.txt");
    auto v = status_ermitteln(r, false)->vorgemerkt;
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].pfad, "0.txt");
    EXPECT_EQ(v[1].buchstabe, 'D');
}

// --- diff ---
TEST(GitDiff, Hunks) {
    std::string zwanzig, zwanzig_neu;
    for (int i = 1; i <= 20; ++i) {
        zwanzig += std::to_string(i) + "\n";
        zwanzig_neu += (i == 5 ? std::string("fuenf") : std::to_string(i)) + "\n";
    }
    auto mit_luecke = [](int abstand) {
        std::string a, b;
        for (int i = 1; i <= 2 + abstand; ++i) {
            a += std::to_string(i) + "\n";
            b += (i == 1 || i == 2 + abstand ? "x" : std::to_string(i)) + std::string("\n");
        }
        return std::pair{a, b};
    };
    auto [a6, b6] = mit_luecke(6);
    auto [a7, b7] = mit_luecke(7);
    struct Fall {
        std::string alt, neu, hunks;
    };
    const Fall faelle[] = {
        {"", "neu\n", "@@ -0,0 +1 @@\n+neu\n"},
        {"a\nb\nc\n", "", "@@ -1,3 +0,0 @@\n-a\n-b\n-c\n"},
        {zwanzig, zwanzig_neu, "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+fuenf\n 6\n 7\n 8\n"},
        {a6, b6, "@@ -1,8 +1,8 @@\n-1\n+x\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+x\n"},
        {a7, b7, "@@ -1,4 +1,4 @@\n-1\n+x\n 2\n 3\n 4\n@@ -6,4 +6,4 @@\n 6\n 7\n 8\n-9\n+x\n"},
        {"a\nb", "a\nc",
         "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+c\n\\ No newline at end of file\n"},
        {"a\r\nb\r\n", "a\r\nc\r\n", "@@ -1,2 +1,2 @@\n a\r\n-b\r\n+c\r\n"},
        {"gleich\n", "gleich\n", ""},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(diff::hunks_bilden(f.alt, f.neu), f.hunks) << f.alt << "->" << f.neu;
    // The script is a valid edit script for random-looking inputs: keeps and deletes replay the old side.
    std::vector<std::string_view> alt{"a\n", "b\n", "c\n", "a\n", "b\n", "b\n", "a\n"};
    std::vector<std::string_view> neu{"c\n", "b\n", "a\n", "b\n", "a\n", "c\n"};
    auto s = diff::myers_diff(alt, neu);
    size_t loesch = 0, einf = 0;
    std::vector<std::string_view> nachbau;
    for (const auto& b : s) {
        if (b.art == diff::Schritt::behalten)
            nachbau.push_back(alt[b.index]);
        else if (b.art == diff::Schritt::einfuegen)
            nachbau.push_back(neu[b.index]), ++einf;
        else
            ++loesch;
    }
    EXPECT_EQ(nachbau, neu);
    EXPECT_EQ(loesch + einf, 5u) << "Myers finds the shortest script";
}

TEST_F(GitBefehl, DiffVergleicheUndSonderfaelle) {
    start();
    auto r = oeffnen();
    std::string bin(9000, 'x');
    std::string bin_spaet = bin;
    bin[7999] = '\0';
    bin_spaet[8000] = '\0';
    ObjektId b1 = *objekte::objekt_schreiben(r.sp(), "blob", bin);
    ObjektId b2 = *objekte::objekt_schreiben(r.sp(), "blob", bin_spaet);
    ObjektId t = *objekte::objekt_schreiben(r.sp(), "blob", "t\n");
    ObjektId m1 = *id_aus_hex(std::string(40, '1')), m2 = *id_aus_hex(std::string(40, '2'));
    objekte::DateiKarte alt{{"bin", {objekte::MODUS_DATEI, b1}},
                            {"modus", {objekte::MODUS_DATEI, t}},
                            {"modul", {objekte::MODUS_GITLINK, m1}},
                            {"spaet", {objekte::MODUS_DATEI, t}}};
    objekte::DateiKarte neu{{"bin", {objekte::MODUS_DATEI, t}},
                            {"modus", {objekte::MODUS_AUSF, t}},
                            {"modul", {objekte::MODUS_GITLINK, m2}},
                            {"spaet", {objekte::MODUS_DATEI, b2}}};
    std::vector<diff::Aenderung> liste;
    auto text = diff::dateien_vergleichen(r.sp(), alt, neu, nullptr, false, &liste);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(liste.size(), 4u);
    EXPECT_NE(text->find("Binary files a/bin and b/bin differ\n"), std::string::npos);
    EXPECT_NE(text->find("diff --git a/modus b/modus\nold mode 100644\nnew mode 100755\ndiff --git a/spaet"),
              std::string::npos);
    EXPECT_NE(text->find("-Subproject commit " + std::string(40, '1') + "\n+Subproject commit " +
                         std::string(40, '2') + "\n"),
              std::string::npos);
    EXPECT_EQ(text->find("Binary files a/spaet"), std::string::npos)
        << "a zero byte at 8000 is not looked at";
    objekte::DateiKarte kaputt{{"x", {objekte::MODUS_DATEI, m1}}};
    EXPECT_EQ(diff::dateien_vergleichen(r.sp(), kaputt, {}, nullptr, false, nullptr).fehler,
              "fatal: Objekt " + std::string(40, '1') + " fehlt");
}

TEST_F(GitBefehl, DiffBefehl) {
    start();
    schreiben("a.txt", "1\n");
    schreiben("d/b.txt", "2\n");
    eigen("git add .");
    EXPECT_EQ(eigen("git diff --cached --name-status").aus, "A\ta.txt\nA\td/b.txt\n");
    eigen("git commit -q -m eins");
    std::string eins = kopf();
    EXPECT_EQ(eigen("git diff --exit-code").code, 0);
    schreiben("a.txt", "1 neu\n");
    schreiben("d/b.txt", "2 neu\n");
    auto ec = eigen("git diff --exit-code");
    EXPECT_EQ(ec.code, 1);
    EXPECT_NE(ec.aus.find("+1 neu\n"), std::string::npos);
    auto leise = eigen("git diff --quiet");
    EXPECT_EQ(leise.code, 1);
    EXPECT_EQ(leise.aus, "");
    EXPECT_EQ(eigen("git diff --name-only").aus, "a.txt\nd/b.txt\n");
    EXPECT_EQ(eigen("git diff --name-only d").aus, "d/b.txt\n");
    EXPECT_EQ(eigen("git diff --name-only -- a.txt").aus, "a.txt\n");
    eigen("git commit -q -a -m zwei");
    EXPECT_EQ(eigen("git diff --name-status " + eins + " HEAD").aus, "M\ta.txt\nM\td/b.txt\n");
    EXPECT_EQ(eigen("git diff --cached --name-status " + eins + " HEAD").aus, "M\ta.txt\nM\td/b.txt\n");
    // A file removed from the index but still in the work folder is no deletion against a revision.
    eigen("git rm -q --cached a.txt");
    EXPECT_EQ(eigen("git diff --name-status HEAD").aus, "");
    fs::remove(repo_ordner / "d" / "b.txt");
    EXPECT_EQ(eigen("git diff --name-status").aus, "D\td/b.txt\n");
    EXPECT_FALSE(eigen_roh({"diff", eins, "HEAD", "HEAD"}));
    EXPECT_FALSE(eigen_roh({"diff", "--stat"}));
    EXPECT_FALSE(eigen_roh({"diff", "HEAD~1..HEAD"}));
    EXPECT_TRUE(eigen_roh({"diff", "../d"}));
    auto schlecht = eigen("git diff --cached HEAD:a.txt");
    EXPECT_EQ(schlecht.code, 0) << "an unresolvable argument is a path";
    auto r = oeffnen();
    ObjektId baum = objekte::commit_lesen(r.sp(), *repo::head_id(r))->baum;
    auto kein_commit = eigen("git diff " + id_hex(baum));
    EXPECT_EQ(kein_commit.code, 128);
    EXPECT_EQ(kein_commit.err, "fatal: kein Commit\n");
}

// --- log and show ---
TEST_F(GitBefehl, LogOptionenUndReihenfolge) {
    start();
    auto leer = eigen("git log");
    EXPECT_EQ(leer.code, 128);
    EXPECT_EQ(leer.err, "fatal: your current branch 'main' does not have any commits yet\n");
    zeit(1000);
    eigen("git commit -q --allow-empty -m c1");
    zeit(2000);
    eigen("git commit -q --allow-empty -m c2");
    eigen("git branch seite HEAD~1");
    eigen("git checkout -q seite");
    zeit(2000);
    eigen("git commit -q --allow-empty -m s1");
    eigen("git checkout -q main");
    auto r = oeffnen();
    // A merge commit whose parents have the same time: the first parent is written first.
    objekte::CommitDaten m;
    m.baum = *objekte::baum_schreiben(r.sp(), {});
    m.eltern = {*repo::revision_aufloesen(r, "main"), *repo::revision_aufloesen(r, "seite")};
    m.autor = m.committer = "M <m> 3000 +0000";
    m.nachricht = "merge\n";
    ObjektId mid = *objekte::objekt_schreiben(r.sp(), "commit", objekte::commit_serialisieren(m));
    repo::ref_schreiben(r, "refs/heads/main", mid);
    struct Fall {
        std::vector<std::string> args;
        std::string aus;
    };
    const Fall faelle[] = {
        {{"--format=%s"}, "merge\nc2\ns1\nc1\n"},
        {{"-n", "0", "--format=%s"}, ""},
        {{"--max-count=0", "--format=%s"}, ""},
        {{"-n", "2", "-n", "x", "--format=%s"}, "merge\nc2\ns1\nc1\n"},
        {{"-3", "--max-count=", "--format=%s"}, "merge\nc2\ns1\nc1\n"},
        {{"-n2", "--format=%s"}, "merge\nc2\n"},
        {{"-2", "--format=%s", "seite"}, "s1\nc1\n"},
        {{"--format=", "-n", "2"}, "\n\n"},
        {{"--oneline", "--format=%s", "-1"}, "merge\n"},
        {{"--format=%s", "--oneline", "-1"}, kurz_id(mid) + " merge\n"},
        {{"--pretty=oneline", "-1"}, id_hex(mid) + " merge\n"},
    };
    for (const auto& f : faelle) {
        std::vector<std::string> w{"log"};
        w.insert(w.end(), f.args.begin(), f.args.end());
        auto a = eigen_roh(w);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->aus, f.aus) << f.args[0];
    }
    for (std::vector<std::string> w : {std::vector<std::string>{"log", "main..seite"},
                                       {"log", "main", "seite"},
                                       {"log", "--graph"},
                                       {"log", "--pretty=short"},
                                       {"log", "-n"}})
        EXPECT_FALSE(eigen_roh(w)) << w[1];
    auto falsch = eigen("git log nichtda");
    EXPECT_EQ(falsch.err,
              "fatal: ambiguous argument 'nichtda': unknown revision or path not in the working tree.\n");
    auto medium = eigen("git log -1");
    EXPECT_EQ(medium.aus, "commit " + id_hex(mid) + "\nMerge: " + kurz_id(m.eltern[0]) + " " +
                              kurz_id(m.eltern[1]) +
                              "\nAuthor: M <m>\nDate:   Thu Jan 1 00:50:00 1970 +0000\n\n    merge\n");
}

TEST_F(GitBefehl, FormatPlatzhalter) {
    start();
    auto r = oeffnen();
    objekte::CommitDaten c;
    c.baum = *objekte::baum_schreiben(r.sp(), {});
    c.eltern = {*id_aus_hex(std::string(40, 'a')), *id_aus_hex(std::string(40, 'b'))};
    c.autor = "Anna <anna@x> -100 +0100";
    c.committer = "Carl <carl@y> 1700000000 -0530";
    c.nachricht = "Fix\nmehr\n\nDetails\n";
    ObjektId id = *id_aus_hex(std::string(40, 'c'));
    struct Fall {
        std::string format, aus;
    };
    const Fall faelle[] = {
        {"%H %s", std::string(40, 'c') + " Fix mehr"},
        {"%h|%T|%t", "ccccccc|4b825dc642cb6eb9a060e54bf8d69288fbee4904|4b825dc"},
        {"%P", std::string(40, 'a') + " " + std::string(40, 'b')},
        {"%p", "aaaaaaa bbbbbbb"},
        {"%b", "Details\n"},
        {"%B", "Fix\nmehr\n\nDetails\n"},
        {"%an %ae %at", "Anna anna@x -100"},
        {"%ad|%ai", "Thu Jan 1 00:58:20 1970 +0100|Thu Jan 1 00:58:20 1970 +0100"},
        {"%aI|%cI", "1970-01-01T00:58:20+01:00|2023-11-14T16:43:20-05:30"},
        {"%an%x09%ae%x20|%x0|%xZZ|%x", "Anna\tanna@x |%x0|%xZZ|%x"},
        {"%cn %ce %ct %cd", "Carl carl@y 1700000000 Tue Nov 14 16:43:20 2023 -0530"},
        {"%aX|%q|%%|%n|%", "|%q|%|\n|%"},
        {"x%a", "xAnna"},
        {"%\xc3\xa4", "%\xc3\xa4"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(format_ausfuellen(r, id, c, f.format), f.aus) << f.format;
    c.eltern.clear();
    EXPECT_EQ(format_ausfuellen(r, id, c, "[%P][%p]"), "[][]");
}

TEST_F(GitBefehl, ShowObjekte) {
    start();
    schreiben("README.md", "Hallo\nWelt");
    schreiben("d/x.txt", "x\n");
    eigen("git add .");
    eigen("git commit -q -m erster");
    auto root = eigen("git show");
    EXPECT_NE(root.aus.find("\n\ndiff --git a/README.md b/README.md\nnew file mode 100644\n"),
              std::string::npos);
    EXPECT_NE(root.aus.find("+Welt\n\\ No newline at end of file\n"), std::string::npos);
    for (const char* arg : {"HEAD:README.md", ":README.md", "HEAD:./README.md"})
        EXPECT_EQ(eigen(std::string("git show ") + arg).aus, "Hallo\nWelt") << arg;
    auto ordner = eigen("git show HEAD:d");
    EXPECT_EQ(ordner.code, 128);
    EXPECT_EQ(ordner.err, "fatal: path 'd' does not exist in 'HEAD'\n");
    EXPECT_EQ(eigen("git show nix:a").err, "fatal: invalid object name 'nix'.\n");
    auto r = oeffnen();
    ObjektId baum = objekte::commit_lesen(r.sp(), *repo::head_id(r))->baum;
    EXPECT_EQ(eigen("git show " + id_hex(baum)).aus, "tree " + id_hex(baum) + "\n\nREADME.md\nd/\n");
    auto s = eigen("git show -s --format=%s");
    EXPECT_EQ(s.aus, "erster\n");
    EXPECT_EQ(eigen("git show --oneline --name-only").aus,
              kurz_id(*repo::head_id(r)) + " erster\nREADME.md\nd/x.txt\n");
    auto fehler = eigen("git show HEAD nichtda");
    EXPECT_EQ(fehler.code, 128);
    EXPECT_EQ(fehler.aus, "");
    EXPECT_EQ(fehler.err,
              "fatal: ambiguous argument 'nichtda': unknown revision or path not in the working tree.\n");
    EXPECT_FALSE(eigen_roh({"show", "--stat"}));
}

// --- rev-parse ---
TEST_F(GitBefehl, RevParse) {
    mit_commit();
    std::string h = kopf();
    EXPECT_EQ(eigen("git rev-parse --is-inside-work-tree --git-dir --show-prefix --is-bare-repository").aus,
              "true\n.git\n\nfalse\n");
    EXPECT_EQ(eigen("git rev-parse --git-dir --show-prefix --show-toplevel", repo_ordner / "sub").aus,
              pfad_text(fs::canonical(repo_ordner)) + "/.git\nsub/\n" +
                  pfad_text(fs::canonical(repo_ordner)) + "\n");
    struct Fall {
        std::string opt;
        size_t laenge;
    };
    const Fall faelle[] = {{"--short", 7},     {"--short=12", 12}, {"--short=2", 4},
                           {"--short=99", 40}, {"--short=x", 40},  {"--short=+9", 9}};
    for (const auto& f : faelle)
        EXPECT_EQ(eigen("git rev-parse " + f.opt + " HEAD").aus, h.substr(0, f.laenge) + "\n") << f.opt;
    auto q = eigen("git rev-parse --verify -q nix");
    EXPECT_EQ(q.code, 1);
    EXPECT_EQ(q.aus + q.err, "");
    EXPECT_EQ(eigen("git rev-parse --verify nix").err, "fatal: Needed a single revision\n");
    auto mehr = eigen("git rev-parse HEAD nix");
    EXPECT_EQ(mehr.code, 128);
    EXPECT_EQ(mehr.aus, "nix\n");
    EXPECT_EQ(mehr.err,
              "fatal: ambiguous argument 'nix': unknown revision or path not in the working tree.\n");
    auto r = oeffnen();
    std::string baum = id_hex(objekte::commit_lesen(r.sp(), *repo::head_id(r))->baum);
    EXPECT_EQ(eigen("git rev-parse " + baum + "^{commit}").code, 128);
    EXPECT_EQ(eigen("git rev-parse HEAD^{commit}").aus, h + "\n");
    datei_setzen(r.git_ordner / "HEAD", h + "\n");
    EXPECT_EQ(eigen("git rev-parse --abbrev-ref HEAD").aus, "HEAD\n");
    EXPECT_FALSE(eigen_roh({"rev-parse", "--symbolic-full-name", "HEAD"}));
}

// --- reset, add, rm ---
TEST_F(GitBefehl, Reset) {
    start();
    eigen("git add .");
    schreiben("a.txt", "a\n");
    eigen("git add a.txt");
    EXPECT_EQ(eigen("git reset").code, 0);
    EXPECT_EQ(eigen("git status --porcelain").aus, "?? a.txt\n") << "unborn branch: index emptied";
    eigen("git add a.txt");
    EXPECT_EQ(eigen("git reset --soft").code, 0);
    EXPECT_EQ(eigen("git status --porcelain").aus, "A  a.txt\n");
    eigen("git commit -q -m eins");
    schreiben("a.txt", "zwei\n");
    schreiben("neu.txt", "n\n");
    eigen("git add .");
    EXPECT_EQ(eigen("git reset neu.txt").aus, "");
    EXPECT_EQ(eigen("git status --porcelain").aus, "M  a.txt\n?? neu.txt\n");
    EXPECT_EQ(eigen("git reset HEAD -- a.txt").code, 0);
    auto r = oeffnen();
    auto ix = *index::index_lesen(r);
    EXPECT_EQ(ix[0].mtime_s, 0u) << "entry from the tree carries no file data";
    EXPECT_EQ(eigen("git status --porcelain").aus, " M a.txt\n?? neu.txt\n");
    EXPECT_EQ(eigen("git reset gibtsnicht").code, 0);
    auto mit_pfad = eigen("git reset --hard -- a.txt");
    EXPECT_EQ(mit_pfad.code, 128);
    EXPECT_EQ(mit_pfad.err, "fatal: Cannot do hard reset with paths.\n");
    auto hart = eigen("git reset --hard");
    EXPECT_EQ(hart.aus, "HEAD is now at " + kopf().substr(0, 7) + " eins\n");
    EXPECT_EQ(lesen("a.txt"), "a\n");
    EXPECT_EQ(eigen("git reset -q --hard HEAD").aus, "");
    EXPECT_FALSE(eigen_roh({"reset", "--patch"}));
    auto fremd = eigen("git reset --soft nix");
    EXPECT_EQ(fremd.code, 128) << "soft with a path";
}

TEST_F(GitBefehl, AddUndRm) {
    start();
    auto nichts = eigen("git add");
    EXPECT_EQ(nichts.code, 0);
    EXPECT_EQ(nichts.err, "Nothing specified, nothing added.\nhint: Maybe you wanted to say 'git add .'?\n");
    schreiben("a.txt", "a\n");
    schreiben("d/e/f.txt", "f\n");
    schreiben("d/g.log", "g\n");
    fs::create_directories(repo_ordner / "leer");
    EXPECT_EQ(eigen("git add leer").code, 0);
    auto fehlt = eigen("git add a.txt fehlt.txt");
    EXPECT_EQ(fehlt.code, 128);
    EXPECT_EQ(fehlt.err, "fatal: pathspec 'fehlt.txt' did not match any files\n");
    EXPECT_EQ(eigen("git status --porcelain").aus, "?? a.txt\n?? d/\n") << "nothing staged after a failure";
    EXPECT_EQ(eigen("git add '*.nix'").code, 128);
    EXPECT_EQ(eigen("git add .").code, 0);
    eigen("git commit -q -m eins");
    schreiben("a.txt", "geaendert\n");
    schreiben("neu.txt", "n\n");
    EXPECT_EQ(eigen("git add -u").code, 0);
    EXPECT_EQ(eigen("git status --porcelain").aus, "M  a.txt\n?? neu.txt\n");
    EXPECT_EQ(eigen("git add -u neu.txt").err, "fatal: pathspec 'neu.txt' did not match any files\n");
    // rm
    EXPECT_EQ(eigen("git rm").err, "usage: git rm [<options>] [--] <file>...\n");
    auto ordner = eigen("git rm d");
    EXPECT_EQ(ordner.code, 128);
    EXPECT_EQ(ordner.err, "fatal: not removing 'd' recursively without -r\n");
    EXPECT_EQ(eigen("git rm a.txt nix").code, 128);
    EXPECT_TRUE(da("a.txt"));
    EXPECT_EQ(eigen("git rm --cached -q a.txt").aus, "");
    EXPECT_TRUE(da("a.txt"));
    schreiben("d/e/untracked", "u");
    EXPECT_EQ(eigen("git rm -rf d/e").aus, "rm 'd/e/f.txt'\n");
    EXPECT_TRUE(da("d/e/untracked")) << "a folder with an untracked file stays";
    EXPECT_EQ(eigen("git rm '*.log'").aus, "rm 'd/g.log'\n");
    EXPECT_FALSE(da("d/g.log"));
    EXPECT_FALSE(eigen_roh({"rm", "--dry-run", "x"}));
    EXPECT_FALSE(eigen_roh({"add", "-p"}));
}

// --- branch ---
TEST_F(GitBefehl, Branch) {
    start();
    auto ohne = eigen("git branch neu");
    EXPECT_EQ(ohne.code, 128);
    EXPECT_EQ(ohne.err, "fatal: not a valid object name: 'main'\n");
    EXPECT_EQ(eigen("git branch").aus, "");
    eigen("git commit -q --allow-empty -m eins");
    EXPECT_EQ(eigen("git branch seite").code, 0);
    eigen("git checkout -q seite");
    eigen("git commit -q --allow-empty -m zwei");
    std::string zwei = kopf();
    eigen("git checkout -q main");
    auto nicht = eigen("git branch -d seite");
    EXPECT_EQ(nicht.code, 1);
    EXPECT_EQ(nicht.err, "error: the branch 'seite' is not fully merged\nhint: If you are sure you want to "
                         "delete it, run 'git branch -D seite'\n");
    EXPECT_EQ(eigen("git branch -d main").err,
              "error: cannot delete branch 'main' used by worktree at '" + pfad_text(repo_ordner) + "'\n");
    eigen("git branch voll");
    auto zwei_namen = eigen("git branch -d voll fehlt");
    EXPECT_EQ(zwei_namen.code, 1);
    EXPECT_EQ(zwei_namen.aus, "");
    EXPECT_EQ(zwei_namen.err, "error: branch 'fehlt' not found\n");
    EXPECT_EQ(eigen("git branch").aus, "* main\n  seite\n") << "voll was deleted before the error";
    EXPECT_EQ(eigen("git branch -D seite").aus, "Deleted branch seite (was " + zwei.substr(0, 7) + ").\n");
    for (const char* name : {"/a", "a/", "a.lock", "a..b", "a//b", "'a b'", "a:b", "'a\tb'"}) {
        auto a = eigen(std::string("git branch ") + name);
        EXPECT_EQ(a.code, 128) << name;
        EXPECT_NE(a.err.find("is not a valid branch name"), std::string::npos) << name;
    }
    EXPECT_FALSE(eigen_roh({"branch", "-x"}));
    EXPECT_EQ(eigen("git branch --list 'f*'").code, 128) << "a pattern is a new name";
    EXPECT_EQ(eigen("git branch --list muster").code, 0);
    EXPECT_EQ(eigen("git branch muster").err, "fatal: a branch named 'muster' already exists\n");
    auto r = oeffnen();
    datei_setzen(r.git_ordner / "HEAD", kopf() + "\n");
    EXPECT_EQ(eigen("git branch").aus,
              "* (HEAD detached at " + kopf().substr(0, 7) + ")\n  main\n  muster\n");
    EXPECT_EQ(eigen("git branch --show-current").aus, "");
}

// --- checkout and switch ---
TEST_F(GitBefehl, CheckoutUndSwitch) {
    start();
    auto neu = eigen("git checkout -b anfang");
    EXPECT_EQ(neu.err, "Switched to a new branch 'anfang'\n");
    auto r = oeffnen();
    EXPECT_FALSE(fs::exists(r.git_ordner / "refs" / "heads" / "anfang"));
    eigen("git checkout -q -b main");
    schreiben("a.txt", "a\n");
    eigen("git add .");
    eigen("git commit -q -m eins");
    repo::ref_schreiben(r, "refs/tags/v1", *repo::head_id(r));
    EXPECT_EQ(eigen("git checkout main").err, "Already on 'main'\n");
    EXPECT_EQ(eigen("git switch v1").err, "fatal: invalid reference: v1\n");
    EXPECT_EQ(eigen("git switch").err, "fatal: invalid reference: HEAD\n");
    EXPECT_EQ(eigen("git switch -q -c zweig").code, 0);
    EXPECT_EQ(eigen("git checkout -q -B zweig").err, "fatal: a branch named 'zweig' already exists\n");
    EXPECT_EQ(eigen("git checkout -B zweig").err, "Switched to a new branch 'zweig'\n");
    auto los = eigen("git checkout v1");
    EXPECT_EQ(los.err, "HEAD is now at " + kopf().substr(0, 7) + " eins\n");
    EXPECT_FALSE(repo::head_lesen(r).symbolisch);
    eigen("git checkout -q main");
    eigen("git checkout --detach main");
    EXPECT_FALSE(repo::head_lesen(r).symbolisch);
    eigen("git checkout -q main");
    EXPECT_EQ(eigen("git checkout").err, "HEAD is now at " + kopf().substr(0, 7) + " eins\n");
    eigen("git checkout -q main");
    // A tracked file name that is no revision is restored from the index.
    schreiben("a.txt", "kaputt\n");
    EXPECT_EQ(eigen("git checkout a.txt").code, 0);
    EXPECT_EQ(lesen("a.txt"), "a\n");
    EXPECT_EQ(eigen("git checkout -- nix").err,
              "error: pathspec 'nix' did not match any file(s) known to git\n");
    EXPECT_EQ(eigen("git switch nix2 -d").err,
              "error: pathspec 'nix2' did not match any file(s) known to git\n");
    EXPECT_FALSE(eigen_roh({"switch", "--", "a.txt"}));
    EXPECT_FALSE(eigen_roh({"checkout", "main", "--", "a.txt"}));
    EXPECT_FALSE(eigen_roh({"checkout", "-p"}));
    EXPECT_EQ(eigen("git checkout -b 'a b'").err, "fatal: 'a b' is not a valid branch name\n");
    // Any modified tracked file blocks a switch to a different tree, unless forced.
    eigen("git checkout -q -b anders");
    schreiben("b.txt", "b\n");
    eigen("git add b.txt");
    eigen("git commit -q -m zwei");
    schreiben("a.txt", "lokal\n");
    auto block = eigen("git checkout main");
    EXPECT_EQ(block.code, 1);
    EXPECT_EQ(block.err,
              "error: Your local changes to the following files would be overwritten by checkout.\n"
              "Please commit your changes or stash them before you switch branches.\nAborting\n");
    EXPECT_EQ(eigen("git checkout -f main").code, 0);
    EXPECT_EQ(lesen("a.txt"), "a\n");
    EXPECT_FALSE(da("b.txt"));
}

TEST_F(GitBefehl, FeindlicherBaumBleibtImArbeitsordner) {
    start();
    auto r = oeffnen();
    ObjektId blob = *objekte::objekt_schreiben(r.sp(), "blob", "boese\n");
    for (const char* pfad : {"../ausserhalb.txt", ".git/hooks/pre-commit", "a/../../x", "/etc/x"}) {
        // Tree entries can hold any name; build the hostile tree by hand.
        std::string name = pfad;
        auto teil = name.find('/');
        std::string baum_daten;
        if (name[0] == '/' || teil == std::string::npos) {
            baum_daten = "100644 " + name + std::string(1, '\0') +
                         std::string(reinterpret_cast<const char*>(blob.b.data()), 20);
        } else {
            std::string innen = "100644 " + name.substr(teil + 1) + std::string(1, '\0') +
                                std::string(reinterpret_cast<const char*>(blob.b.data()), 20);
            ObjektId unter = *objekte::objekt_schreiben(r.sp(), "tree", innen);
            baum_daten = "40000 " + name.substr(0, teil) + std::string(1, '\0') +
                         std::string(reinterpret_cast<const char*>(unter.b.data()), 20);
        }
        ObjektId baum = *objekte::objekt_schreiben(r.sp(), "tree", baum_daten);
        objekte::CommitDaten c;
        c.baum = baum;
        c.autor = c.committer = "A <a> 1 +0000";
        c.nachricht = "boese\n";
        ObjektId commit = *objekte::objekt_schreiben(r.sp(), "commit", objekte::commit_serialisieren(c));
        repo::ref_schreiben(r, "refs/heads/boese", commit);
        auto a = eigen("git checkout -f boese");
        EXPECT_EQ(a.code, 128) << pfad;
        EXPECT_NE(a.err.find("invalid path"), std::string::npos) << pfad << " " << a.err;
        EXPECT_FALSE(fs::exists(wurzel / "ausserhalb.txt"));
        EXPECT_FALSE(fs::exists(r.git_ordner / "hooks" / "pre-commit"));
        EXPECT_FALSE(fs::exists(wurzel / "x"));
        EXPECT_EQ(eigen("git reset --hard boese").code, 128) << pfad;
        eigen("git checkout -q -f main");
    }
    // A symbolic link in the work folder is not followed when writing below it.
    fs::create_directories(wurzel / "draussen");
    fs::create_symlink(wurzel / "draussen", repo_ordner / "d");
    auto f = eintrag_schreiben(r, "d/x", objekte::MODUS_DATEI, blob);
    EXPECT_FALSE(f.ok());
    EXPECT_FALSE(fs::exists(wurzel / "draussen" / "x"));
}

TEST_F(GitBefehl, FeindlicherIndexLiestNichtsAusserhalb) {
    mit_commit();
    datei_setzen(wurzel / "geheim", "Passwort\n");
    auto r = oeffnen();
    auto ix = *index::index_lesen(r);
    for (const char* pfad : {"../geheim", ".git/config", "sub/../../geheim"})
        ix.push_back(
            index::index_eintrag(pfad, *id_aus_hex(std::string(40, '1')), objekte::MODUS_DATEI, nullptr));
    index::index_schreiben(r, ix);
    auto diff = eigen("git diff");
    EXPECT_EQ(diff.aus.find("Passwort"), std::string::npos);
    EXPECT_EQ(diff.aus.find("[core]"), std::string::npos);
    EXPECT_EQ(eigen("git add -A").code, 0);
    EXPECT_FALSE(objekte::objekt_vorhanden(r.sp(), objekte::objekt_id_berechnen("blob", "Passwort\n")));
    EXPECT_EQ(eigen("git rm -q ../geheim").code, 128) << "a path outside is no repository path";
    eigen("git rm -q --cached -- sub/../../geheim");
    EXPECT_TRUE(fs::exists(wurzel / "geheim"));
}

TEST_F(GitBefehl, BaumAuscheckenRaeumtAuf) {
    mit_commit();
    schreiben("tief/a/b/c.txt", "c\n");
    schreiben("halb/x.txt", "x\n");
    schreiben("halb/y.txt", "y\n");
    eigen("git add .");
    eigen("git commit -q -m zwei");
    eigen("git rm -q --cached halb/y.txt");
    eigen("git commit -q -m drei");
    auto r = oeffnen();
    auto ix = *index::index_lesen(r);
    auto ziel = *commit_baum(r, *repo::revision_aufloesen(r, "HEAD~2"));
    // Edited but unchanged in the index: kept without the verify flag, rewritten with it.
    schreiben("a.txt", "lokal\n");
    ASSERT_FALSE(baum_auschecken(r, ix, ziel, false));
    EXPECT_EQ(lesen("a.txt"), "lokal\n");
    EXPECT_FALSE(da("tief")) << "emptied folders go, deepest first";
    EXPECT_TRUE(da("halb/y.txt")) << "a folder with an untracked file stays";
    EXPECT_FALSE(da("halb/x.txt"));
    // With the verify flag the content is checked against the old entry and rewritten.
    ASSERT_FALSE(baum_auschecken(r, ix, ziel, true));
    EXPECT_EQ(lesen("a.txt"), "a\n");
    // A file where a folder is needed, and a folder where a file is needed.
    fs::remove_all(repo_ordner / "sub");
    schreiben("sub", "datei statt ordner");
    fs::remove(repo_ordner / "a.txt");
    fs::create_directories(repo_ordner / "a.txt" / "innen");
    ASSERT_FALSE(baum_auschecken(r, {}, ziel, true));
    EXPECT_EQ(lesen("sub/b.txt"), "b\n");
    EXPECT_EQ(lesen("a.txt"), "a\n");
}

} // namespace
} // namespace eigen_git::test
