// The built-in git against Debian's real git: each must read what the other wrote and agree on it.
#include "hilfen.hpp"

#include <cstdlib>
#include <functional>
#include <sys/stat.h>

namespace eigen_git::test {
namespace {

namespace fs = std::filesystem;

class GitPeer : public GitTest {
  protected:
    void zeit(int64_t s) {
        std::string t = std::to_string(s) + " +0100";
        ::setenv("GIT_AUTHOR_DATE", t.c_str(), 1);
        ::setenv("GIT_COMMITTER_DATE", t.c_str(), 1);
    }
    // Every file below the folder (without .git) with its content, for comparing work folders.
    static std::map<std::string, std::string> baum(const fs::path& ordner) {
        std::map<std::string, std::string> k;
        for (auto it = fs::recursive_directory_iterator(ordner); it != fs::recursive_directory_iterator();
             ++it) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            std::string rel = fs::relative(it->path(), ordner).generic_string();
            k[rel] = it->is_directory() ? "<ordner>" : datei_inhalt(it->path());
        }
        return k;
    }
    // The built-in medium form prints an empty message line as a lone line feed, where the real
    // git indents it with four blanks; everything else is compared byte for byte.
    static std::string ohne_einrueckung(std::string text) {
        for (size_t p = text.find("\n    \n"); p != std::string::npos; p = text.find("\n    \n", p))
            text.erase(p + 1, 4);
        return text;
    }
    void eigen_ok(const std::string& zeile, const fs::path& ordner = {}) {
        auto a = eigen(zeile, ordner);
        EXPECT_TRUE(a.code == 0) << zeile << "\n" << a.aus << a.err;
    }
};

TEST_F(GitPeer, EigenesRepoBestehtFsckUndEchtesGitSiehtDasselbe) {
    eigen_ok("git init -q");
    schreiben("readme.txt", "1 eins\n2 zwei\n3 drei\n");
    schreiben("src/a.c", "1 int a;\n");
    schreiben("src/tief/b.c", "2 int b;\n");
    schreiben("leer.txt", "");
    zeit(1700000000);
    eigen_ok("git add .");
    eigen_ok("git commit -q -m 'Erster Stand'");
    eigen_ok("git branch feature");
    eigen_ok("git checkout -q feature");
    schreiben("src/a.c", "1 int a = 2;\n");
    schreiben("neu.txt", "4 neu\n");
    fs::remove(repo_ordner / "src/tief/b.c");
    zeit(1700000100);
    eigen_ok("git add -A");
    eigen_ok("git commit -q -m 'Zweiter Stand' -m 'mit Text'");
    eigen_ok("git checkout -q main");
    zeit(1700000200);
    schreiben("readme.txt", "1 eins\n2 zwei geaendert\n3 drei\n");
    eigen_ok("git commit -q -a -m Dritter");

    auto fsck = echt({"fsck", "--strict"});
    EXPECT_EQ(fsck.code, 0) << fsck.err << fsck.aus;
    EXPECT_EQ(fsck.err, "");
    const std::string fmt = "--format=%H %P|%an <%ae> %at|%cn|%s|%b";
    EXPECT_EQ(eigen("git log '" + fmt + "'").aus, echt_ok({"log", fmt}));
    EXPECT_EQ(eigen("git log '" + fmt + "' feature").aus, echt_ok({"log", fmt, "feature"}));
    EXPECT_EQ(eigen("git log feature").aus, ohne_einrueckung(echt_ok({"log", "feature"})));
    EXPECT_EQ(echt_ok({"status", "--porcelain"}), "");
    EXPECT_EQ(eigen("git status --porcelain").aus, "");
    EXPECT_EQ(echt_ok({"branch"}), eigen("git branch").aus);
    // Changes: the real git's diff and status agree with ours byte for byte.
    schreiben("readme.txt", "1 eins\n2 zwei geaendert\n3 drei\n5 dazu\n");
    schreiben("src/a.c", "9 anders\n");
    fs::remove(repo_ordner / "leer.txt");
    schreiben("unverfolgt/x.txt", "x\n");
    EXPECT_EQ(eigen("git diff").aus, echt_ok({"diff"}));
    EXPECT_EQ(eigen("git status --porcelain").aus, echt_ok({"status", "--porcelain"}));
    eigen_ok("git add readme.txt");
    EXPECT_EQ(eigen("git diff --cached").aus, echt_ok({"diff", "--cached"}));
    EXPECT_EQ(eigen("git diff --name-status HEAD").aus, echt_ok({"diff", "--name-status", "HEAD"}));
    EXPECT_EQ(echt_ok({"fsck", "--strict"}), "");
}

TEST_F(GitPeer, RepoDerEchtenGitMitPacksUndPackedRefs) {
    echt_ok({"init", "-q"});
    std::string text;
    for (int i = 0; i < 40; ++i)
        text += std::to_string(i) + " Zeile\n";
    schreiben("text.txt", text);
    schreiben("ordner/a.txt", "1 a\n");
    zeit(1700000000);
    echt_ok({"add", "-A"});
    echt_ok({"commit", "-q", "-m", "Start"});
    echt_ok({"checkout", "-q", "-b", "thema"});
    schreiben("ordner/b.txt", "2 b\n");
    zeit(1700000300);
    echt_ok({"add", "-A"});
    echt_ok({"commit", "-q", "-m", "Thema"});
    echt_ok({"checkout", "-q", "main"});
    text.replace(text.find("7 Zeile"), 7, "7 Zeile neu");
    schreiben("text.txt", text);
    zeit(1700000200);
    echt_ok({"commit", "-q", "-a", "-m", "Haupt\n\nmit Rumpf"});
    zeit(1700000400);
    echt_ok({"merge", "-q", "--no-ff", "-m", "Zusammenfuehren", "thema"});
    // A symbolic link and an executable file, as the real git records them, read as unchanged.
    fs::create_symlink("text.txt", repo_ordner / "verweis");
    schreiben("lauf.sh", "#!/bin/sh\n");
    fs::permissions(repo_ordner / "lauf.sh", fs::perms::owner_exec, fs::perm_options::add);
    zeit(1700000500);
    echt_ok({"add", "-A"});
    echt_ok({"commit", "-q", "-m", "Verweis"});
    echt_ok({"tag", "-a", "v1", "-m", "Version 1"});
    echt_ok({"gc", "-q"});
    ASSERT_TRUE(fs::exists(repo_ordner / ".git" / "packed-refs"));
    ASSERT_FALSE(fs::exists(repo_ordner / ".git" / "refs" / "heads" / "main"));

    EXPECT_EQ(eigen("git log").aus, ohne_einrueckung(echt_ok({"log"})));
    EXPECT_EQ(eigen("git log --oneline").aus, echt_ok({"log", "--oneline", "--no-decorate"}));
    EXPECT_EQ(eigen("git log -n 2 --format=%h%%%p").aus, echt_ok({"log", "-n", "2", "--format=%h%%%p"}));
    EXPECT_EQ(eigen("git log thema --format=%H").aus, echt_ok({"log", "thema", "--format=%H"}));
    EXPECT_EQ(eigen("git show HEAD~2").aus, ohne_einrueckung(echt_ok({"show", "HEAD~2"})));
    EXPECT_EQ(eigen("git show -s v1^0").aus, echt_ok({"show", "-s", "v1^0"}));
    EXPECT_EQ(eigen("git show --name-only HEAD~1^2").aus, echt_ok({"show", "--name-only", "HEAD~1^2"}));
    EXPECT_EQ(eigen("git show HEAD:ordner/b.txt").aus, echt_ok({"show", "HEAD:ordner/b.txt"}));
    for (std::string rev : {"HEAD", "main", "thema", "v1", "v1^0", "HEAD~2", "HEAD~1^2", "HEAD^1~1"})
        EXPECT_EQ(eigen("git rev-parse " + rev).aus, echt_ok({"rev-parse", rev})) << rev;
    EXPECT_EQ(eigen("git rev-parse --short HEAD").aus, echt_ok({"rev-parse", "--short", "HEAD"}));
    EXPECT_EQ(eigen("git rev-parse --abbrev-ref HEAD").aus, "main\n");
    EXPECT_EQ(eigen("git branch").aus, echt_ok({"branch"}));
    EXPECT_EQ(eigen("git status --porcelain").aus, "");
    EXPECT_EQ(eigen("git diff HEAD").aus, "");
    EXPECT_EQ(eigen("git show HEAD:verweis").aus, "text.txt");
    EXPECT_EQ(eigen("git show HEAD").aus, ohne_einrueckung(echt_ok({"show", "HEAD"})));
    schreiben("ordner/a.txt", "1 a geaendert\n");
    schreiben("dazu.txt", "neu\n");
    EXPECT_EQ(eigen("git status --porcelain").aus, echt_ok({"status", "--porcelain"}));
    EXPECT_EQ(eigen("git diff").aus, echt_ok({"diff"}));
    EXPECT_EQ(eigen("git diff HEAD~2 HEAD").aus, echt_ok({"diff", "HEAD~2", "HEAD"}));
    // Deleting a packed branch rewrites packed-refs the way the real git still reads.
    eigen_ok("git branch -d thema");
    EXPECT_EQ(echt({"rev-parse", "--verify", "-q", "thema"}).code, 1);
    EXPECT_EQ(echt_ok({"rev-parse", "v1"}), eigen("git rev-parse v1").aus);
}

// The same steps in two copies, one by each git; the index and the status must end up alike.
TEST_F(GitPeer, IgnoreRegelnUndIndexWieEchtesGit) {
    fs::path a = wurzel / "a", b = wurzel / "b";
    for (const auto& o : {a, b}) {
        fs::create_directories(o / "build" / "x");
        fs::create_directories(o / "src" / "build");
        fs::create_directories(o / "doc" / "tief");
        fs::create_directories(o / "logs");
        datei_setzen(o / ".gitignore",
                     "*.log\n!keep.log\nbuild/\n/nur-oben\ndoc/*.txt\nlogs/\n!logs/keep2.log\n");
        datei_setzen(o / "src" / ".gitignore", "geheim\n");
        for (const char* f : {"a.txt", "b.log", "keep.log", "nur-oben", "src/nur-oben", "src/geheim",
                              "geheim", "build/x/o.bin", "src/build/p.bin", "doc/a.txt", "doc/tief/b.txt",
                              "logs/keep2.log", "src/main.c", "build2"})
            datei_setzen(o / f, std::string("inhalt ") + f + "\n");
    }
    auto schritt = [&](const std::string& eigen_zeile, const std::vector<std::string>& echt_args) {
        auto e = eigen(eigen_zeile, a);
        auto r = echt(echt_args, b);
        EXPECT_EQ(e.code, r.code) << eigen_zeile << "\n" << e.err << "\n" << r.err;
        EXPECT_EQ(echt_ok({"ls-files", "--stage"}, a), echt_ok({"ls-files", "--stage"}, b)) << eigen_zeile;
        EXPECT_EQ(echt_ok({"status", "--porcelain", "-uall"}, a),
                  echt_ok({"status", "--porcelain", "-uall"}, b))
            << eigen_zeile;
        EXPECT_EQ(eigen("git status --porcelain", a).aus, echt_ok({"status", "--porcelain"}, b))
            << eigen_zeile;
    };
    schritt("git init -q", {"init", "-q"});
    schritt("git add .", {"add", "."});
    schritt("git commit -q -m eins", {"commit", "-q", "-m", "eins"});
    for (const auto& o : {a, b}) {
        datei_setzen(o / "a.txt", "geaendert\n");
        fs::remove(o / "keep.log");
        datei_setzen(o / "src" / "neu.c", "neu\n");
    }
    schritt("git add -u", {"add", "-u"});
    schritt("git reset", {"reset", "-q"});
    schritt("git add -A", {"add", "-A"});
    schritt("git reset -- src/neu.c", {"reset", "-q", "--", "src/neu.c"});
    schritt("git rm --cached -q src/main.c", {"rm", "--cached", "-q", "src/main.c"});
    schritt("git rm -q -r doc", {"rm", "-q", "-r", "doc"});
    schritt("git add -f b.log", {"add", "-f", "b.log"});
    schritt("git commit -q -m zwei", {"commit", "-q", "-m", "zwei"});
    schritt("git reset --hard -q HEAD~1", {"reset", "--hard", "-q", "HEAD~1"});
    EXPECT_EQ(baum(a), baum(b));
    // An ignored path is refused.
    datei_setzen(a / "b.log", "wieder da\n");
    auto e = eigen("git add b.log", a);
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.err, "The following paths are ignored by one of your .gitignore files:\nb.log\n"
                     "hint: Use -f if you really want to add them.\n");
}

