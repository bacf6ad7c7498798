// Messages between the members of a team run on a real database: storing, recipient matching and
// the delivery once per member name.
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/schritt_team.hpp"
#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

TEST(Empfaenger, Passt) {
    struct Fall {
        const char* an;
        const char* wer;
        bool passt;
    };
    for (const auto& f : std::vector<Fall>{{"", "Planer", false},
                                           {"   ", "Planer", false},
                                           {" ALLE ", "Planer", true},
                                           {"planer", "Planer", true},
                                           {"macher", "Macher · 1", true},
                                           {"Macher · 1", "Macher · 1", true},
                                           {"macher", "Macher-2 · x", false},
                                           {"macher", "Machers · x", false},
                                           {"macher", "Macher", true},
                                           {"pruefer", "Prüfer · Qualität", true},
                                           {"PRÜFER", "Prüfer", true},
                                           {"bär", "Baer", false},
                                           {"plan", "Planer", false}})
        EXPECT_EQ(team::empfaenger_passt(f.an, f.wer), f.passt) << f.an << " / " << f.wer;
    EXPECT_EQ(team::empfaenger("  Prüfer · Qualität"), "pruefer");
}

class LaufNachrichten : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "cp", .konto = "k", .titel = "Planer", .agent_id = "rollen:r1"});
        test::chat_anlegen(zustand,
                           {.id = "cm1", .konto = "k", .titel = "Macher · 1", .agent_id = "rollen:r1"});
        test::chat_anlegen(zustand,
                           {.id = "cr", .konto = "k", .titel = "Prüfer · Qualität", .agent_id = "rollen:r1"});
        test::chat_anlegen(zustand, {.id = "cx", .konto = "k", .titel = "Allein"});
    }
    agent::WerkzeugErgebnis schreiben(const std::string& chat, json args) {
        agent::LaufKontext k;
        k.zustand = zustand;
        k.konto_id = "k";
        k.chat_id = chat;
        return agent::team_werkzeug_ausfuehren(k, {"c1", "nachricht_an", std::move(args)}).value();
    }
    std::string zustellen(const std::string& chat, std::string text = "Ergebnis") {
        agent::LaufKontext k;
        k.zustand = zustand;
        k.chat_id = chat;
        return agent::lauf_nachrichten_zustellen(k, std::move(text));
    }
};

TEST_F(LaufNachrichten, WerkzeugPrueftUndSpeichert) {
    struct Fall {
        std::string chat;
        json args;
        std::string text;
        bool fehler;
    };
    const std::string zweitausend(2000, 'x');
    std::string zu_lang;
    for (int i = 0; i < 2001; ++i)
        zu_lang += "ä";
    for (const auto& f : std::vector<Fall>{
             {"cx",
              {{"an", "alle"}, {"text", "Hallo"}},
              "Nachrichten zwischen Helfern gibt es nur in einem Lauf.",
              true},
             {"cm1", {{"an", " "}, {"text", "Hallo"}}, "Wem soll die Nachricht gehen?", true},
             {"cm1", {{"an", "planer"}, {"text", 5}}, "Die Nachricht ist leer.", true},
             {"cm1",
              {{"an", "planer"}, {"text", zu_lang}},
              "Die Nachricht ist zu lang (höchstens 2000 Zeichen).",
              true},
             {"cm1",
              {{"an", "macher"}, {"text", "an mich"}},
              "Kein Empfänger „macher“ in diesem Lauf.",
              true},
             {"cm1",
              {{"an", " PRÜFER "}, {"text", zweitausend}},
              "Nachricht an PRÜFER gespeichert. Sie kommt mit dem nächsten Schritt des Empfängers an.",
              false}}) {
        auto e = schreiben(f.chat, f.args);
        EXPECT_EQ(e.text, f.text) << f.args.dump().substr(0, 80);
        EXPECT_EQ(e.fehler, f.fehler);
    }
    EXPECT_EQ(test::zeile_lesen(zustand,
                                "SELECT count(*) AS n, min(an) AS an, min(von_wer) AS von, "
                                "min(von_chat) AS chat, min(length(text)) AS l FROM lauf_nachrichten"),
              (json{{"n", 1}, {"an", "PRÜFER"}, {"von", "Macher · 1"}, {"chat", "cm1"}, {"l", 2000}}));
}

TEST_F(LaufNachrichten, ZustellungEinmalJeName) {
    ASSERT_FALSE(schreiben("cm1", {{"an", "alle"}, {"text", "Build ist grün"}}).fehler);
    ASSERT_FALSE(schreiben("cp", {{"an", "macher"}, {"text", "Nimm Schritt 2"}}).fehler);
    EXPECT_EQ(zustellen("cp"), "Ergebnis\n\nNachricht von Macher · 1: Build ist grün");
    EXPECT_EQ(zustellen("cp"), "Ergebnis");
    EXPECT_EQ(zustellen("cr"), "Ergebnis\n\nNachricht von Macher · 1: Build ist grün");
    EXPECT_EQ(zustellen("cm1"), "Ergebnis\n\nNachricht von Planer: Nimm Schritt 2");
    // A second chat of the same member name gets nothing again; a chat outside a run is left alone.
    test::chat_anlegen(zustand,
                       {.id = "cm1b", .konto = "k", .titel = "Macher · 1 neu", .agent_id = "rollen:r1"});
    EXPECT_EQ(zustellen("cm1b"), "Ergebnis");
    EXPECT_EQ(zustellen("cx"), "Ergebnis");
    EXPECT_EQ(test::zeile_lesen(
                  zustand,
                  "SELECT group_concat(empfaenger || '/' || anzeige || '/' || chat_id, ',') AS z "
                  "FROM (SELECT * FROM lauf_nachricht_zustellung ORDER BY nachricht_id, chat_id)")["z"],
              "planer/Planer/cp,pruefer/Prüfer/cr,macher/Macher/cm1");
}

} // namespace
