// Spend of the Claude API accounts: the provider's cost report from a fake on 127.0.0.1, the
// estimate from the system's own answers, and the budget view.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;
using namespace std::chrono;

test::Skript skript(int status, const std::string& koerper) {
    test::Skript s;
    s.status = status;
    s.stuecke = {koerper};
    return s;
}

class Kostenbericht : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    test::FakeAnbieter fake;
    std::string heute = lib::jetzt_text().substr(0, 10);

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::chat_anlegen(zustand, {.id = "c", .konto = "a"});
        auto db = zustand.db();
        db->exec(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
            "('k','a','claude','api','K','t','t'), ('aus','a','claude','api','Aus','t','t'), "
            "('o','a','openai','api','O','t','t')");
        db->exec("UPDATE abos SET aktiv=0 WHERE id='aus'");
        db::einstellung_setzen(db.verbindung(), "modell.basis.claude", fake.basis());
        db::einstellung_setzen(db.verbindung(), "api.admin.k",
                               geheim::versiegeln(*zustand.schluessel, "sk-ant-admin01-geheim"));
    }
    json verbrauch(const std::string& id = "k") {
        auto db = zustand.db();
        auto text = db::einstellung_lesen(db.verbindung(), "api.verbrauch." + id);
        return text ? json::parse(*text) : json();
    }
    // One opus answer of a million input tokens ($4) on the account, stamped now.
    void opus_antwort() {
        test::nachricht_anlegen(zustand, {.rolle = "ki",
                                          .ts = lib::jetzt_text(),
                                          .modell = std::string("claude-opus-4"),
                                          .abo_id = std::string("k"),
                                          .tokens_ein = 1000000,
                                          .tokens_aus = 0});
    }
};

TEST_F(Kostenbericht, SeitenDesBerichtsFuellenDenVerbrauch) {
    json seite1 = {
        {"data",
         {{{"starting_at", heute + "T00:00:00Z"}, {"results", {{{"amount", "1234.5"}}}}},
          {{"starting_at", "2000-01-01T00:00:00Z"}, {"results", {{{"amount", 100}}, {{"x", 1}}}}}}},
        {"has_more", true},
        {"next_page", "seite 2"}};
    json seite2 = {{"data", {{{"starting_at", heute}, {"results", {{{"amount", "50"}}, {{"amount", "x"}}}}}}},
                   {"has_more", "ja"},
                   {"next_page", "seite 3"}};
    fake.antworten({skript(200, seite1.dump()), skript(200, seite2.dump())});
    api_guthaben::verbrauch_aktualisieren(zustand);

    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_EQ(anfragen[0].methode, "GET");
    EXPECT_EQ(anfragen[0].kopf["x-api-key"], "sk-ant-admin01-geheim");
    EXPECT_EQ(anfragen[0].kopf["anthropic-version"], "2023-06-01");
    const std::string& ziel = anfragen[0].ziel;
    EXPECT_EQ(ziel.rfind("/v1/organizations/cost_report?starting_at=", 0), 0u) << ziel;
    EXPECT_NE(ziel.find("T00%3A00%3A00Z&ending_at="), std::string::npos) << ziel;
    EXPECT_NE(ziel.find("&bucket_width=1d&limit=31"), std::string::npos) << ziel;
    EXPECT_EQ(ziel.find("page="), std::string::npos);
    EXPECT_NE(anfragen[1].ziel.find("&limit=31&page=seite%202"), std::string::npos) << anfragen[1].ziel;

    auto v = verbrauch();
    EXPECT_EQ(v["quelle"], "anthropic");
    EXPECT_TRUE(v["fehler"].is_null());
    // 1234.5 + 100 + 50 cents over the month; 1234.5 + 50 today.
    EXPECT_EQ(v["monat_usd"], 13.85);
    EXPECT_EQ(v["heute_usd"], 12.85);
    EXPECT_EQ(v["tag"], heute);
    EXPECT_EQ(v["monat_frei_usd"], 200.0);
    EXPECT_EQ(v["seit"].get<std::string>().size(), 10u);
    // The inactive account and the other provider's are left alone.
    EXPECT_TRUE(verbrauch("aus").is_null());
    EXPECT_TRUE(verbrauch("o").is_null());
}