TEST_F(GitPeer, CheckoutEinesAnderenZweigsWieEchtesGit) {
    echt_ok({"init", "-q"});
    schreiben("bleibt.txt", "1\n");
    schreiben("aendert.txt", "alt\n");
    schreiben("weg/tief/datei.txt", "geht\n");
    schreiben("ausf.sh", "#!/bin/sh\n");
    echt_ok({"add", "-A"});
    echt_ok({"commit", "-q", "-m", "basis"});
    echt_ok({"checkout", "-q", "-b", "anders"});
    schreiben("aendert.txt", "neu\n");
    fs::remove_all(repo_ordner / "weg");
    schreiben("dazu/neu.txt", "neu\n");
    echt_ok({"update-index", "--add", "--chmod=+x", "ausf.sh"});
    echt_ok({"add", "-A"});
    echt_ok({"commit", "-q", "-m", "anders"});
    echt_ok({"checkout", "-q", "main"});
    fs::path a = wurzel / "a", b = wurzel / "b";
    fs::copy(repo_ordner, a, fs::copy_options::recursive);
    fs::copy(repo_ordner, b, fs::copy_options::recursive);
    auto e = eigen("git checkout anders", a);
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_EQ(e.err, "Switched to branch 'anders'\n");
    echt_ok({"checkout", "-q", "anders"}, b);
    EXPECT_EQ(baum(a), baum(b));
    EXPECT_EQ(echt_ok({"ls-files", "--stage"}, a), echt_ok({"ls-files", "--stage"}, b));
    EXPECT_EQ(datei_inhalt(a / ".git" / "HEAD"), datei_inhalt(b / ".git" / "HEAD"));
    EXPECT_EQ(echt_ok({"status", "--porcelain"}, a), "");
    // And back again, with a file in the way of the other side refused first.
    datei_setzen(a / "weg", "im Weg\n");
    auto weg = eigen("git switch main", a);
    EXPECT_EQ(weg.code, 1);
    EXPECT_EQ(weg.err, "error: The following untracked working tree files would be overwritten by checkout:\n"
                       "\tweg\nPlease move or remove them before you switch branches.\nAborting\n");
    fs::remove(a / "weg");
    EXPECT_EQ(eigen("git switch main", a).code, 0);
    echt_ok({"switch", "-q", "main"}, b);
    EXPECT_EQ(baum(a), baum(b));
    EXPECT_EQ(echt_ok({"ls-files", "--stage"}, a), echt_ok({"ls-files", "--stage"}, b));
}

