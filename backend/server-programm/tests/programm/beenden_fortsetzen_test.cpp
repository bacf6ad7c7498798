// A stop with Ctrl-C or SIGTERM in the middle of an answer, through the real server and a fake
// provider on loopback, as the stop line promises: the answer stays stored as interrupted with the
// text streamed so far; a task runs again by itself after the next start, a chat answer does not.
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

test::Skript antwort(const std::string& text, bool halten = false) {
    test::Skript s = test::text_strom(text, 30, 5);
    s.halten = halten;
    return s;
}

class BeendenFortsetzen : public test::LokalChatTest {
  protected:
    test::HttpAntwort los(const std::string& methode, const std::string& ziel, const json& koerper) {
        return test::anfrage(port, methode, ziel, {.token = token, .koerper = koerper.dump()});
    }
};

TEST_F(BeendenFortsetzen, AufgabeLaeuftNachDemNeustartWeiter) {
    const auto agent =
        los("POST", "/api/v1/laufzeit/agenten",
            {{"art", "manager"}, {"name", "Chef"}, {"anbieter", "lokal"}, {"modell", "qwen-test"}});
    ASSERT_EQ(agent.status, 201) << agent.koerper;
    fake.antworten({antwort("Halb fertig", true)});
    const auto angelegt =
        los("POST",
            "/api/v1/laufzeit/agenten/" + json::parse(agent.koerper)["id"].get<std::string>() + "/aufgaben",
            {{"text", "Baue X"}});
    ASSERT_EQ(angelegt.status, 201) << angelegt.koerper;
    const std::string aufgabe = json::parse(angelegt.koerper)["id"];
    const std::string nach_aufgabe = "SELECT zustand FROM aufgaben WHERE id='" + aufgabe + "'";
    ASSERT_TRUE(test::warten_bis([&] { return wert(nach_aufgabe) == "laeuft" && fake.offen() == 1; },
                                 std::chrono::seconds(20)));
    const std::string erste = wert("SELECT nachricht_id FROM aufgaben WHERE id='" + aufgabe + "'");

    const int erster = server->pid();
    EXPECT_EQ(server->signal_und_warten(SIGTERM), 0);
    // The lease goes back at once, so the next start takes up the work without waiting for it to run out.
    EXPECT_EQ(wert("SELECT bis FROM leader WHERE name='planer' AND besitzer LIKE '" + std::to_string(erster) +
                   "-%'"),
              "1970-01-01T00:00:00.000Z");
    EXPECT_NE(server->ausgabe().find("Beenden: 1 Laeufe unterbrochen"), std::string::npos)
        << server->ausgabe();
    EXPECT_EQ(wert("SELECT zustand || ' | ' || fehler FROM nachrichten WHERE id='" + erste + "'"),
              "abgebrochen | Server neu gestartet – Antwort abgebrochen");
    EXPECT_EQ(wert("SELECT zustand || ' | ' || letzter_fehler || ' | ' || versuche FROM aufgaben WHERE id='" +
                   aufgabe + "'"),
              "wartet | Server neu gestartet | 0");

    // The next start takes the task up again without anyone asking; its new answer ends.
    fake.antworten({antwort("Fertig nach dem Neustart.")});
    fake.freigeben();
    starten();
    ASSERT_TRUE(test::warten_bis([&] { return wert(nach_aufgabe) == "fertig"; }, std::chrono::seconds(40)))
        << wert(nach_aufgabe);
    const std::string zweite = wert("SELECT nachricht_id FROM aufgaben WHERE id='" + aufgabe + "'");
    EXPECT_NE(zweite, erste);
    EXPECT_EQ(wert("SELECT zustand || ' | ' || text FROM nachrichten WHERE id='" + zweite + "'"),
              "fertig | Fertig nach dem Neustart.");
    // The interrupted answer keeps what it was.
    EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE id='" + erste + "'"), "abgebrochen");
}

TEST_F(BeendenFortsetzen, ChatAntwortBleibtAbgebrochenGespeichert) {
    test::Skript haengt;
    haengt.kopf = {{"Content-Type", "text/event-stream"}};
    const json stueck = {{"choices", {{{"delta", {{"content", "Schon gesehen"}}}}}}};
    haengt.stuecke = {test::sse_openai({stueck}, false)};
    haengt.offen_halten = true;
    fake.antworten({haengt});
    std::thread sender([&] { los("POST", "/api/v1/chats/c/nachrichten", {{"text", "Erzähl"}}); });
    const std::string antwort_sql = "SELECT zustand || ' | ' || text FROM nachrichten WHERE rolle='ki'";
    // The text streamed so far is in the row while the answer runs.
    EXPECT_TRUE(test::warten_bis([&] { return wert(antwort_sql) == "laeuft | Schon gesehen"; },
                                 std::chrono::seconds(20)))
        << wert(antwort_sql);

    EXPECT_EQ(server->signal_und_warten(SIGTERM), 0);
    sender.join();
    EXPECT_NE(
        server->ausgabe().find("Beenden: 1 Laeufe unterbrochen – Antworten bleiben abgebrochen gespeichert, "
                               "Aufgaben laufen nach dem Start weiter"),
        std::string::npos)
        << server->ausgabe();
    EXPECT_EQ(wert(antwort_sql), "abgebrochen | Schon gesehen");
    const size_t anfragen = fake.anfragen().size();

    // After the next start the answer stays as it was and nothing asks the provider again.
    starten();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(wert(antwort_sql), "abgebrochen | Schon gesehen");
    EXPECT_EQ(zahl("SELECT count(*) FROM nachrichten"), 2);
    EXPECT_EQ(fake.anfragen().size(), anfragen);
    // The chat takes the next message.
    fake.antworten({antwort("Weiter geht es.")});
    EXPECT_EQ(los("POST", "/api/v1/chats/c/nachrichten", {{"text", "Und weiter?"}}).status, 200);
}

} // namespace
