// Code reviews on a real git repository in a temporary folder, the real database file and the fake
// provider on loopback: the automatic review of a commit stores its findings, a project that no
// longer asks for reviews starts none, failures end in the row or on standard error, and the project
// change watch hands a new commit's diff to the model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fake_anbieter.hpp"
#include "lokal_konfig.hpp"
#include "plaene/plaene.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "workflows/workflows.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Review : public ::testing::Test {
  protected:
    test::FakeAnbieter fake;
    test::TempOrdner temp;
    fs::path arbeit = temp.pfad() / "arbeit";
    fs::path projekt = arbeit / "k" / "proj";
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(temp / "zelta.db", test::konfig_vorgabe_mit_arbeit(arbeit));
    std::vector<std::string> gewaehlt; // providers the access choice was asked for
    review::ZugangWaehlen waehlen = [this](db::Datenbank::Sperre&, const std::string&,
                                           const std::string& anbieter) {
        gewaehlt.push_back(anbieter);
        modelle::ModellZugang z;
        z.weg = modelle::Weg::openai_kompatibel;
        z.basis = fake.basis() + "/v1";
        z.anbieter = anbieter;
        return z;
    };

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        zustand.db()->exec("INSERT INTO projekte (id, konto_id, name, ordner, erstellt_at, review_auto, "
                           "review_anbieter, review_modell) VALUES "
                           "('p', 'k', 'Projekt', 'proj', 't', 1, 'lokal', ' rev-modell ')");
        fs::create_directories(projekt);
        git("init -q -b main");
        commit("a.txt", "eins\n", "eins");
    }
    void git(const std::string& befehl) {
        const std::string zeile = "git -C '" + projekt.string() +
                                  "' -c user.name=T -c user.email=t@t.invalid " + befehl + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(zeile.c_str()), 0) << befehl;
    }
    std::string commit(const std::string& datei, const std::string& text, const std::string& nachricht) {
        std::ofstream(projekt / datei, std::ios::binary) << text;
        git("add -A");
        git("commit -q -m " + nachricht);
        return werkzeuge::git_stand_lesen(projekt);
    }
    // The review's row once its run has ended.
    json fertige_zeile() {
        for (int i = 0; i < 500; ++i) {
            auto zeilen = test::zeilen_lesen(zustand, "SELECT * FROM reviews");
            if (!zeilen.empty() && zeilen[0]["zustand"] != "laeuft")
                return zeilen[0];
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "das Review endet nicht";
        return json();
    }
    size_t reviews() { return test::zeilen_lesen(zustand, "SELECT id FROM reviews").size(); }
};

TEST_F(Review, CommitReviewSpeichertGefilterteMeldungen) {
    const std::string stand = commit("a.txt", "eins\nzwei\n", "zwei");
    // An earlier review's ignore decision on the same file and text up to case and spacing.
    const std::string schluessel = lib::sha256_hex("a.txt|division durch null");
    zustand.db()->exec("INSERT INTO review_ignoriert (konto_id, schluessel, at) VALUES ('k', '" + schluessel +
                       "', 't')");
    fake.antworten({test::text_strom(
                        "Gefunden: [{\"zeile\": 2, \"stufe\": \"HOCH\", \"vertrauen\": 0.85, \"text\": "
                        "\"  Division  durch NULL \", \"vorschlag\": \" prüfen \"}, {\"text\": \"schwach\", "
                        "\"vertrauen\": 0.39}, 5, {\"text\": \"verworfen\"}] Ende.",
                        10, 5),
                    test::text_strom("[0, 1, \"2\", 7]", 10, 2)});

    review::review_nach_commit(zustand, waehlen, "k", "p", projekt, stand);
    const json zeile = fertige_zeile();
    EXPECT_EQ(zeile["zustand"], "fertig");
    EXPECT_EQ(zeile["quelle"], "commit");
    EXPECT_EQ(zeile["bezug"], stand.substr(0, 10));
    EXPECT_EQ(zeile["anbieter"], "lokal");
    EXPECT_EQ(zeile["modell"], "rev-modell");
    EXPECT_EQ(zeile["projekt_id"], "p");
    EXPECT_TRUE(zeile["fehler"].is_null());
    EXPECT_FALSE(zeile["ende_at"].is_null());
    EXPECT_NE(zeile["diff"].get<std::string>().find("+zwei"), std::string::npos);
    EXPECT_EQ(gewaehlt, std::vector<std::string>{"lokal"});
    // The weak one falls under the confidence floor; the one the filter dropped never arrives.
    EXPECT_EQ(zeile["meldungen"],
              "[{\"art\":\"fehler\",\"datei\":\"a.txt\",\"id\":\"m1\",\"ignoriert\":true,\"stufe\":\"hoch\","
              "\"text\":\"Division  durch NULL\",\"vertrauen\":85,\"vorschlag\":\"prüfen\",\"zeile\":2}]");

    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    const json erste = json::parse(anfragen[0].koerper), zweite = json::parse(anfragen[1].koerper);
    EXPECT_EQ(erste["model"], "rev-modell");
    EXPECT_EQ(erste["max_tokens"], 4096);
    EXPECT_FALSE(erste.contains("tools"));
    const std::string diff_teil = "Datei: a.txt\n<<<DIFF\n@@ -1 +1,2 @@\n [1] eins\n+[2] zwei\nDIFF>>>";
    EXPECT_EQ(erste["messages"][1]["content"], diff_teil);
    EXPECT_EQ(
        zweite["messages"][1]["content"],
        diff_teil + "\n\n<<<MELDUNGEN\n" +
            json::array({{{"nr", 0}, {"stufe", "HOCH"}, {"text", "  Division  durch NULL "}, {"zeile", 2}},
                         {{"nr", 1}, {"stufe", nullptr}, {"text", "schwach"}, {"zeile", nullptr}},
                         {{"nr", 2}, {"stufe", nullptr}, {"text", "verworfen"}, {"zeile", nullptr}}})
                .dump(2) +
            "\nMELDUNGEN>>>");
}