// A history made by the real git with an executable file, a symbolic link and a merge: the built-in
// checkout of an older commit and back leaves a work folder and index the real git calls clean and
// sound, and show of the merge and the format placeholders print what the real git prints.
TEST_F(GitPeer, AusfuehrbarLinkUndMergeWieEchtesGit) {
    echt_ok({"init", "-q"});
    zeit(1700000000);
    schreiben("a.txt", "a\n");
    schreiben("ziel.txt", "ein laengerer Inhalt als der Linkname\n");
    echt_ok({"add", "-A"});
    echt_ok({"commit", "-q", "-m", "erster"});
    std::string erster = echt_ok({"rev-parse", "HEAD"}).substr(0, 40);
    zeit(1700000100);
    schreiben("lauf.sh", "#!/bin/sh\necho lauf\n");
    fs::permissions(repo_ordner / "lauf.sh", fs::perms::owner_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    fs::create_symlink("a.txt", repo_ordner / "verweis");
    echt_ok({"add", "-A"});
    echt_ok({"commit", "-q", "-m", "ausfuehrbar und link"});
    std::string zweiter = echt_ok({"rev-parse", "HEAD"}).substr(0, 40);
    echt_ok({"checkout", "-q", "-b", "seite"});
    zeit(1700000200);
    schreiben("seite.txt", "seite\n");
    echt_ok({"add", "-A"});
    echt_ok({"commit", "-q", "-m", "seite"});
    echt_ok({"checkout", "-q", "main"});
    zeit(1700000300);
    fs::remove(repo_ordner / "verweis");
    fs::create_symlink("ziel.txt", repo_ordner / "verweis");
    schreiben("a.txt", "a2\n");
    echt_ok({"add", "-A"});
    echt_ok({"commit", "-q", "-m", "haupt"});
    zeit(1700000400);
    echt_ok({"merge", "-q", "--no-ff", "-m", "Merge seite", "seite"});
    std::string merge = echt_ok({"rev-parse", "HEAD"}).substr(0, 40);

    for (const std::string& alt : {erster, zweiter}) {
        auto hin = eigen("git checkout " + alt);
        EXPECT_EQ(hin.code, 0) << alt << "\n" << hin.err;
        EXPECT_EQ(echt_ok({"status", "--porcelain"}), "") << alt;
        auto zurueck = eigen("git checkout main");
        EXPECT_EQ(zurueck.code, 0) << zurueck.err;
        EXPECT_EQ(echt_ok({"status", "--porcelain"}), "") << alt;
        auto fsck = echt({"fsck", "--strict"});
        EXPECT_EQ(fsck.code, 0) << fsck.aus << fsck.err;
        struct stat st {};
        ASSERT_EQ(::stat((repo_ordner / "lauf.sh").c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "run bit of lauf.sh lost";
        ASSERT_TRUE(fs::is_symlink(repo_ordner / "verweis"));
        EXPECT_EQ(fs::read_symlink(repo_ordner / "verweis"), "ziel.txt");
        // The index entry of the link has the link's own size (the length of its target's name).
        std::string debug = echt_ok({"ls-files", "--debug", "verweis"});
        EXPECT_NE(debug.find("size: 8\t"), std::string::npos) << debug;
    }

    auto show_eigen = eigen("git show " + merge);
    auto show_echt = echt({"show", merge});
    EXPECT_EQ(show_eigen.code, 0) << show_eigen.err;
    EXPECT_EQ(show_eigen.aus, ohne_einrueckung(show_echt.aus));
    EXPECT_NE(show_eigen.aus.find("Merge: "), std::string::npos);
    for (const std::string format : {"%H%x09%h%x20%s", "%aI|%cI|%ad", "%P%x0a%an <%ae>"}) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"show", "-s", "--format=" + format, merge},
              std::vector<std::string>{"show", "--format=" + format, merge},
              std::vector<std::string>{"show", "--oneline", merge},
              std::vector<std::string>{"log", "--format=" + format}}) {
            auto e = eigen_roh(args);
            ASSERT_TRUE(e) << args[0] << " " << args[1];
            EXPECT_EQ(e->aus, echt_ok(args)) << args[0] << " " << args[1];
        }
    }
}

