// The home-network tool in a real answer run on a cloud server (a local install runs on the user's
// device, where the tool is not offered): the fake provider's model calls `heimnetz`, the job
// goes to a fake PC app that long-polls the real server on loopback, and the PC's result comes
// back to the model; a stop while the step waits withdraws the job.
#include "cloud_chat.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "fake_pc.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class HeimnetzImLauf : public test::CloudChatTest {
  protected:
    void SetUp() override {
        LokalChatTest::SetUp();
        sql("UPDATE konten SET rolle='staff', hauptnutzer=1 WHERE id='a'");
        in_der_cloud_starten();
    }
    static test::Skript runde(std::vector<json> chunks) {
        chunks.push_back(
            {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
        test::Skript s;
        s.kopf = {{"Content-Type", "text/event-stream"}};
        s.stuecke = {test::sse_openai(chunks)};
        return s;
    }
    static test::Skript heimnetz_runde(const json& args) {
        const json aufruf = {{"index", 0},
                             {"id", "call_heimnetz"},
                             {"type", "function"},
                             {"function", {{"name", "heimnetz"}, {"arguments", args.dump()}}}};
        return runde({{{"choices", {{{"delta", {{"tool_calls", {aufruf}}}}}}}},
                      {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}});
    }
    std::string zeile() {
        return wert(
            "SELECT zustand || '|' || COALESCE(ergebnis, '') FROM werkzeug_aufrufe WHERE name='heimnetz'");
    }
    // What the model read as the result of its call in the next round.
    std::string werkzeug_ergebnis_beim_modell() {
        for (const auto& a : fake.anfragen()) {
            const json koerper = json::parse(a.koerper, nullptr, false);
            if (!koerper.is_object() || !koerper.contains("messages"))
                continue;
            for (const auto& m : koerper["messages"])
                if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_heimnetz")
                    return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        }
        return "";
    }
};

TEST_F(HeimnetzImLauf, MessenUeberDenPcKommtZumModell) {
    test::FakePc buero(port, token, "Buero");
    buero.beantworten([](const json& auftrag) -> std::optional<std::pair<bool, std::string>> {
        if (auftrag.value("aktion", "") != "messen")
            return std::pair<bool, std::string>{false, "unbekannt"};
        return std::pair<bool, std::string>{true, "CPU 3 %, RAM 41 %"};
    });
    ASSERT_TRUE(test::warten_bis([&] {
        auto s = test::anfrage(port, "GET", "/api/v1/heimnetz/status", {.token = token});
        return json::parse(s.koerper, nullptr, false).value("pc", json(nullptr)) == "Buero";
    }));
    fake.antworten({heimnetz_runde({{"aktion", "messen"}}),
                    runde({{{"choices", {{{"delta", {{"content", "OK."}}}}}}}})});
    auto gesendet = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                                  {.token = token, .koerper = json{{"text", "Wie geht es dem PC?"}}.dump()});
    ASSERT_EQ(gesendet.status, 200) << gesendet.koerper;
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT zustand FROM nachrichten WHERE rolle='ki'") == "fertig";
    })) << wert("SELECT zustand FROM nachrichten WHERE rolle='ki'");
    const std::string text = "über PC Buero im Heimnetz:\nCPU 3 %, RAM 41 %";
    EXPECT_EQ(zeile(), "fertig|" + text);
    EXPECT_EQ(werkzeug_ergebnis_beim_modell(), text);
    const auto auftraege = buero.auftraege();
    ASSERT_EQ(auftraege.size(), 1u);
    EXPECT_EQ(auftraege[0]["aktion"], "messen");
    EXPECT_EQ(auftraege[0]["owner"], true);
}

TEST_F(HeimnetzImLauf, OhnePcSagtDasWerkzeugEsDemModell) {
    fake.antworten({heimnetz_runde({{"aktion", "scan"}}),
                    runde({{{"choices", {{{"delta", {{"content", "Schade."}}}}}}}})});
    auto senden = [&] {
        return test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                             {.token = token, .koerper = json{{"text", "Scan bitte"}}.dump()});
    };
    auto gesendet = senden();
    // A connection the freshly restarted server dropped before it read anything is sent again; once
    // the message is stored, a lost answer stays a failure.
    if (gesendet.status == 0 && wert("SELECT COUNT(*) FROM nachrichten WHERE chat_id='c'") == "0")
        gesendet = senden();
    ASSERT_EQ(gesendet.status, 200) << gesendet.koerper << server->fehlerausgabe();
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT zustand FROM nachrichten WHERE rolle='ki'") == "fertig"; }));
    EXPECT_EQ(zeile(), "fehler|PC-App nicht verbunden – Heimnetz nicht erreichbar");
    EXPECT_NE(werkzeug_ergebnis_beim_modell().find("PC-App nicht verbunden – Heimnetz nicht erreichbar"),
              std::string::npos)
        << werkzeug_ergebnis_beim_modell();
}

TEST_F(HeimnetzImLauf, StoppZiehtDenAuftragZurueck) {
    test::FakePc buero(port, token, "Buero");
    // Live, but it fetches nothing while the step waits.
    ASSERT_TRUE(buero.auftrag(0).is_null());
    fake.antworten({heimnetz_runde({{"aktion", "messen"}}),
                    runde({{{"choices", {{{"delta", {{"content", "nie"}}}}}}}})});
    test::HttpAntwort gesendet;
    std::thread senden([&] {
        gesendet = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                                 {.token = token, .koerper = json{{"text", "Miss den PC"}}.dump()});
    });
    bool wartet = test::warten_bis([&] { return zeile().rfind("laeuft|", 0) == 0; });
    if (!wartet) {
        senden.join();
        FAIL() << zeile();
    }
    auto stopp = test::anfrage(port, "POST", "/api/v1/chats/c/stopp", {.token = token});
    EXPECT_EQ(stopp.status, 200) << stopp.koerper;
    senden.join();
    ASSERT_TRUE(test::warten_bis([&] { return zeile().rfind("laeuft|", 0) != 0; })) << zeile();
    // Whoever ends the call first writes its text: the step that sees the stop, or the answer's end
    // closing a call still open.
    const std::string ende = zeile();
    EXPECT_TRUE(ende == "fehler|Abgebrochen – die Antwort endete, bevor das Werkzeug fertig war." ||
                ende == "fehler|Gestoppt – kein weiterer Werkzeugaufruf.")
        << ende;
    // The PC's next fetch does not get the job of the stopped run: the step looks at the stop
    // every 100 ms and withdraws it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(buero.auftrag(0).is_null());
    EXPECT_EQ(fake.anfragen().size(), 1u);
}

} // namespace
