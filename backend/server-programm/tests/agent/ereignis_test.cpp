// The round's event handler: answer text and thinking, the turn's totals, the throttled token
// estimate and the other live events; the follow-up order and the announced-step check.
#include <chrono>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace {

using nlohmann::json;
using Zeit = std::chrono::steady_clock::time_point;
namespace ev = modelle::ereignis;

class Handler : public ::testing::Test {
  protected:
    agent::LaufKontext k;
    agent::RundenStand r;
    agent::LaufErgebnis erg;
    std::vector<json> gesendet;
    std::vector<agent::RundenBuchung> gebucht;
    Zeit t0 = std::chrono::steady_clock::now();

    void SetUp() override {
        k.stand = std::make_shared<ereignisse::Teilausgabe>();
        k.stelle = std::make_shared<agent::LaufStelle>();
        k.senden = [this](json e) { gesendet.push_back(std::move(e)); };
        k.runde_verbuchen = [this](const agent::RundenBuchung& b) { gebucht.push_back(b); };
    }
    void ein(modelle::ModellEreignis e, int ms = 0) {
        agent::modell_ereignis_verarbeiten(e, r, erg, k, t0 + std::chrono::milliseconds(ms));
    }
    std::vector<json> arten(const std::string& art) {
        std::vector<json> aus;
        for (const auto& e : gesendet)
            if (e["art"] == art)
                aus.push_back(e);
        return aus;
    }
};

TEST_F(Handler, TextMitAbsatzUndGedrosseltemSchaetzwert) {
    k.stand->text = "Erste Runde";
    r.absatz_vor_text = true;
    ein(ev::Text{"Zweite"}, 0);
    ein(ev::Text{"äöü"}, 100);
    ein(ev::Text{"x"}, 150);
    ein(ev::Text{"y"}, 400);
    EXPECT_EQ(k.stand->text, "Erste Runde\n\nZweiteäöüxy");
    EXPECT_EQ(r.text, "\n\nZweiteäöüxy");
    EXPECT_FALSE(r.absatz_vor_text);
    auto texte = arten("text");
    ASSERT_EQ(texte.size(), 4u);
    EXPECT_EQ(texte[0]["t"], "\n\nZweite");
    // Characters, not bytes: 8 + 3 + 1 + 1.
    EXPECT_EQ(r.runde_zeichen, 13u);
    auto tokens = arten("tokens");
    ASSERT_EQ(tokens.size(), 2u) << json(gesendet).dump();
    EXPECT_EQ(tokens[0], (json{{"art", "tokens"},
                               {"ein", 0},
                               {"ein_geschaetzt", true},
                               {"aus", 2},
                               {"geschaetzt", true},
                               {"runde_ein", 0},
                               {"runde_aus", 2}}));
    EXPECT_EQ(tokens[1]["runde_aus"], 3);
    // The estimate goes out before the piece it counts.
    EXPECT_EQ(gesendet[0]["art"], "tokens");
    EXPECT_EQ(gesendet[1]["art"], "text");
}

TEST_F(Handler, ZuruecknahmeEntferntStueckeUndIhrenAbsatz) {
    k.stand->text = "Erste Runde";
    r.absatz_vor_text = true;
    ein(ev::Text{"Hä"});
    ein(ev::Text{"l"});
    ein(ev::TextZurueck{3});
    EXPECT_EQ(k.stand->text, "Erste Runde");
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.runde_zeichen, 0u);
    auto zurueck = arten("text_zurueck");
    ASSERT_EQ(zurueck.size(), 1u);
    // Three characters of the pieces and the two of the paragraph break the browser was sent.
    EXPECT_EQ(zurueck[0]["zeichen"], 5);
    // The next piece gets its paragraph break again; a take-back never reaches earlier rounds.
    ein(ev::Text{"Hallo"});
    ein(ev::TextZurueck{100});
    ein(ev::Text{"Neu"});
    EXPECT_EQ(k.stand->text, "Erste Runde\n\nNeu");
    EXPECT_EQ(r.text, "\n\nNeu");
}

