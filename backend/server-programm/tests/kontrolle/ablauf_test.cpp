// Rewind and hooks against the real server: the model is a fake provider on loopback, the agent's
// file tools write in the server's work folder, hooks run in the built-in shell.
#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_anbieter.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class KontrolleServer : public test::LokalChatTest {
  protected:
    fs::path arbeit;

    void SetUp() override {
        test::LokalChatTest::SetUp();
        // The account's work folder is where the first written file lands.
        antwort({test::aufrufe_strom({{"schreiben", {{"pfad", "marke.txt"}, {"inhalt", "m"}}}}),
                 test::text_strom("Erledigt.", 10, 2)});
        for (const auto& e : fs::recursive_directory_iterator(ordner / "arbeit"))
            if (e.path().filename() == "marke.txt")
                arbeit = e.path().parent_path();
        ASSERT_FALSE(arbeit.empty());
    }

    test::HttpAntwort senden(const std::string& text = "Bitte erledigen.") {
        return test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                             {.token = token, .koerper = json{{"text", text}}.dump()});
    }
    bool fertig() {
        return test::warten_bis([&] {
            return wert("SELECT zustand FROM nachrichten WHERE chat_id='c' AND rolle='ki' ORDER BY ts DESC, "
                        "rowid "
                        "DESC LIMIT 1") != "laeuft";
        });
    }
    // Sends a message whose answer the scripts play and waits for its end.
    void antwort(std::vector<test::Skript> skripte) {
        fake.antworten(std::move(skripte));
        auto s = senden();
        ASSERT_EQ(s.status, 200) << s.koerper;
        ASSERT_TRUE(fertig());
    }
    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel,
                            const json& koerper = nullptr) {
        return test::anfrage(port, methode, ziel,
                             {.token = token, .koerper = koerper.is_null() ? std::string() : koerper.dump()});
    }
};

TEST_F(KontrolleServer, ZurueckspulenNachEinerAntwortMitZweiSchreibaufrufen) {
    test::datei_schreiben(arbeit / "a.txt", "erste Bytes");
    antwort({test::aufrufe_strom({{"schreiben", {{"pfad", "a.txt"}, {"inhalt", "zwei"}}}}),
             test::aufrufe_strom({{"schreiben", {{"pfad", "a.txt"}, {"inhalt", "drei"}}}}),
             test::text_strom("Fertig.", 10, 2)});
    ASSERT_EQ(test::datei_lesen(arbeit / "a.txt"), "drei");
    const std::string frage = wert("SELECT id FROM nachrichten WHERE chat_id='c' AND rolle='nutzer' ORDER BY "
                                   "ts DESC, rowid DESC LIMIT 1");

    auto v = rufen("GET", "/api/v1/chats/c/zurueck/" + frage);
    ASSERT_EQ(v.status, 200) << v.koerper;
    EXPECT_EQ(
        json::parse(v.koerper),
        json::parse(R"({"dateien":[{"danach":"erste Bytes","gleich":false,"jetzt":"drei","pfad":"a.txt"}],
                              "nachrichten":2})"));

    // During an answer the chat is not rewound.
    fake.antworten({test::json_skript(200, "{}", true)});
    {
        auto laufend = std::async(std::launch::async, [&] { return senden("Noch etwas."); });
        ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1; }));
        auto r = rufen("POST", "/api/v1/chats/c/zurueck", {{"nachricht_id", frage}, {"art", "beides"}});
        EXPECT_EQ(r.status, 409);
        EXPECT_EQ(json::parse(r.koerper)["fehler"], "chat_laeuft");
        fake.freigeben();
        laufend.get();
        ASSERT_TRUE(fertig());
    }

    test::StromLeser bus(port, "/api/v1/ereignisse", {.token = token});
    ASSERT_EQ(bus.status(), 200);
    auto r = rufen("POST", "/api/v1/chats/c/zurueck", {{"nachricht_id", frage}, {"art", "beides"}});
    ASSERT_EQ(r.status, 200) << r.koerper;
    const json antwort = json::parse(r.koerper);
    EXPECT_EQ(antwort["dateien"], json::parse(R"(["a.txt"])"));
    EXPECT_EQ(antwort["nachrichten_weg"], 4); // the two answers with their questions
    EXPECT_EQ(test::datei_lesen(arbeit / "a.txt"), "erste Bytes");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM nachrichten WHERE chat_id='c'"), 2); // the set-up's exchange
    bool gesehen = false;
    test::warten_bis([&] {
        if (auto rahmen = bus.naechster_rahmen(std::chrono::milliseconds(300))) {
            const auto pos = rahmen->find("data: ");
            if (pos != std::string::npos) {
                const json e = json::parse(rahmen->substr(pos + 6), nullptr, false);
                gesehen =
                    gesehen || (e.is_object() && e.value("art", "") == "chats" && e.value("chat", "") == "c");
            }
        }
        return gesehen;
    });
    EXPECT_TRUE(gesehen);
}

TEST_F(KontrolleServer, HookStopptNachrichtUndTestLaeuftNebenAnderenAnfragen) {
    auto h = rufen("POST", "/api/v1/hooks",
                   {{"ereignis", "nachricht_gesendet"}, {"befehl", "echo nein >&2; exit 2"}});
    ASSERT_EQ(h.status, 201) << h.koerper;
    const int64_t vorher = zahl("SELECT COUNT(*) FROM nachrichten");
    auto s = senden("Darf ich?");
    EXPECT_EQ(s.status, 409);
    EXPECT_EQ(json::parse(s.koerper),
              json::parse(R"({"fehler":"hook_gestoppt","meldung":"Von Hook gestoppt: nein"})"));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM nachrichten"), vorher);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM nachrichten WHERE text='Darf ich?'"), "0");

    // A long test run keeps a worker, not the server: other requests answer at once.
    auto lang = rufen("POST", "/api/v1/hooks", {{"ereignis", "lauf_fertig"}, {"befehl", "sleep 31"}});
    ASSERT_EQ(lang.status, 201);
    const std::string id = json::parse(lang.koerper)["id"];
    auto test_lauf =
        std::async(std::launch::async, [&] { return rufen("POST", "/api/v1/hooks/" + id + "/testen"); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test::anfrage(port, "GET", "/api/info").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(test_lauf.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    auto t = test_lauf.get();
    ASSERT_EQ(t.status, 200) << t.koerper;
    const json ergebnis = json::parse(t.koerper);
    EXPECT_EQ(ergebnis["exit_code"], nullptr);
    EXPECT_TRUE(
        ergebnis["fehler"].get<std::string>().ends_with("\nZeitgrenze 30 s überschritten, Befehl beendet."))
        << ergebnis["fehler"];
    EXPECT_EQ(ergebnis["blockiert"], nullptr);
}

} // namespace