TEST_F(Kostenbericht, FehlschlagSchaetztAusDenAntworten) {
    opus_antwort();
    struct Fall {
        const char* name;
        test::Skript antwort;
        std::string fehler_anfang;
    };
    const Fall faelle[] = {
        {"401 mit Text", skript(401, R"({"error":{"type":"x","message":"invalid x-api-key"}})"),
         "401 Unauthorized: \"invalid x-api-key\""},
        {"500 ohne error", skript(500, R"({"ok":false})"), "500 Internal Server Error: null"},
        {"502 ohne JSON", skript(502, "<html>bad gateway</html>"), "antwort: "},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        fake.antworten({f.antwort});
        api_guthaben::verbrauch_aktualisieren(zustand);
        auto v = verbrauch();
        EXPECT_EQ(v["quelle"], "token");
        EXPECT_EQ(v["fehler"].get<std::string>().rfind(f.fehler_anfang, 0), 0u) << v["fehler"];
        EXPECT_EQ(v["monat_usd"], 4.0);
        EXPECT_EQ(v["heute_usd"], 4.0);
    }
    // Without a key nothing is asked: estimate, no error.
    {
        auto db = zustand.db();
        db->exec("DELETE FROM einstellungen WHERE schluessel='api.admin.k'");
    }
    const size_t vorher = fake.anfragen().size();
    api_guthaben::verbrauch_aktualisieren(zustand);
    EXPECT_EQ(fake.anfragen().size(), vorher);
    EXPECT_TRUE(verbrauch()["fehler"].is_null());
    EXPECT_EQ(verbrauch()["quelle"], "token");
}

TEST_F(Kostenbericht, SchaetzungNachModellUndTag) {
    struct Fall {
        const char* modell;
        int64_t ein, cache, cache_neu, aus;
        double erwartet;
    };
    // Context exactly 100000 keeps the small prices of the small class; one token more does not.
    const Fall faelle[] = {
        {"claude-opus-4", 1000000, 0, 0, 0, 4.0},
        {"claude-haiku-4", 60000, 30000, 10000, 0, (60000 * 0.1 + 10000 * 0.125 + 30000 * 0.01) / 1e6},
        {"claude-haiku-4", 60001, 30000, 10000, 0, (60001 * 0.5 + 10000 * 0.625 + 30000 * 0.05) / 1e6},
        {"claude-sonnet-4", 0, 0, 0, 1000, 0.01},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.modell);
        {
            auto db = zustand.db();
            db->exec("DELETE FROM nachrichten");
        }
        test::nachricht_anlegen(zustand, {.id = "n",
                                          .rolle = "ki",
                                          .ts = "2025-06-15T00:00:00.000Z",
                                          .modell = std::string(f.modell),
                                          .abo_id = std::string("k"),
                                          .tokens_ein = f.ein,
                                          .tokens_aus = f.aus});
        auto db = zustand.db();
        auto& s = db.sql("UPDATE nachrichten SET tokens_cache=?1, tokens_cache_neu=?2 WHERE id='n'");
        s.bind(1, f.cache);
        s.bind(2, f.cache_neu);
        s.exec();
        auto [monat, heute_usd] = api_guthaben::token_kosten_schaetzen(
            db.verbindung(), "k", "2025-06-01T00:00:00.000Z", "2025-06-15T00:00");
        EXPECT_NEAR(monat, f.erwartet, 1e-12);
        EXPECT_NEAR(heute_usd, f.erwartet, 1e-12);
        // A minute before midnight counts only for the month.
        auto [monat2, heute2] = api_guthaben::token_kosten_schaetzen(
            db.verbindung(), "k", "2025-06-01T00:00:00.000Z", "2025-06-15T00:01");
        EXPECT_NEAR(monat2, f.erwartet, 1e-12);
        EXPECT_EQ(heute2, 0.0);
    }
}