// A subscription access: its token is renewed before the first call, a refused renewal ends the run
// without a call, and what a command-line program renewed is taken back in either case.
TEST_F(Review, AboZugangWirdErneuertUndAbgeglichen) {
    std::vector<std::optional<std::string>> abgeglichen;
    std::optional<std::string> ablehnung;
    review::zugang_pflege_setzen(
        {[&](const ereignisse::ServerZustand&, modelle::ModellZugang& z) -> std::optional<std::string> {
             if (ablehnung)
                 return ablehnung;
             z.schluessel = "frisch";
             return std::nullopt;
         },
         [&](const ereignisse::ServerZustand&, const modelle::ModellZugang&,
             const std::optional<std::string>& start) { abgeglichen.push_back(start); }});
    review::ZugangWaehlen abo = [&](db::Datenbank::Sperre& db, const std::string& k, const std::string& a) {
        auto z = waehlen(db, k, a);
        z.abo_id = "abo1";
        z.konfig_ordner = "/cli";
        z.schluessel = "alt";
        return z;
    };
    const std::string diff = "diff --git a/a.txt b/a.txt\n@@ -1 +1,2 @@\n eins\n+zwei\n";
    fake.antworten({test::text_strom("[]", 1, 1)});
    review::review_starten(zustand, abo, "k", std::nullopt, "hand", std::nullopt, "lokal", "m", diff);
    EXPECT_EQ(fertige_zeile()["zustand"], "fertig");
    ASSERT_EQ(fake.anfragen().size(), 1u);
    EXPECT_EQ(fake.anfragen()[0].kopf["authorization"], "Bearer frisch");

    zustand.db()->exec("DELETE FROM reviews");
    ablehnung = "Erneuern abgelehnt (401, x). Bitte das Abo neu anmelden.";
    review::review_starten(zustand, abo, "k", std::nullopt, "hand", std::nullopt, "lokal", "m", diff);
    const json zeile = fertige_zeile();
    EXPECT_EQ(zeile["zustand"], "fehler");
    EXPECT_EQ(zeile["fehler"], *ablehnung);
    EXPECT_EQ(fake.anfragen().size(), 1u);
    EXPECT_EQ(abgeglichen, (std::vector<std::optional<std::string>>{"alt", "alt"}));
    review::zugang_pflege_setzen({});
}

TEST_F(Review, OhneAutoReviewStartetNichts) {
    const std::string stand = commit("a.txt", "eins\nzwei\n", "zwei");
    zustand.db()->exec("UPDATE projekte SET review_auto=0");
    review::review_nach_commit(zustand, waehlen, "k", "p", projekt, stand);
    EXPECT_EQ(reviews(), 0u);
    EXPECT_TRUE(gewaehlt.empty());
    EXPECT_TRUE(fake.anfragen().empty());
}

