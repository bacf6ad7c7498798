// A chat answered by the engine on the user's PC, end to end: the real server and the real desktop app
// (in a PID namespace of its own) with a stored catalogue naming the chat test model on emulated cards.
// The server learns the PC's engine from the app's status report, streams the answer of the app's
// engine to the poster and stores it; the dashboard shows the PC's model, unload clears it and the
// switch has the PC repeat its last load; a stop during a stream on two cards ends the PC's run and
// the stored answer there; once the app is gone the next send fails at once on the direct way.
#include "chatmodell.hpp"
#include "db/db.hpp"
#include "hilfen.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include "basis/basis.hpp"
#include "grafik_eintrag.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using desktop_test::vorkommen;

class EngineChatEchterServer : public test::ServerTest {
  protected:
    desktop_test::Xvfb x;
    test::ZuPort direkt; // the engine's own address: nothing answers there
    std::string sitzung;
    fs::path app = ordner.pfad() / "app";
    fs::path daten = app / "install" / "daten";
    fs::path ki = ordner.pfad() / "ki";
    std::unique_ptr<desktop_test::Lauf> pc;

    void SetUp() override {
        // The catalogue the PC stored from earlier downloads, and its model files: the chat model once
        // more under a name of a level the direct mode loads on chosen cards.
        const fs::path modelle = ki / "modelle" / "qwen3.8-27b-unzensiert";
        fs::create_directories(modelle);
        desktop_test::chatmodell_schreiben(modelle / "klein-q8_0.gguf");
        fs::copy_file(modelle / "klein-q8_0.gguf", modelle / "klein-q6_k.gguf");
        const std::string inhalt = desktop_test::lesen(modelle / "klein-q8_0.gguf");
        json liste = json::array();
        for (const std::string id : {"klein-q8_0", "klein-q6_k"})
            liste.push_back({{"id", id},
                             {"dateien",
                              {{{"name", id + ".gguf"},
                                {"bytes", inhalt.size()},
                                {"sha256", basis::sha256_hex(inhalt)}}}}});
        std::ofstream(modelle / "lokale-engine-meta.json")
            << json{{"erlaubt", true}, {"modelle", liste}}.dump();

        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .rolle = "staff", .hauptnutzer = true});
        sitzung = test::sitzung_anlegen(db, {.konto = "a", .id = "s"});
        for (const char* chat : {"c", "c3"})
            test::chat_anlegen(db, {.id = chat, .konto = "a", .anbieter = "engine", .modell = "klein-q8_0"});
        test::chat_anlegen(db, {.id = "c2", .konto = "a", .anbieter = "engine", .modell = "klein-q6_k"});
        db::einstellung_setzen(db, "modell.basis.engine", "http://" + direkt.adresse() + "/v1");
        starten();

        fs::create_directories(daten);
        test::UmgebungSetzen ordner_fuer_registry{"ZELTA_APP_ORDNER", (app / "install").string()};
        desktop_test::grafikkarte_eintragen("PCI\\VEN_1002&DEV_744C&SUBSYS_0E3A1002", "25753026560");
    }
    void TearDown() override { pc.reset(); }

    void app_starten() {
        ASSERT_FALSE(desktop_test::app_koppeln(port, sitzung, app).empty());
        auto u = desktop_test::app_am_server(app, x.anzeige(), port);
        desktop_test::setzen(u, "ZELTA_KI_ORDNER", ki.string());
        desktop_test::setzen(u, "ZELTA_KI_MODELLE", (ki / "modelle").string());
        desktop_test::setzen(u, "ZELTA_KI_KERN", "bibliothek");
        desktop_test::setzen(u, "ZELTA_HIP_KARTEN", "1:24,2:24");
        pc = std::make_unique<desktop_test::Lauf>(
            "/usr/bin/unshare",
            std::vector<std::string>{"--pid", "--fork", "--mount-proc", ZELTA_OS_PROGRAMM}, u);
    }
    std::string ki_wert(const std::string& chat, const std::string& spalte) {
        return wert("SELECT " + spalte + " FROM nachrichten WHERE chat_id='" + chat +
                    "' AND rolle='ki' ORDER BY rowid DESC LIMIT 1");
    }
    // The frames of the poster's answer stream as (event, data) pairs, until "ende" or the time limit.
    struct Rahmen {
        std::string name;
        json daten;
        std::chrono::steady_clock::time_point wann;
    };
    static std::optional<Rahmen> rahmen(test::StromLeser& strom, std::chrono::milliseconds warten) {
        auto r = strom.naechster_rahmen(warten);
        if (!r)
            return std::nullopt;
        Rahmen aus{"", json(), std::chrono::steady_clock::now()};
        std::istringstream zeilen(*r);
        for (std::string zeile; std::getline(zeilen, zeile);) {
            if (zeile.rfind("event: ", 0) == 0)
                aus.name = zeile.substr(7);
            else if (zeile.rfind("data: ", 0) == 0)
                aus.daten = json::parse(zeile.substr(6), nullptr, false);
        }
        return aus;
    }
};

