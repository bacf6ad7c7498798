// The bench's routes on the real cloud server: a run started over HTTP against the fake provider,
// the refusal of a second start of the same pair, the results view while and after it runs, a run
// whose access is refused midway, and the staff-only rule.
#include <filesystem>

#include <gtest/gtest.h>

#include "cloud_chat.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class PruefstandRouten : public test::CloudChatTest {
  protected:
    void SetUp() override {
        test::CloudChatTest::SetUp();
        sql("UPDATE konten SET rolle='staff' WHERE id='a'");
        in_der_cloud_starten();
    }
    test::HttpAntwort post(const std::string& koerper, const std::string& mit = "") {
        return test::anfrage(port, "POST", "/api/v1/pruefstand",
                             {.token = mit.empty() ? token : mit, .koerper = koerper});
    }
    json ansicht() {
        auto a = test::anfrage(port, "GET", "/api/v1/pruefstand", {.token = token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper);
    }
    bool laeuft_noch() {
        const json jetzt = ansicht();
        for (const auto& z : jetzt["zeilen"])
            if (z["laeuft"] == true)
                return true;
        return false;
    }
    // aufgabe, bestanden, fehler of the rows in order of writing.
    std::string zeilen() {
        return wert("SELECT group_concat(aufgabe || ':' || bestanden || ':' || COALESCE(fehler, '-'), ' | ') "
                    "FROM (SELECT * FROM pruefstand ORDER BY id)");
    }
};

TEST_F(PruefstandRouten, LaufUeberHttp) {
    auto erste = test::aufrufe_strom({{"lesen", {{"pfad", "zahl.txt"}}}});
    erste.halten = true;
    fake.antworten({erste, test::text_strom("4711", 10, 2)});

    auto a = post(R"({"anbieter":"openai","modell":" m "})");
    ASSERT_EQ(a.status, 202) << a.koerper;
    const std::string lauf = json::parse(a.koerper)["lauf"].get<std::string>();
    EXPECT_EQ(lauf.size(), 6u);
    ASSERT_TRUE(test::warten_bis([&] { return fake.anfragen().size() == 1; }));

    // The same pair (the model compared trimmed) is refused while it runs; nothing is booked yet.
    auto zweite = post(R"({"anbieter":"openai","modell":"m"})");
    EXPECT_EQ(zweite.status, 409);
    EXPECT_EQ(json::parse(zweite.koerper),
              (json{{"fehler", "pruefstand_laeuft"}, {"meldung", "Dieser Prüfstand läuft schon."}}));
    const json waehrend = ansicht();
    EXPECT_EQ(waehrend["zeilen"], (json::array({{{"anbieter", "openai"},
                                                 {"ergebnisse", json::object()},
                                                 {"laeuft", true},
                                                 {"modell", "m"},
                                                 {"ts", nullptr}}})));
    EXPECT_EQ(waehrend["aufgaben"],
              (json::array({{{"id", "lesen"}, {"titel", "Datei lesen"}},
                            {{"id", "schreiben"}, {"titel", "Datei anlegen"}},
                            {{"id", "aendern"}, {"titel", "Datei ändern"}},
                            {{"id", "suchen"}, {"titel", "Code finden (Glob/Grep)"}}})));

    fake.freigeben();
    ASSERT_TRUE(test::warten_bis([&] { return !laeuft_noch(); }, std::chrono::seconds(60)));
    EXPECT_EQ(zeilen(), "lesen:1:- | schreiben:0:gruss.txt fehlt | aendern:0:Inhalt falsch: "
                        "[server]\nname=zelta\nport=8080\n | suchen:0:kein Such-Werkzeug benutzt");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM pruefstand WHERE lauf='" + lauf + "' AND modell='m'"), 4);
    const json nachher = ansicht()["zeilen"];
    ASSERT_EQ(nachher.size(), 1u);
    EXPECT_EQ(nachher[0]["laeuft"], false);
    EXPECT_EQ(nachher[0]["ergebnisse"].size(), 4u);
    EXPECT_EQ(nachher[0]["ergebnisse"]["lesen"],
              (json{{"antwort", "4711"},
                    {"bestanden", true},
                    {"dauer_ms", nachher[0]["ergebnisse"]["lesen"]["dauer_ms"]},
                    {"fehler", nullptr},
                    {"werkzeuge", "lesen"}}));
    EXPECT_EQ(nachher[0]["ts"], wert("SELECT MAX(ts) FROM pruefstand"));
    const fs::path laufordner = ordner.pfad() / "arbeit" / "a" / "_pruefstand" / lauf;
    ASSERT_TRUE(fs::is_directory(laufordner));
    EXPECT_TRUE(fs::is_empty(laufordner));

    // Ended, the pair starts again under a new id.
    auto wieder = post(R"({"anbieter":"openai","modell":"m"})");
    ASSERT_EQ(wieder.status, 202) << wieder.koerper;
    EXPECT_NE(json::parse(wieder.koerper)["lauf"], lauf);
    EXPECT_TRUE(test::warten_bis([&] { return !laeuft_noch(); }, std::chrono::seconds(60)));
}

