// The usage poll against the stand-in claude program: due subscriptions, stored windows, an
// expired sign-in, the deadline and the renewed tokens taken back.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string STUB = std::string(ZELTA_TESTDATEN) + "/../modelle/stub_claude.mjs";

class AboTakt : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "modell.befehl.claude",
                               json::array({"node", STUB, "--ordner", ordner.pfad().string()}).dump());
    }
    void abo(const std::string& id, const std::string& rest = "'claude','abo',1",
             const std::optional<std::string>& auslastung_at = std::nullopt, bool mit_zugang = true) {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO abos(id, konto_id, anbieter, art, aktiv, bezeichnung, zugang, auslastung_at, "
                   "erstellt_at, geaendert_at) VALUES (?1,'k'," +
                   rest + ",?1,?2,?3,'t','t')");
        s.bind(1, id);
        json zugang = {{"access_token", "a1"}, {"refresh_token", "r1"}, {"ablauf_ms", 1}};
        if (mit_zugang)
            s.bind(2, geheim::versiegeln(*zustand.schluessel, zugang.dump()));
        if (auslastung_at)
            s.bind(3, *auslastung_at);
        s.exec();
    }
    json zeile(const std::string& id) {
        return test::zeile_lesen(zustand, "SELECT auslastung_5h, auslastung_7d, anmeldung_abgelaufen_at, "
                                          "auslastung_at FROM abos WHERE id='" +
                                              id + "'");
    }
    json zugang(const std::string& id) {
        auto db = zustand.db();
        auto& s = db.sql("SELECT zugang FROM abos WHERE id=?1");
        s.bind(1, id);
        s.executeStep();
        return json::parse(*geheim::oeffnen(*zustand.schluessel, s.getColumn(0).getString()));
    }
    void skript(const std::string& name, const std::string& text) {
        std::ofstream(ordner / ("skript-" + name + ".txt")) << text;
    }
    std::string durchgang(std::chrono::milliseconds frist = 60s) {
        testing::internal::CaptureStderr();
        abo_takt::durchgang(zustand, programm::abo_takt_dienste(), frist);
        return testing::internal::GetCapturedStderr();
    }
};

TEST(AboTaktMinuten, Einstellung) {
    test::TempOrdner ordner;
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    auto db = zustand.db();
    EXPECT_EQ(abo_takt::abfrage_minuten(db), 5u);
    for (auto [wert, minuten] :
         std::vector<std::pair<const char*, uint32_t>>{{" 15 ", 15},
                                                       {"+10", 10},
                                                       {"0", 0},
                                                       {"2000", 1440},
                                                       {"-1", 5},
                                                       {"abc", 5},
                                                       {"", 5},
                                                       {"+", 5},
                                                       {"1.5", 5},
                                                       {"99999999999999999999999", 5}}) {
        db::einstellung_setzen(db.verbindung(), "abos.abfrage_minuten", wert);
        EXPECT_EQ(abo_takt::abfrage_minuten(db), minuten) << wert;
    }
}

TEST_F(AboTakt, FaelligeAbos) {
    const int64_t jetzt = lib::jetzt_ms();
    abo("a-299", "'claude','abo',1", lib::zeit_text_aus_ms(jetzt - 299000));
    abo("a-300", "'claude','abo',1", lib::zeit_text_aus_ms(jetzt - 300000));
    abo("a-kaputt", "'claude','abo',1", "gestern");
    abo("a-null");
    abo("a-zukunft", "'claude','abo',1", lib::zeit_text_aus_ms(jetzt + 60000));
    abo("b-api", "'claude','api',1");
    abo("b-openai", "'openai','abo',1");
    abo("b-inaktiv", "'claude','abo',0");
    abo("b-ohne", "'claude','abo',1", std::nullopt, false);
    abo("b-abgelaufen");
    {
        auto db = zustand.db();
        db->exec(
            "UPDATE abos SET anmeldung_abgelaufen_at='2026-01-01T00:00:00.000Z' WHERE id='b-abgelaufen'");
        auto faellig = abo_takt::faellige_abos(db, jetzt);
        std::vector<std::string> ids;
        for (auto& [id, konto] : faellig) {
            ids.push_back(id);
            EXPECT_EQ(konto, "k");
        }
        EXPECT_EQ(ids, (std::vector<std::string>{"a-300", "a-kaputt", "a-null"}));
    }
}

TEST_F(AboTakt, DurchgangSpeichertMarkiertUndNimmtZurueck) {
    abo("a1");
    abo("a2");
    abo("a3");
    const std::string grenze = R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{)"
                               R"("five_hour":{"utilization":0.457,"resetsAt":1800000000},)"
                               R"("seven_day":{"utilization":0.1,"resetsAt":1800300000}}}})"
                               "\n";
    // a1 answers with its windows and renews its tokens in the credentials file.
    skript(
        "a1",
        grenze +
            R"({"type":"result","is_error":false,"result":"ok","usage":{"input_tokens":9,"output_tokens":1}})"
            "\n@datei "
            R"({"claudeAiOauth":{"accessToken":"a2","refreshToken":"r2","expiresAt":2}})"
            "\n");
    skript("a2", R"({"type":"result","is_error":true,"result":"OAuth session expired"})"
                 "\n");
    skript("a3", grenze + "@warte 5000\n");
    auto empfaenger = zustand.ereignisse->abonnieren("k");

    std::string ausgabe = durchgang(1500ms);
    EXPECT_NE(ausgabe.find("abo-takt a1: Abfrage 9 Eingabe- / 1 Ausgabe-Tokens\n"), std::string::npos)
        << ausgabe;
    EXPECT_NE(ausgabe.find("abo-takt a2: abo_neu_anmelden: Claude meldet: OAuth session expired\n"),
              std::string::npos)
        << ausgabe;
    EXPECT_NE(ausgabe.find("abo-takt a3: Zeitueberschreitung\n"), std::string::npos) << ausgabe;

    for (const char* id : {"a1", "a3"}) {
        SCOPED_TRACE(id);
        auto z = zeile(id);
        EXPECT_EQ(z["auslastung_5h"], "45.7");
        EXPECT_EQ(z["auslastung_7d"], "10.0");
        EXPECT_TRUE(z["anmeldung_abgelaufen_at"].is_null());
    }
    EXPECT_FALSE(zeile("a2")["anmeldung_abgelaufen_at"].is_null());
    EXPECT_TRUE(zeile("a2")["auslastung_5h"].is_null());
    EXPECT_EQ(zugang("a1")["access_token"], "a2");
    EXPECT_EQ(zugang("a1")["refresh_token"], "r2");
    EXPECT_EQ(zugang("a1")["ablauf_ms"], 2);
    // One {"art":"abos"} per stored subscription and one for the expired sign-in.
    int abos = 0;
    while (auto e = empfaenger.empfangen(std::chrono::milliseconds(50)))
        if (e->inhalt->value("art", "") == "abos")
            ++abos;
    EXPECT_EQ(abos, 3);

    // Fresh windows and the expired sign-in leave nothing due.
    EXPECT_EQ(durchgang(), "");
}

} // namespace
