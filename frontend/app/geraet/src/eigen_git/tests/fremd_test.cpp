// The real git on folders others can write: a configuration that names a program refuses the run,
// and the program never runs.
#include "hilfen.hpp"

namespace eigen_git::test {
namespace {

namespace fs = std::filesystem;

TEST(GitProgrammSchluessel, SchluesselDieProgrammeStarten) {
    struct Fall {
        const char* schluessel;
        const char* wert;
        bool programm;
    };
    const Fall faelle[] = {
        {"filter.p.clean", "touch x", true},
        {"filter.Gross.Teil.smudge", "x", true},
        {"filter.lfs.process", "x", true},
        {"filter.p.required", "true", false},
        {"filter.clean", "x", false},
        {"gpg.ssh.defaultkeycommand", "x", true},
        {"gpg.program", "x", true},
        {"core.sshcommand", "x", true},
        {"core.editor", "vi", true},
        {"core.askpass", "x", true},
        {"core.gitproxy", "x", true},
        {"core.alternaterefscommand", "x", true},
        {"core.filemode", "true", false},
        {"core.x.editor", "x", false},
        {"credential.helper", "store", true},
        {"credential.https://example.org.username", "a", true},
        {"diff.bild.command", "x", true},
        {"diff.external", "x", true},
        {"diff.bild.textconv", "x", false},
        {"diff.renames", "true", false},
        {"merge.ours.driver", "true", true},
        {"merge.ff", "only", false},
        {"include.path", "x", true},
        {"includeif.gitdir:/x/.path", "x", true},
        {"uploadpack.packobjectshook", "x", true},
        {"remote.origin.uploadpack", "x", true},
        {"remote.origin.receivepack", "x", true},
        {"remote.origin.url", "https://example.org/a.git", false},
        {"protocol.ext.allow", "always", true},
        {"protocol.allow", "user", true},
        {"protocol.ext.allow", " Never ", false},
        {"submodule.teil.update", " !touch x", true},
        {"submodule.teil.update", "rebase", false},
        {"submodule.teil.url", "!x", false},
        {"user.name", "A", false},
        {"commit.gpgsign", "true", false},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(programm_schluessel(f.schluessel, f.wert), f.programm) << f.schluessel << "=" << f.wert;
}

TEST(GitProgrammSchluessel, SchluesselDieVerbindungenUmlenken) {
    const std::pair<const char*, bool> faelle[] = {
        {"url.http://127.0.0.1/.insteadof", true},
        {"url.x.pushinsteadof", true},
        {"http.proxy", true},
        {"http.https://example.org.proxy", true},
        {"http.curloptresolve", true},
        {"http.followredirects", true},
        {"http.https://example.org.sslverify", true},
        {"http.sslverify", false},
        {"http.postbuffer", false},
        {"remote.origin.url", false},
        {"url.x.y", false},
        {"user.name", false},
    };
    for (const auto& [schluessel, umleitung] : faelle)
        EXPECT_EQ(umleitung_schluessel(schluessel), umleitung) << schluessel;
}

class GitFremd : public GitTest {
  protected:
    fs::path marke;
    void SetUp() override {
        GitTest::SetUp();
        marke = wurzel / "marke";
        ASSERT_EQ(echt({"init", "-q"}).code, 0);
        schreiben("a.txt", "a\n");
    }
    GitAusgabe fremd(const std::vector<std::string>& args, const fs::path& ordner = {}) {
        return fremdes_git_ausfuehren("/usr/bin/git", args, ordner.empty() ? repo_ordner : ordner, 60);
    }
    void config_anhaengen(const fs::path& datei, const std::string& text) {
        datei_setzen(datei, datei_inhalt(datei) + text);
    }
};

// As an agent's file tool would write them: a filter with its attribute line, signing with a key
// command, and the same behind an include, in a worktree's git folder and as a "-c" of the words.
TEST_F(GitFremd, ProgrammInDerKonfigurationLehntAbUndLaeuftNie) {
    const std::string befehl = "touch " + marke.string();
    struct Fall {
        std::string name;
        std::function<void()> vorbereiten;
        std::vector<std::string> args;
        std::string schluessel;
    };
    const fs::path config = repo_ordner / ".git" / "config";
    const std::vector<Fall> faelle = {
        {"filter",
         [&] {
             config_anhaengen(config, "[filter \"p\"]\n\tclean = " + befehl + "\n");
             schreiben(".gitattributes", "* filter=p\n");
         },
         {"add", "-A"},
         "filter.p.clean"},
        {"filter in der Kopfzeile",
         [&] {
             config_anhaengen(config, "[filter \"P\"] clean = " + befehl + "\n");
             schreiben(".gitattributes", "* filter=P\n");
         },
         {"add", "-A"},
         "filter.P.clean"},
        {"signieren",
         [&] {
             config_anhaengen(config, "[gpg \"ssh\"]\n\tdefaultKeyCommand = " + befehl +
                                          "\n[gpg]\n\tformat = ssh\n[commit]\n\tgpgsign = true\n");
         },
         {"commit", "-q", "--allow-empty", "-m", "x"},
         "gpg.ssh.defaultkeycommand"},
        {"include",
         [&] {
             datei_setzen(wurzel / "mehr.conf", "[filter \"p\"]\n\tclean = " + befehl + "\n");
             config_anhaengen(config, "[include]\n\tpath = " + (wurzel / "mehr.conf").string() + "\n");
             schreiben(".gitattributes", "* filter=p\n");
         },
         {"add", "-A"},
         "include.path"},
        {"worktree-datei",
         [&] {
             config_anhaengen(config, "[extensions]\n\tworktreeConfig = true\n");
             datei_setzen(repo_ordner / ".git" / "config.worktree",
                          "[filter \"w\"]\n\tsmudge = x\n\tclean = " + befehl + "\n");
             schreiben(".gitattributes", "* filter=w\n");
         },
         {"add", "-A"},
         "filter.w.smudge"},
        {"-c der Worte",
         [&] { schreiben(".gitattributes", "* filter=p\n"); },
         {"-c", "filter.p.clean=" + befehl, "add", "-A"},
         "filter.p.clean"},
    };
    for (const auto& f : faelle) {
        const std::string vorher = datei_inhalt(config);
        f.vorbereiten();
        auto a = fremd(f.args);
        EXPECT_EQ(a.code, 128) << f.name;
        EXPECT_EQ(a.err,
                  "Git-Konfiguration des Projekts enthält Programme – abgelehnt: " + f.schluessel + ".\n")
            << f.name;
        EXPECT_FALSE(fs::exists(marke)) << f.name;
        // The real git without the check would have run it: the fixture is sound.
        auto ohne = echt(f.args);
        EXPECT_TRUE(fs::exists(marke)) << f.name << ": " << ohne.err;
        fs::remove(marke);
        datei_setzen(config, vorher);
        echt({"rm", "-q", "-r", "--cached", "."});
        fs::remove(repo_ordner / ".gitattributes");
        fs::remove(repo_ordner / ".git" / "config.worktree");
    }
}

TEST_F(GitFremd, WorktreeOrdnerUndGitdirDateiZaehlenMit) {
    ASSERT_EQ(echt({"add", "-A"}).code, 0);
    ASSERT_EQ(echt({"commit", "-q", "-m", "eins"}).code, 0);
    const fs::path zweig = wurzel / "zweig";
    ASSERT_EQ(echt({"worktree", "add", "-q", "-b", "z", zweig.string()}).code, 0);
    EXPECT_EQ(fremd({"status", "--porcelain"}, zweig).code, 0);
    // The worktree's git folder sits in the main repository; its config is the main one.
    datei_setzen(repo_ordner / ".git" / "config", datei_inhalt(repo_ordner / ".git" / "config") +
                                                      "[credential]\n\thelper = !touch " + marke.string() +
                                                      "\n");
    auto a = fremd({"status", "--porcelain"}, zweig);
    EXPECT_EQ(a.code, 128);
    EXPECT_EQ(a.err, "Git-Konfiguration des Projekts enthält Programme – abgelehnt: credential.helper.\n");
    // From a sub-folder and through "-C" the same repository is found.
    fs::create_directories(repo_ordner / "sub");
    EXPECT_EQ(fremd({"status"}, repo_ordner / "sub").code, 128);
    EXPECT_EQ(fremd({"-C", repo_ordner.string(), "status"}, wurzel).code, 128);
}

// A submodule has a configuration of its own, which the outer repository's status would read when
// it looks into the submodule's work tree.
TEST_F(GitFremd, UntermodulKonfigurationLaeuftNicht) {
    const fs::path innen = wurzel / "innen";
    ASSERT_EQ(echt({"init", "-q", innen.string()}).code, 0);
    datei_setzen(innen / "f.txt", "f\n");
    ASSERT_EQ(echt({"add", "f.txt"}, innen).code, 0);
    ASSERT_EQ(echt({"commit", "-q", "-m", "innen"}, innen).code, 0);
    auto hinzu = echt({"-c", "protocol.file.allow=always", "submodule", "add", "-q", innen.string(), "teil"});
    ASSERT_EQ(hinzu.code, 0) << hinzu.err;
    ASSERT_EQ(echt({"commit", "-q", "-m", "aussen"}).code, 0);
    const fs::path config = repo_ordner / ".git" / "modules" / "teil" / "config";
    ASSERT_TRUE(fs::exists(config));
    config_anhaengen(config, "[filter \"p\"]\n\tclean = touch " + marke.string() + "\n");
    datei_setzen(repo_ordner / "teil" / ".gitattributes", "* filter=p\n");
    // Same size as before: git has to read the content, through the filter.
    datei_setzen(repo_ordner / "teil" / "f.txt", "g\n");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--porcelain"},
                                                 {"diff"},
                                                 {"commit", "-q", "-a", "-m", "zwei"}}) {
        auto a = fremd(args);
        EXPECT_EQ(a.err.find("abgelehnt"), std::string::npos) << args[0] << ": " << a.err;
        EXPECT_FALSE(fs::exists(marke)) << args[0];
    }
    // The real git on its own runs the submodule's filter: the fixture is sound.
    echt({"status", "--porcelain"});
    EXPECT_TRUE(fs::exists(marke));
}

TEST_F(GitFremd, OhneProgrammLaeuftOhneFremdeKonfiguration) {
    // The user's global configuration is not read: its alias and identity do not reach the child.
    datei_setzen(wurzel / "home" / ".gitconfig", "[user]\n\tname = Global\n[alias]\n\tst = status\n");
    auto a = fremd({"config", "--get", "user.name"});
    EXPECT_EQ(a.code, 1) << a.aus;
    EXPECT_EQ(a.aus, "");
    EXPECT_NE(fremd({"st"}).code, 0);
    ASSERT_EQ(fremd({"config", "user.name", "Lokal"}).code, 0);
    EXPECT_EQ(fremd({"config", "--get", "user.name"}).aus, "Lokal\n");
    // Harmless keys, "never" for a transport and the protecting switches pass.
    datei_setzen(repo_ordner / ".git" / "config",
                 datei_inhalt(repo_ordner / ".git" / "config") +
                     "[protocol \"ext\"]\n\tallow = never\n[diff]\n\trenames = true\n");
    auto s = fremd({"status", "--porcelain"});
    EXPECT_EQ(s.code, 0) << s.err;
    EXPECT_EQ(s.aus, "?? a.txt\n");
    // A configuration git can't read refuses, with git's own reason; a leading unknown option too.
    datei_setzen(repo_ordner / ".git" / "config",
                 datei_inhalt(repo_ordner / ".git" / "config") + "[kaputt\n");
    auto k = fremd({"status"});
    EXPECT_EQ(k.code, 128);
    EXPECT_EQ(k.err.rfind("Git-Konfiguration des Projekts nicht lesbar: fatal: bad config line", 0), 0u)
        << k.err;
    datei_setzen(repo_ordner / ".git" / "config", "[core]\n\trepositoryformatversion = 0\n");
    // An address rewrite counts only where connections are held to a checked address; the caller's
    // own pin on the command line is no rewrite of the repository.
    datei_setzen(
        repo_ordner / ".git" / "config",
        "[core]\n\trepositoryformatversion = 0\n[url \"git://127.0.0.1/\"]\n\tinsteadOf = https://x/\n");
    EXPECT_EQ(fremd({"status", "--porcelain"}).code, 0);
    const std::vector<std::string> pin = {"-c", "http.curloptResolve=x:443:192.0.2.1", "status",
                                          "--porcelain"};
    EXPECT_TRUE(fremdes_git_auftrag("/usr/bin/git", {"-c", "http.curloptResolve=x:443:192.0.2.1", "status"},
                                    wurzel, 60, true)
                    .ok());
    auto um = fremdes_git_auftrag("/usr/bin/git", pin, repo_ordner, 60, true);
    ASSERT_FALSE(um.ok());
    EXPECT_EQ(
        um.fehler,
        "Git-Konfiguration des Projekts lenkt Verbindungen um – abgelehnt: url.git://127.0.0.1/.insteadof.");
    auto o = fremd({"--git-dir=/tmp/anders", "status"}, wurzel);
    EXPECT_EQ(o.code, 128);
    EXPECT_EQ(o.err, "Git-Option vor dem Befehl abgelehnt: --git-dir=/tmp/anders.\n");
}

} // namespace
} // namespace eigen_git::test
