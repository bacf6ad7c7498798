// Renewal of OAuth access against a fake token endpoint on 127.0.0.1.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

class OauthErneuern : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    test::FakeAnbieter fake;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        auto db = zustand.db();
        db->exec(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
            "('x1','a','xai','abo','Grok','t','t')");
        db::einstellung_setzen(db.verbindung(), "oauth.xai.token", fake.basis() + "/oauth2/token");
    }
    void speichern(const json& zugang) {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE abos SET zugang=?1 WHERE id='x1'");
        s.bind(1, geheim::versiegeln(*zustand.schluessel, zugang.dump()));
        s.exec();
    }
    json gespeichert() {
        auto db = zustand.db();
        auto& s = db.sql("SELECT zugang FROM abos WHERE id='x1'");
        s.executeStep();
        return json::parse(*geheim::oeffnen(*zustand.schluessel, s.getColumn(0).getString()));
    }
    std::string ergebnis(const oauth::Erneuert& e) {
        if (auto t = std::get_if<oauth::Token>(&e))
            return "token:" + t->wert;
        if (auto f = std::get_if<oauth::Fehlschlag>(&e))
            return "fehler:" + f->text;
        return "kein";
    }
};

TEST_F(OauthErneuern, EineErneuerungFuerZweiGleichzeitige) {
    speichern({{"access_token", "alt"}, {"refresh_token", "r-alt"}, {"ablauf_ms", 0}, {"weiteres", 7}});
    fake.antworten(
        {antwort(200, R"({"access_token":"neu","refresh_token":"r-neu","expires_in":600})", true)});
    std::string eins, zwei;
    std::thread a([&] { eins = ergebnis(oauth::zugang_erneuern(zustand, "x1", "xai")); });
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1; }));
    std::thread b([&] { zwei = ergebnis(oauth::zugang_erneuern(zustand, "x1", "xai")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fake.freigeben();
    a.join();
    b.join();
    EXPECT_EQ(eins, "token:neu");
    EXPECT_EQ(zwei, "token:neu");
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    EXPECT_EQ(anfragen[0].ziel, "/oauth2/token");
    EXPECT_EQ(anfragen[0].kopf["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(anfragen[0].koerper.rfind("grant_type=refresh_token&refresh_token=r-alt&client_id=", 0), 0u);
    auto z = gespeichert();
    EXPECT_EQ(z["refresh_token"], "r-neu");
    EXPECT_EQ(z["weiteres"], 7);
    EXPECT_NEAR(static_cast<double>(z["ablauf_ms"].get<int64_t>() - lib::jetzt_ms()), 600000.0, 5000.0);
    // Fresh now: handed back without a request.
    EXPECT_EQ(ergebnis(oauth::zugang_erneuern(zustand, "x1", "xai")), "token:neu");
    EXPECT_EQ(fake.anfragen().size(), 1u);
}

TEST_F(OauthErneuern, AbgelehntLaesstDenZugang) {
    json alt = {{"access_token", "alt"}, {"refresh_token", "r-alt"}, {"ablauf_ms", 5}};
    speichern(alt);
    fake.antworten({antwort(400, R"({"error":"invalid_grant"})"), antwort(502, "kaputt"),
                    antwort(200, R"({"access_token":"   "})")});
    EXPECT_EQ(ergebnis(oauth::zugang_erneuern(zustand, "x1", "xai")),
              "fehler:Erneuern abgelehnt (400 Bad Request, invalid_grant). Bitte das Abo neu anmelden.");
    EXPECT_EQ(ergebnis(oauth::zugang_erneuern(zustand, "x1", "xai")),
              "fehler:Erneuern abgelehnt (502 Bad Gateway, unbekannt). Bitte das Abo neu anmelden.");
    EXPECT_EQ(ergebnis(oauth::zugang_erneuern(zustand, "x1", "xai")),
              "fehler:Erneuern abgelehnt (200 OK, unbekannt). Bitte das Abo neu anmelden.");
    EXPECT_EQ(gespeichert(), alt);
}

TEST_F(OauthErneuern, OhneErneuerung) {
    // Other providers, keys without refresh token and plain http to another host renew nothing.
    speichern({{"api_key", "k"}});
    EXPECT_EQ(ergebnis(oauth::zugang_erneuern(zustand, "x1", "claude")), "kein");
    EXPECT_EQ(ergebnis(oauth::zugang_erneuern(zustand, "x1", "xai")), "kein");
    speichern({{"access_token", "alt"}, {"refresh_token", "r"}, {"ablauf_ms", 0}});
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "oauth.xai.token", "http://example.org/oauth2/token");
    }
    EXPECT_EQ(ergebnis(oauth::zugang_erneuern(zustand, "x1", "xai"))
                  .rfind("fehler:Anmeldung beim Anbieter nicht erreichbar", 0),
              0u);
    EXPECT_TRUE(fake.anfragen().empty());
    EXPECT_EQ(oauth::zugang_speichern(zustand, "x1", {{"access_token", "a"}, {"refresh_token", " "}}),
              std::optional<std::string>("Zugang unvollständig (leerer Token) – nicht gespeichert."));
}

TEST_F(OauthErneuern, AbgleichNimmtErneuerteTokensDesProgramms) {
    const std::filesystem::path konfig = ordner / "claude-konfig";
    std::filesystem::create_directories(konfig);
    struct Fall {
        std::string datei; // empty: no file
        std::string access, refresh;
        int64_t ablauf;
    };
    const std::vector<Fall> faelle = {
        {"", "alt", "r-alt", 5},
        {R"({"claudeAiOauth": {"accessToken": "neu"}})", "alt", "r-alt", 5},
        {"kein json", "alt", "r-alt", 5},
        {R"({"claudeAiOauth": {"accessToken": "neu", "refreshToken": "r-neu", "expiresAt": 1234}})", "neu",
         "r-neu", 1234},
        // Tokens as stored: nothing written, the time stays.
        {R"({"claudeAiOauth": {"accessToken": "neu", "refreshToken": "r-neu", "expiresAt": 99}})", "neu",
         "r-neu", 1234},
        {R"({"claudeAiOauth": {"accessToken": "n3", "refreshToken": "r3", "expiresAt": "spaeter"}})", "n3",
         "r3", 1234},
    };
    speichern({{"access_token", "alt"}, {"refresh_token", "r-alt"}, {"ablauf_ms", 5}, {"weiteres", 7}});
    for (const auto& f : faelle) {
        std::filesystem::remove(konfig / ".credentials.json");
        if (!f.datei.empty())
            std::ofstream(konfig / ".credentials.json") << f.datei;
        oauth::zugang_abgleichen(zustand, "x1", konfig.string(), gespeichert().dump());
        auto z = gespeichert();
        EXPECT_EQ(z["access_token"], f.access) << f.datei;
        EXPECT_EQ(z["refresh_token"], f.refresh) << f.datei;
        EXPECT_EQ(z["ablauf_ms"], f.ablauf) << f.datei;
        EXPECT_EQ(z["weiteres"], 7);
    }

    // The program renewed to a2/r2 during a run that started with r1: taken. A sign-in stored
    // meanwhile (r9) is kept.
    speichern({{"access_token", "a1"}, {"refresh_token", "r1"}, {"ablauf_ms", 1}});
    const std::string start = gespeichert().dump();
    std::ofstream(konfig / ".credentials.json")
        << R"({"claudeAiOauth": {"accessToken": "a2", "refreshToken": "r2", "expiresAt": 2}})";
    oauth::zugang_abgleichen(zustand, "x1", konfig.string(), start);
    EXPECT_EQ(gespeichert()["access_token"], "a2");
    EXPECT_EQ(gespeichert()["refresh_token"], "r2");
    speichern({{"access_token", "a9"}, {"refresh_token", "r9"}, {"ablauf_ms", 9}});
    oauth::zugang_abgleichen(zustand, "x1", konfig.string(), start);
    EXPECT_EQ(gespeichert()["access_token"], "a9");
    EXPECT_EQ(gespeichert()["refresh_token"], "r9");
}

// Before a model call: the call gets the token to use, a refused renewal ends it, and a call
// without subscription or on another provider keeps its key.
TEST_F(OauthErneuern, ZugangFuerAnfrage) {
    speichern({{"access_token", "alt"}, {"refresh_token", "r-alt"}, {"ablauf_ms", 0}});
    fake.antworten(
        {antwort(200, R"({"access_token":"frisch"})"), antwort(400, R"({"error":"invalid_grant"})")});
    modelle::ModellZugang zugang;
    zugang.anbieter = "xai";
    zugang.schluessel = "vorher";
    EXPECT_FALSE(oauth::zugang_fuer_anfrage(zustand, zugang, std::nullopt));
    EXPECT_EQ(zugang.schluessel, std::optional<std::string>("vorher"));
    EXPECT_TRUE(fake.anfragen().empty());

    EXPECT_FALSE(oauth::zugang_fuer_anfrage(zustand, zugang, std::string("x1")));
    EXPECT_EQ(zugang.schluessel, std::optional<std::string>("frisch"));

    modelle::ModellZugang claude;
    claude.anbieter = "claude";
    claude.schluessel = "eigen";
    EXPECT_FALSE(oauth::zugang_fuer_anfrage(zustand, claude, std::string("x1")));
    EXPECT_EQ(claude.schluessel, std::optional<std::string>("eigen"));

    speichern({{"access_token", "alt"}, {"refresh_token", "r-alt"}, {"ablauf_ms", 0}});
    auto fehler = oauth::zugang_fuer_anfrage(zustand, zugang, std::string("x1"));
    ASSERT_TRUE(fehler);
    EXPECT_STREQ(fehler->code, "zugang_ungueltig");
    EXPECT_EQ(fehler->meldung,
              "Erneuern abgelehnt (400 Bad Request, invalid_grant). Bitte das Abo neu anmelden.");
    EXPECT_EQ(fake.anfragen().size(), 2u);
}

} // namespace
