// The capacity overview and the exchange rate, with fake OpenRouter, xAI and rate feeds on 127.0.0.1.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using json = nlohmann::json;

test::Skript antwort(int status, const std::string& koerper, bool halten = false) {
    test::Skript s;
    s.status = status;
    s.kopf = {{"content-type", "application/json"}};
    s.stuecke = {koerper};
    s.halten = halten;
    return s;
}

class Gesamt : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", [] {
        ereignisse::ServerKonfig k;
        k.art = "lokal";
        return k;
    }());
    http::Router router = pool::router();
    test::FakeAnbieter fake;
    std::string token;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        token = test::sitzung_anlegen(zustand, {.konto = "a"});
    }
    void abo(const std::string& id, const std::string& anbieter, const std::string& art, const json& zugang,
             const std::string& rest = "") {
        auto db = zustand.db();
        auto& s = db.sql(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, geaendert_at) "
            "VALUES (?1,'a',?2,?3,?1,?4,'t','t')");
        s.bind(1, id);
        s.bind(2, anbieter);
        s.bind(3, art);
        s.bind(4, geheim::versiegeln(*zustand.schluessel, zugang.dump()));
        s.exec();
        if (!rest.empty())
            db->exec("UPDATE abos SET " + rest + " WHERE id='" + id + "'");
    }
    void einstellung(const std::string& k, const std::string& w) {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), k, w);
    }
    json gesamt() {
        auto a = test::aufrufen(router, zustand, "GET", "/api/v1/abos/gesamt", {.token = token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper);
    }
    json anbieter(const json& g, const std::string& name) {
        for (const auto& e : g["anbieter"])
            if (e["anbieter"] == name)
                return e;
        return nullptr;
    }
};

TEST_F(Gesamt, GewichteteLastUndSchluesselBudget) {
    abo("x5", "claude", "abo", {{"access_token", "t"}},
        "plan='x5', auslastung_5h=80, auslastung_7d=90, "
        "reset_7d_at='2020-01-01T00:00:00.000Z'");
    abo("ohne", "claude", "abo", {{"access_token", "t"}}, "auslastung_5h=20");
    abo("or", "openrouter", "api", {{"api_key", "sk-or-1"}});
    einstellung("modell.basis.openrouter", fake.basis() + "/api/v1");
    fake.antworten({antwort(200, R"({"data":{"limit":10,"limit_remaining":4,"usage":6.004,"label":"x"}})")});
    auto g = gesamt();
    auto claude = anbieter(g, "claude");
    EXPECT_EQ(claude["abos"], 2);
    EXPECT_EQ(claude["h5"], 70.0);
    // A passed reset still counts its stored load, but the window is free.
    EXPECT_EQ(claude["d7"], 90.0);
    EXPECT_EQ(claude["frei_7d"], 100.0);
    auto or_ = anbieter(g, "openrouter");
    EXPECT_EQ(or_["verbraucht_usd"], 6.0);
    EXPECT_EQ(or_["rest_usd"], 4.0);
    EXPECT_EQ(or_["limit_usd"], 10.0);
    EXPECT_EQ(or_["liste"][0]["guthaben"], (json{{"limit", 10}, {"rest", 4}, {"verbrauch", 6.004}}));
    ASSERT_EQ(fake.anfragen().size(), 1u);
    EXPECT_EQ(fake.anfragen()[0].ziel, "/api/v1/key");
    EXPECT_EQ(fake.anfragen()[0].kopf["authorization"], "Bearer sk-or-1");
    EXPECT_EQ(g["anbieter"][0]["anbieter"], "claude");
    EXPECT_EQ(g["pools"], json::array());
    // Within a minute the key is not asked again.
    gesamt();
    EXPECT_EQ(fake.anfragen().size(), 1u);
}

