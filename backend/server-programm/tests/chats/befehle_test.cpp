// Slash commands: the parsing of "/name arguments", the plugin command texts, and a command sent
// through the real server.
#include "chats/befehle.hpp"
#include "fake_anbieter.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using Zerlegt = std::optional<std::pair<std::string, std::string>>;

} // namespace

TEST(ChatsBefehle, Zerlegen) {
    struct Fall {
        std::string text;
        Zerlegt erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {"/bericht Q3", std::pair{"bericht", "Q3"}},
             {"/bericht   zwei  Worte  ", std::pair{"bericht", "zwei  Worte"}},
             {"/bericht\tQ3", std::pair{"bericht", "Q3"}},
             {"/bericht\nQ3", std::pair{"bericht", "Q3"}},
             {"/a-b_9", std::pair{"a-b_9", ""}},
             {"\n/bericht", std::pair{"bericht", ""}},
             {"/Bericht Q3", std::nullopt},
             {"/be.richt", std::nullopt},
             {"/", std::nullopt},
             {"/ bericht", std::nullopt},
             {"bericht", std::nullopt},
             {"/" + std::string(61, 'a'), std::nullopt},
             {"/" + std::string(60, 'a'), std::pair{std::string(60, 'a'), ""}},
         })
        EXPECT_EQ(chats::befehl_zerlegen(f.text), f.erwartet) << f.text;
}

TEST(ChatsBefehle, PluginTexte) {
    const std::vector<std::string> manifeste{
        "kein json",
        R"({"befehle": [{"name": "bericht", "text": "Schreibe Bericht über $ARGUMENTS jetzt"}]})",
        R"({"befehle": [{"name": "bericht", "text": "zweites Plugin"}, {"name": "fest", "text": "Fester Text"}]})",
        R"({"befehle": [{"name": "de", "text": "A $ARGUMENTE B $ARGUMENTS"}]})"};
    struct Fall {
        const char* name;
        const char* argumente;
        std::optional<std::string> erwartet;
    };
    for (const auto& f : std::vector<Fall>{{"bericht", "Q3", "Schreibe Bericht über Q3 jetzt"},
                                           {"bericht", "", "Schreibe Bericht über  jetzt"},
                                           {"fest", "zwei Worte", "Fester Text\n\nzwei Worte"},
                                           {"fest", "", "Fester Text"},
                                           {"de", "x", "A x B x"},
                                           {"fehlt", "x", std::nullopt}})
        EXPECT_EQ(chats::plugin_befehl_text(manifeste, f.name, f.argumente), f.erwartet) << f.name;
}

class ChatsBefehlGesendet : public test::LokalChatTest {};

TEST_F(ChatsBefehlGesendet, GespeichertWieGetipptBeimModellErsetzt) {
    sql("INSERT INTO plugins(id, konto_id, name, version, quelle, pruefsumme, inhalt, installiert_at) VALUES "
        "('p', "
        "'a', 'b', '1', 'datei', 'x', '{\"befehle\": [{\"name\": \"bericht\", \"text\": \"Schreibe Bericht "
        "über "
        "$ARGUMENTS\"}]}', 't')");
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai({{{"choices", {{{"delta", {{"content", "ok"}}}}}}}})};
    fake.antworten({s});
    auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = R"({"text":"/bericht Q3"})"});
    ASSERT_EQ(a.status, 200) << a.koerper;
    ASSERT_TRUE(test::warten_bis([&] { return !fake.anfragen().empty(); }));
    auto koerper = json::parse(fake.anfragen()[0].koerper);
    std::string letzte = koerper["messages"].back()["content"];
    EXPECT_TRUE(letzte.starts_with("Schreibe Bericht über Q3")) << letzte;
    EXPECT_EQ(letzte.find("/bericht"), std::string::npos);
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE rolle='nutzer'"), "/bericht Q3");
}
