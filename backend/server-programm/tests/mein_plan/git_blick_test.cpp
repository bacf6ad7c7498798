// The git mirror view with Debian's git on bare mirror repositories made here.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/lib.hpp"
#include "mein_plan/mein_plan.hpp"
#include "test_hilfen.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A mirror folder with bare repositories; commits are made in a work copy and pushed.
class GitSpiegelTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    fs::path spiegel = ordner.pfad() / "spiegel";
    test::UmgebungSetzen umgebung{"ZELTA_GIT_SPIEGEL", spiegel.string()};

    void SetUp() override { fs::create_directories(spiegel); }
    fs::path spiegeln(const std::string& repo) {
        const fs::path bare = spiegel / (repo + ".git");
        test::git(spiegel, {"init", "-q", "--bare", bare.string()});
        return bare;
    }
    void commit(const std::string& repo, const std::string& titel, const std::string& datum = "") {
        const fs::path arbeit = ordner.pfad() / ("arbeit-" + repo);
        if (!fs::exists(arbeit)) {
            test::git(ordner.pfad(), {"init", "-q", arbeit.string()});
        }
        test::datei_schreiben(arbeit / "datei.txt", titel + lib::zufall_kennung(6));
        test::git(arbeit, {"add", "-A"});
        std::vector<std::string> umgebung = lib::umgebung_uebernehmen({"PATH", "HOME"});
        if (!datum.empty())
            umgebung.push_back("GIT_COMMITTER_DATE=" + datum);
        ausfuehren("git",
                   {"-C", arbeit.string(), "-c", "user.name=T", "-c", "user.email=t@x", "-c",
                    "commit.gpgsign=false", "commit", "-q", "-m", titel},
                   umgebung);
        test::git(arbeit, {"push", "-q", (spiegel / (repo + ".git")).string(), "HEAD:refs/heads/main"});
    }
    static std::string ausfuehren(const std::string& programm, const std::vector<std::string>& argumente,
                                  const std::vector<std::string>& umgebung) {
        lib::ProzessAuftrag p;
        p.programm = programm;
        p.argumente = argumente;
        p.umgebung = umgebung;
        std::string aus;
        lib::prozess_ausfuehren(p,
                                [&](std::string_view z) {
                                    aus += z;
                                    aus += '\n';
                                    return true;
                                },
                                {});
        return aus;
    }
};

TEST_F(GitSpiegelTest, CommitErscheintImKurzblickUndInDenZeiten) {
    spiegeln("zelta-os");
    commit("zelta-os", "x");
    const json blick = git_blick::kurzblick("Mein Zelta OS");
    ASSERT_GE(blick["zahl"].get<int>(), 1) << blick.dump();
    EXPECT_EQ(blick["neueste"][0]["titel"], "x");
    EXPECT_EQ(blick["neueste"][0]["repo"], "zelta-os");
    EXPECT_EQ(blick["neueste"][0]["commit"].get<std::string>().size() >= 7, true);

    const auto [zeiten, neueste] =
        git_blick::commit_zeiten_sammeln({"zelta-os", "zelta-app"}, "2000-01-01T00:00:00.000Z");
    ASSERT_EQ(zeiten.size(), 1u);
    ASSERT_TRUE(neueste);
    EXPECT_TRUE(std::regex_match(*neueste, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)")))
        << *neueste;
    EXPECT_EQ(lib::rfc3339_ms(*neueste), lib::rfc3339_ms(zeiten[0]));
    // A project whose name holds no key of the table has no repositories.
    EXPECT_EQ(git_blick::kurzblick("Garten")["zahl"], 0);
}

TEST_F(GitSpiegelTest, NeuesteUeberAlleRepositoriesInUtc) {
    // Two mirrors whose newest commits carry different offsets: 13:30 UTC is after 12:00 UTC.
    for (const auto& [repo, datum] : std::vector<std::pair<std::string, std::string>>{
             {"zelta-os", "2026-12-10T14:00:00+02:00"}, {"zelta-web", "2026-12-10T13:30:00+00:00"}}) {
        spiegeln(repo);
        commit(repo, "c", datum);
    }
    const auto [zeiten, neueste] =
        git_blick::commit_zeiten_sammeln({"zelta-os", "zelta-web"}, "2026-12-01T00:00:00.000Z");
    EXPECT_EQ(zeiten, (std::vector<std::string>{"2026-12-10T14:00:00+02:00", "2026-12-10T13:30:00+00:00"}));
    EXPECT_EQ(neueste, "2026-12-10T13:30:00.000Z");
    EXPECT_EQ(git_blick::commit_zeiten_sammeln({}, "2026-12-01T00:00:00.000Z").second, std::nullopt);
}

TEST_F(GitSpiegelTest, OhneGitAufDemSuchpfadNichtsUndKeinFehler) {
    spiegeln("zelta-os");
    commit("zelta-os", "x");
    test::UmgebungSetzen pfad("PATH", (ordner.pfad() / "leer").string());
    const json blick = git_blick::kurzblick("Zelta");
    EXPECT_EQ(blick["zahl"], 0);
    EXPECT_EQ(blick["neueste"], json::array());
    EXPECT_EQ(git_blick::letzte_commit_zeit("zelta-os"), std::nullopt);
    EXPECT_TRUE(git_blick::commit_zeiten("zelta-os", "2000-01-01").empty());
}

TEST_F(GitSpiegelTest, SignaturProgrammDesSpiegelsLaeuftNie) {
    const fs::path bare = spiegeln("zelta-os");
    const fs::path marke = ordner.pfad() / "gelaufen";
    const fs::path programm = ordner.pfad() / "pruefer.sh";
    test::datei_schreiben(programm, "#!/bin/sh\ntouch " + marke.string() + "\nexit 1\n");
    fs::permissions(programm, fs::perms::owner_all);
    // A commit carrying a signature, and a mirror configuration that shows signatures with its own
    // program: a plain git log runs that program.
    const std::string git_dir = "--git-dir=" + bare.string();
    const std::vector<std::string> umgebung = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1",
                                               "GIT_CONFIG_GLOBAL=/dev/null"};
    std::string baum = ausfuehren("git", {git_dir, "hash-object", "-t", "tree", "-w", "/dev/null"}, umgebung);
    baum.pop_back();
    const auto jetzt = std::to_string(lib::jetzt_ms() / 1000);
    const fs::path objekt = ordner.pfad() / "commit.txt";
    test::datei_schreiben(objekt, "tree " + baum + "\nauthor T <t@x> " + jetzt +
                                      " +0000\ncommitter T <t@x> " + jetzt +
                                      " +0000\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n -----END PGP "
                                      "SIGNATURE-----\n\nsigniert\n");
    std::string id =
        ausfuehren("git", {git_dir, "hash-object", "-t", "commit", "-w", objekt.string()}, umgebung);
    id.pop_back();
    ausfuehren("git", {git_dir, "update-ref", "refs/heads/main", id}, umgebung);
    std::ofstream(bare / "config", std::ios::app)
        << "[log]\n\tshowSignature = true\n[gpg]\n\tprogram = " << programm.string() << "\n";
    ausfuehren("git", {git_dir, "log", "--all", "-1"}, umgebung);
    ASSERT_TRUE(fs::exists(marke)) << "the fixture must run the program through a plain git";
    fs::remove(marke);

    EXPECT_TRUE(git_blick::letzte_commit_zeit("zelta-os"));
    const json blick = git_blick::kurzblick("zelta");
    EXPECT_EQ(blick["zahl"], 1) << blick.dump();
    EXPECT_EQ(blick["neueste"][0]["titel"], "signiert");
    EXPECT_EQ(git_blick::commit_zeiten("zelta-os", "2000-01-01T00:00:00Z").size(), 1u);
    EXPECT_FALSE(fs::exists(marke));
}