TEST_F(Gesamt, XaiErneuertEinmalUndFragtMitNeuemToken) {
    abo("grok", "xai", "abo", {{"access_token", "alt"}, {"refresh_token", "r1"}, {"ablauf_ms", 0}});
    einstellung("oauth.xai.token", fake.basis() + "/oauth2/token");
    einstellung("modell.xai.nutzung", fake.basis() + "/v1/billing?format=credits");
    fake.antworten(
        {antwort(200, R"({"access_token":"neu","expires_in":3600})", true),
         antwort(200,
                 R"({"config":{"creditUsagePercent":120,"currentPeriod":{"end":"2030-01-01T00:00:00Z"}}})")});
    json eins, zwei;
    std::thread a([&] { eins = gesamt(); });
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1; }));
    std::thread b([&] { zwei = gesamt(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fake.freigeben();
    a.join();
    b.join();
    auto anfragen = fake.anfragen();
    int erneuerungen = 0;
    for (auto& r : anfragen) {
        if (r.ziel == "/oauth2/token") {
            ++erneuerungen;
            EXPECT_EQ(r.koerper.find("grant_type=refresh_token&refresh_token=r1&client_id="), 0u);
        } else {
            EXPECT_EQ(r.ziel, "/v1/billing?format=credits");
            EXPECT_EQ(r.kopf["authorization"], "Bearer neu");
        }
    }
    EXPECT_EQ(erneuerungen, 1);
    EXPECT_GE(anfragen.size(), 2u);
    for (const auto& g : {eins, zwei}) {
        auto xai = anbieter(g, "xai");
        EXPECT_EQ(xai["d7"], 100.0);
        EXPECT_EQ(xai["liste"][0]["d7_reset"], "2030-01-01T00:00:00.000Z");
    }
}

TEST_F(Gesamt, EintraegeUndEngine) {
    abo("k", "claude", "api", {{"api_key", "sk-ant"}}, "grenzen='{\"tokens\":{\"rest\":1,\"limit\":2}}'");
    abo("u", "claude", "abo", {{"access_token", "t"}},
        "plan='ultra', auslastung_5h=50, reset_5h_at='x', auslastung_7d=20, grenzen='{\"a\":1}'");
    abo("v", "claude", "abo", {{"access_token", "t"}}, "grenzen='{\"a\":1} x'");
    {
        auto db = zustand.db();
        db->exec("UPDATE abos SET zugang=NULL WHERE id='v'");
    }
    einstellung("api.monat.k.usd", "50");
    int gefragt = 0;
    pool::engine_pruefung_setzen([&](const ereignisse::ServerZustand&) {
        ++gefragt;
        return true;
    });
    auto g = gesamt();
    pool::engine_pruefung_setzen(nullptr);
    EXPECT_EQ(gefragt, 1);
    // Neither main user nor granted engine models: no engine state.
    EXPECT_TRUE(g["engine"].is_null());
    auto liste = anbieter(g, "claude")["liste"];
    ASSERT_EQ(liste.size(), 3u);
    std::map<std::string, json> nach_id;
    for (const auto& e : liste)
        nach_id[e["id"]] = e;
    EXPECT_TRUE(nach_id["k"]["grenzen"].is_null());
    EXPECT_EQ(nach_id["k"]["guthaben"]["limit"], 50.0);
    EXPECT_EQ(nach_id["k"]["guthaben"]["rest"], 50.0);
    EXPECT_TRUE(nach_id["k"]["guthaben"]["quelle"].is_null());
    EXPECT_EQ(nach_id["k"]["guthaben"]["reset"].get<std::string>().substr(10), "T00:00:00+00:00");
    EXPECT_EQ(nach_id["k"]["api_tokens"]["antworten"], 0);
    EXPECT_TRUE(nach_id["u"]["h5"].is_null());
    EXPECT_TRUE(nach_id["u"]["h5_reset"].is_null());
    EXPECT_EQ(nach_id["u"]["d7"], 20.0);
    EXPECT_EQ(nach_id["u"]["grenzen"], (json{{"a", 1}}));
    EXPECT_FALSE(nach_id["u"].contains("guthaben"));
    EXPECT_TRUE(nach_id["v"]["grenzen"].is_null());
    EXPECT_EQ(nach_id["v"]["nicht_angemeldet"], true);
    EXPECT_FALSE(nach_id["u"].contains("nicht_angemeldet"));

    // The main user sees the engine's state.
    test::konto_anlegen(zustand, {.id = "h", .hauptnutzer = true});
    auto haupt = test::sitzung_anlegen(zustand, {.konto = "h"});
    pool::engine_pruefung_setzen([](const ereignisse::ServerZustand&) { return false; });
    auto a = test::aufrufen(router, zustand, "GET", "/api/v1/abos/gesamt", {.token = haupt});
    pool::engine_pruefung_setzen(nullptr);
    EXPECT_EQ(json::parse(a.koerper)["engine"], (json{{"online", false}}));
}

TEST_F(Gesamt, Kurs) {
    fake.antworten({antwort(200, "<Cube time='2025-01-31'><Cube currency='USD' rate='1.0842'/>"
                                 "<Cube currency='JPY' rate='160.1'/></Cube>")});
    einstellung("kurs.quelle", fake.basis() + "/feed.xml");
    auto a = test::aufrufen(router, zustand, "GET", "/api/v1/kurs", {.token = token});
    EXPECT_EQ(json::parse(a.koerper),
              (json{{"usd_je_eur", 1.0842}, {"datum", "2025-01-31"}, {"quelle", "EZB"}}));
    // Kept for twelve hours, whatever the setting says now.
    einstellung("kurs.quelle", "http://127.0.0.1:1/weg");
    auto b = test::aufrufen(router, zustand, "GET", "/api/v1/kurs", {.token = token});
    EXPECT_EQ(b.koerper, a.koerper);
    EXPECT_EQ(fake.anfragen().size(), 1u);
    EXPECT_EQ(pool::wert_nach("a time= 'x' time='y'", "time="), std::optional<std::string>("x"));
    EXPECT_EQ(pool::wert_nach("currency='USD' rate=abc", "currency='USD' rate="), std::nullopt);
}

} // namespace
