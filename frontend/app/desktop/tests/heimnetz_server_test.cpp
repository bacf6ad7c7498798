// The home network end to end: the real server (a cloud server whose fake provider's model calls the
// `heimnetz` tool) relays the tool's jobs to the real desktop app, paired through the server's route;
// the app fetches each job, runs it on this PC and posts its result, which reaches the model. The
// server's engine route goes the same way.
#include "cloud_chat.hpp"
#include "hilfen.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class HeimnetzEchterServer : public test::CloudChatTest {
  protected:
    desktop_test::Xvfb x;
    std::unique_ptr<desktop_test::Lauf> app;
    fs::path daten = ordner.pfad() / "app" / "install" / "daten";
    fs::path arbeit = ordner.pfad() / "app" / "heim" / "zelta-arbeit";
    int gesendet = 0;

    void SetUp() override {
        LokalChatTest::SetUp();
        sql("UPDATE konten SET rolle='staff', hauptnutzer=1 WHERE id='a'");
        in_der_cloud_starten();
    }
    void TearDown() override {
        app.reset();
        LokalChatTest::TearDown();
    }

    // Pairs a PC on the server and starts the app with that pairing and these settings; the app runs in
    // a PID namespace of its own, so whatever it ends by name is only its own.
    void app_starten(json einstellungen) {
        const auto gekoppelt = test::anfrage(port, "POST", "/api/v1/heimnetz/koppeln",
                                             {.token = token, .koerper = json{{"name", "Büro PC"}}.dump()});
        ASSERT_EQ(gekoppelt.status, 200) << gekoppelt.koerper;
        const std::string server = "http://127.0.0.1:" + std::to_string(port);
        einstellungen["server"] = server;
        einstellungen["token"] = json::parse(gekoppelt.koerper)["token"];
        fs::create_directories(daten);
        std::ofstream(daten / "heimnetz.json") << einstellungen.dump();
        auto u = desktop_test::app_umgebung(ordner.pfad() / "app", x.anzeige());
        desktop_test::setzen(u, "ZELTA_BASIS", server); // the window shows the server: no own server child
        desktop_test::setzen(u, "ZELTA_INSTANZ_PORT", "0");
        desktop_test::setzen(u, "ZELTA_KI_KERN", "bibliothek");
        desktop_test::setzen(u, "COMPUTERNAME", "Büro PC");
        app = std::make_unique<desktop_test::Lauf>(
            "/usr/bin/unshare",
            std::vector<std::string>{"--pid", "--fork", "--mount-proc", ZELTA_OS_PROGRAMM}, u);
        json status;
        ASSERT_TRUE(test::warten_bis(
            [&] {
                status = json::parse(
                    test::anfrage(port, "GET", "/api/v1/heimnetz/status", {.token = token}).koerper, nullptr,
                    false);
                return status.is_object() && status.value("pc", json()) == "Büro PC";
            },
            std::chrono::seconds(30)))
            << status.dump() << "\n"
            << app->fehlerausgabe();
    }

    static test::Skript runde(std::vector<json> chunks) {
        chunks.push_back(
            {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
        test::Skript s;
        s.kopf = {{"Content-Type", "text/event-stream"}};
        s.stuecke = {test::sse_openai(chunks)};
        return s;
    }
    // The model calls the tool with these arguments, then answers; the tool's result as stored.
    std::string werkzeug(const json& args) {
        const json aufruf = {{"index", 0},
                             {"id", "call_" + std::to_string(gesendet)},
                             {"type", "function"},
                             {"function", {{"name", "heimnetz"}, {"arguments", args.dump()}}}};
        fake.antworten(
            {runde({{{"choices", {{{"delta", {{"tool_calls", {aufruf}}}}}}}},
                    {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}}),
             runde({{{"choices", {{{"delta", {{"content", "OK."}}}}}}}})});
        const auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                                     {.token = token, .koerper = json{{"text", "Heimnetz bitte"}}.dump()});
        EXPECT_EQ(a.status, 200) << a.koerper;
        ++gesendet;
        EXPECT_TRUE(test::warten_bis(
            [&] {
                return zahl("SELECT COUNT(*) FROM nachrichten WHERE rolle='ki' AND zustand='fertig'") ==
                       gesendet;
            },
            std::chrono::seconds(60)))
            << app->fehlerausgabe();
        return wert(
            "SELECT zustand || '|' || COALESCE(ergebnis, '') FROM werkzeug_aufrufe WHERE name='heimnetz' "
            "ORDER BY rowid DESC LIMIT 1");
    }
    std::vector<std::string> protokoll() {
        std::vector<std::string> z;
        for (const auto& zeile : desktop_test::zeilen_von(daten / "heimnetz-protokoll.log"))
            z.push_back(desktop_test::ohne_zeit(zeile));
        return z;
    }
};

TEST_F(HeimnetzEchterServer, AppHoltAuftraegeDesWerkzeugsUndMeldetErgebnisse) {
    ASSERT_FALSE(x.anzeige().empty());
    app_starten({{"shell_an", true}});
    fs::create_directories(arbeit);
    std::ofstream(arbeit / "notiz.txt") << "x";

    EXPECT_EQ(werkzeug({{"aktion", "shell"}, {"befehl", "ls"}}),
              "fertig|über PC Büro PC im Heimnetz:\nExit 0\nnotiz.txt\n");
    EXPECT_EQ(
        werkzeug({{"aktion", "shell"}, {"befehl", "touch neu.txt"}}),
        "fehler|über PC Büro PC im Heimnetz – Fehler: Schreibender Befehl ohne Freigabe am PC – abgelehnt.");
    EXPECT_FALSE(fs::exists(arbeit / "neu.txt"));
    EXPECT_EQ(protokoll(),
              (std::vector<std::string>{
                  "gelaufen | ls | lesend: Exit 0 notiz.txt ",
                  "abgelehnt | touch neu.txt | Schreibender Befehl ohne Freigabe am PC – abgelehnt."}));
    const std::string gemessen = werkzeug({{"aktion", "messen"}});
    EXPECT_TRUE(gemessen.starts_with("fertig|über PC Büro PC im Heimnetz:\nUhrzeit: ")) << gemessen;
    EXPECT_NE(gemessen.find("\nPC-Name: Büro PC\nProzessor: "), std::string::npos) << gemessen;

    // The engine route relays an engine job to the same app; its engine answers with its load state.
    const auto stand = test::anfrage(port, "GET", "/api/v1/engine/pc/stand", {.token = token});
    EXPECT_EQ(stand.status, 200) << stand.koerper;
    EXPECT_EQ(json::parse(stand.koerper, nullptr, false), (json{{"modell", nullptr}, {"zustand", "leer"}}));
}

} // namespace