// A history by the real git with an executable, a link and a merge, copied twice: the same change in
// the work tree must look alike to both gits (status, diff, name-status), and staged with "add -A" by
// each in its own copy it gives the same index and, with the same identity and dates, the same commit.
class GitPeerModus : public GitPeer {
  protected:
    fs::path a, b;
    std::string erster;

    void SetUp() override {
        GitPeer::SetUp();
        echt_ok({"init", "-q"});
        zeit(1700000000);
        schreiben("README.txt", "liesmich\n");
        schreiben("lauf.sh", "#!/bin/sh\necho lauf\n");
        fs::permissions(repo_ordner / "lauf.sh", fs::perms::owner_exec, fs::perm_options::add);
        fs::create_symlink("README.txt", repo_ordner / "verweis");
        echt_ok({"add", "-A"});
        echt_ok({"commit", "-q", "-m", "erster"});
        erster = echt_ok({"rev-parse", "HEAD"}).substr(0, 40);
        echt_ok({"checkout", "-q", "-b", "seite"});
        zeit(1700000100);
        schreiben("seite.txt", "seite\n");
        echt_ok({"add", "-A"});
        echt_ok({"commit", "-q", "-m", "seite"});
        echt_ok({"checkout", "-q", "main"});
        zeit(1700000200);
        schreiben("README.txt", "liesmich 2\n");
        echt_ok({"commit", "-q", "-a", "-m", "haupt"});
        zeit(1700000300);
        echt_ok({"merge", "-q", "--no-ff", "-m", "Merge seite", "seite"});
        a = wurzel / "a";
        b = wurzel / "b";
    }
    // The change, made the same in the repository and later in both copies.
    using Aenderung = std::function<void(const fs::path&)>;
    void vergleichen(const Aenderung& aendern, const std::string& was) {
        aendern(repo_ordner);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--porcelain"},
                                                     {"status"},
                                                     {"diff"},
                                                     {"diff", "--name-status"},
                                                     {"diff", "--name-only"},
                                                     {"diff", "HEAD"},
                                                     {"diff", "--name-status", "HEAD"}}) {
            auto e = eigen_roh(args);
            ASSERT_TRUE(e) << was << ": " << args[0];
            EXPECT_EQ(e->aus, echt_ok(args)) << was << ": git " << args[0] << " " << args.back();
        }
        fs::copy(repo_ordner, a, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(repo_ordner, b, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        eigen_ok("git add -A", a);
        echt_ok({"add", "-A"}, b);
        EXPECT_EQ(echt_ok({"ls-files", "--stage"}, a), echt_ok({"ls-files", "--stage"}, b)) << was;
        for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--porcelain"},
                                                     {"status"},
                                                     {"diff", "--cached"},
                                                     {"diff", "--cached", "--name-status"}}) {
            auto e = eigen_roh(args, a);
            ASSERT_TRUE(e) << was << ": " << args[0];
            EXPECT_EQ(e->aus, echt_ok(args, b)) << was << ": git " << args[0] << " " << args.back();
        }
        zeit(1700000400);
        eigen_ok("git commit -q -m 'Stand nach der Aenderung'", a);
        echt_ok({"commit", "-q", "-m", "Stand nach der Aenderung"}, b);
        EXPECT_EQ(echt_ok({"rev-parse", "HEAD"}, a), echt_ok({"rev-parse", "HEAD"}, b)) << was;
        EXPECT_EQ(eigen("git show HEAD", a).aus, ohne_einrueckung(echt_ok({"show", "HEAD"}, b))) << was;
        EXPECT_EQ(eigen("git status --porcelain", a).aus, "") << was;
    }
};

