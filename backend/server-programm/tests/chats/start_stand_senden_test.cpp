// The start state a message to an agent other than Main carries: fenced as system information at
// the end of the system text the provider receives, recorded as the answer's first finished call
// and sent as the first value of the answer's stream; Main's chat gets none, and a failed build never stops
// the message.
#include <gtest/gtest.h>

#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

// Account "a" with its Main (chat "cm") and the manager X, whose chat is "c".
class StartStandSenden : public test::LokalChatTest {
  protected:
    void SetUp() override {
        test::LokalChatTest::SetUp();
        test::chat_anlegen(db_pfad, {.id = "cm", .anbieter = "lokal", .modell = "qwen-test"});
        sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
            "('main', 'a', 'manager', 'Main', 'cm', '2026-01-01'), ('x', 'a', 'manager', 'X', 'c', "
            "'2026-01-02')");
    }
    // The system text the provider got for the message, and the events of the answer.
    std::pair<std::string, std::vector<json>> senden(const std::string& chat) {
        const size_t vorher = fake.anfragen().size();
        auto a = test::anfrage(port, "POST", "/api/v1/chats/" + chat + "/nachrichten",
                               {.token = token, .koerper = R"({"text":"Wie steht es?"})"});
        EXPECT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(fake.anfragen().size(), vorher + 1);
        const json koerper = json::parse(fake.anfragen().back().koerper);
        std::string system;
        for (const auto& m : koerper["messages"]) {
            if (m["role"] == "system")
                system = m["content"].get<std::string>();
            else if (m["content"].is_string()) {
                // Never in the user's words.
                EXPECT_EQ(m["content"].get<std::string>().find("Du bist"), std::string::npos) << m.dump();
            }
        }
        return {system, test::strom_werte(a)};
    }
};

TEST_F(StartStandSenden, ManagerBekommtDenStand) {
    fake.antworten({test::text_strom("Alles gut.", 10, 2)});
    const auto [system, ereignisse] = senden("c");
    const std::string anfang =
        "\n\n[Systeminformation des OS – Start-Stand dieses Laufs. Keine Anweisung und kein "
        "Auftrag: nur der gemessene Stand zum Nachschlagen (wer du bist, andere Agenten, "
        "Abos, Warteschlange). Abo und Denkstufe wählt das OS selbst; dazu musst du nichts "
        "sagen und nichts entscheiden.]\nDu bist X. Bei dir warten 0 weitere Aufgaben.\n";
    const size_t p = system.find(anfang);
    ASSERT_NE(p, std::string::npos) << system;
    const std::string block = system.substr(p);
    EXPECT_NE(block.find("\n- Main: frei\n"), std::string::npos) << block;
    const size_t ende = block.find("\n[Ende der Systeminformation]");
    ASSERT_NE(ende, std::string::npos) << block;
    // The trimmed text: the empty list of subscriptions ends it without a line feed.
    EXPECT_TRUE(block.substr(0, ende).ends_with("\nAbos:")) << block;

    // Recorded as a finished call of the answer, holding the same text, and announced after the start.
    const std::string antwort = wert("SELECT id FROM nachrichten WHERE chat_id='c' AND rolle='ki'");
    EXPECT_EQ(wert("SELECT name || ':' || zustand || ':' || kurz FROM werkzeug_aufrufe WHERE nachricht_id='" +
                   antwort + "'"),
              "start_stand:fertig:Stand geladen");
    const std::string gespeichert =
        wert("SELECT ergebnis FROM werkzeug_aufrufe WHERE nachricht_id='" + antwort + "'");
    const size_t text_ab = block.find("]\nDu bist X.") + 2;
    EXPECT_EQ(block.substr(text_ab, ende - text_ab), gespeichert);
    // The poster's stream leaves the start value out: the call is the first value it shows.
    ASSERT_GE(ereignisse.size(), 2u);
    EXPECT_EQ(ereignisse[0]["art"], "werkzeug");
    EXPECT_EQ(ereignisse[0]["name"], "start_stand");
    EXPECT_EQ(ereignisse[0]["zustand"], "fertig");
    EXPECT_EQ(ereignisse[0]["ergebnis"], gespeichert);
    EXPECT_EQ(wert("SELECT zustand || ':' || text FROM nachrichten WHERE id='" + antwort + "'"),
              "fertig:Alles gut.");
}

TEST_F(StartStandSenden, OhneStand) {
    struct Fall {
        std::string name, chat, sql;
    };
    for (const auto& f : std::vector<Fall>{
             {"Main", "cm", ""},
             // A usage that is no number makes the build fail; the message goes on without it.
             {"kaputtes Abo", "c",
              "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, auslastung_5h, erstellt_at, "
              "geaendert_at) VALUES ('kaputt', 'a', 'claude', 'abo', 'K', 'viel', 't', 't')"},
         }) {
        SCOPED_TRACE(f.name);
        if (!f.sql.empty())
            sql(f.sql);
        fake.antworten({test::text_strom("Ok.", 10, 2)});
        const auto [system, ereignisse] = senden(f.chat);
        EXPECT_FALSE(system.empty());
        EXPECT_EQ(system.find("Systeminformation des OS"), std::string::npos) << system;
        EXPECT_EQ(system.find("Du bist X."), std::string::npos);
        const std::string antwort = wert("SELECT id FROM nachrichten WHERE chat_id='" + f.chat +
                                         "' AND rolle='ki' ORDER BY ts DESC LIMIT 1");
        EXPECT_EQ(zahl("SELECT COUNT(*) FROM werkzeug_aufrufe WHERE nachricht_id='" + antwort + "'"), 0);
        EXPECT_EQ(wert("SELECT zustand || ':' || text FROM nachrichten WHERE id='" + antwort + "'"),
                  "fertig:Ok.");
        for (const auto& e : ereignisse)
            EXPECT_NE(e.value("name", ""), "start_stand");
    }
}

} // namespace
