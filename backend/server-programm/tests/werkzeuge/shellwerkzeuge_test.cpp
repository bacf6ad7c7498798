// Commands through the built-in shell of the server program: the answer form, the allowlisted
// environment, the limit that ends the whole process group, background jobs per account, and git.
#include <signal.h>

#include <fstream>

#include <fmt/format.h>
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
    // Every run's context carries 120 s; the limit is read from the context, so the test may wait 2 s.
    EXPECT_EQ(werkzeuge::Werkzeugumgebung{}.shell_zeitlimit, std::chrono::seconds(120));
    u.shell_zeitlimit = std::chrono::seconds(2);
    auto direkt_start = std::chrono::steady_clock::now();
    auto direkt = rufen("shell", {{"befehl", "sleep 130"}});
    EXPECT_TRUE(direkt.fehler);
    EXPECT_EQ(direkt.text, "Zeitlimit 2 s überschritten, Befehl beendet.");
    EXPECT_LT(std::chrono::steady_clock::now() - direkt_start, std::chrono::seconds(10));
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

// A program in a session of its own has left the call's process group; the call still ends it,
// whether the command ends by itself or by the time limit.
TEST_F(Shellwerkzeuge, KeinProzessUeberlebtDenAufruf) {
    u.shell_zeitlimit = std::chrono::seconds(2);
    struct Fall {
        const char* rest;
        const char* text_anfang;
    };
    const Fall faelle[] = {{"echo gestartet", "gestartet\n[Exit-Code 0]"},
                           {"sleep 130", "Zeitlimit 2 s überschritten, Befehl beendet."}};
    for (const auto& f : faelle) {
        const fs::path pid_datei = tmp.pfad() / "pid";
        fs::remove(pid_datei);
        std::string befehl = fmt::format("setsid /bin/sh -c 'echo $$ > {}; exec sleep 130 >/dev/null 2>&1'; "
                                         "while [ ! -s {} ]; do sleep 0.05; done; {}",
                                         pid_datei.string(), pid_datei.string(), f.rest);
        auto r = rufen("shell", {{"befehl", befehl}});
        EXPECT_EQ(r.text.rfind(f.text_anfang, 0), 0u) << r.text;
        std::string pid_text = test::datei_lesen(pid_datei);
        ASSERT_FALSE(pid_text.empty()) << f.rest;
        pid_t pid = std::stoi(pid_text);
        EXPECT_TRUE(test::warten_bis([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(3)))
            << f.rest << ": " << pid << " lebt noch";
        if (::kill(pid, 0) == 0)
            ::kill(pid, SIGKILL);
    }
}

// Commands ended by "&" run side by side: twenty sleeps of a second end well within a time
// limit of five.
TEST_F(Shellwerkzeuge, HintergrundBefehleLaufenNebeneinander) {
    u.shell_zeitlimit = std::chrono::seconds(5);
    auto r = rufen("shell",
                   {{"befehl", "for i in $(seq 20); do sleep 1 & done; /bin/sleep 1 & wait; echo fertig"}});
    EXPECT_FALSE(r.fehler) << r.text;
    EXPECT_EQ(r.text.rfind("fertig\n[Exit-Code 0]", 0), 0u) << r.text;
}

// The account's shell rules hold inside the shell, on what a command expands to; a plain program
// named by its path counts as the program.
TEST_F(Shellwerkzeuge, ShellVerboteGeltenImAusgefuehrtenBefehl) {
    u.shell_verbote = {"shell(rm *)"};
    fs::create_directories(u.arbeitsordner / "x");
    for (const char* befehl : {"command rm -r x", "eval 'rm -r x'", "r=rm; $r -r x", "sh -c 'rm -r x'",
                               "find x -delete", "/bin/rm -r x", "true && env rm -r x"}) {
        auto r = rufen("shell", {{"befehl", befehl}});
        EXPECT_TRUE(r.fehler) << befehl;
        EXPECT_NE(r.text.find("Durch Regel verboten: shell(rm *)"), std::string::npos)
            << befehl << ": " << r.text;
        EXPECT_TRUE(fs::exists(u.arbeitsordner / "x")) << befehl;
    }
    // What is not forbidden runs; the rules do not reach the programs of the run.
    auto harmlos = rufen("shell", {{"befehl", "ls; printenv ZELTA_SHELL_VERBOTE || echo ok"}});
    EXPECT_FALSE(harmlos.fehler) << harmlos.text;
    EXPECT_EQ(harmlos.text, "x\nok\n[Exit-Code 0] " + ort());
    u.shell_verbote.clear();
    EXPECT_FALSE(rufen("shell", {{"befehl", "command rm -r x"}}).fehler);
    EXPECT_FALSE(fs::exists(u.arbeitsordner / "x"));
}

// git inside a longer line is the built-in git too; only what it declines goes to a git on PATH
// (here one that gives itself away).
TEST_F(Shellwerkzeuge, GitInDerPipelineIstDasEingebaute) {
    const fs::path bin = tmp.pfad() / "bin";
    fs::create_directories(bin);
    {
        std::ofstream f(bin / "git");
        f << "#!/bin/sh\necho FREMDES-GIT \"$@\"\n";
    }
    fs::permissions(bin / "git", fs::perms::owner_all);
    test::UmgebungSetzen pfad("PATH", bin.string() + ":/usr/bin:/bin");
    auto init = rufen("shell", {{"befehl", "git init -q . && echo angelegt"}});
    EXPECT_FALSE(init.fehler) << init.text;
    EXPECT_TRUE(fs::is_directory(u.arbeitsordner / ".git")) << init.text;
    { std::ofstream(u.arbeitsordner / "a.txt") << "eins\n"; }
    auto status = rufen("shell", {{"befehl", "git status --porcelain | cat"}});
    EXPECT_FALSE(status.fehler) << status.text;
    EXPECT_EQ(status.text, "?? a.txt\n[Exit-Code 0] " + ort());
    auto abgelehnt = rufen("shell", {{"befehl", "git diff --stat | cat"}});
    EXPECT_NE(abgelehnt.text.find("FREMDES-GIT"), std::string::npos) << abgelehnt.text;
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
    for (const char* name : {"shell", "konsole", "tests_laufen", "werkzeug_einrichten"}) {
        auto r = rufen(name, {{"befehl", "echo hi"}, {"name", "git"}});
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

TEST_F(Shellwerkzeuge, AblaufRotGruenUndGrenzen) {
    test::datei_schreiben(u.arbeitsordner / "a.txt", "x\n[Exit-Code 1] (PC)\n");
    auto rot =
        rufen("ablauf", {{"schritte",
                          {{{"werkzeug", "shell"}, {"argumente", {{"befehl", "echo eins; echo zwei"}}}},
                           {{"werkzeug", "shell"}, {"argumente", {{"befehl", "exit 3"}}}},
                           {{"werkzeug", "lesen"}, {"argumente", {{"pfad", "a.txt"}}}}}}});
    EXPECT_FALSE(rot.fehler);
    EXPECT_EQ(rot.text, "Ablauf ROT.\n1. shell: ok – zwei · [Exit-Code 0] " + ort() +
                            "\n2. shell: FEHLER\n\n[Exit-Code 3] " + ort() +
                            "\nAbbruch: 1 weitere Schritte nicht ausgeführt.");
    // A printed file that holds an exit line of its own: the last marker counts.
    test::datei_schreiben(u.arbeitsordner / "b.txt", "[Exit-Code 2] alt\n");
    auto gruen = rufen("ablauf",
                       {{"schritte",
                         {{{"werkzeug", "shell"}, {"argumente", {{"befehl", "cat b.txt"}}}, {"zeigen", true}},
                          {{"werkzeug", "liste"}},
                          {{"werkzeug", "glob"}, {"argumente", {{"muster", "*.md"}}}}}}});
    EXPECT_EQ(gruen.text, "Ablauf grün: 3 Schritte.\n1. shell: ok\n[Exit-Code 2] alt\n[Exit-Code 0] " +
                              ort() + "\n2. liste: ok – a.txt · b.txt\n3. glob: ok – Keine Treffer.");
    auto lesen_rot =
        rufen("ablauf", {{"schritte", {{{"werkzeug", "lesen"}, {"argumente", {{"pfad", "a.txt"}}}}}}});
    EXPECT_EQ(lesen_rot.text.rfind("Ablauf ROT.\n1. lesen: FEHLER\n", 0), 0u);
    auto verboten =
        rufen("ablauf", {{"schritte",
                          {{{"werkzeug", "liste"}},
                           {{"werkzeug", "ablauf"}},
                           {{"werkzeug", "shell"}, {"argumente", {{"befehl", "touch nie.txt"}}}}}}});
    EXPECT_EQ(verboten.text, "Ablauf ROT.\n1. liste: ok – a.txt · b.txt\n2. ablauf: im Ablauf nicht erlaubt");
    EXPECT_FALSE(fs::exists(u.arbeitsordner / "nie.txt"));
    json viele = json::array();
    for (int i = 0; i < 41; ++i)
        viele.push_back({{"werkzeug", "shell"}, {"argumente", {{"befehl", "touch nie.txt"}}}});
    auto zu_viele = rufen("ablauf", {{"schritte", viele}});
    EXPECT_TRUE(zu_viele.fehler);
    EXPECT_EQ(zu_viele.text, "schritte: 1 bis 40 Einträge");
    EXPECT_FALSE(fs::exists(u.arbeitsordner / "nie.txt"));
    EXPECT_EQ(rufen("ablauf", {{"schritte", "x"}}).text,
              "Feld „schritte“ fehlt: Liste von {werkzeug, argumente}.");
}

TEST_F(Shellwerkzeuge, SchrittWieDirekterAufrufImSelbenKontext) {
    // A step gets exactly what a direct call with the same name, arguments and context gets.
    const json befehl = {{"befehl", "echo x; printf '  \\n \\n' >&2"}};
    auto direkt = rufen("shell", befehl);
    EXPECT_FALSE(direkt.fehler);
    // Standard error of blanks only is no part of the answer.
    EXPECT_EQ(direkt.text, "x\n[Exit-Code 0] " + ort());
    auto liste =
        rufen("ablauf", {{"schritte", {{{"werkzeug", "shell"}, {"argumente", befehl}, {"zeigen", true}}}}});
    EXPECT_EQ(liste.text, "Ablauf grün: 1 Schritte.\n1. shell: ok\n" + direkt.text);

    // One step writes, the next reads it: both work in the list's own context.
    auto kette = rufen(
        "ablauf", {{"schritte",
                    {{{"werkzeug", "schreiben"}, {"argumente", {{"pfad", "n/k.txt"}, {"inhalt", "kette"}}}},
                     {{"werkzeug", "shell"}, {"argumente", {{"befehl", "cat n/k.txt"}}}}}}});
    EXPECT_EQ(kette.text,
              "Ablauf grün: 2 Schritte.\n1. schreiben: ok – n/k.txt geschrieben (5 Bytes).\n2. shell: ok – "
              "kette · [Exit-Code 0] " +
                  ort());

    // Tools that only a chat's tool step runs fail in every list.
    for (const char* name : {"kontext_stand", "kontext_verdichten", "video_ansehen"}) {
        auto r = rufen("ablauf", {{"schritte", {{{"werkzeug", name}}}}});
        EXPECT_EQ(r.text, fmt::format("Ablauf ROT.\n1. {}: FEHLER\nNur im Chat verfügbar.", name));
    }
}

TEST_F(Shellwerkzeuge, TestsLaufenMitNpm) {
    fs::create_directories(u.arbeitsordner / "web");
    test::datei_schreiben(u.arbeitsordner / "web" / "package.json",
                          R"({"name":"t","version":"1.0.0","scripts":{"test":"node t.js"}})");
    test::datei_schreiben(u.arbeitsordner / "web" / "t.js",
                          "console.log('Tests: 1 failed, 2 passed, 3 total');\n"
                          "console.log('FAIL src/a.test.js');\nprocess.exit(1);\n");
    auto r = rufen("tests_laufen", {{"ordner", "/web/"}});
    ASSERT_FALSE(r.fehler) << r.text;
    auto pos = r.text.find("bg-");
    ASSERT_NE(pos, std::string::npos);
    std::string id = r.text.substr(pos, 15);
    EXPECT_EQ(
        r.text,
        fmt::format("Tests laufen im Hintergrund (npm, Kennung {}). Stand mit befehl_status {}.", id, id));
    std::string stand;
    ASSERT_TRUE(test::warten_bis(
        [&] {
            stand = rufen("befehl_status", {{"id", id}}).text;
            return stand.find("läuft noch") == std::string::npos;
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(stand.rfind("„npm: npm test“: fertig, Exit-Code 1.\nLetzte Zeilen:\n", 0), 0u) << stand;
    EXPECT_TRUE(stand.ends_with("\nTests: 1 failed, 2 passed, 3 total\nRot: 1\n  - FAIL src/a.test.js"))
        << stand;

    EXPECT_EQ(rufen("tests_laufen", {{"ordner", "web/leer"}}).text,
              "Keine Tests gefunden (kein Cargo.toml, package.json mit test, .sln/.csproj oder pytest).");
    u.cloud = true;
    EXPECT_EQ(rufen("tests_laufen", json::object()).text, "Geht nur in der Desktop-App");
}

TEST(Testzusammenfassung, LaeuferZeilen) {
    struct Fall {
        std::string ausgabe, erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {"running 4 tests\ntest a::b ... FAILED\ntest result: FAILED. 3 passed; 1 failed; 0 ignored\n",
              "test result: FAILED. 3 passed; 1 failed; 0 ignored\nRot: 1\n  - test a::b ... FAILED"},
             {"nichts\n", "keine Zusammenfassung erkannt\nRot: 0"},
             {"  ===== 2 failed, 5 passed in 0.1s =====\nFAILED t.py::x - assert\n",
              "===== 2 failed, 5 passed in 0.1s =====\nRot: 1\n  - FAILED t.py::x - assert"}})
        EXPECT_EQ(werkzeuge::test_zusammenfassung(f.ausgabe), f.erwartet) << f.ausgabe;
}

TEST(Hintergrundmeldung, JeAusgang) {
    using A = werkzeuge::JobAusgang;
    struct Fall {
        A ausgang;
        std::string text;
    };
    for (const auto& f : std::vector<Fall>{
             {{A::Art::beendet, 0, "a\nb", 0},
              "Hintergrund-Arbeit fertig: „make“ – ok, Exit-Code 0.\nLetzte Zeilen:\na\nb"},
             {{A::Art::beendet, -2, "x", 0},
              "Hintergrund-Arbeit fertig: „make“ – Fehler, Exit-Code -2.\nLetzte Zeilen:\nx"},
             {{A::Art::nicht_gestartet, 0, "Hintergrund-Aufgabe abgebrochen", 0},
              "Hintergrund-Arbeit fertig: „make“ – Fehler, nicht gestartet: Hintergrund-Aufgabe abgebrochen"},
             {{A::Art::zeitlimit, 0, "", 120},
              "Hintergrund-Arbeit fertig: „make“ – Fehler, Zeitlimit 120 s überschritten, Befehl beendet."}})
        EXPECT_EQ(werkzeuge::hintergrund_fertig_melden("  make \n", f.ausgang), f.text);
    // The label is cut to 200 characters, not bytes.
    EXPECT_EQ(
        werkzeuge::hintergrund_fertig_melden(std::string(199, 'x') + "äö", {A::Art::zeitlimit, 0, "", 1}),
        "Hintergrund-Arbeit fertig: „" + std::string(199, 'x') +
            "ä“ – Fehler, Zeitlimit 1 s überschritten, Befehl beendet.");
}

TEST_F(Shellwerkzeuge, KonsoleOhneFensterUndOhneReste) {
    // A temporary folder of this test alone: in the shared one, the consoles of tests running at
    // the same time in other processes come and go.
    const fs::path temp = tmp.pfad() / "temp";
    fs::create_directories(temp);
    test::UmgebungSetzen temp_setzen("TMPDIR", temp.string());
    auto reste = [&] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(temp))
            n += e.path().filename().string().starts_with("zelta-konsole-");
        return n;
    };
    // The console works in a folder of its own under it.
    auto wo = rufen("konsole", {{"befehl", "pwd"}});
    EXPECT_EQ(wo.text.rfind("sh-Fenster ausgeführt (Ende-Code 0).\n" + (temp / "zelta-konsole-").string(), 0),
              0u)
        << wo.text;
    auto r = rufen("konsole", {{"befehl", "  echo hallo; exit 3  "}});
    EXPECT_FALSE(r.fehler);
    EXPECT_EQ(r.text, "sh-Fenster ausgeführt (Ende-Code 3).\nhallo");
    auto grenze = rufen("konsole", {{"befehl", "sleep 30"}, {"sekunden", 0}});
    EXPECT_FALSE(grenze.fehler);
    EXPECT_EQ(grenze.text, "sh-Fenster ausgeführt – nach 5 s abgebrochen (Zeitlimit).\n(keine Ausgabe)");
    EXPECT_EQ(rufen("konsole", {{"befehl", "   "}}).text, "Feld „befehl“ fehlt.");
    EXPECT_EQ(
        rufen("konsole", {{"befehl", "dir"}, {"shell", "powershell"}}).text.rfind("konsole kennt nur sh", 0),
        0u);
    EXPECT_EQ(reste(), 0u);
}

} // namespace