TEST_F(EngineChatEchterServer, PcEngineAntwortetStopptUndFehltNachDemEnde) {
    ASSERT_FALSE(x.anzeige().empty());
    app_starten();
    ASSERT_TRUE(test::warten_bis(
        [&] {
            return vorkommen(desktop_test::lesen(daten / "update-protokoll.log"), "bruecke: verbunden") >= 1;
        },
        std::chrono::seconds(30)))
        << pc->fehlerausgabe();
    const auto verbunden = std::chrono::steady_clock::now();

    // One report interval after the link the chats' catalogue lists the PC's engine with the stored
    // model. Asked once only: the server keeps an engine check's answer for 20 s, so an earlier
    // question would hold the engine offline that long.
    std::this_thread::sleep_until(verbunden + std::chrono::seconds(16));
    json engine;
    const json katalog = json::parse(
        test::anfrage(port, "GET", "/api/v1/modelle", {.token = sitzung}).koerper, nullptr, false);
    if (katalog.is_object())
        for (const json& e : katalog["anbieter"])
            if (e.value("anbieter", "") == "engine")
                engine = e;
    EXPECT_EQ(engine.value("verfuegbar", false), true) << katalog.dump() << "\n" << pc->fehlerausgabe();
    EXPECT_EQ(engine.value("zugang", ""), "engine") << katalog.dump();
    // Of the two models only the one of a level the chats offer is named.
    EXPECT_EQ(engine["modelle"], json{"klein-q6_k"}) << katalog.dump();

    // The first message loads the model on the PC; the answer streams to the poster and is stored
    // as the model's greedy continuation.
    const std::string erwartet = desktop_test::chat_antwort();
    std::string gestromt;
    {
        test::StromLeser poster(port, "/api/v1/chats/c/nachrichten",
                                {.token = sitzung, .koerper = json{{"text", "Hallo, wer bist du?"}}.dump()});
        ASSERT_EQ(poster.status(), 200);
        std::optional<Rahmen> ende;
        for (auto grenze = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             !ende && std::chrono::steady_clock::now() < grenze;)
            if (auto r = rahmen(poster, std::chrono::milliseconds(200))) {
                if (r->name == "text")
                    gestromt += r->daten.value("t", "");
                else if (r->name == "ende")
                    ende = r;
            }
        ASSERT_TRUE(ende) << pc->fehlerausgabe();
        EXPECT_EQ(ende->daten["zustand"], "fertig")
            << ende->daten.dump() << "\nApp laeuft: " << pc->laeuft() << "\n"
            << pc->fehlerausgabe() << "\n"
            << desktop_test::lesen(daten / "update-protokoll.log");
    }
    EXPECT_EQ(gestromt, erwartet);
    EXPECT_EQ(ki_wert("c", "zustand"), "fertig") << ki_wert("c", "fehler");
    EXPECT_EQ(ki_wert("c", "text"), erwartet);
    const int64_t prompt = std::stoll(ki_wert("c", "COALESCE(tokens_ein,0)"));
    std::printf("Eingebauter Prompt mit dem Chat-Testmodell: %lld Token\n", static_cast<long long>(prompt));
    EXPECT_GT(prompt, 1000);
    EXPECT_LT(prompt, 16384);

    // The dashboard shows what the chat loaded on the PC; the unload clears it.
    auto dashboard_lesen = [&] {
        return json::parse(test::anfrage(port, "GET", "/api/v1/direkt/dashboard", {.token = sitzung}).koerper,
                           nullptr, false);
    };
    json dashboard = dashboard_lesen();
    auto entladen_gemeldet = [&] {
        const bool leer = test::warten_bis(
            [&] {
                dashboard = dashboard_lesen();
                return dashboard.is_object() && dashboard.contains("modell") && dashboard["modell"].is_null();
            },
            std::chrono::seconds(20));
        EXPECT_TRUE(leer) << dashboard.dump();
        return leer;
    };
    EXPECT_EQ(dashboard.value("modell", json()), "klein-q8_0") << dashboard.dump();
    const auto entladen = test::anfrage(port, "POST", "/api/v1/direkt/entladen", {.token = sitzung});
    EXPECT_EQ(entladen.status, 200) << entladen.koerper;
    EXPECT_TRUE(entladen_gemeldet());

    // Loaded on both cards, a stop during the stream ends the PC's run; the stored answer ends where
    // the stream stopped.
    const auto laden = test::anfrage(
        port, "POST", "/api/v1/direkt/laden",
        {.token = sitzung, .koerper = json{{"modell", "klein-q6_k"}, {"karten", {"1", "2"}}}.dump()});
    ASSERT_EQ(laden.status, 200) << laden.koerper;
    ASSERT_TRUE(test::warten_bis(
        [&] {
            dashboard = dashboard_lesen();
            return dashboard.is_object() && dashboard.value("modell", json()) == "klein-q6_k" &&
                   dashboard.value("karten", json()).size() == 2;
        },
        std::chrono::seconds(60)))
        << dashboard.dump();
    {
        test::StromLeser poster(port, "/api/v1/chats/c2/nachrichten",
                                {.token = sitzung, .koerper = json{{"text", "Erzähl mehr."}}.dump()});
        ASSERT_EQ(poster.status(), 200);
        std::string vorher;
        bool gestoppt = false;
        std::optional<Rahmen> ende;
        for (auto grenze = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             !ende && std::chrono::steady_clock::now() < grenze;)
            if (auto r = rahmen(poster, std::chrono::milliseconds(200))) {
                if (r->name == "text") {
                    vorher += r->daten.value("t", "");
                    if (!gestoppt) {
                        EXPECT_EQ(
                            test::anfrage(port, "POST", "/api/v1/chats/c2/stopp", {.token = sitzung}).status,
                            200);
                        gestoppt = true;
                    }
                } else if (r->name == "ende")
                    ende = r;
            }
        ASSERT_TRUE(gestoppt);
        ASSERT_TRUE(ende);
        EXPECT_EQ(ende->daten["zustand"], "abgebrochen") << ende->daten.dump();
        const std::string gespeichert = ki_wert("c2", "text");
        EXPECT_LT(gespeichert.size(), erwartet.size()) << gespeichert;
        EXPECT_EQ(erwartet.rfind(gespeichert, 0), 0u) << gespeichert;
    }
    // The PC runs nothing any more.
    EXPECT_TRUE(test::warten_bis(
        [&] {
            dashboard = dashboard_lesen();
            return dashboard.is_object() && dashboard.value("laufend", json(-1)) == 0;
        },
        std::chrono::seconds(10)))
        << dashboard.dump();

    // Unloaded, the switch has the PC repeat its last load: the same model on both cards again.
    ASSERT_EQ(test::anfrage(port, "POST", "/api/v1/direkt/entladen", {.token = sitzung}).status, 200);
    ASSERT_TRUE(entladen_gemeldet());
    const auto an = test::anfrage(port, "POST", "/api/v1/direkt/an", {.token = sitzung});
    ASSERT_EQ(an.status, 200) << an.koerper;
    EXPECT_EQ(json::parse(an.koerper)["modell"], "klein-q6_k") << an.koerper;
    EXPECT_EQ(json::parse(an.koerper)["karten"], json({"1", "2"})) << an.koerper;
    EXPECT_EQ(wert("SELECT COUNT(*) FROM protokoll WHERE aktion='engine_an' AND ziel='klein-q6_k'"), "1");
    EXPECT_TRUE(test::warten_bis(
        [&] {
            dashboard = dashboard_lesen();
            return dashboard.is_object() && dashboard.value("modell", json()) == "klein-q6_k";
        },
        std::chrono::seconds(60)))
        << dashboard.dump();

    // With the app ended (and its link gone from the server) the next send fails at once on the direct
    // way to the engine's own address.
    pc.reset();
    EXPECT_TRUE(test::warten_bis(
        [&] {
            const json s = json::parse(
                test::anfrage(port, "GET", "/api/v1/bedienen/geraet/status", {.token = sitzung}).koerper,
                nullptr, false);
            return s.is_object() && s.value("verbunden", true) == false;
        },
        std::chrono::seconds(10)));
    const auto los = std::chrono::steady_clock::now();
    const auto gesendet = test::anfrage(port, "POST", "/api/v1/chats/c3/nachrichten",
                                        {.token = sitzung, .koerper = json{{"text", "Noch da?"}}.dump()});
    EXPECT_EQ(gesendet.status, 200) << gesendet.koerper;
    EXPECT_TRUE(
        test::warten_bis([&] { return ki_wert("c3", "zustand") != "laeuft"; }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - los, std::chrono::seconds(5));
    EXPECT_EQ(ki_wert("c3", "zustand"), "fehler");
    EXPECT_EQ(ki_wert("c3", "fehler"), "ZELTA Engine gerade nicht erreichbar – später erneut versuchen.");
    const std::string zeilen = server->ausgabe() + server->fehlerausgabe();
    EXPECT_NE(zeilen.find("chat c3: engine anbieter_netz: Anbieter nicht erreichbar: "), std::string::npos)
        << zeilen;
}

} // namespace