TEST_F(GitSpiegelTest, ZwischenspeicherFragtGitEinmalJeSchluessel) {
    spiegeln("zelta-os");
    commit("zelta-os", "x");
    // A git on the search path that counts its runs.
    const fs::path bin = ordner.pfad() / "bin";
    const fs::path zaehler = ordner.pfad() / "laeufe";
    test::datei_schreiben(bin / "git",
                          "#!/bin/sh\necho . >> " + zaehler.string() + "\nexec /usr/bin/git \"$@\"\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    test::UmgebungSetzen pfad("PATH", bin.string() + ":/usr/bin:/bin");
    auto laeufe = [&] {
        std::ifstream f(zaehler);
        return static_cast<int>(std::count(std::istreambuf_iterator<char>(f), {}, '.'));
    };
    EXPECT_EQ(git_blick::commit_zeiten("zelta-os", "2000-01-01").size(), 1u);
    EXPECT_EQ(git_blick::commit_zeiten("zelta-os", "2000-01-01").size(), 1u);
    EXPECT_EQ(laeufe(), 1);
    git_blick::commit_zeiten("zelta-os", "2000-01-02");
    EXPECT_EQ(laeufe(), 2);
    git_blick::commits_lesen("zelta-os", 1);
    git_blick::commits_lesen("zelta-os", 1);
    EXPECT_EQ(laeufe(), 3);
    // The newest commit is asked afresh every time.
    git_blick::letzte_commit_zeit("zelta-os");
    git_blick::letzte_commit_zeit("zelta-os");
    EXPECT_EQ(laeufe(), 5);
    // A name without its mirror folder starts no git, and its empty answer is kept like any other.
    EXPECT_TRUE(git_blick::commits_lesen("zelta-app", 1).empty());
    spiegeln("zelta-app");
    commit("zelta-app", "spaet");
    const int vorher = laeufe();
    EXPECT_TRUE(git_blick::commits_lesen("zelta-app", 1).empty());
    EXPECT_EQ(laeufe(), vorher);
}

TEST(GitBlick, ZeilenUndRepositoryWahl) {
    EXPECT_EQ(git_blick::zeile_lesen("z\th\ttitel\tmit tab\r", "r"),
              (json{{"zeit", "z"}, {"commit", "h"}, {"titel", "titel\tmit tab\r"}, {"repo", "r"}}));
    EXPECT_EQ(git_blick::zeile_lesen("z\th", "r"), std::nullopt);
    EXPECT_EQ(git_blick::zeile_lesen("", "r"), std::nullopt);
    EXPECT_EQ(git_blick::repos_fuer("Das ZELTA-Projekt"), git_blick::alle_repos());
    EXPECT_TRUE(git_blick::repos_fuer("Garten").empty());
    {
        test::UmgebungSetzen weg("ZELTA_GIT_SPIEGEL", nullptr);
        EXPECT_EQ(git_blick::spiegel_ordner(), "/srv/git-spiegel");
    }
    const json z = git_blick::zusammenfassen({{{"zeit", "2026-01-01T10:00:00Z"}, {"titel", "a"}},
                                              {{"titel", "ohne"}},
                                              {{"zeit", "2026-01-01T12:00:00Z"}, {"titel", "b"}},
                                              {{"zeit", "2026-01-01T11:00:00Z"}, {"titel", "c"}}});
    EXPECT_EQ(z["zahl"], 4);
    std::vector<std::string> titel;
    for (const auto& c : z["neueste"])
        titel.push_back(c["titel"]);
    EXPECT_EQ(titel, (std::vector<std::string>{"b", "c", "a"}));
}

} // namespace