TEST_F(Handler, OhneFruehereAntwortKeinAbsatz) {
    r.absatz_vor_text = true;
    ein(ev::Denken{"Ich überlege"}, 0);
    ein(ev::Text{"Los"}, 10);
    EXPECT_EQ(k.stand->text, "Los");
    EXPECT_EQ(k.stand->denken, "Ich überlege");
    EXPECT_EQ(r.text, "Los");
    EXPECT_FALSE(r.absatz_vor_text);
    // Thinking counts toward the estimate and sends the round's first one.
    EXPECT_EQ(arten("tokens").size(), 1u);
    EXPECT_EQ(arten("denken").at(0)["t"], "Ich überlege");
}

TEST_F(Handler, AusgabeTokensHebenNurAn) {
    struct Fall {
        int64_t tokens;
        uint64_t zeichen;
    };
    for (const auto& f : std::vector<Fall>{{0, 60}, {-5, 60}, {10, 60}, {20, 80}}) {
        r = {};
        r.runde_zeichen = 60;
        r.letzte_tokens_meldung = t0; // no estimate due: only the count changes
        ein(ev::TokensAus{f.tokens}, 10);
        EXPECT_EQ(r.runde_zeichen, f.zeichen) << f.tokens;
    }
    EXPECT_TRUE(arten("tokens").empty());
}

TEST_F(Handler, EingabeTokensSofortUndGenau) {
    erg.tokens_ein = 12000;
    erg.tokens_aus = 300;
    r.runde_zeichen = 400;
    r.letzte_tokens_meldung = t0;
    ein(ev::TokensEin{5000}, 10);
    ASSERT_EQ(gesendet.size(), 1u);
    EXPECT_EQ(gesendet[0], (json{{"art", "tokens"},
                                 {"ein", 17000},
                                 {"ein_geschaetzt", false},
                                 {"aus", 400},
                                 {"geschaetzt", true},
                                 {"runde_ein", 5000},
                                 {"runde_aus", 100}}));
    EXPECT_EQ(k.stelle->runde_tokens_ein.load(), 5000);
    EXPECT_EQ(r.letzte_tokens_meldung, t0);
}

TEST_F(Handler, NutzungSummiertUndSetztZurueck) {
    ein(ev::TokensEin{900}, 0);
    ein(ev::Text{"abcdefgh"}, 300);
    ein(ev::Verbrauch{{1000, 50, 800, 100}}, 400);
    EXPECT_EQ(erg.tokens_ein, 1000);
    EXPECT_EQ(erg.tokens_aus, 50);
    EXPECT_EQ(erg.tokens_cache, 800);
    EXPECT_EQ(erg.tokens_cache_neu, 100);
    EXPECT_EQ(erg.kontext, 1000);
    EXPECT_EQ(arten("nutzung").back(),
              (json{{"art", "nutzung"}, {"tokens_ein", 1000}, {"tokens_aus", 50}, {"kontext", 1000}}));
    EXPECT_EQ(arten("tokens").back(), (json{{"art", "tokens"},
                                            {"ein", 1000},
                                            {"ein_geschaetzt", false},
                                            {"aus", 50},
                                            {"geschaetzt", false},
                                            {"runde_ein", 1000},
                                            {"runde_aus", 50},
                                            {"cache", 800},
                                            {"cache_neu", 100}}));
    ein(ev::Verbrauch{{1200, 70, 1000, 0}}, 500);
    EXPECT_EQ(erg.tokens_ein, 2200);
    EXPECT_EQ(erg.tokens_aus, 120);
    EXPECT_EQ(erg.tokens_cache, 1800);
    EXPECT_EQ(erg.tokens_cache_neu, 100);
    EXPECT_EQ(erg.kontext, 1200);
    // After a report the estimate counts only what came since, and the input is a guess again.
    ein(ev::Text{"abcd"}, 900);
    EXPECT_EQ(arten("tokens").back(), (json{{"art", "tokens"},
                                            {"ein", 2200},
                                            {"ein_geschaetzt", true},
                                            {"aus", 121},
                                            {"geschaetzt", true},
                                            {"runde_ein", 0},
                                            {"runde_aus", 1}}));
}