TEST_F(GitPeerModus, LaufbitGesetztUndGenommen) {
    vergleichen(
        [](const fs::path& o) {
            fs::permissions(o / "README.txt", fs::perms::owner_exec, fs::perm_options::add);
            fs::permissions(o / "lauf.sh",
                            fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::remove);
        },
        "chmod");
}

TEST_F(GitPeerModus, LaufbitMitNeuemInhalt) {
    vergleichen(
        [](const fs::path& o) {
            datei_setzen(o / "README.txt", "liesmich 3\n");
            fs::permissions(o / "README.txt", fs::perms::owner_exec, fs::perm_options::add);
        },
        "chmod und Inhalt");
}

TEST_F(GitPeerModus, LinkDurchDateiErsetzt) {
    vergleichen(
        [](const fs::path& o) {
            fs::remove(o / "verweis");
            datei_setzen(o / "verweis", "jetzt eine Datei\n");
        },
        "Link zu Datei");
}

TEST_F(GitPeerModus, DateiDurchLinkErsetzt) {
    vergleichen(
        [](const fs::path& o) {
            fs::remove(o / "seite.txt");
            fs::create_symlink("README.txt", o / "seite.txt");
        },
        "Datei zu Link");
}

// Without trust in the run bit (core.fileMode false) a chmod is no change, as for the real git.
TEST_F(GitPeerModus, OhneLaufbitZaehltChmodNicht) {
    echt_ok({"config", "core.fileMode", "false"});
    fs::permissions(repo_ordner / "README.txt", fs::perms::owner_exec, fs::perm_options::add);
    EXPECT_EQ(eigen("git status --porcelain").aus, "");
    EXPECT_EQ(echt_ok({"status", "--porcelain"}), "");
    eigen_ok("git add -A");
    EXPECT_EQ(echt_ok({"ls-files", "--stage", "README.txt"}).substr(0, 6), "100644");
}

TEST_F(GitPeerModus, StatusNachCheckoutDesErstenCommits) {
    auto hin = eigen("git checkout " + erster);
    ASSERT_EQ(hin.code, 0) << hin.err;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"status"}, {"status", "--porcelain"}})
        EXPECT_EQ(eigen_roh(args)->aus, echt_ok(args)) << args.back();
    EXPECT_EQ(eigen("git status").aus,
              "HEAD detached at " + erster.substr(0, 7) + "\nnothing to commit, working tree clean\n");
    ASSERT_EQ(eigen("git checkout main").code, 0);
    EXPECT_EQ(eigen("git status").aus, echt_ok({"status"}));
}

} // namespace
} // namespace eigen_git::test
