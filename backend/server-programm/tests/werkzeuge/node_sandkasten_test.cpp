// The node's sandbox wrapper and the node place with an account workspace, against the tests' own
// sshd with a stand-in sandbox program that logs its call and runs the command in the work folder.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_hilfen.hpp"
#include "test_sshd.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using werkzeuge::node::ArbeitsraumOrdner;
using werkzeuge::node::KontoArbeitsraum;

namespace {

const KontoArbeitsraum BEISPIEL{"/srv/users/beispiel", {{"/srv/kvt/buch", true}, {"/srv/daten", false}}};

TEST(NodeSandkasten, FormenDerBefehlszeile) {
    struct Fall {
        std::string ordner;
        std::string befehl;
        std::optional<KontoArbeitsraum> raum;
        std::string zeile;
    };
    const Fall faelle[] = {
        {"/srv/users/beispiel/notizen", "ls", BEISPIEL,
         "mkdir -p '/srv/users/beispiel/notizen' && KVT_ARBEITSRAUM='/srv/users/beispiel' "
         "KVT_EXTRA_PFADE='/srv/kvt/buch "
         "/srv/daten:ro' /usr/local/bin/kvt-sandkasten '/srv/users/beispiel/notizen' 'ls'"},
        {"/srv/kvt/buch", "ls", BEISPIEL,
         "mkdir -p '/srv/kvt/buch' '/srv/users/beispiel' && KVT_EXTRA_PFADE='/srv/users/beispiel "
         "/srv/daten:ro' "
         "/usr/local/bin/kvt-sandkasten '/srv/kvt/buch' 'ls'"},
        {"/srv/kvt", "ls", std::nullopt,
         "mkdir -p '/srv/kvt' && KVT_OBERPROJEKT=1 /usr/local/bin/kvt-sandkasten '/srv/kvt' 'ls'"},
        {"/srv/kvt/", "pwd", std::nullopt,
         "mkdir -p '/srv/kvt/' && KVT_OBERPROJEKT=1 /usr/local/bin/kvt-sandkasten '/srv/kvt/' 'pwd'"},
        {"/srv/kvtx", "pwd", std::nullopt,
         "mkdir -p '/srv/kvtx' && /usr/local/bin/kvt-sandkasten '/srv/kvtx' 'pwd'"},
        // The home itself, or a folder above it: form A without any workspace variables.
        {"/srv/users/beispiel", "ls", BEISPIEL,
         "mkdir -p '/srv/users/beispiel' && /usr/local/bin/kvt-sandkasten '/srv/users/beispiel' 'ls'"},
        {"/srv/users", "ls", BEISPIEL,
         "mkdir -p '/srv/users' && /usr/local/bin/kvt-sandkasten '/srv/users' 'ls'"},
        {"/srv/users/beispiel/", "ls", KontoArbeitsraum{"/srv/users/beispiel"},
         "mkdir -p '/srv/users/beispiel/' && KVT_ARBEITSRAUM='/srv/users/beispiel' "
         "/usr/local/bin/kvt-sandkasten "
         "'/srv/users/beispiel/' 'ls'"},
        {"/srv/kvt", "ls", KontoArbeitsraum{"/srv/users/beispiel", {{"/srv/kvt/buch", true}}},
         "mkdir -p '/srv/kvt' '/srv/users/beispiel' && KVT_OBERPROJEKT=1 "
         "KVT_EXTRA_PFADE='/srv/users/beispiel' "
         "/usr/local/bin/kvt-sandkasten '/srv/kvt' 'ls'"},
        {"/srv/x'y", "", std::nullopt,
         "mkdir -p '/srv/x'\\''y' && /usr/local/bin/kvt-sandkasten '/srv/x'\\''y' ''"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(werkzeuge::node::im_sandkasten(f.ordner, f.befehl, f.raum), f.zeile) << f.ordner;
    // A risky command in the top project folder still runs in the sandbox, with the marker.
    EXPECT_EQ(werkzeuge::node::shell_im_sandkasten("/srv/kvt", "git push --force", std::nullopt),
              "mkdir -p '/srv/kvt' && KVT_OBERPROJEKT=1 /usr/local/bin/kvt-sandkasten '/srv/kvt' 'git push "
              "--force'");
    EXPECT_TRUE(werkzeuge::node::pfade_getrennt("/srv/users/beispiel2", "/srv/users/beispiel"));
    EXPECT_FALSE(werkzeuge::node::pfade_getrennt("/srv/users/beispiel/x", "/srv/users/beispiel"));
    EXPECT_FALSE(werkzeuge::node::pfade_getrennt("/a", "/a"));
}

TEST(NodeSandkasten, StrengeHostpruefungMitKnownHosts) {
    werkzeuge::node::NodeUmgebung u{"node", "zelta", std::nullopt, "/srv"};
    u.known_hosts = "/etc/zelta/node_known_hosts";
    const auto a = werkzeuge::node::ssh_argumente(u, "true");
    EXPECT_NE(std::find(a.begin(), a.end(), "StrictHostKeyChecking=yes"), a.end());
    EXPECT_NE(std::find(a.begin(), a.end(), "UserKnownHostsFile=/etc/zelta/node_known_hosts"), a.end());
    EXPECT_EQ(std::find(a.begin(), a.end(), "StrictHostKeyChecking=accept-new"), a.end());
}

// The dummy node removes only a live-run folder below its base when the run ends.
TEST(NodeSandkasten, AttrappeLoeschtNurLiveLaeufe) {
    test::TempOrdner t;
    struct Fall {
        std::string knoten_ordner;
        fs::path lokal;
        bool weg;
    };
    for (const Fall& f : {Fall{"/", t.pfad(), false}, Fall{"", t.pfad(), false},
                          Fall{"_laeufe/live/l1", t.pfad() / "_laeufe/live/l1", true},
                          Fall{"_laeufe/live/..", t.pfad() / "_laeufe", false},
                          Fall{"_laeufe/live/.", t.pfad() / "_laeufe/live", false},
                          Fall{"_laeufe/live/_cache", t.pfad() / "_laeufe/live/_cache", false},
                          Fall{"/srv/users/a", t.pfad() / "srv/users/a", false}}) {
        fs::create_directories(f.lokal);
        test::datei_schreiben(f.lokal / "datei", "x");
        werkzeuge::node::attrappe_bauen(t.pfad(), f.knoten_ordner)->lauf_beenden();
        EXPECT_EQ(fs::exists(f.lokal / "datei"), !f.weg) << f.knoten_ordner;
    }
    EXPECT_TRUE(fs::exists(t.pfad()));
}

class NodeArbeitsraum : public ::testing::Test {
  protected:
    test::TempOrdner tmp;
    fs::path dir = tmp.pfad();
    test::Sshd sshd{dir};
    fs::path heim = dir / "srv/users/beispiel";
    fs::path buch = dir / "srv/kvt/buch";
    fs::path daten = dir / "srv/daten";
    std::shared_ptr<const werkzeuge::Werkzeugort> ort;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(sshd.starten());
        fs::create_directories(buch);
        fs::create_directories(daten);
        test::datei_schreiben(daten / "liste.txt", "eins\n");
        auto u = sshd.zugang((heim / "notizen").string());
        u.konto_arbeitsraum =
            KontoArbeitsraum{heim.string(), {{buch.string(), true}, {daten.string(), false}}};
        ort = werkzeuge::node::ssh_ort_bauen(u);
    }

    werkzeuge::Ausfuehrung werkzeug(const std::string& name, const json& argumente) {
        werkzeuge::Werkzeugumgebung u;
        u.arbeitsordner = dir / "lokal";
        u.ort = ort;
        return werkzeuge::werkzeug_ausfuehren(name, u, argumente);
    }
};

TEST_F(NodeArbeitsraum, ShellLaeuftImSandkasten) {
    // The command text reaches the sandbox unchanged; sh itself then refuses the lone quote.
    auto r = werkzeug("shell", {{"befehl", "echo it's"}});
    EXPECT_NE(r.text.find("Unterminated quoted string"), std::string::npos) << r.text;
    auto ok = werkzeug("shell", {{"befehl", "echo \"it's\""}});
    EXPECT_FALSE(ok.fehler) << ok.text;
    EXPECT_EQ(ok.text, "it's\n[Exit-Code 0] (NODE)");
    const std::string erwartet = fmt::format("mkdir -p '{0}/notizen' && KVT_ARBEITSRAUM='{0}' "
                                             "KVT_EXTRA_PFADE='{1} {2}:ro' /usr/local/bin/kvt-sandkasten "
                                             "'{0}/notizen' 'echo it'\\''s'",
                                             heim.string(), buch.string(), daten.string());
    // The line goes to the node quoted once more, as the runner's own wrapper sends it.
    EXPECT_NE(test::datei_lesen(sshd.fernzeilen()).find(werkzeuge::shell_zitieren(erwartet)),
              std::string::npos)
        << test::datei_lesen(sshd.fernzeilen());
    EXPECT_NE(test::datei_lesen(sshd.sandkasten_log())
                  .find(fmt::format("{0}|{1} {2}:ro||{0}/notizen|echo it's\n", heim.string(), buch.string(),
                                    daten.string())),
              std::string::npos)
        << test::datei_lesen(sshd.sandkasten_log());

    // More than 64 MiB of output ends the command with the size text.
    auto gross = werkzeug("shell", {{"befehl", "head -c 73400320 /dev/zero"}});
    EXPECT_TRUE(gross.fehler);
    EXPECT_NE(gross.text.find("Ausgabe der NODE zu groß (über 64 MB) – Befehl abgebrochen."),
              std::string::npos)
        << gross.text.substr(0, 300);
}

TEST_F(NodeArbeitsraum, SchluesselUndNurLesen) {
    test::datei_schreiben(heim / "notizen/.ssh/id_ed25519", "GEHEIM");
    auto schluessel = werkzeug("lesen", {{"pfad", ".ssh/id_ed25519"}});
    EXPECT_TRUE(schluessel.fehler);
    EXPECT_TRUE(
        schluessel.text.starts_with("[schluessel] .ssh/id_ed25519 ist ein Schlüssel oder eine Datei mit "
                                    "Geheimnissen: "))
        << schluessel.text;
    EXPECT_EQ(schluessel.text.find("GEHEIM"), std::string::npos);
    // The same file named absolutely, and a Windows-style key name, are refused alike.
    EXPECT_TRUE(werkzeug("lesen", {{"pfad", (heim / "notizen/.ssh/id_ed25519").string()}})
                    .text.starts_with("[schluessel]"));
    EXPECT_TRUE(
        werkzeug("schreiben", {{"pfad", "x\\server.pem"}, {"inhalt", "y"}}).text.starts_with("[schluessel]"));

    // A read-only grant is read by its absolute path and never written.
    auto gelesen = werkzeug("lesen", {{"pfad", (daten / "liste.txt").string()}});
    EXPECT_FALSE(gelesen.fehler) << gelesen.text;
    EXPECT_NE(gelesen.text.find("eins"), std::string::npos);
    auto geschrieben = werkzeug("schreiben", {{"pfad", (daten / "neu.txt").string()}, {"inhalt", "x"}});
    EXPECT_TRUE(geschrieben.fehler);
    EXPECT_TRUE(geschrieben.text.starts_with("[nur_lesen] ")) << geschrieben.text;
    EXPECT_FALSE(fs::exists(daten / "neu.txt"));
    // The writable grant takes it.
    auto buch_schreiben =
        werkzeug("schreiben", {{"pfad", (buch / "kapitel.md").string()}, {"inhalt", "# 1"}});
    EXPECT_FALSE(buch_schreiben.fehler) << buch_schreiben.text;
    EXPECT_EQ(test::datei_lesen(buch / "kapitel.md"), "# 1");
}

} // namespace
