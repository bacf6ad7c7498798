// The worker node over ssh against a real sshd on loopback (the tests' own, on a free port of
// 127.0.0.1 with throwaway keys): the node place runs its commands through it.
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/lib.hpp"
#include "test_hilfen.hpp"
#include "test_sshd.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using werkzeuge::node::NodeUmgebung;

namespace {

// The node place against the tests' own sshd.
class SshKnoten : public ::testing::Test {
  protected:
    test::TempOrdner tmp;
    fs::path dir = tmp.pfad();
    test::Sshd sshd{dir};
    std::string nutzer;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(sshd.starten());
        nutzer = sshd.nutzer;
    }

    NodeUmgebung zugang(const std::string& ordner, const char* schluessel = "client_key") const {
        return sshd.zugang(ordner, schluessel);
    }
};

} // namespace

TEST_F(SshKnoten, BefehleUndDateienAufDemKnoten) {
    const fs::path knoten = dir / "node/anna";
    auto ort = werkzeuge::node::ssh_ort_bauen(zugang(knoten.string() + "/"));
    EXPECT_EQ(ort->ortsname(), "NODE");
    EXPECT_EQ(ort->wurzel_pfad(), std::optional<std::string>(knoten.string()));

    // The shell tool of the executor runs on the node, in the node folder it makes first.
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = dir / "lokal";
    u.ort = ort;
    auto r =
        werkzeuge::werkzeug_ausfuehren("shell", u, {{"befehl", "pwd; echo \"it's\"; echo fehl >&2; exit 3"}});
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text, fmt::format("{}\nit's\n\n[stderr]\nfehl\n[Exit-Code 3] (NODE)", knoten.string()))
        << r.text;
    EXPECT_FALSE(fs::exists(dir / "lokal/it's"));

    // Bytes go there and back unchanged: a NUL, no final line feed, a quote in the name.
    const std::string bytes("a\0b\n\xff\xfe'x", 8);
    EXPECT_EQ(ort->datei_schreiben("tief/it's dir/d.bin", bytes), std::nullopt);
    EXPECT_EQ(test::datei_lesen(knoten / "tief/it's dir/d.bin"), bytes);
    auto gelesen = ort->bytes_lesen("tief/it's dir/d.bin");
    ASSERT_EQ(gelesen.index(), 0u) << std::get<1>(gelesen);
    EXPECT_EQ(std::get<0>(gelesen), bytes);

    auto fehlt = ort->bytes_lesen("nichts.txt");
    ASSERT_EQ(fehlt.index(), 1u);
    EXPECT_TRUE(std::get<1>(fehlt).starts_with("Kann nichts.txt nicht lesen: cat: nichts.txt:"))
        << std::get<1>(fehlt);
    auto leer = ort->bytes_lesen("");
    ASSERT_EQ(leer.index(), 1u);
    EXPECT_TRUE(std::get<1>(leer).starts_with("Kann  nicht lesen: cat: .:")) << std::get<1>(leer);

    // A listing names hidden entries too and marks folders, as the result copy of a page needs it.
    test::datei_schreiben(knoten / "tief/.versteckt", "v");
    auto liste = ort->ordner_lesen("tief");
    ASSERT_EQ(liste.index(), 0u) << std::get<1>(liste);
    EXPECT_EQ(std::get<0>(liste), (std::vector<std::string>{".versteckt", "it's dir/"}));
    auto kein = ort->ordner_lesen("kein ordner");
    ASSERT_EQ(kein.index(), 1u);
    EXPECT_TRUE(std::get<1>(kein).starts_with("Ordner kein ordner: ")) << std::get<1>(kein);
}

