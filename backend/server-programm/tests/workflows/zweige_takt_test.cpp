// Run branches on real git repositories in temporary folders (the real `git`, the real database
// file), and the interval loop around the project change watch: a new commit starts the push
// workflow through the run start handed in, a failed pass loses the loop's memory but not the loop,
// and the branch clean-up runs on the first pass.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "lokal_konfig.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "workflows/workflows.hpp"

namespace fs = std::filesystem;

namespace {

// Standard output of a command of the test's own (stderr joined), trailing line feeds removed.
std::string sh(const std::string& befehl) {
    std::string aus;
    FILE* p = popen((befehl + " 2>&1").c_str(), "r");
    if (!p)
        return aus;
    char puffer[4096];
    size_t n;
    while ((n = fread(puffer, 1, sizeof puffer, p)) > 0)
        aus.append(puffer, n);
    pclose(p);
    while (!aus.empty() && aus.back() == '\n')
        aus.pop_back();
    return aus;
}
std::string git(const fs::path& ordner, const std::string& befehl) {
    return sh("git -C '" + ordner.string() + "' -c user.name=T -c user.email=t@t.invalid " + befehl);
}

class Zweige : public ::testing::Test {
  protected:
    test::TempOrdner temp;
    fs::path arbeit = temp.pfad() / "arbeit";
    fs::path projekt = arbeit / "k" / "proj";
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(temp / "zelta.db", test::konfig_vorgabe_mit_arbeit(arbeit));

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "k2"});
        zustand.db()->exec("INSERT INTO projekte (id, konto_id, name, ordner, erstellt_at) VALUES "
                           "('p', 'k', 'Projekt', 'proj', 't')");
        fs::create_directories(projekt);
    }
    void repo_mit_commit() {
        git(projekt, "init -q -b main");
        test::datei_schreiben(projekt / "a.txt", "eins\n");
        git(projekt, "add -A");
        git(projekt, "commit -q -m eins");
    }
    nlohmann::json zeile(const std::string& sql) { return test::zeile_lesen(zustand, sql); }
    lib::Fehler anlegen_fehler(const std::string& konto = "k") {
        try {
            workflows::zweig_anlegen(zustand, konto, "p", "workflow", "l1", "T");
        } catch (const lib::Fehler& f) {
            return f;
        }
        ADD_FAILURE() << "angelegt";
        return lib::Fehler(0, "", "");
    }
};