TEST_F(Handler, VorlaufAuslastungGrenzenWerkzeug) {
    ein(ev::Vorlauf{3, 10});
    ein(ev::Auslastung{std::nullopt, std::nullopt, 37.5, std::nullopt});
    ein(ev::Auslastung{std::nullopt, "morgen", std::numeric_limits<double>::infinity(), 12.0});
    ein(ev::Grenzen{{{"rest", 5}}});
    ein(ev::Werkzeug{{"c1", "datei_lesen", json::object()}});
    ein(ev::Werkzeug{{"c2", "gibt_es_nicht", json::object()}});
    ASSERT_EQ(gesendet.size(), 3u);
    EXPECT_EQ(gesendet[0], (json{{"art", "pp"}, {"fertig", 3}, {"von", 10}}));
    EXPECT_EQ(gesendet[1].dump(), R"({"art":"auslastung","d7":null,"h5":37.5})");
    EXPECT_EQ(gesendet[2].dump(), R"({"art":"auslastung","d7":12.0,"h5":null})");
    // The record keeps the report as it came; the second replaced the first whole.
    ASSERT_TRUE(erg.auslastung);
    EXPECT_TRUE(std::isinf((*erg.auslastung)["h5"].get<double>()));
    EXPECT_EQ((*erg.auslastung)["reset_7d"], "morgen");
    EXPECT_EQ(erg.grenzen, (json{{"rest", 5}}));
    ASSERT_EQ(r.aufrufe.size(), 2u);
    EXPECT_EQ(r.aufrufe[0].name, agent::werkzeug_name_aufloesen("datei_lesen"));
    EXPECT_NE(r.aufrufe[0].name, "datei_lesen");
    EXPECT_EQ(r.aufrufe[1].name, "gibt_es_nicht");
}

TEST_F(Handler, UnterrundenJeSchrittGebucht) {
    k.stelle->runde = 4;
    ein(ev::BefehlRunde{false, {100, 20, 0, 0}, 100, 18, 5, 1700000000000});
    const int64_t vorher = lib::jetzt_ms();
    ein(ev::BefehlRunde{true, {30, 1, 0, 0}, 0, 0, 5});
    // A step's time is the program's start plus its offset; without a start, its duration ago.
    EXPECT_EQ(gebucht[0].start_at, "2023-11-14T22:13:20.018Z");
    EXPECT_GE(gebucht[1].start_at, lib::zeit_text_aus_ms(vorher - 5));
    EXPECT_LE(gebucht[1].start_at, lib::jetzt_text());
    ASSERT_EQ(gebucht.size(), 2u);
    EXPECT_EQ(gebucht[0].runde, 4);
    EXPECT_EQ(gebucht[0].schritt, 0);
    EXPECT_EQ(gebucht[0].ergebnis, "text");
    EXPECT_TRUE(gebucht[0].befehlszeile);
    EXPECT_EQ(gebucht[0].tokens.tokens_ein, 100);
    EXPECT_EQ(gebucht[1].schritt, 1);
    EXPECT_EQ(gebucht[1].ergebnis, "fehler");
    EXPECT_EQ(k.stelle->schritt.load(), 2);
    EXPECT_EQ(erg.runden.size(), 2u);
    EXPECT_EQ(r.unterrunden, 2u);
}

