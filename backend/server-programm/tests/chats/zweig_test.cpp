// The branch choice route: the chosen answer becomes the visible one, its siblings are hidden.
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class ChatsZweig : public test::LokalChatTest {
  protected:
    void SetUp() override {
        test::LokalChatTest::SetUp();
        test::nachricht_anlegen(db_pfad, {.id = "u", .text = "Frage", .ts = "1"});
        for (const char* a : {"a1", "a2", "a3"})
            test::nachricht_anlegen(db_pfad, {.id = a,
                                              .rolle = "ki",
                                              .text = a,
                                              .ts = std::string("2") + a,
                                              .zweig_von = "u",
                                              .ausgeblendet = std::string(a) == "a3" ? 0 : 1});
        test::nachricht_anlegen(db_pfad, {.id = "n", .rolle = "ki", .text = "ohne Zweig", .ts = "3"});
    }
    test::HttpAntwort waehlen(const std::string& nachricht, const std::string& chat = "c") {
        return test::anfrage(port, "POST", "/api/v1/chats/" + chat + "/zweig",
                             {.token = token, .koerper = json{{"nachricht", nachricht}}.dump()});
    }
    std::string sichtbar() {
        return wert("SELECT group_concat(id, ',') FROM (SELECT id FROM nachrichten WHERE zweig_von='u' AND "
                    "ausgeblendet=0 ORDER BY id)");
    }
};

} // namespace

TEST_F(ChatsZweig, WaehltUndBlendetGeschwisterAus) {
    auto a = waehlen("a1");
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper), (json{{"ok", true}, {"nachricht", "a1"}}));
    EXPECT_EQ(sichtbar(), "a1");
    EXPECT_EQ(waehlen("a3").status, 200);
    EXPECT_EQ(sichtbar(), "a3");
    EXPECT_EQ(wert("SELECT ausgeblendet FROM nachrichten WHERE id='n'"), "0");

    // No branch, a user message, another chat's answer, another account's chat: 404, nothing changes.
    test::chat_anlegen(db_pfad, {.id = "c2"});
    test::nachricht_anlegen(db_pfad, {.id = "x", .chat = "c2", .rolle = "ki", .zweig_von = "y"});
    test::konto_anlegen(db_pfad, {.id = "b"});
    test::chat_anlegen(db_pfad, {.id = "fremd", .konto = "b"});
    for (auto [nachricht, chat] : std::vector<std::pair<std::string, std::string>>{
             {"n", "c"}, {"u", "c"}, {"x", "c"}, {"fehlt", "c"}, {"a1", "fremd"}}) {
        auto f = waehlen(nachricht, chat);
        EXPECT_EQ(f.status, 404) << nachricht << " " << chat;
        EXPECT_EQ(json::parse(f.koerper)["fehler"], "nicht_gefunden");
    }
    EXPECT_EQ(sichtbar(), "a3");
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/chats/c/zweig", {.token = token, .koerper = "{}"}).status,
              422);
}

TEST_F(ChatsZweig, WaehrendEinerAntwortGesperrt) {
    test::Skript gehalten;
    gehalten.halten = true;
    gehalten.kopf = {{"Content-Type", "text/event-stream"}};
    gehalten.stuecke = {test::sse_openai({{{"choices", {{{"delta", {{"content", "x"}}}}}}}})};
    fake.antworten({gehalten});
    std::thread senden([&] {
        test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                      {.token = token, .koerper = R"({"text":"Hi"})"});
    });
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() > 0; }));
    auto a = waehlen("a1");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(json::parse(a.koerper),
              (json{{"fehler", "chat_laeuft"}, {"meldung", "In diesem Chat läuft schon eine Antwort."}}));
    EXPECT_EQ(sichtbar(), "a3");
    fake.freigeben();
    senden.join();
}
