// The place of an answer with the desktop app through the real server: waiting for the app, the
// announcement of a run on the PC, the stop while waiting, and the place and device parts of the
// system text the provider receives.
#include "cloud_chat.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "fake_app.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

test::Skript antwort(const std::string& text) {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai({{{"choices", {{{"delta", {{"content", text}}}}}}}})};
    return s;
}

size_t zeichen_zahl(const std::string& text) {
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// The event names of a server-sent event text with their data, in order.
std::vector<std::pair<std::string, json>> rahmen_lesen(const std::string& strom) {
    std::vector<std::pair<std::string, json>> aus;
    size_t i = 0;
    while ((i = strom.find("event: ", i)) != std::string::npos) {
        size_t zeile = strom.find('\n', i);
        std::string name = strom.substr(i + 7, zeile - i - 7);
        size_t daten = strom.find("data: ", zeile);
        size_t ende = strom.find('\n', daten);
        aus.emplace_back(name, json::parse(strom.substr(daten + 6, ende - daten - 6), nullptr, false));
        i = ende;
    }
    return aus;
}

// A cloud server whose account keeps its content only on the PC, and a chat that asks for the node.
class ChatsOrtApp : public test::CloudChatTest {
  protected:
    // The pairing token with which the account's desktop app links.
    std::string app_token() {
        SQLite::Database db = db::oeffnen(db_pfad);
        return test::programm_token_anlegen(db, {.konto = "a"});
    }
    void SetUp() override {
        LokalChatTest::SetUp();
        sql("UPDATE chats SET lauf='{\"arbeitsort\":\" node \"}' WHERE id='c'");
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('konto.a.speicher', ' LOKAL ')");
        in_der_cloud_starten();
    }

    std::string ort() { return wert("SELECT ort || '/' || ort_grund FROM nachrichten WHERE rolle='ki'"); }

    json hallo() {
        return {{"typ", "hallo"},
                {"geraet_id", "pc-1"},
                {"pc", "Buero PC"},
                {"plattform", "linux"},
                {"version", "1.0"}};
    }
};

TEST_F(ChatsOrtApp, WartetAufDieAppUndLaeuftDannLokal) {
    fake.antworten({antwort("fertig")});
    test::HttpAntwort a;
    std::thread senden([&] {
        a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                          {.token = token, .koerper = json{{"text", "Hallo"}}.dump()});
    });
    if (!test::warten_bis([&] { return ort() == "pc/app_wartet_pc"; })) {
        senden.join();
        FAIL() << ort() << " " << a.status << " " << a.koerper;
    }
    // While no app is connected the model is not asked.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(fake.anfragen().empty());

    test::AppVerbindung app(port, app_token());
    app.senden(hallo());
    senden.join();
    ASSERT_EQ(a.status, 200) << a.koerper;
    auto rahmen = rahmen_lesen(test::entstuecken(a));
    ASSERT_FALSE(rahmen.empty());
    // The place event comes before any text of the answer.
    EXPECT_EQ(rahmen.front().first, "ort");
    EXPECT_EQ(rahmen.front().second, (json{{"art", "ort"}, {"ort", "pc"}, {"ort_grund", "app_lokal"}}));
    EXPECT_EQ(rahmen.back().first, "ende");
    EXPECT_EQ(ort(), "pc/app_lokal");
    EXPECT_EQ(fake.anfragen().size(), 1u);
}

TEST_F(ChatsOrtApp, AppZuerstBekommtDenLaufStart) {
    fake.antworten({antwort("fertig")});
    test::AppVerbindung app(port, app_token());
    app.senden(hallo());
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT verbunden FROM geraete_status_geraet WHERE geraet='pc-1'") == "1"; }));
    // 130 characters, multi-byte ones among them: the announcement holds the first 120.
    std::string text = "Öffne ";
    while (zeichen_zahl(text) < 130)
        text += "ä";
    auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", text}}.dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(ort(), "pc/nur_lokal");
    auto start = app.warten_auf("lauf.start", std::chrono::seconds(5));
    ASSERT_TRUE(start);
    EXPECT_EQ((*start)["lauf"], wert("SELECT id FROM nachrichten WHERE rolle='ki'"));
    std::string auftrag = (*start)["auftrag"];
    EXPECT_EQ(zeichen_zahl(auftrag), 120u);
    EXPECT_EQ(text.rfind(auftrag, 0), 0u);
    EXPECT_EQ(start->size(), 3u);

    // The place part for the PC and the devices part with the connected app.
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    const std::string system = json::parse(anfragen[0].koerper)["messages"][0]["content"];
    EXPECT_NE(system.find(" Deine Umgebung: `shell` läuft direkt auf dem PC des Nutzers."),
              std::string::npos);
    EXPECT_NE(system.find(" Shell: sh (in der App eingebaut) unter Windows"), std::string::npos);
    EXPECT_NE(
        system.find(" Geräte des Nutzers (Name, Kurzname, Plattform, online oder offline seit wann; das "
                    "Gerät, auf dem der Chat läuft, ist markiert): Buero PC (Kurzname pc, linux, online). "),
        std::string::npos)
        << system;
}

