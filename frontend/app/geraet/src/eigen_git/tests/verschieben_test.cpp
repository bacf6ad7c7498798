// Moving data folders with git working trees inside.
#include "eigen_git/verschieben.hpp"
#include "hilfen.hpp"

#include <sys/stat.h>

namespace eigen_git::test {
namespace {

namespace fs = std::filesystem;
using namespace verschieben;

class GitVerschieben : public GitTest {
  protected:
    fs::path quelle, ziel;
    void SetUp() override {
        GitTest::SetUp();
        quelle = wurzel / "alt";
        ziel = wurzel / "neu";
        fs::create_directories(quelle);
    }
    static void worktree(const fs::path& p) {
        fs::create_directories(p);
        datei_setzen(p / ".git", "gitdir: /irgendwo/.git/worktrees/x\n");
    }
    // A folder on another file system, so that rename fails and the copy path runs.
    std::optional<fs::path> anderes_laufwerk() {
        struct stat a {
        }, b{};
        if (::stat("/dev/shm", &b) != 0 || ::stat(wurzel.c_str(), &a) != 0 || a.st_dev == b.st_dev)
            return std::nullopt;
        std::string muster = "/dev/shm/eigen_git_XXXXXX";
        if (!::mkdtemp(muster.data()))
            return std::nullopt;
        fremd_ = muster;
        return fremd_;
    }
    void TearDown() override {
        std::error_code ec;
        if (!fremd_.empty())
            fs::remove_all(fremd_, ec);
        GitTest::TearDown();
    }

  private:
    fs::path fremd_;
};

TEST_F(GitVerschieben, UmbenennenMeldetWorktrees) {
    worktree(quelle / "projekte" / "wt");
    worktree(quelle / "a" / "b" / "zu-tief");
    datei_setzen(quelle / "datei.txt", "x");
    Verschiebebericht b;
    eintrag_verschieben(quelle, ziel, b);
    EXPECT_EQ(b.verschoben, 1u);
    EXPECT_TRUE(b.fehler.empty());
    EXPECT_EQ(b.worktrees, (std::vector<std::string>{(quelle / "projekte" / "wt").string() + " -> " +
                                                     (ziel / "projekte" / "wt").string()}));
    EXPECT_EQ(datei_inhalt(ziel / "datei.txt"), "x");
    EXPECT_FALSE(fs::exists(quelle));
    // A linked working tree itself is reported with the target place.
    worktree(wurzel / "wt2");
    Verschiebebericht c;
    eintrag_verschieben(wurzel / "wt2", wurzel / "wt3", c);
    EXPECT_EQ(c.worktrees,
              (std::vector<std::string>{(wurzel / "wt2").string() + " -> " + (wurzel / "wt3").string()}));
}

TEST_F(GitVerschieben, ZusammenfuehrenOhneUeberschreiben) {
    fs::create_directories(ziel);
    datei_setzen(quelle / "frei.txt", "neu");
    datei_setzen(quelle / "belegt.txt", "aus quelle");
    datei_setzen(ziel / "belegt.txt", "im ziel");
    datei_setzen(ziel / "belegt.txt.alt", "schon alt");
    Verschiebebericht b;
    eintrag_verschieben(quelle, ziel, b);
    EXPECT_EQ(b.verschoben, 2u);
    EXPECT_EQ(datei_inhalt(ziel / "frei.txt"), "neu");
    EXPECT_EQ(datei_inhalt(ziel / "belegt.txt"), "im ziel");
    EXPECT_EQ(datei_inhalt(ziel / "belegt.txt.alt"), "schon alt");
    EXPECT_EQ(datei_inhalt(ziel / "belegt.txt.alt2"), "aus quelle");
    EXPECT_FALSE(fs::exists(quelle)) << "the emptied source folder is removed";
}

TEST_F(GitVerschieben, KopierenUeberLaufwerke) {
    auto fremd = anderes_laufwerk();
    if (!fremd)
        GTEST_SKIP() << "no second file system at /dev/shm";
    worktree(quelle / "wt");
    datei_setzen(quelle / "wt" / "arbeit.txt", "w");
    fs::create_directories(quelle / "repo" / ".git" / "objects");
    datei_setzen(quelle / "repo" / ".git" / "HEAD", "ref: refs/heads/main\n");
    datei_setzen(quelle / "repo" / "a.txt", "a");
    ASSERT_EQ(::mkfifo((quelle / "rohr").c_str(), 0600), 0);
    Verschiebebericht b;
    eintrag_verschieben(quelle, *fremd / "neu", b);
    // The linked working tree stays whole where it was; the normal repository is copied file by file.
    EXPECT_EQ(datei_inhalt(quelle / "wt" / "arbeit.txt"), "w");
    EXPECT_FALSE(fs::exists(*fremd / "neu" / "wt"));
    EXPECT_EQ(datei_inhalt(*fremd / "neu" / "repo" / ".git" / "HEAD"), "ref: refs/heads/main\n");
    EXPECT_EQ(datei_inhalt(*fremd / "neu" / "repo" / "a.txt"), "a");
    EXPECT_FALSE(fs::exists(quelle / "repo"));
    EXPECT_EQ(b.verschoben, 2u);
    ASSERT_EQ(b.fehler.size(), 2u);
    std::sort(b.fehler.begin(), b.fehler.end());
    EXPECT_EQ(b.fehler[0].rfind((quelle / "rohr").string() + ": ", 0), 0u) << b.fehler[0];
    EXPECT_EQ(b.fehler[1], (quelle / "wt").string() + " (Git-Worktree, nur als Ganzes)");
    // A file that cannot be copied leaves nothing behind at the target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(*fremd / "neu" / "rohr")));
    EXPECT_TRUE(fs::exists(fs::symlink_status(quelle / "rohr")));
}

} // namespace
} // namespace eigen_git::test