TEST_F(Zweige, GitLaeuftMitFesterIdentitaetOhneHooksUndGeheimnisse) {
    repo_mit_commit();
    // A hook the agents could have written, and a secret of the server's environment.
    test::datei_schreiben(projekt / ".git" / "hooks" / "post-commit",
                          "#!/bin/sh\ntouch \"$PWD/hook-lief\"\n");
    fs::permissions(projekt / ".git" / "hooks" / "post-commit", fs::perms::owner_all);
    test::UmgebungSetzen geheim("ZELTA_GEHEIM_TEST", "s3cret");

    auto e = workflows::git_ausfuehren(projekt, {"commit", "--allow-empty", "-q", "-m", "zwei"});
    EXPECT_TRUE(e.ok) << e.text;
    EXPECT_EQ(git(projekt, "log -1 '--format=%an|%ae|%cn|%s'"), "Zelta OS|zelta-os@localhost|Zelta OS|zwei");
    EXPECT_FALSE(fs::exists(projekt / "hook-lief"));
    EXPECT_EQ(workflows::git_ausfuehren(projekt, {"config", "core.autocrlf"}).text, "false");
    // Empty standard input: the hash of no bytes.
    EXPECT_EQ(workflows::git_ausfuehren(projekt, {"hash-object", "--stdin"}).text,
              "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    auto umgebung = workflows::git_ausfuehren(projekt, {"-c", "alias.umg=!env", "umg"});
    EXPECT_NE(umgebung.text.find("GIT_TERMINAL_PROMPT=0"), std::string::npos) << umgebung.text;
    EXPECT_EQ(umgebung.text.find("s3cret"), std::string::npos);
    // A failure carries git's own text, error output included.
    auto fehlt = workflows::git_ausfuehren(projekt, {"rev-parse", "--verify", "gibt-es-nicht"});
    EXPECT_FALSE(fehlt.ok);
    EXPECT_NE(fehlt.text.find("fatal"), std::string::npos) << fehlt.text;
}

// What an agent's file tool could write into the repository's configuration: a filter with its
// attribute line, or signing with a key command. The branch runner's add -A and commit refuse, and the
// program never runs.
TEST_F(Zweige, ProgrammInDerGitKonfigurationLaeuftNie) {
    repo_mit_commit();
    const fs::path marke = temp.pfad() / "marke";
    const std::string config = test::datei_lesen(projekt / ".git" / "config");
    for (const auto& f : test::git_programm_faelle(marke)) {
        SCOPED_TRACE(f.schluessel);
        test::datei_schreiben(projekt / ".git" / "config", config + f.zusatz);
        test::datei_schreiben(projekt / ".gitattributes", f.attribute);
        test::datei_schreiben(projekt / "a.txt", "geaendert\n");
        const std::string ablehnung =
            "Git-Konfiguration des Projekts enthält Programme – abgelehnt: " + f.schluessel + ".";
        auto diff = workflows::zweig_diff(projekt);
        ASSERT_TRUE(std::holds_alternative<std::string>(diff));
        EXPECT_EQ(std::get<std::string>(diff), ablehnung);
        auto commit = workflows::git_ausfuehren(projekt, {"commit", "-q", "-a", "-m", "zwei"});
        EXPECT_FALSE(commit.ok);
        EXPECT_EQ(commit.text, ablehnung);
        EXPECT_FALSE(fs::exists(marke));
    }
}

TEST_F(Zweige, GitNichtStartbar) {
    test::TempOrdner leer;
    struct Fall {
        const char* name;
        fs::path ordner;
        std::optional<std::string> path;
    } faelle[] = {{"ohne git im Suchpfad", projekt, leer.pfad().string()},
                  {"Ordner fehlt", projekt / "gibt-es-nicht", std::nullopt}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        std::optional<test::UmgebungSetzen> pfad;
        if (f.path)
            pfad.emplace("PATH", *f.path);
        auto e = workflows::git_ausfuehren(f.ordner, {"status"});
        EXPECT_FALSE(e.ok);
        EXPECT_TRUE(e.text.starts_with("Git fehlt? ")) << e.text;
        EXPECT_GT(e.text.size(), std::string("Git fehlt? ").size());
    }
}

TEST_F(Zweige, AnlegenAusHeadInEigenemArbeitsbaum) {
    repo_mit_commit();
    auto neu = workflows::zweig_anlegen(zustand, "k", "p", "workflow", "lauf1", "Baut die Seite");
    EXPECT_TRUE(std::regex_match(neu.id, std::regex("[0-9a-f]{10}"))) << neu.id;
    EXPECT_EQ(neu.ordner, arbeit / "k" / ".zweige" / ("lauf-" + neu.id));
    EXPECT_EQ(git(neu.ordner, "rev-parse --abbrev-ref HEAD"), "zelta/lauf-" + neu.id);
    EXPECT_EQ(git(neu.ordner, "rev-parse HEAD"), git(projekt, "rev-parse HEAD"));
    EXPECT_TRUE(fs::exists(neu.ordner / "a.txt"));

    auto z = zeile("SELECT * FROM zweige");
    EXPECT_EQ(z["id"], neu.id);
    EXPECT_EQ(z["konto_id"], "k");
    EXPECT_EQ(z["projekt_id"], "p");
    EXPECT_EQ(z["zweig"], "zelta/lauf-" + neu.id);
    EXPECT_EQ(z["ordner"], neu.ordner.string());
    EXPECT_EQ(z["quelle"], "workflow");
    EXPECT_EQ(z["quelle_id"], "lauf1");
    EXPECT_EQ(z["titel"], "Baut die Seite");
    EXPECT_EQ(z["zustand"], "offen");
    EXPECT_TRUE(z["ende_at"].is_null());

    auto ansicht = [&] {
        auto db = zustand.db();
        return workflows::zweig_laden(db.verbindung(), "k", neu.id);
    }();
    EXPECT_EQ(ansicht["projekt"], "Projekt");
    EXPECT_EQ(ansicht["projekt_ordner"], "proj");
    EXPECT_EQ(ansicht["ordner"], neu.ordner.string());
    EXPECT_TRUE(ansicht["ende_at"].is_null());
    // Another account's branch does not exist for it.
    try {
        auto db = zustand.db();
        workflows::zweig_laden(db.verbindung(), "k2", neu.id);
        ADD_FAILURE() << "fremder Zweig geladen";
    } catch (const lib::Fehler& f) {
        EXPECT_EQ(f.status, 404);
        EXPECT_STREQ(f.kennung, "nicht_gefunden");
    }

    workflows::zweig_zustand_setzen(zustand, ansicht, "zusammengefuehrt");
    z = zeile("SELECT zustand, ende_at FROM zweige");
    EXPECT_EQ(z["zustand"], "zusammengefuehrt");
    EXPECT_TRUE(z["ende_at"].is_string());
}

TEST_F(Zweige, LeeresRepositoryBekommtDenAnfangsCommit) {
    git(projekt, "init -q -b main");
    auto neu = workflows::zweig_anlegen(zustand, "k", "p", "review", "r1", "T");
    EXPECT_EQ(git(projekt, "log '--format=%an|%s'"), "Zelta OS|Anfang (Zelta OS)");
    EXPECT_EQ(git(neu.ordner, "log --format=%s"), "Anfang (Zelta OS)");
}

TEST_F(Zweige, AnlegenScheitert) {
    // A folder without repository of its own is refused before any commit.
    auto f = anlegen_fehler();
    EXPECT_EQ(f.status, 502);
    EXPECT_STREQ(f.kennung, "git_fehler");
    EXPECT_EQ(f.meldung, "Der Projekt-Ordner ist kein eigenes Git-Repository.");
    // Another account's project is not found.
    repo_mit_commit();
    f = anlegen_fehler("k2");
    EXPECT_EQ(f.status, 404);
    {
        test::TempOrdner leer;
        test::UmgebungSetzen pfad("PATH", leer.pfad().string());
        f = anlegen_fehler();
        EXPECT_EQ(f.status, 502);
        EXPECT_TRUE(f.meldung.starts_with("Git fehlt? ")) << f.meldung;
    }
    EXPECT_EQ(zeile("SELECT COUNT(*) AS n FROM zweige")["n"], 0);
    EXPECT_FALSE(fs::exists(arbeit / "k2" / ".zweige"));
}

TEST_F(Zweige, DiffZeigtWasDerArbeitsbaumMehrHat) {
    repo_mit_commit();
    auto neu = workflows::zweig_anlegen(zustand, "k", "p", "workflow", "l", "T");
    auto d = workflows::zweig_diff(neu.ordner);
    ASSERT_TRUE(std::holds_alternative<workflows::ZweigDiff>(d)) << std::get<std::string>(d);
    EXPECT_EQ(std::get<0>(d).stat, "");
    EXPECT_EQ(std::get<0>(d).diff, "");
    EXPECT_TRUE(std::get<0>(d).dateien.empty());

    test::datei_schreiben(neu.ordner / "a.txt", "zwei\n");
    test::datei_schreiben(neu.ordner / "unter" / "neu.txt", "neu\n");
    d = workflows::zweig_diff(neu.ordner);
    ASSERT_TRUE(std::holds_alternative<workflows::ZweigDiff>(d));
    EXPECT_EQ(std::get<0>(d).dateien, (std::vector<std::string>{"a.txt", "unter/neu.txt"}));
    EXPECT_NE(std::get<0>(d).stat.find("2 files changed"), std::string::npos) << std::get<0>(d).stat;
    EXPECT_NE(std::get<0>(d).diff.find("+zwei"), std::string::npos);
    EXPECT_NE(std::get<0>(d).diff.find("+neu"), std::string::npos);
    // The project's main folder is untouched.
    EXPECT_EQ(git(projekt, "status --porcelain"), "");

    // Characters, not bytes, count at the limit: a line of "ä" whose diff is 40,000 and 40,001 long.
    fs::remove(neu.ordner / "a.txt");
    fs::remove_all(neu.ordner / "unter");
    auto diff_mit = [&](size_t n) {
        std::string zeile;
        for (size_t i = 0; i < n; ++i)
            zeile += "ä";
        test::datei_schreiben(neu.ordner / "a.txt", zeile + "\n");
        auto e = workflows::zweig_diff(neu.ordner);
        return std::get<workflows::ZweigDiff>(e).diff;
    };
    const size_t rahmen = lib::zeichen_zaehlen(diff_mit(100)) - 100;
    const std::string genau = diff_mit(40000 - rahmen);
    EXPECT_EQ(lib::zeichen_zaehlen(genau), 40000u);
    EXPECT_TRUE(genau.ends_with("ä"));
    // One more: cut back to the first 40,000 characters (whole ones), the mark after them.
    const std::string drueber = diff_mit(40001 - rahmen);
    EXPECT_EQ(lib::zeichen_zaehlen(drueber), 40002u);
    EXPECT_TRUE(drueber.ends_with("ä …"));
    EXPECT_TRUE(lib::utf8_gueltig(drueber));

    auto kein = workflows::zweig_diff(temp.pfad());
    ASSERT_TRUE(std::holds_alternative<std::string>(kein));
    EXPECT_NE(std::get<std::string>(kein).find("fatal"), std::string::npos);
}

TEST_F(Zweige, EntfernenAuchWennGitDenArbeitsbaumVerweigert) {
    repo_mit_commit();
    for (bool kaputt : {false, true}) {
        SCOPED_TRACE(kaputt);
        auto neu = workflows::zweig_anlegen(zustand, "k", "p", "workflow", "l", "T");
        test::datei_schreiben(neu.ordner / "ungesichert.txt", "x");
        // Without its ".git" file git no longer takes the folder for a worktree and refuses to remove it.
        if (kaputt)
            fs::remove(neu.ordner / ".git");
        workflows::zweig_entfernen(projekt, neu.ordner, "zelta/lauf-" + neu.id);
        EXPECT_FALSE(fs::exists(neu.ordner));
        EXPECT_EQ(git(projekt, "branch --list 'zelta/*'"), "");
        EXPECT_EQ(git(projekt, "worktree list").find(neu.id), std::string::npos);
    }
}

TEST_F(Zweige, AufraeumenLaesstOffeneZweigeUndZaehlt) {
    repo_mit_commit();
    auto offen = workflows::zweig_anlegen(zustand, "k", "p", "workflow", "a", "A");
    auto zu = workflows::zweig_anlegen(zustand, "k", "p", "workflow", "b", "B");
    auto ansicht = [&] {
        auto db = zustand.db();
        return workflows::zweig_laden(db.verbindung(), "k", zu.id);
    }();
    workflows::zweig_zustand_setzen(zustand, ansicht, "verworfen");
    // Left by a failed creation, and a folder of another account that this clean-up does not touch.
    fs::create_directories(arbeit / "k" / ".zweige" / "lauf-verwaist" / "tief");
    fs::create_directories(arbeit / "k2" / ".zweige" / "lauf-fremd");

    EXPECT_EQ(workflows::zweige_aufraeumen(zustand, std::string("k")), 2u);
    EXPECT_TRUE(fs::exists(offen.ordner / "a.txt"));
    EXPECT_FALSE(fs::exists(zu.ordner));
    EXPECT_FALSE(fs::exists(arbeit / "k" / ".zweige" / "lauf-verwaist"));
    EXPECT_TRUE(fs::exists(arbeit / "k2" / ".zweige" / "lauf-fremd"));
    EXPECT_EQ(git(projekt, "branch --list 'zelta/*' '--format=%(refname:short)'"), "zelta/lauf-" + offen.id);
    // The rows stay.
    EXPECT_EQ(zeile("SELECT COUNT(*) AS n FROM zweige")["n"], 2);
    EXPECT_EQ(workflows::zweige_aufraeumen(zustand, std::string("k")), 0u);
    // An account without branches still has its folder looked at when it is named.
    EXPECT_EQ(workflows::zweige_aufraeumen(zustand, std::string("k2")), 1u);
}

// ---------------------------------------------------------------- interval loop

// What the recording start saw: "konto|projekt|workflow|quelle|eingabe".
struct Starts {
    std::mutex m;
    std::vector<std::string> liste;
    void dazu(const std::string& s) {
        std::lock_guard l(m);
        liste.push_back(s);
    }
    std::vector<std::string> kopie() {
        std::lock_guard l(m);
        return liste;
    }
};

class Takt : public Zweige {
  protected:
    Starts starts;
    std::atomic<bool> aufhoeren{false};
    fs::path verwaist = arbeit / "k" / ".zweige" / "lauf-verwaist";

    void SetUp() override {
        Zweige::SetUp();
        repo_mit_commit();
        const std::string schritte = R"("schritte": [{"id": "a", "auftrag": "Bauen", "typ": "t"}])";
        test::datei_schreiben(projekt / ".zelta" / "workflows" / "bau.json",
                              R"({"ausloeser": {"push": true}, )" + schritte + "}");
        test::datei_schreiben(projekt / ".zelta" / "workflows" / "doku.json", "{" + schritte + "}");
        test::datei_schreiben(projekt / ".zelta" / "workflows" / "kaputt.json",
                              R"({"ausloeser": {"push": true}})");
        // An open branch makes the account one the clean-up of all accounts looks at.
        workflows::zweig_anlegen(zustand, "k", "p", "workflow", "x", "X");
        fs::create_directories(verwaist);
    }
    void commit(const std::string& datei) {
        test::datei_schreiben(projekt / datei, datei);
        git(projekt, "add -A");
        git(projekt, "commit -q -m " + datei);
    }
    workflows::LaufStart aufzeichnen(std::function<void()> davor = {}) {
        return [this, davor](const std::string& konto, const std::string& p, const std::string& w,
                             std::string_view quelle, const std::string& eingabe) {
            starts.dazu(konto + "|" + p + "|" + w + "|" + std::string(quelle) + "|" + eingabe);
            if (davor)
                davor();
            return std::optional<std::string>();
        };
    }
};

TEST_F(Takt, NeuerCommitStartetDenPushWorkflowUndErsterDurchlaufRaeumtAuf) {
    std::thread schleife(
        workflows::takt_schleife, zustand, aufzeichnen(), [this] { return aufhoeren.load(); },
        review::ZugangWaehlen{});
    EXPECT_TRUE(test::warten_bis([&] { return !fs::exists(verwaist); }));
    // The first sight of the project starts nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(starts.kopie().empty());

    commit("b.txt");
    const std::string stand = git(projekt, "rev-parse HEAD");
    EXPECT_TRUE(test::warten_bis([&] { return !starts.kopie().empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(starts.kopie(), std::vector<std::string>{"k|p|bau|push|Neuer Stand im Projekt-Git: " + stand});

    aufhoeren = true;
    schleife.join();
    // Stopped: a further commit starts nothing.
    commit("c.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(starts.kopie().size(), 1u);
}

TEST_F(Takt, FehlgeschlagenerDurchlaufBeginntMitLeeremStand) {
    std::atomic<int> aufrufe{0};
    // The first start throws; before it does, a stray folder appears that only a clean-up on a pass
    // counted as the first again removes.
    auto start = aufzeichnen([&] {
        if (aufrufe++ == 0) {
            fs::create_directories(verwaist);
            throw std::runtime_error("Start kaputt");
        }
    });
    std::thread schleife(
        workflows::takt_schleife, zustand, start, [this] { return aufhoeren.load(); },
        review::ZugangWaehlen{});
    EXPECT_TRUE(test::warten_bis([&] { return !fs::exists(verwaist); }));
    commit("b.txt");
    EXPECT_TRUE(test::warten_bis([&] { return aufrufe.load() == 1; }));
    EXPECT_TRUE(test::warten_bis([&] { return !fs::exists(verwaist); }));
    // The empty state sees the project anew: the same commit starts nothing, the next one does.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(aufrufe.load(), 1);
    commit("c.txt");
    const std::string stand = git(projekt, "rev-parse HEAD");
    EXPECT_TRUE(test::warten_bis([&] { return aufrufe.load() == 2; }));
    aufhoeren = true;
    schleife.join();
    auto liste = starts.kopie();
    ASSERT_EQ(liste.size(), 2u);
    EXPECT_EQ(liste[1], "k|p|bau|push|Neuer Stand im Projekt-Git: " + stand);
}

TEST_F(Takt, NotAusStartetNichts) {
    zustand.db()->exec("INSERT INTO einstellungen (schluessel, wert) VALUES ('laufzeit.not_aus', '1')");
    std::thread schleife(
        workflows::takt_schleife, zustand, aufzeichnen(), [this] { return aufhoeren.load(); },
        review::ZugangWaehlen{});
    EXPECT_TRUE(test::warten_bis([&] { return !fs::exists(verwaist); }));
    commit("b.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    aufhoeren = true;
    schleife.join();
    EXPECT_TRUE(starts.kopie().empty());
}

TEST_F(Takt, HakenDesServerstartsEndetMitDemStopp) {
    std::atomic<bool> stopp{false};
    std::thread schleife = programm::workflow_takt_starten(zustand, aufzeichnen(), &stopp);
    EXPECT_TRUE(test::warten_bis([&] { return !fs::exists(verwaist); }));
    commit("b.txt");
    EXPECT_TRUE(test::warten_bis([&] { return starts.kopie().size() == 1; }));
    stopp = true;
    schleife.join();
}

} // namespace
