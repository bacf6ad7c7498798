// A manager's delegation in a real answer on the real server: the model (a fake provider on
// loopback) asks for helfer_beauftragen, the helper's task runs in the helper's own chat under the
// task runner, and its result comes back to the manager's model as the tool result.
#include <thread>

#include "fake_anbieter.hpp"

namespace {

using nlohmann::json;

class DelegationImLauf : public test::LokalChatTest {};

TEST_F(DelegationImLauf, ManagerBekommtDasErgebnisSeinesHelfers) {
    sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, erstellt_at) VALUES ('m', 'a', "
        "'manager', 'M', 'c', NULL, 't0')");
    // The manager's first round, then the helper's answer in its chat, then the manager's last round.
    fake.antworten({test::aufrufe_strom(
                        {{"helfer_beauftragen", {{"helfer", "Grafik"}, {"auftrag", "Mach drei Logos"}}}}),
                    test::text_strom("Drei Logos", 20, 3), test::text_strom("Erledigt: Drei Logos.", 30, 4)});
    auto s = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Lass drei Logos machen."}}.dump()});
    ASSERT_EQ(s.status, 200) << s.koerper;

    // The task runner takes the helper's task at its next pass.
    ASSERT_TRUE(test::warten_bis(
        [&] {
            return wert("SELECT zustand FROM nachrichten WHERE chat_id='c' AND rolle='ki' ORDER BY ts DESC "
                        "LIMIT 1") == "fertig";
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(wert("SELECT zustand || '|' || ergebnis FROM werkzeug_aufrufe WHERE name='helfer_beauftragen'"),
              "fertig|Drei Logos");
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE chat_id='c' AND rolle='ki'"), "Erledigt: Drei Logos.");
    EXPECT_EQ(wert("SELECT a.name || '|' || f.zustand || '|' || f.ergebnis || '|' || f.text FROM aufgaben f "
                   "JOIN agenten a ON a.id=f.agent_id WHERE a.eltern_id='m'"),
              "M-Helfer 1|fertig|Drei Logos|Mach drei Logos");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM einstellungen WHERE schluessel LIKE 'helfer.nachreichen.%'"), 0);

    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 3u);
    // The helper's model got the order; the manager's second round carries the helper's result.
    EXPECT_NE(anfragen[1].koerper.find("Mach drei Logos"), std::string::npos);
    bool ergebnis_gesehen = false;
    const json zweite_runde = json::parse(anfragen[2].koerper);
    for (const auto& n : zweite_runde["messages"])
        if (n.value("role", "") == "tool" && n.value("tool_call_id", "") == "call_1")
            ergebnis_gesehen = n.value("content", "") == "Drei Logos";
    EXPECT_TRUE(ergebnis_gesehen) << anfragen[2].koerper;
}

} // namespace