TEST_F(Kostenbericht, BudgetAnsicht) {
    auto t = sys_days(year(2026) / 3 / 10) + hours(12);
    struct Fall {
        const char* name;
        const char* budget; // nullptr: none stored
        const char* satz;
        json erwartet;
    };
    const Fall faelle[] = {
        {"nichts gespeichert",
         nullptr,
         nullptr,
         {{"limit", 200.0},
          {"rest", 200.0},
          {"reset", "2026-04-01T00:00:00+00:00"},
          {"heute_frei", 200.0 / 22},
          {"quelle", nullptr}}},
        {"Satz des Vormonats",
         "100",
         R"({"seit":"2026-02-01","tag":"2026-03-10","monat_usd":90,"heute_usd":5,"quelle":"anthropic"})",
         {{"limit", 100.0},
          {"rest", 100.0},
          {"reset", "2026-04-01T00:00:00+00:00"},
          {"heute_frei", 100.0 / 22},
          {"quelle", "anthropic"}}},
        {"heute schon verbraucht",
         "100",
         R"({"seit":"2026-03-01","tag":"2026-03-10","monat_usd":56,"heute_usd":12,"quelle":"token"})",
         {{"limit", 100.0},
          {"rest", 44.0},
          {"reset", "2026-04-01T00:00:00+00:00"},
          {"heute_frei", 0.0},
          {"quelle", "token"}}},
        {"gestern verbraucht",
         "100",
         R"({"seit":"2026-03-01","tag":"2026-03-09","monat_usd":34,"heute_usd":5,"quelle":"token"})",
         {{"limit", 100.0},
          {"rest", 66.0},
          {"reset", "2026-04-01T00:00:00+00:00"},
          {"heute_frei", 3.0},
          {"quelle", "token"}}},
        {"unendliches Budget",
         "inf",
         nullptr,
         {{"limit", nullptr},
          {"rest", nullptr},
          {"reset", "2026-04-01T00:00:00+00:00"},
          {"heute_frei", nullptr},
          {"quelle", nullptr}}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto db = zustand.db();
        db->exec("DELETE FROM einstellungen WHERE schluessel LIKE 'api.%'");
        if (f.budget)
            db::einstellung_setzen(db.verbindung(), "api.monat.k.usd", f.budget);
        if (f.satz)
            db::einstellung_setzen(db.verbindung(), "api.verbrauch.k", f.satz);
        auto ansicht = api_guthaben::verbrauch_ermitteln(db, "k", t);
        EXPECT_EQ(ansicht.dump(), f.erwartet.dump());
        // The pool's reader takes the view's rest, 0 where it has none.
        EXPECT_EQ(api_guthaben::rest_lesen(db, "k", t),
                  f.erwartet["rest"].is_number() ? f.erwartet["rest"].get<double>() : 0.0);
    }
}

TEST_F(Kostenbericht, FaelligAlleZehnMinuten) {
    auto db = zustand.db();
    EXPECT_TRUE(api_guthaben::verbrauch_faellig(db));
    EXPECT_FALSE(api_guthaben::verbrauch_faellig(db));
    db::einstellung_setzen(db.verbindung(), "api.verbrauch.zuletzt", lib::zeitpunkt_in_sekunden(-600));
    EXPECT_TRUE(api_guthaben::verbrauch_faellig(db));
    // The command that stores an admin key empties the time: due at once.
    db::einstellung_setzen(db.verbindung(), "api.verbrauch.zuletzt", "");
    EXPECT_TRUE(api_guthaben::verbrauch_faellig(db));
}

} // namespace