// The file tools of the executor on the node: written, changed, read, listed and searched there,
// nothing on the server's own work folder.
TEST_F(SshKnoten, DateiwerkzeugeAufDemKnoten) {
    const fs::path knoten = dir / "node/anna";
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = dir / "lokal";
    u.ort = werkzeuge::node::ssh_ort_bauen(zugang(knoten.string()));
    auto rufen = [&](const std::string& name, const json& args) {
        auto r = werkzeuge::werkzeug_ausfuehren(name, u, args);
        return (r.fehler ? "FEHLER " : "") + r.text;
    };
    EXPECT_EQ(rufen("schreiben", {{"pfad", "notizen/it's.txt"}, {"inhalt", "eins\nzwei\nzwei\n"}}),
              "notizen/it's.txt geschrieben (15 Bytes).");
    EXPECT_EQ(test::datei_lesen(knoten / "notizen/it's.txt"), "eins\nzwei\nzwei\n");
    EXPECT_EQ(rufen("aendern", {{"pfad", "notizen/it's.txt"}, {"alt", "zwei"}, {"neu", "2"}}),
              "FEHLER „alt“ kommt 2-mal vor. Mehr Umfeld angeben oder `alle`: true.");
    EXPECT_EQ(rufen("aendern", {{"pfad", "notizen/it's.txt"}, {"alt", "zwei"}, {"neu", "2"}, {"alle", true}}),
              "notizen/it's.txt: 2 Stelle(n) ersetzt.");
    EXPECT_EQ(rufen("aendern", {{"pfad", "notizen/it's.txt"}, {"alt", "eins"}, {"neu", "EINS"}}),
              "notizen/it's.txt: 1 Stelle(n) ersetzt.");
    EXPECT_EQ(rufen("lesen", {{"pfad", "notizen/it's.txt"}}), "EINS\n2\n2\n");
    // The node folder written out is the same file.
    EXPECT_EQ(rufen("lesen", {{"pfad", (knoten / "notizen/it's.txt").string()}, {"ab", 2}, {"anzahl", 1}}),
              "2");
    EXPECT_EQ(rufen("ordner_anlegen", {{"pfad", "leer/tief"}}), "Ordner leer/tief angelegt.");
    EXPECT_TRUE(fs::is_directory(knoten / "leer/tief"));
    EXPECT_EQ(rufen("liste", {{"pfad", "leer/tief"}}), "(leer)");
    EXPECT_EQ(rufen("liste", json::object()), "leer/\nnotizen/");
    EXPECT_FALSE(fs::exists(dir / "lokal"));

    // Searches skip what the node's search skips (.git); the node's grep words its own hits.
    fs::create_directories(knoten / ".git");
    test::datei_schreiben(knoten / ".git/alt.txt", "2");
    test::datei_schreiben(knoten / "b.md", "kein Treffer");
    EXPECT_EQ(rufen("glob", {{"muster", "*.txt"}}), "notizen/it's.txt");
    EXPECT_EQ(rufen("grep", {{"muster", "^2$"}}), "notizen/it's.txt:2:2\nnotizen/it's.txt:3:2");
    EXPECT_EQ(rufen("grep", {{"muster", "ein"}, {"gross_klein_egal", true}, {"glob", "*.txt"}}),
              "notizen/it's.txt:1:EINS");
    EXPECT_EQ(rufen("grep", {{"muster", "nirgends"}}), "Keine Treffer.");
    // Whether a file exists is asked of the node by its absolute path.
    EXPECT_TRUE(u.ort->existiert((knoten / "b.md").string()));
    EXPECT_FALSE(u.ort->existiert((knoten / "c.md").string()));
    EXPECT_TRUE(rufen("grep", {{"muster", "(offen"}}).starts_with("FEHLER Muster ungültig: "))
        << rufen("grep", {{"muster", "(offen"}});
    ASSERT_EQ(u.ort->datei_schreiben("roh.bin", "\xff\xfe"), std::nullopt);
    EXPECT_EQ(rufen("aendern", {{"pfad", "roh.bin"}, {"alt", "a"}, {"neu", "b"}}),
              "FEHLER roh.bin ist keine Textdatei.");
    const std::string fehlt = rufen("lesen", {{"pfad", "fehlt.txt"}});
    EXPECT_TRUE(fehlt.starts_with("FEHLER Kann fehlt.txt nicht lesen: cat: fehlt.txt:")) << fehlt;

    // The path guard: nothing outside the node folder, for every tool that takes a path.
    const std::string draussen = "FEHLER [ausserhalb_arbeitsordner] Pfad „{0}“ liegt außerhalb deines "
                                 "Arbeitsordners. / Path „{0}“ is outside your working folder.";
    for (const std::string& p : std::vector<std::string>{"../x.txt", "notizen/../../x.txt", "/etc/passwd",
                                                         (dir / "node/x.txt").string(), "C:/x.txt"})
        for (const char* werkzeug : {"lesen", "schreiben", "aendern", "liste", "ordner_anlegen"})
            EXPECT_EQ(rufen(werkzeug, {{"pfad", p}, {"inhalt", "x"}, {"alt", "a"}, {"neu", "b"}}),
                      fmt::format(fmt::runtime(draussen), p))
                << werkzeug << " " << p;
    EXPECT_FALSE(fs::exists(dir / "node/x.txt"));
}