// The subscription goes away while the first task runs: the next task's access is refused and the
// run ends, booking that refusal for every task it did not finish.
TEST_F(PruefstandRouten, AbgelehnterZugangGibtZeilenMitSeinemText) {
    auto erste = test::text_strom("Die Zahl ist 4711, ohne Werkzeug.", 10, 2);
    erste.halten = true;
    fake.antworten({erste});
    auto a = post(R"({"anbieter":"openai","modell":"m2"})");
    ASSERT_EQ(a.status, 202) << a.koerper;
    ASSERT_TRUE(test::warten_bis([&] { return fake.anfragen().size() == 1; }));
    sql("DELETE FROM abos WHERE id='k'");
    fake.freigeben();
    ASSERT_TRUE(test::warten_bis([&] { return !laeuft_noch(); }, std::chrono::seconds(60)));

    // The refusal as the start route gives it now.
    auto abgelehnt = post(R"({"anbieter":"openai","modell":"m2"})");
    ASSERT_GE(abgelehnt.status, 400) << abgelehnt.koerper;
    const std::string text = json::parse(abgelehnt.koerper)["meldung"].get<std::string>();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(zeilen(), "lesen:0:Werkzeug lesen nicht benutzt | schreiben:0:" + text +
                            " | aendern:0:" + text + " | suchen:0:" + text);
    EXPECT_EQ(fake.anfragen().size(), 1u);
    EXPECT_EQ(ansicht()["zeilen"][0]["laeuft"], false);
}

TEST_F(PruefstandRouten, EingabenUndRechte) {
    const std::string fremd = [&] {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "n", .email = "n@example.com"});
        return test::sitzung_anlegen(db, {.konto = "n", .id = "sn", .geraet = "gn"});
    }();
    const json verboten = {{"fehler", "verboten"}, {"meldung", "Dafür fehlt dir das Recht."}};
    auto g = test::anfrage(port, "GET", "/api/v1/pruefstand", {.token = fremd});
    EXPECT_EQ(g.status, 403);
    EXPECT_EQ(json::parse(g.koerper), verboten);
    auto p = post(R"({"anbieter":"openai","modell":"m"})", fremd);
    EXPECT_EQ(p.status, 403);
    EXPECT_EQ(json::parse(p.koerper), verboten);

    struct Fall {
        std::string koerper;
        int status;
        std::string fehler; // empty: a plain-text refusal of the body reader
    };
    for (const auto& f : std::vector<Fall>{
             {R"({"anbieter":"Claude","modell":"m"})", 400, "anbieter_unbekannt"},
             {R"({"anbieter":"anthropic","modell":"m"})", 400, "anbieter_unbekannt"},
             {R"({"anbieter":"openai","modell":"   "})", 400, "anbieter_unbekannt"},
             {R"({"anbieter":"openai"})", 422, ""},
             {R"(["openai"])", 422, ""},
             {R"({"anbieter":"openai","modell":"m","modell":"n"})", 400, ""},
         }) {
        SCOPED_TRACE(f.koerper);
        auto a = post(f.koerper);
        EXPECT_EQ(a.status, f.status) << a.koerper;
        if (!f.fehler.empty()) {
            EXPECT_EQ(json::parse(a.koerper),
                      (json{{"fehler", f.fehler}, {"meldung", "Anbieter und Modell angeben."}}));
        }
    }
    // Nothing was started or booked by any of them.
    EXPECT_EQ(ansicht()["zeilen"], json::array());
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM pruefstand"), 0);
    EXPECT_TRUE(fake.anfragen().empty());
}

} // namespace
