// A chat answer that runs on the user's PC through the real server: the model's `shell` goes to the
// connected desktop app as a run command with the chat's mode, its result comes back as the tool
// result, and the app hears of the run's end.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_chat.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "fake_app.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

// A cloud server whose account keeps its content only on the PC, so its chat answers run there.
class PcLaufChat : public test::CloudChatTest {
  protected:
    void SetUp() override {
        LokalChatTest::SetUp();
        sql("UPDATE chats SET lauf='{\"arbeitsort\":\"node\"}', modus='automatisch' WHERE id='c'");
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('konto.a.speicher', 'lokal')");
        in_der_cloud_starten();
    }
    std::string app_token() {
        SQLite::Database db = db::oeffnen(db_pfad);
        return test::programm_token_anlegen(db, {.konto = "a"});
    }
};

TEST_F(PcLaufChat, ShellDesModellsLaeuftAufDemPc) {
    fake.antworten(
        {test::aufrufe_strom({{"shell", {{"befehl", "echo hallo"}}}}), test::text_strom("Erledigt.", 3, 2)});
    test::FakeApp app(port, app_token(),
                      {{"typ", "hallo"}, {"geraet_id", "pc-1"}, {"pc", "Buero PC"}, {"plattform", "windows"}},
                      [](const json& b) -> std::optional<json> {
                          if (b["typ"] != "lauf.werkzeug")
                              return std::nullopt;
                          return test::FakeApp::erfolg(
                              b, {{"exit", 0}, {"stdout", "hallo vom PC\n"}, {"ordner", "C:/w/Lauf"}});
                      });
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT verbunden FROM geraete_status_geraet WHERE geraet='pc-1'") == "1"; }));
    auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Sag hallo auf dem PC"}}.dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    const std::string lauf = wert("SELECT id FROM nachrichten WHERE rolle='ki'");
    ASSERT_TRUE(test::warten_bis([&] {
        for (const auto& m : app.empfangen())
            if (m.value("typ", "") == "lauf.ende")
                return true;
        return false;
    })) << app.empfangen().size();

    std::vector<json> werkzeuge;
    std::vector<std::string> typen;
    for (const auto& m : app.empfangen()) {
        typen.push_back(m.value("typ", ""));
        if (m.value("typ", "") == "lauf.werkzeug")
            werkzeuge.push_back(m);
    }
    EXPECT_EQ(typen, (std::vector<std::string>{"lauf.start", "lauf.werkzeug", "lauf.ende"}));
    ASSERT_EQ(werkzeuge.size(), 1u);
    EXPECT_EQ(werkzeuge[0]["lauf"], lauf);
    EXPECT_EQ(werkzeuge[0]["name"], "shell");
    EXPECT_EQ(werkzeuge[0]["args"]["befehl"], "echo hallo");
    // The chat's own mode, not a fixed full access.
    EXPECT_EQ(werkzeuge[0]["args"]["modus"], "automatisch");
    EXPECT_EQ(app.empfangen().back(), (json{{"typ", "lauf.ende"}, {"lauf", lauf}}));

    // The PC's output is the tool result the model gets next.
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    // The place's name carries the folder the PC reported.
    EXPECT_EQ(test::werkzeug_ergebnis(anfragen[1].koerper), "hallo vom PC\n[Exit-Code 0] (PC · C:/w/Lauf)");
    EXPECT_EQ(wert("SELECT name || ' ' || zustand FROM werkzeug_aufrufe"), "shell fertig");
}

} // namespace
