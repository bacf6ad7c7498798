#include "hilfen.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace eigen_git::test {

namespace fs = std::filesystem;

void GitTest::SetUp() {
    std::string muster = (fs::temp_directory_path() / "eigen_git_XXXXXX").string();
    ASSERT_NE(::mkdtemp(muster.data()), nullptr);
    wurzel = muster;
    fs::create_directories(wurzel / "home");
    repo_ordner = wurzel / "r";
    fs::create_directories(repo_ordner);
    // Neither git may see the machine's configuration.
    ::setenv("HOME", (wurzel / "home").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::unsetenv("GIT_CONFIG_GLOBAL");
    ::unsetenv("USERPROFILE");
    ::setenv("GIT_AUTHOR_NAME", "Test Nutzer", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "nutzer@example.org", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test Nutzer", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "nutzer@example.org", 1);
    ::setenv("GIT_AUTHOR_DATE", "1700000000 +0100", 1);
    ::setenv("GIT_COMMITTER_DATE", "1700000000 +0100", 1);
    datei_setzen(
        wurzel / "home" / ".gitconfig",
        "[user]\n\tname = Test Nutzer\n\temail = nutzer@example.org\n[init]\n\tdefaultBranch = main\n");
}

void GitTest::TearDown() {
    std::error_code ec;
    fs::remove_all(wurzel, ec);
}

std::optional<GitAusgabe> GitTest::eigen_roh(const std::vector<std::string>& woerter,
                                             const fs::path& ordner) {
    return git_befehl_starten(woerter, ordner.empty() ? repo_ordner : ordner);
}

GitAusgabe GitTest::eigen(const std::string& zeile, const fs::path& ordner) {
    auto woerter = befehlszeile_zerlegen(zeile);
    EXPECT_TRUE(woerter && !woerter->empty() && (*woerter)[0] == "git") << zeile;
    if (!woerter || woerter->empty())
        return GitAusgabe{"", "zeile", 999};
    std::vector<std::string> rest(woerter->begin() + 1, woerter->end());
    auto a = eigen_roh(rest, ordner);
    EXPECT_TRUE(a.has_value()) << "declined: " << zeile;
    return a ? *a : GitAusgabe{"", "declined", 999};
}

GitAusgabe GitTest::echt(const std::vector<std::string>& args, const fs::path& ordner) {
    return echtes_git_ausfuehren("/usr/bin/git", args, ordner.empty() ? repo_ordner : ordner, 60);
}

std::string GitTest::echt_ok(const std::vector<std::string>& args, const fs::path& ordner) {
    auto a = echt(args, ordner);
    std::string zeile;
    for (const auto& x : args)
        zeile += x + " ";
    EXPECT_EQ(a.code, 0) << "git " << zeile << "\n" << a.err;
    return a.aus;
}

void GitTest::schreiben(const std::string& rel, std::string_view inhalt) {
    fs::path p = repo_ordner / rel;
    fs::create_directories(p.parent_path());
    datei_setzen(p, inhalt);
}

std::string GitTest::lesen(const std::string& rel) {
    return datei_inhalt(repo_ordner / rel);
}
bool GitTest::da(const std::string& rel) {
    return fs::exists(fs::symlink_status(repo_ordner / rel));
}

repo::Repo GitTest::oeffnen() {
    auto r = repo::repo_finden(repo_ordner);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
}

std::string datei_inhalt(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void datei_setzen(const fs::path& p, std::string_view inhalt) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
}

void lose_roh_schreiben(const fs::path& objekte, const ObjektId& id, std::string_view roh) {
    std::string hex = id_hex(id);
    fs::create_directories(objekte / hex.substr(0, 2));
    datei_setzen(objekte / hex.substr(0, 2) / hex.substr(2), objekte::zlib_packen(roh));
}

} // namespace eigen_git::test
