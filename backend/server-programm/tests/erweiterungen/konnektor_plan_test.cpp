// Connector tools in a chat's real answer run: the tool step takes each entry's reading flag, so
// in plan mode a reading connector tool runs and a writing one is refused before any request.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;

class KonnektorImPlanModus : public test::LokalChatTest {};

TEST_F(KonnektorImPlanModus, LesendeLaufenSchreibendeNicht) {
    test::FakeAnbieter github;
    github.antworten({test::json_skript(200, R"({"login":"eva"})"),
                      test::json_skript(200, R"([{"full_name":"o/r","description":"d","html_url":"u"}])")});
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('konnektor.github.api', '" + github.basis() +
        "')");
    auto v = test::anfrage(port, "POST", "/api/v1/konnektoren/github/verbinden",
                           {.token = token, .koerper = R"({"token":"ghp_T"})"});
    ASSERT_EQ(v.status, 200) << v.koerper;
    sql("UPDATE chats SET modus='plan' WHERE id='c'");
    fake.antworten(
        {test::aufrufe_strom({{"github__repos", json::object()},
                              {"github__kommentieren", {{"repo", "o/r"}, {"nummer", 1}, {"text", "x"}}}}),
         test::text_strom("Gelesen.", 20, 4)});
    auto s = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Was liegt auf GitHub?"}}.dump()});
    ASSERT_EQ(s.status, 200) << s.koerper;
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT zustand FROM nachrichten WHERE chat_id='c' AND rolle='ki' ORDER BY ts DESC LIMIT "
                    "1") == "fertig";
    }));
    EXPECT_EQ(wert("SELECT zustand || '|' || ergebnis FROM werkzeug_aufrufe WHERE name='github__repos'"),
              "fertig|- o/r · d · u");
    EXPECT_EQ(
        wert("SELECT zustand || '|' || ergebnis FROM werkzeug_aufrufe WHERE name='github__kommentieren'"),
        "abgelehnt|Im Plan-Modus sind nur Lese-Werkzeuge erlaubt.");
    // The token check and the one reading request; the comment never left.
    const auto a = github.anfragen();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].ziel, "/user/repos?per_page=30&sort=updated");
}

} // namespace
