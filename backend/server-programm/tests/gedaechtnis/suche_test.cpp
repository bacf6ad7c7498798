// The agents' chat search over a real database: the word rule, the eight newest hits with the total,
// and the messages it never finds (agent chats, hidden messages, other accounts).
#include <gtest/gtest.h>

#include "ereignisse/ereignisse.hpp"
#include "gedaechtnis/gedaechtnis.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fmt/format.h>

namespace {

class ChatSuche : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
        test::chat_anlegen(zustand, {.id = "c", .titel = "Reise"});
        test::chat_anlegen(zustand, {.id = "ag", .titel = "Agent", .agent_id = std::string("x")});
        test::chat_anlegen(zustand, {.id = "cb", .konto = "b", .titel = "Fremd"});
    }
};

TEST_F(ChatSuche, NeuesteAchtUndNieFremdes) {
    for (int i = 0; i < 12; ++i)
        test::nachricht_anlegen(zustand,
                                {.chat = "c",
                                 .text = fmt::format("Rechnungen Nummer {} {}", i, std::string(300, 'x')),
                                 .ts = fmt::format("2026-01-{:02}", i + 1)});
    test::nachricht_anlegen(zustand, {.chat = "ag", .text = "Rechnung vom Agenten", .ts = "2026-02-01"});
    test::nachricht_anlegen(zustand, {.chat = "cb", .text = "Rechnung anderer", .ts = "2026-02-02"});
    test::nachricht_anlegen(
        zustand, {.chat = "c", .text = "Rechnung versteckt", .ts = "2026-02-03", .ausgeblendet = 1});

    const auto a = gedaechtnis::chats_durchsuchen(zustand, "a", " Rechnung ");
    ASSERT_TRUE(a.ok) << a.text;
    std::vector<std::string> zeilen;
    for (size_t i = 0, n; (n = a.text.find('\n', i)) != std::string::npos; i = n + 1)
        zeilen.push_back(a.text.substr(i, n - i));
    ASSERT_EQ(zeilen.size(), 9u) << a.text;
    EXPECT_EQ(zeilen[0], "- [c] Reise (nutzer, 2026-01-12): Rechnungen Nummer 11 " + std::string(179, 'x'));
    EXPECT_EQ(zeilen[7].substr(0, 53), "- [c] Reise (nutzer, 2026-01-05): Rechnungen Nummer 4");
    EXPECT_EQ(zeilen[8], "(12 Treffer insgesamt, die neuesten 8 gezeigt)");

    struct Fall {
        std::string suche;
        bool ok;
        std::string text;
    };
    for (const auto& f : std::vector<Fall>{
             {"Tee", false, "Suchwort zu kurz (mindestens 4 Buchstaben)."},
             {"... ab, cd!", false, "Suchwort zu kurz (mindestens 4 Buchstaben)."},
             {"", false, "Suchwort zu kurz (mindestens 4 Buchstaben)."},
             {" Urlaubsplan ", true, "Keine alten Chats zu „Urlaubsplan“ gefunden."},
             {"versteckt", true, "Keine alten Chats zu „versteckt“ gefunden."},
             {"Agenten", true, "Keine alten Chats zu „Agenten“ gefunden."},
         }) {
        const auto e = gedaechtnis::chats_durchsuchen(zustand, "a", f.suche);
        EXPECT_EQ(e.ok, f.ok) << f.suche;
        EXPECT_EQ(e.text, f.text) << f.suche;
    }
}

} // namespace