TEST_F(ChatsOrtApp, StoppBeendetDasWarten) {
    fake.antworten({antwort("nie")});
    test::HttpAntwort a;
    std::thread senden([&] {
        a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                          {.token = token, .koerper = json{{"text", "Hallo"}}.dump()});
    });
    // On a failure the answer may still wait for an app: one connecting ends the wait, so that the
    // sending thread can be joined instead of hanging the test.
    auto app_und_ende = [&] {
        test::AppVerbindung app(port, app_token());
        app.senden(hallo());
        senden.join();
    };
    if (!test::warten_bis([&] { return ort() == "pc/app_wartet_pc"; }, std::chrono::seconds(30))) {
        app_und_ende();
        FAIL() << ort() << " " << a.status << " " << a.koerper;
    }
    // The place is stored while the send holds its claim on the chat, before the run enters the
    // registry: a stop from then on finds the claim or the run, never nothing, so one is enough.
    const auto beginn = std::chrono::steady_clock::now();
    const auto stopp = test::anfrage(port, "POST", "/api/v1/chats/c/stopp", {.token = token});
    if (stopp.status != 200 || !json::parse(stopp.koerper, nullptr, false).value("lief", false)) {
        app_und_ende();
        FAIL() << stopp.status << " " << stopp.koerper;
    }
    senden.join();
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, std::chrono::seconds(1));
    EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE rolle='ki'"), "abgebrochen");
    // A device connecting afterwards starts nothing.
    test::AppVerbindung app(port, app_token());
    app.senden(hallo());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(fake.anfragen().empty());
    EXPECT_EQ(ort(), "pc/app_wartet_pc");
}

TEST_F(ChatsOrtApp, NodeOrdnerImSystemtext) {
    // Without the local-content rule the chat's wish for the node stands.
    sql("DELETE FROM einstellungen WHERE schluessel='konto.a.speicher'");
    // The substitute folder stands in for the node: the attachment reaches the chat's node folder.
    test::TempOrdner knoten;
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('node.attrappe_ordner', ' " +
        knoten.pfad().string() + " ')");
    auto hoch = test::anfrage(port, "POST", "/api/v1/anhaenge?name=notiz.txt",
                              {.token = token, .koerper = "abc", .typ = "text/plain"});
    ASSERT_EQ(hoch.status, 201) << hoch.koerper;
    const json anhang = json::parse(hoch.koerper);
    fake.antworten({antwort("fertig")});
    auto a = test::anfrage(
        port, "POST", "/api/v1/chats/c/nachrichten",
        {.token = token, .koerper = json{{"text", "Hallo"}, {"anhaenge", json::array({anhang})}}.dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(ort(), "node/hand");
    const auto auf_knoten = knoten.pfad() / "srv/users/a/live/chats/c" / anhang["pfad"].get<std::string>();
    std::ifstream datei(auf_knoten, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(datei), {}), "abc") << auf_knoten;
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    const std::string system = json::parse(anfragen[0].koerper)["messages"][0]["content"];
    EXPECT_NE(
        system.find(" Dein Arbeitsordner auf der NODE ist /srv/users/a/live/chats/c (bleibt erhalten). Pfade "
                    "relativ dazu angeben. Du siehst nur diesen Ordner, nichts anderes; Pfade außerhalb "
                    "scheitern."),
        std::string::npos)
        << system;
    // No device has ever connected: no devices part.
    EXPECT_EQ(system.find("Geräte des Nutzers"), std::string::npos);

    // A plain chat of the web runs on the server.
    sql("UPDATE chats SET lauf=NULL WHERE id='c'");
    sql("DELETE FROM nachrichten");
    fake.antworten({antwort("fertig")});
    a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                      {.token = token, .koerper = json{{"text", "Hallo"}}.dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(ort(), "server/web");
}

} // namespace

// The run on the PC reaches the user's files through the app that is connected: the model's
// `pc_liste` goes over the device link and the app's listing comes back as the tool result.
TEST_F(ChatsOrtApp, PcListeDesModellsGehtUeberDieApp) {
    fake.antworten({test::aufrufe_strom({{"pc_liste", {{"pfad", "C:/Daten"}}}}), antwort("Zwei Einträge.")});
    json gruss = hallo();
    gruss["faehigkeiten"] = {"pc_dateien"};
    test::FakeApp app(port, app_token(), gruss, [](const json& b) -> std::optional<json> {
        if (b["typ"] != "pc.liste")
            return std::nullopt;
        return test::FakeApp::erfolg(
            b,
            {{"ordner", "C:/Daten"},
             {"gesamt", 1},
             {"eintraege", {{{"pfad", "C:/Daten/a.txt"}, {"groesse", 2048}, {"geaendert", "2026-01-02"}}}}});
    });
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT verbunden FROM geraete_status_geraet WHERE geraet='pc-1'") == "1"; }));
    auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Was liegt in C:/Daten?"}}.dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(ort().substr(0, 3), "pc/");
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_EQ(test::werkzeug_ergebnis(anfragen[1].koerper),
              "Ordner C:/Daten – 1 Einträge:\nC:/Daten/a.txt  (2 KB, geändert 2026-01-02)");
    size_t befehle = 0;
    for (const auto& m : app.empfangen())
        befehle += m.value("typ", "") == "pc.liste";
    EXPECT_EQ(befehle, 1u);
    EXPECT_EQ(wert("SELECT name || ' ' || zustand FROM werkzeug_aufrufe"), "pc_liste fertig");
}