TEST(Zeitgrenze, MinutenAufgerundet) {
    for (auto [sekunden, minuten] :
         std::vector<std::pair<uint64_t, int>>{{3600, 60}, {3601, 61}, {60, 1}, {61, 2}, {120, 2}, {0, 0}}) {
        auto f = agent::zeitgrenze_fehler(sekunden);
        EXPECT_STREQ(f.code, "zeit_limit");
        EXPECT_EQ(f.meldung, "Zeitgrenze erreicht (" + std::to_string(minuten) +
                                 " min) – Lauf beendet, der Zwischenstand steht in der Antwort.");
    }
}

TEST(Nachschub, ReihenfolgeUndText) {
    std::vector<std::string> texte{"A", "[Agenten-Kanal – Hintergrund]: K", "B"};
    agent::nachschub_ordnen(texte);
    EXPECT_EQ(texte, (std::vector<std::string>{"A", "B", "[Agenten-Kanal – Hintergrund]: K"}));
    EXPECT_EQ(agent::nachschub_text({"A", "B"}),
              "[Nachricht vom Nutzer während des Laufs]: A\n\n[Nachricht vom Nutzer während des Laufs]: B");
}

TEST(Nachschub, NurAngekuendigt) {
    const std::string mitte = std::string(500, 'x') + " Ich starte jetzt. " + std::string(700, 'y');
    struct Fall {
        std::string text;
        bool erwartet;
    };
    for (const auto& f : std::vector<Fall>{{"Ich starte jetzt die Tests.", true},
                                           {"Ich starte die Tests, sobald du zustimmst.", false},
                                           {"Soll ich die Tests starten?", false},
                                           {"Nächster Schritt: Deploy. Brauche dafür deine Freigabe.", true},
                                           {"Als nächstes warte ich auf das Ergebnis.", false},
                                           {"  ICH BEAUFTRAGE den Helfer.  ", true},
                                           {"Alles erledigt.", false},
                                           {mitte, false},
                                           {std::string(900, 'z') + ". Ich lasse den Build laufen", true}})
        EXPECT_EQ(agent::schritt_nur_angekuendigt(f.text), f.erwartet) << f.text.substr(0, 60);
}

} // namespace

namespace {

TEST(Arbeitsort, TextJeOrtUndSprache) {
    struct Fall {
        const char* sprache;
        const char* ort;
        const char* beginn;
    };
    for (const auto& f :
         std::vector<Fall>{{"de", "server", " Du arbeitest auf dem SERVER (Web/Handy)"},
                           {"de", "", " Du arbeitest auf dem SERVER"},
                           {"de", "Node", " Du arbeitest auf dem SERVER"},
                           {"EN", "node", " Du arbeitest auf der NODE"},
                           {"en-US", "vm", " Du arbeitest in der VM"},
                           {"en", "vm", " You work in the user's VM"},
                           {"en", "server", " You work on the SERVER"},
                           {"de", "geraet", " Du arbeitest auf DIESEM PC"},
                           {"en", "pc", " You work on the user's PC through the desktop app"}}) {
        const std::string t = agent::arbeitsort_text(f.sprache, f.ort);
        EXPECT_TRUE(t.starts_with(f.beginn)) << f.sprache << "/" << f.ort << ": " << t.substr(0, 60);
        EXPECT_FALSE(t.ends_with("\n"));
    }
    EXPECT_TRUE(agent::arbeitsort_text("en", "server")
                    .ends_with("answer exactly: \"Only works in the desktop app\"."));
    // "pc" is its paragraph and right after it, one blank between, the environment paragraph;
    // "geraet" stops before it.
    const std::string pc = agent::arbeitsort_text("en", "pc");
    EXPECT_NE(pc.find("(through the Zelta app on the PC). Your environment: `shell`"), std::string::npos);
    EXPECT_TRUE(pc.ends_with(agent::umgebung_text("en")));
    EXPECT_EQ(agent::arbeitsort_text("de", "geraet").find("Deine Umgebung"), std::string::npos);
    EXPECT_NE(agent::arbeitsort_text("de", "pc").find("pc_liste (über die Zelta-App am PC). Deine Umgebung:"),
              std::string::npos);
}

} // namespace
