// The clean-up of idle test chats: which chats a pass deletes, which stay, and the one event per
// account; and the one-time mark of older provider test chats.
#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

class TestChats : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
    }
    void chat(const std::string& id, const std::string& konto, const std::optional<std::string>& lauf,
              const std::string& geaendert, const std::optional<std::string>& nachricht_ts = std::nullopt,
              const std::string& zustand_nachricht = "fertig") {
        test::chat_anlegen(zustand, {.id = id, .konto = konto, .geaendert_at = geaendert, .lauf = lauf});
        if (nachricht_ts)
            test::nachricht_anlegen(zustand, {.chat = id, .zustand = zustand_nachricht, .ts = *nachricht_ts});
    }
};

TEST_F(TestChats, NurUntaetigeTestChatsGehen) {
    const std::string alt = lib::zeitpunkt_in_sekunden(-600);
    const std::string frisch = lib::zeitpunkt_in_sekunden(-240);
    const std::string test = R"({"test": true})";
    chat("still", "a", test, alt, alt);
    chat("ohne_nachricht", "a", test, alt);
    chat("fremd_konto", "b", test, alt, alt);
    chat("vier_minuten", "a", test, alt, frisch);
    chat("laeuft_noch", "a", test, alt, alt, "laeuft");
    chat("im_register", "a", test, alt, alt);
    chat("kein_json", "a", "{test", alt, alt);
    chat("test_falsch", "a", R"({"test": false})", alt, alt);
    chat("normal", "a", std::nullopt, alt, alt);
    {
        ereignisse::LaufEintrag e;
        e.nachricht_id = "x";
        zustand.laeufe->sperren()->emplace("im_register", std::move(e));
    }
    auto bus_a = zustand.ereignisse->abonnieren("a");
    auto bus_b = zustand.ereignisse->abonnieren("b");

    auto geloescht = test_chats::inaktive_loeschen(zustand, 300);
    std::sort(geloescht.begin(), geloescht.end());
    EXPECT_EQ(geloescht, (std::vector<std::string>{"fremd_konto", "ohne_nachricht", "still"}));
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT COUNT(*) AS n FROM chats")["n"], 6);
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT COUNT(*) AS n FROM nachrichten WHERE chat_id='still'")["n"],
              0);
    // One event per account, however many of its chats went.
    for (auto* bus : {&bus_a, &bus_b}) {
        auto e = bus->empfangen(std::chrono::milliseconds(200));
        ASSERT_TRUE(e);
        EXPECT_FALSE(bus->empfangen(std::chrono::milliseconds(50)));
    }
}

TEST_F(TestChats, AlteProbeChatsWerdenMarkiert) {
    auto probe = [&](const std::string& id, const std::string& erstellt) {
        zustand.db()->exec(
            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, lauf) "
            "VALUES ('" +
            id + "', 'a', 'WC-Bench 3', 'duvavazudi', 'm', '" + erstellt +
            "', 't', '{\"extern\": true, \"x\": 1}')");
    };
    probe("vorher", "2026-11-06T10:00:00.000Z");
    probe("nachher", "2026-11-07T10:00:00.000Z");
    test_chats::alte_markieren(zustand);
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT lauf FROM chats WHERE id='vorher'")["lauf"],
              R"({"extern":true,"x":1,"test":true})");
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT lauf FROM chats WHERE id='nachher'")["lauf"],
              R"({"extern": true, "x": 1})");
}

} // namespace
