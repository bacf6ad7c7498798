// Commands through the built-in shell of the server program: the answer form, the allowlisted
// environment, the limit that ends the whole process group, background jobs per account, and git.
#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Shellwerkzeuge : public ::testing::Test {
  protected:
    test::TempOrdner tmp;
    werkzeuge::Werkzeugumgebung u;
    void SetUp() override {
        werkzeuge::shell_programm_setzen(ZELTA_SERVER_PROGRAMM);
        u.arbeitsordner = tmp.pfad() / "arbeit";
        u.konto = "k1";
        fs::create_directories(u.arbeitsordner);
    }
    werkzeuge::Ausfuehrung rufen(const std::string& name, const json& a) {
        return werkzeuge::werkzeug_ausfuehren(name, u, a);
    }
    std::string ort() const { return "(PC · " + u.arbeitsordner.string() + ")"; }
};

TEST_F(Shellwerkzeuge, AntwortformUndFehler) {
    auto hi = rufen("shell", {{"befehl", "echo hi"}});
    EXPECT_FALSE(hi.fehler);
    EXPECT_EQ(hi.text, "hi\n[Exit-Code 0] " + ort());
    // A pipeline runs in the built-in shell mode of the program.
    auto rohr = rufen("shell", {{"befehl", "echo eins zwei | wc -w; echo weg >&2; exit 3"}});
    EXPECT_TRUE(rohr.fehler);
    EXPECT_EQ(rohr.text, "2\n\n[stderr]\nweg\n[Exit-Code 3] " + ort());
    EXPECT_EQ(rufen("shell", {{"befehl", ""}}).text, "Feld „befehl“ fehlt.");
    auto cmd = rufen("shell", {{"befehl", "dir"}, {"shell", "cmd"}});
    EXPECT_TRUE(cmd.fehler);
    EXPECT_EQ(cmd.text.rfind("cmd nicht startbar (evtl. vom Virenscanner blockiert): ", 0), 0u);
}

TEST_F(Shellwerkzeuge, UmgebungOhneServerVariablen) {
    test::UmgebungSetzen geheim("ZELTA_GEHEIM", "nicht-weitergeben");
    auto r = rufen("shell", {{"befehl", "env"}});
    EXPECT_FALSE(r.fehler) << r.text;
    EXPECT_NE(r.text.find("PATH="), std::string::npos);
    EXPECT_EQ(r.text.find("ZELTA_"), std::string::npos) << r.text;
}

TEST_F(Shellwerkzeuge, ZeitlimitBeendetDieGanzeGruppe) {
    u.shell_zeitlimit = std::chrono::seconds(2);
    const fs::path pid_datei = tmp.pfad() / "pid";
    auto start = std::chrono::steady_clock::now();
    // An outside program leaves a grandchild behind that would outlive a kill of the child alone.
    auto r =
        rufen("shell", {{"befehl", "/bin/sh -c 'sleep 130 & echo $! > " + pid_datei.string() + "; wait'"}});
    auto dauer = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text, "Zeitlimit 2 s überschritten, Befehl beendet.");
    EXPECT_LT(dauer, std::chrono::seconds(10));
    std::string pid_text = test::datei_lesen(pid_datei);
    ASSERT_FALSE(pid_text.empty());
    pid_t pid = std::stoi(pid_text);
    EXPECT_TRUE(test::warten_bis([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5)))
        << "Enkel " << pid << " lebt noch";
}

TEST_F(Shellwerkzeuge, HintergrundArbeitJeKonto) {
    auto gestartet = rufen("shell", {{"befehl", "echo a; echo b; exit 4"}, {"hintergrund", true}});
    ASSERT_FALSE(gestartet.fehler);
    auto pos = gestartet.text.find("bg-");
    ASSERT_NE(pos, std::string::npos);
    std::string id = gestartet.text.substr(pos, 15);
    EXPECT_EQ(gestartet.text,
              fmt::format("Im Hintergrund gestartet (Kennung {}). Stand mit befehl_status {}.", id, id));
    std::string stand;
    ASSERT_TRUE(test::warten_bis(
        [&] {
            stand = rufen("befehl_status", {{"id", " " + id + " "}}).text;
            return stand.find("läuft noch") == std::string::npos;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(stand, "„echo a; echo b; exit 4“: fertig, Exit-Code 4.\nLetzte Zeilen:\na\nb");
    // Another account does not see the job.
    werkzeuge::Werkzeugumgebung fremd = u;
    fremd.konto = "k2";
    auto r = werkzeuge::werkzeug_ausfuehren("befehl_status", fremd, {{"id", id}});
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text, fmt::format("Keine Hintergrund-Arbeit mit der Kennung {}.", id));
}

TEST_F(Shellwerkzeuge, CloudOhneGeraetVerweigert) {
    u.cloud = true;
    for (const char* name : {"shell"}) {
        auto r = rufen(name, {{"befehl", "echo hi"}});
        EXPECT_TRUE(r.fehler);
        EXPECT_EQ(r.text, "Geht nur in der Desktop-App") << name;
    }
}

TEST_F(Shellwerkzeuge, DateiDiffOhneFremdeGitHelfer) {
    auto git = [&](const std::string& b) {
        auto r = rufen("shell", {{"befehl", b}});
        ASSERT_FALSE(r.fehler) << b << ": " << r.text;
    };
    git("git init -q .");
    git("git config user.email t@example.org");
    git("git config user.name Test");
    test::datei_schreiben(u.arbeitsordner / "a b.txt", "eins\n");
    git("git add .");
    git("git commit -q -m start");
    // Helpers that a checked-out repository may name must never run.
    const fs::path marke = tmp.pfad() / "marke";
    const fs::path skript = tmp.pfad() / "helfer.sh";
    test::datei_schreiben(skript, "#!/bin/sh\ntouch " + marke.string() + "\n");
    fs::permissions(skript, fs::perms::owner_all);
    git("git config core.fsmonitor " + skript.string());
    git("git config diff.external " + skript.string());
    test::datei_schreiben(u.arbeitsordner / "a b.txt", "zwei\n");
    auto d = rufen("datei_diff", {{"pfad", "a b.txt"}});
    EXPECT_FALSE(d.fehler) << d.text;
    EXPECT_NE(d.text.find("=== a b.txt\ndiff --git a/a b.txt b/a b.txt"), std::string::npos) << d.text;
    EXPECT_NE(d.text.find("-eins\n+zwei"), std::string::npos) << d.text;
    EXPECT_FALSE(fs::exists(marke));
}

} // namespace