TEST_F(Review, ModellFehlerEndetImFehlerzustand) {
    const std::string stand = commit("a.txt", "eins\nzwei\n", "zwei");
    test::Skript kaputt;
    kaputt.status = 500;
    kaputt.stuecke = {"{\"error\":{\"message\":\"Anbieter kaputt\"}}"};
    fake.antworten({kaputt});
    review::review_nach_commit(zustand, waehlen, "k", "p", projekt, stand);
    const json zeile = fertige_zeile();
    EXPECT_EQ(zeile["zustand"], "fehler");
    EXPECT_NE(zeile["fehler"].get<std::string>().find("kaputt"), std::string::npos) << zeile["fehler"];
    EXPECT_EQ(zeile["meldungen"], "[]");
    EXPECT_FALSE(zeile["ende_at"].is_null());
}

TEST_F(Review, StartfehlerGehenNachStderrOhneZeile) {
    const std::string stand = werkzeuge::git_stand_lesen(projekt);
    ASSERT_EQ(stand.size(), 40u);
    struct Fall {
        const char* name;
        std::string sql, commit, erwartet;
    } faelle[] = {
        {"unbekannter Commit", "", std::string(40, 'f'), "review (commit): "},
        {"kein Modell", "UPDATE projekte SET review_modell='  '", stand,
         "review (commit " + stand.substr(0, 10) + "): Bitte Anbieter und Modell für das Review wählen.\n"},
        {"unbekannter Anbieter", "UPDATE projekte SET review_anbieter='Lokal'", stand,
         "review (commit " + stand.substr(0, 10) + "): Bitte Anbieter und Modell für das Review wählen.\n"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        if (!f.sql.empty())
            zustand.db()->exec(f.sql);
        testing::internal::CaptureStderr();
        review::review_nach_commit(zustand, waehlen, "k", "p", projekt, f.commit);
        const std::string fehler = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(fehler.starts_with(f.erwartet)) << fehler;
        EXPECT_EQ(reviews(), 0u);
    }
    EXPECT_TRUE(fake.anfragen().empty());
}

// The working state through the private index: a repository without commits shows every file new,
// a folder without repository and a missing git give git's texts, and a program that an agent wrote
// into the repository's configuration never runs.
TEST_F(Review, ArbeitsstandOhneFremdeProgramme) {
    test::TempOrdner leer;
    test::git(leer.pfad(), {"init", "-q"});
    test::datei_schreiben(leer.pfad() / "x.txt", "neu\n");
    auto ohne_commit = review::arbeitsstand_diff(leer.pfad());
    ASSERT_TRUE(ohne_commit.ok) << ohne_commit.text;
    EXPECT_NE(ohne_commit.text.find("new file mode"), std::string::npos) << ohne_commit.text;
    EXPECT_NE(ohne_commit.text.find("+neu"), std::string::npos);
    EXPECT_FALSE(fs::exists(leer.pfad() / ".git" / "zelta-pruef-index"));

    auto kein_repo = review::arbeitsstand_diff(temp.pfad());
    EXPECT_FALSE(kein_repo.ok);
    EXPECT_NE(kein_repo.text.find("not a git repository"), std::string::npos) << kein_repo.text;
    {
        test::UmgebungSetzen pfad("PATH", leer.pfad().string());
        auto fehlt = review::commit_diff(projekt, "HEAD");
        EXPECT_FALSE(fehlt.ok);
        EXPECT_TRUE(fehlt.text.starts_with("Git fehlt? ")) << fehlt.text;
    }

    const fs::path marke = temp.pfad() / "marke";
    const std::string config = test::datei_lesen(projekt / ".git" / "config");
    for (const auto& f : test::git_programm_faelle(marke)) {
        SCOPED_TRACE(f.schluessel);
        test::datei_schreiben(projekt / ".git" / "config", config + f.zusatz);
        test::datei_schreiben(projekt / ".gitattributes", f.attribute);
        test::datei_schreiben(projekt / "a.txt", "geaendert\n");
        auto diff = review::arbeitsstand_diff(projekt);
        EXPECT_FALSE(diff.ok);
        EXPECT_NE(diff.text.find(f.schluessel), std::string::npos) << diff.text;
        EXPECT_FALSE(review::commit_diff(projekt, "HEAD").ok);
        EXPECT_FALSE(fs::exists(marke));
        EXPECT_FALSE(fs::exists(projekt / ".git" / "zelta-pruef-index"));
    }
}

TEST(ReviewDiff, DateienUndNummern) {
    struct Fall {
        const char* name;
        std::string diff;
        std::vector<std::pair<std::string, std::string>> dateien;
    } faelle[] = {
        {"ohne Kopfzeile", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", {}},
        {"nur gelöscht",
         "diff --git a/x b/x\nindex 1..2 100644\n--- a/x\n+++ b/x\n@@ -1,2 +1 @@\n a\n-b\n",
         {}},
        {"zwei Dateien, zwei Hunks",
         "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n@@ -10 +10,2 @@\n z\n+y\n"
         "diff --git a/alt b/neu/d.rs\nnew file mode 100644\n--- /dev/null\n+++ b/neu/d.rs\n@@ -0,0 +1 "
         "@@\n+q\n",
         {{"x", "@@ -1,2 +1,2 @@\n [1] a\n-b\n+[2] c\n@@ -10 +10,2 @@\n [10] z\n+[11] y\n"},
          {"neu/d.rs", "@@ -0,0 +1 @@\n+[1] q\n"}}},
        {"Zeilenenden CR LF",
         "diff --git a/x b/x\r\n--- a/x\r\n+++ b/x\r\n@@ -1 +1,2 @@\r\n a\r\n+b\r\n",
         {{"x", "@@ -1 +1,2 @@\n [1] a\n+[2] b\n"}}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        std::vector<std::pair<std::string, std::string>> ist;
        for (auto& d : review::diff_aufteilen(f.diff))
            ist.emplace_back(d.name, d.text);
        EXPECT_EQ(ist, f.dateien);
    }
}

TEST(ReviewMeldung, WerteWerdenGeordnet) {
    struct Fall {
        json kandidat;
        int64_t vertrauen;
        std::string stufe;
        int64_t zeile;
    } faelle[] = {
        {{{"text", "t"}}, 50, "mittel", 0},
        {{{"text", "t"}, {"vertrauen", 1}, {"stufe", "Niedrig"}, {"zeile", "4"}}, 100, "niedrig", 0},
        {{{"text", "t"}, {"vertrauen", 1.4}, {"stufe", "kritisch"}, {"zeile", -3}}, 1, "mittel", -3},
        {{{"text", "t"}, {"vertrauen", 250}, {"zeile", 7}}, 100, "mittel", 7},
        {{{"text", "t"}, {"vertrauen", -3}}, 0, "mittel", 0},
        {{{"text", "t"}, {"vertrauen", 0.4}}, 40, "mittel", 0},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.kandidat.dump());
        auto m = review::meldung_bauen("d", f.kandidat, 3);
        ASSERT_TRUE(m);
        EXPECT_EQ((*m)["vertrauen"], f.vertrauen);
        EXPECT_EQ((*m)["stufe"], f.stufe);
        EXPECT_EQ((*m)["zeile"], f.zeile);
        EXPECT_EQ((*m)["id"], "m3");
    }
    for (const json& leer : {json{{"text", " "}}, json{{"text", 5}}, json::object()})
        EXPECT_FALSE(review::meldung_bauen("d", leer, 1)) << leer;
}

// Through the change watch: a new commit in a project that asks for reviews reaches the model.
TEST_F(Review, BeobachtungSchicktNeuenCommitZumModell) {
    fake.antworten({test::text_strom("[]", 5, 1)});
    auto dienste = workflows::beobachtungs_dienste(
        zustand, [](auto&&...) -> std::optional<std::string> { return std::nullopt; }, waehlen);
    werkzeuge::ProjektBeobachtung stand;
    werkzeuge::projekte_beobachten(*zustand.datenbank, dienste, stand, std::chrono::steady_clock::now());
    EXPECT_EQ(reviews(), 0u); // the first look only notes the state

    const std::string neu = commit("b.txt", "neue Zeile\n", "b");
    werkzeuge::projekte_beobachten(*zustand.datenbank, dienste, stand, std::chrono::steady_clock::now());
    const json zeile = fertige_zeile();
    EXPECT_EQ(zeile["zustand"], "fertig");
    EXPECT_EQ(zeile["bezug"], neu.substr(0, 10));
    EXPECT_EQ(zeile["meldungen"], "[]");
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u); // nothing found: no filter pass
    EXPECT_EQ(json::parse(anfragen[0].koerper)["messages"][1]["content"],
              "Datei: b.txt\n<<<DIFF\n@@ -0,0 +1 @@\n+[1] neue Zeile\nDIFF>>>");

    // Without an access choice the watch starts no review.
    auto ohne = workflows::beobachtungs_dienste(zustand, dienste.lauf_starten);
    EXPECT_FALSE(ohne.review_starten);
}

} // namespace