TEST_F(SshKnoten, ZeitlimitUndAbgelehnteAnmeldung) {
    const std::string knoten = (dir / "node").string();
    // The node's own timeout ends the command; its code passes through.
    auto r = werkzeuge::node::ssh_ausfuehren(zugang(knoten), "echo los; sleep 30; echo nie", std::nullopt, 1);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r).code, 124);
    EXPECT_EQ(std::get<0>(r).ausgabe, "los\n");

    // An input reaches the command's standard input.
    r = werkzeuge::node::ssh_ausfuehren(zugang(knoten), "tr a-z A-Z", std::string("hallo"), 10);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r).ausgabe, "HALLO");

    // A key the node does not know is no passing fault: one attempt, the reason named.
    const auto start = std::chrono::steady_clock::now();
    r = werkzeuge::node::ssh_ausfuehren(zugang(knoten, "fremd_key"), "true", std::nullopt, 10);
    ASSERT_EQ(r.index(), 1u);
    EXPECT_TRUE(std::get<1>(r).starts_with(fmt::format("NODE nicht erreichbar ({}@127.0.0.1): ", nutzer)))
        << std::get<1>(r);
    EXPECT_NE(std::get<1>(r).find("Permission denied"), std::string::npos) << std::get<1>(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A place whose folder is the node's root has no work folder: its commands refuse to run.
    auto wurzel = werkzeuge::node::ssh_ort_bauen(zugang("/"));
    EXPECT_FALSE(wurzel->wurzel_pfad());
    auto e = wurzel->shell_ausfuehren("echo hier", 10);
    ASSERT_EQ(e.index(), 0u);
    EXPECT_EQ(std::get<0>(e).code, 1);
    EXPECT_EQ(std::get<0>(e).ausgabe, "");
}

TEST(SshTexte, VoruebergehendeFehler) {
    struct Fall {
        std::string text;
        bool voruebergehend;
    };
    const std::vector<Fall> faelle = {
        {"ssh: connect to host 10.0.0.1 port 22: Connection timed out", true},
        {"kex_exchange_identification: read: Connection reset by peer", true},
        {"Connection closed by 10.0.0.1 port 22", true},
        {"CONNECTION REFUSED", true},
        {"Permission denied (publickey).", false},
        {"Host key verification failed.", false},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(werkzeuge::node::ssh_voruebergehend(f.text), f.voruebergehend) << f.text;
    // Without input the node's standard input is closed; with one the command reads it.
    EXPECT_TRUE(werkzeuge::node::fernbefehl_bauen("x", 5, false).starts_with("exec </dev/null; "));
    EXPECT_EQ(
        werkzeuge::node::fernbefehl_bauen("a'b", 5, true),
        "if command -v timeout >/dev/null 2>&1; then exec timeout --kill-after=10 5 sh -c 'a'\\''b'; fi; "
        "exec sh -c 'a'\\''b'");
}
