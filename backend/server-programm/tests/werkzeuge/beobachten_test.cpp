// The project change watch over real project folders and the real database: new git states start
// the push workflows and the review once, quiet file changes start the file workflows.
#include <fstream>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using std::chrono::seconds;

namespace {

const std::string STAND_A(40, 'a');
const std::string STAND_B(40, 'b');

void schreiben(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class Beobachtung : public test::DatenbankTest {
  protected:
    fs::path wurzel = ordner.pfad() / "arbeit";
    fs::path projekt = wurzel / "p1";
    std::vector<werkzeuge::WorkflowAusloeser> workflows;
    std::vector<std::string> starts; // "workflow|quelle|eingabe"
    std::vector<std::string> reviews;
    bool not_aus = false;
    werkzeuge::BeobachtungsDienste dienste;
    werkzeuge::ProjektBeobachtung stand;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

    void SetUp() override {
        test::konto_anlegen(datenbank->sperren().verbindung(), {.id = "k1"});
        exec("INSERT INTO projekte (id, konto_id, name, ordner, erstellt_at, review_auto) "
             "VALUES ('pr1', 'k1', 'P', 'p1', 't', 1)");
        fs::create_directories(projekt);
        dienste.arbeitsordner_wurzel = [this](const std::string&) { return wurzel; };
        dienste.workflows_lesen = [this](const fs::path& p) {
            EXPECT_EQ(p, projekt);
            return workflows;
        };
        dienste.lauf_starten = [this](const std::string& konto, const std::string& p, const std::string& w,
                                      std::string_view quelle, const std::string& eingabe) {
            EXPECT_EQ(konto, "k1");
            EXPECT_EQ(p, "pr1");
            starts.push_back(w + "|" + std::string(quelle) + "|" + eingabe);
            return std::optional<std::string>();
        };
        dienste.review_starten = [this](const std::string&, const std::string&, const fs::path&,
                                        const std::string& s) { reviews.push_back(s); };
        dienste.not_aus_aktiv = [this](SQLite::Database&, const std::string&) { return not_aus; };
    }
    void pass(seconds nach) { werkzeuge::projekte_beobachten(*datenbank, dienste, stand, t0 + nach); }
    void head(const std::string& text) { schreiben(projekt / ".git" / "HEAD", text); }
};

TEST(GitStand, KopfRefUndPackedRefs) {
    test::TempOrdner tmp;
    const fs::path p = tmp.pfad();
    EXPECT_EQ(werkzeuge::git_stand_lesen(p), "");
    schreiben(p / ".git" / "HEAD", "ref: refs/heads/main\n");
    schreiben(p / ".git" / "packed-refs", "# pack-refs\n" + STAND_B + " refs/heads/main\n");
    EXPECT_EQ(werkzeuge::git_stand_lesen(p), STAND_B);
    schreiben(p / ".git" / "refs" / "heads" / "main", STAND_A + "\n");
    EXPECT_EQ(werkzeuge::git_stand_lesen(p), STAND_A);
    // A HEAD that leads out of the refs, or names something that is no object id, is no state.
    schreiben(p / "geheim", STAND_A);
    for (const char* kopf : {"ref: ../geheim", "ref: refs/../../geheim", "ref: HEAD", "--output=/tmp/x",
                             "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
        schreiben(p / ".git" / "HEAD", kopf);
        EXPECT_EQ(werkzeuge::git_stand_lesen(p), "") << kopf;
    }
    schreiben(p / ".git" / "HEAD", std::string(64, 'c'));
    EXPECT_EQ(werkzeuge::git_stand_lesen(p), std::string(64, 'c'));
}

TEST_F(Beobachtung, NeuerGitStandStartetPushUndReview) {
    workflows = {{"bauen", true, {}}, {"doku", false, {}}};
    head(STAND_A);
    pass(seconds(0));
    EXPECT_TRUE(starts.empty()); // first sight
    pass(seconds(1));
    EXPECT_TRUE(starts.empty());
    head(STAND_B);
    pass(seconds(2));
    EXPECT_EQ(starts, std::vector<std::string>{"bauen|push|Neuer Stand im Projekt-Git: " + STAND_B});
    EXPECT_EQ(reviews, std::vector<std::string>{STAND_B});
    // A run still in progress is skipped for the next state.
    exec("INSERT INTO workflow_laeufe (id, konto_id, projekt_id, workflow, quelle, definition, zustand, "
         "start_at) "
         "VALUES ('l1', 'k1', 'pr1', 'bauen', 'push', '{}', 'laeuft', 't')");
    head(STAND_A);
    pass(seconds(3));
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_EQ(reviews.size(), 2u);
    // Without a repository the state is empty: the workflow starts with it, the review does not.
    exec("UPDATE workflow_laeufe SET zustand='fertig'");
    fs::remove_all(projekt / ".git");
    pass(seconds(4));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], "bauen|push|Neuer Stand im Projekt-Git: ");
    EXPECT_EQ(reviews.size(), 2u);
}

// Only 1 in review_auto asks for the review; a server without a review start still starts the push
// workflows of such a project.
TEST_F(Beobachtung, ReviewNurBeiEinsUndOhneReviewStart) {
    workflows = {{"bauen", true, {}}};
    struct Fall {
        int review_auto;
        bool mit_start;
        size_t reviews;
    } faelle[] = {{0, true, 0}, {2, true, 0}, {1, true, 1}, {1, false, 0}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(::testing::Message() << f.review_auto << "/" << f.mit_start);
        exec("UPDATE projekte SET review_auto=" + std::to_string(f.review_auto));
        if (!f.mit_start)
            dienste.review_starten = nullptr;
        reviews.clear();
        starts.clear();
        stand = {};
        head(STAND_A);
        pass(seconds(0));
        head(STAND_B);
        pass(seconds(1));
        EXPECT_EQ(reviews.size(), f.reviews);
        EXPECT_EQ(starts.size(), 1u);
    }
}

TEST_F(Beobachtung, DateiAenderungNachZweiRuhigenSekunden) {
    workflows = {{"pruefen", false, {"src/**/*.ts"}}};
    schreiben(projekt / "src" / "a.ts", "1");
    pass(seconds(0));
    // Three saves within one second, then quiet: one start two seconds after the last save.
    for (int i = 0; i < 3; ++i) {
        schreiben(projekt / "src" / "a.ts", std::string(static_cast<size_t>(i + 2), 'x'));
        pass(seconds(1));
    }
    pass(seconds(2));
    EXPECT_TRUE(starts.empty());
    pass(seconds(3));
    EXPECT_EQ(starts, std::vector<std::string>{"pruefen|datei|Dateien im Projekt wurden geändert."});
    pass(seconds(9));
    EXPECT_EQ(starts.size(), 1u);
    // Files the globs do not match, or below node_modules and .git, change nothing.
    schreiben(projekt / "src" / "b.js", "x");
    schreiben(projekt / "src" / "node_modules" / "c.ts", "x");
    schreiben(projekt / "src" / ".git" / "d.ts", "x");
    pass(seconds(10));
    pass(seconds(20));
    EXPECT_EQ(starts.size(), 1u);
    // With the emergency stop on nothing starts, and the pending change is used up.
    not_aus = true;
    schreiben(projekt / "src" / "neu.ts", "x");
    pass(seconds(21));
    pass(seconds(30));
    not_aus = false;
    pass(seconds(40));
    EXPECT_EQ(starts.size(), 1u);
}

TEST_F(Beobachtung, AenderungImLaufWirdVerschluckt) {
    workflows = {{"pruefen", false, {"*.md"}}};
    schreiben(projekt / "a.md", "1");
    pass(seconds(0));
    exec("INSERT INTO workflow_laeufe (id, konto_id, projekt_id, workflow, quelle, definition, zustand, "
         "start_at) "
         "VALUES ('l1', 'k1', 'pr1', 'pruefen', 'datei', '{}', 'laeuft', 't')");
    schreiben(projekt / "a.md", "22");
    pass(seconds(1));
    exec("UPDATE workflow_laeufe SET zustand='fertig'");
    pass(seconds(5));
    EXPECT_TRUE(starts.empty());
    schreiben(projekt / "a.md", "333");
    pass(seconds(6));
    pass(seconds(8));
    EXPECT_EQ(starts.size(), 1u);
}

} // namespace
