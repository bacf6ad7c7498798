// The engine texts, the command detection, and the chat command route on the real server against
// a fake engine service on loopback that answers per path and logs every request.
#include "erweiterungen/erweiterungen.hpp"
#include "fake_engine.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using nlohmann::json;

TEST(EngineTexte, KartenUndModell) {
    const json status = {{"grenzeGB", 24},
                         {"modell", "m1"},
                         {"karten",
                          {{{"nr", 0}, {"belegtGB", 12.34}, {"gesamtGB", 24}, {"tempC", 45.26}},
                           {{"bus", 1}, {"belegtGB", "3,5"}},
                           {{"nr", 2}}}}};
    EXPECT_EQ(erweiterungen::engine_stand_text(status), "Grafikkarten:\n"
                                                        "- Karte 0: 12,3 von 24,0 GB belegt (51 %), 45,3 °C\n"
                                                        "- Karte 1: 3,5 von 24,0 GB belegt (15 %)\n"
                                                        "- Karte 2: kein Wert\n"
                                                        "Modell geladen: m1.");
    struct Fall {
        json status;
        std::string text;
    };
    const std::vector<Fall> faelle{
        {json("x"), "Grafikkarten:\n- Die Engine meldet keine Karten.\nKein Modell geladen."},
        {{{"modell", ""}, {"karten", json::array()}},
         "Grafikkarten:\n- Die Engine meldet keine Karten.\nKein Modell geladen."},
        {{{"modell", "m"}, {"karten", "nein"}},
         "Grafikkarten:\n- Die Engine meldet keine Karten.\nModell geladen: m."},
        // No total: no share; a total of 0 holds against the fallback.
        {{{"karten", {{{"nr", 1}, {"belegtGB", 2}}}}},
         "Grafikkarten:\n- Karte 1: 2,0 GB belegt\nKein Modell geladen."},
        {{{"grenzeGB", 24}, {"karten", {{{"nr", 1}, {"belegtGB", 2}, {"gesamtGB", 0}}}}},
         "Grafikkarten:\n- Karte 1: 2,0 GB belegt\nKein Modell geladen."},
        // 1.0 is no integer label; "temperatur" counts only without "tempC".
        {{{"karten", {{{"nr", 1.0}, {"temperatur", 50}}}}},
         "Grafikkarten:\n- Karte ?: kein Wert, 50,0 °C\nKein Modell geladen."},
        {{{"karten", {{{"nr", 3}, {"tempC", 40}, {"temperatur", 50}}, 7}}},
         "Grafikkarten:\n- Karte 3: kein Wert, 40,0 °C\n- Karte ?: kein Wert\nKein Modell geladen."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(erweiterungen::engine_stand_text(f.status), f.text) << f.status.dump();
}

TEST(EngineTexte, PcZahlenUndBus3) {
    struct Fall {
        std::optional<json> werte;
        std::string text;
    };
    const std::vector<Fall> faelle{
        {json{
             {"cpuTempC", 54}, {"cpu", {{"last", 37.4}}}, {"ram", {{"belegtGB", 12.26}, {"gesamtGB", 31.9}}}},
         "PC: CPU 54,0 °C, CPU-Last 37 %, RAM 12,3 von 31,9 GB."},
        {json{{"cpuTempC", nullptr}, {"cpuLast", 49.5}, {"ramBelegtGB", 3}}, "PC: CPU-Last 50 %."},
        {json{{"cpu_temp", "61,25"}, {"ramBelegtGB", 0.25}, {"ramGesamtGB", 0.35}},
         "PC: CPU 61,2 °C, RAM 0,2 von 0,3 GB."},
        {json(nullptr), "PC-Werte: keine bekannten Werte gemeldet."},
        {json::object(), "PC-Werte: keine bekannten Werte gemeldet."},
        {std::nullopt, "PC-Werte: der verbundene Rechner meldet keine (Engine aus oder kein /v1/pc)."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(erweiterungen::pc_stand_text(f.werte), f.text) << (f.werte ? f.werte->dump() : "keine");

    const std::vector<std::pair<json, std::optional<double>>> zahlen{
        {json("12,5"), 12.5}, {json(" 7 "), 7.0},    {json("1,5e3"), 1500.0}, {json(3), 3.0},
        {json("12 GB"), {}},  {json("1.234,5"), {}}, {json(""), {}},          {json(true), {}},
        {json(nullptr), {}},  {json("0x10"), {}},    {json("+2"), 2.0},       {json("-.5"), -0.5},
    };
    for (const auto& [wert, erwartet] : zahlen)
        EXPECT_EQ(erweiterungen::zahl_aus_wert(wert), erwartet) << wert.dump();

    for (const auto* ja : {"Bus 3", "GPU-3", "karte:3", "card_3", "bus3", "Lade auf Karte 3.", "KARTE : 3"})
        EXPECT_TRUE(erweiterungen::nennt_bus3(ja)) << ja;
    for (const auto* nein : {"bus 30", "bus 13", "Karte 2", "Busse 3", "3 Karten", "Übus 3", "bus 3a"})
        EXPECT_FALSE(erweiterungen::nennt_bus3(nein)) << nein;
}

TEST(EngineBefehle, Erkennen) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> faelle{
        {"Lade die Engine", "laden"},
        {"ENGINE LADEN", "laden"},
        {"engine unload", "entladen"},
        {"Modell freigeben", "entladen"},
        {"Modell ausladen", "entladen"},
        {"Modell herunterladen", "laden"},
        {"engine download", "laden"},
        {"lade", std::nullopt},
        {"entladen", std::nullopt},
        {"Wie heiß ist der Prozessor?", "cpu"},
        {"wie warm ist die CPU?", "cpu"},
        {"Wie voll ist der VRAM?", "karten"},
        {"Engine status", "stand"},
        {"Läuft das Modell?", "stand"},
        {"Ist die Engine bereit?", "stand"},
        {"wie geht es der engine", "stand"},
        {"Wie ist der Stand?", std::nullopt},
        {"Engine temperatur", "cpu"},
        {"", std::nullopt},
    };
    for (const auto& [text, erwartet] : faelle)
        EXPECT_EQ(engine_befehle::befehl_erkennen(text), erwartet) << text;
}

class EngineBefehlRoute : public test::ServerTest {
  protected:
    test::FakeEngine engine;
    std::string token, token_g, token_n;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a", .rolle = "staff", .hauptnutzer = true});
            test::konto_anlegen(db, {.id = "g"});
            test::konto_anlegen(db, {.id = "n"});
            token = test::sitzung_anlegen(db, {.konto = "a", .id = "s"});
            token_g = test::sitzung_anlegen(db, {.konto = "g", .id = "sg"});
            token_n = test::sitzung_anlegen(db, {.konto = "n", .id = "sn"});
            db.exec("INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_von, erteilt_at) VALUES "
                    "('g', 'engine.modell', 'klein-q4', 'a', 't')");
            db::einstellung_setzen(db, "modell.basis.engine", engine.basis() + "/v1");
            db::einstellung_setzen(db, "modell.liste.engine", R"(["klein-q4_k_m"])");
        }
        engine.setzen(
            "/v1/status", 200,
            {{"modell", "klein-q4_k_m"}, {"karten", {{{"nr", 0}, {"belegtGB", 8}, {"gesamtGB", 24}}}}});
        engine.setzen("/v1/pc", 200,
                      {{"cpuTempC", 54}, {"cpuLast", 12}, {"ramBelegtGB", 12.26}, {"ramGesamtGB", 31.9}});
        engine.setzen("/v1/laden", 200, {{"status", "laedt"}});
        engine.setzen("/v1/entladen", 200, json::object());
        starten();
    }
    void TearDown() override {
        if (HasFailure() && server)
            std::cerr << "SERVER:" << server->fehlerausgabe() << server->ausgabe() << "\n";
    }
    test::HttpAntwort befehl(const std::string& mit, const json& koerper) {
        return test::anfrage(port, "POST", "/api/v1/engine/befehl",
                             {.token = mit, .koerper = koerper.dump()});
    }
    json json_von(const test::HttpAntwort& a) { return json::parse(a.koerper, nullptr, false); }
    int64_t protokoll(const std::string& aktion) {
        return zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='" + aktion +
                    "' AND konto_id='a' AND wer='a'");
    }
};

TEST_F(EngineBefehlRoute, LadenFragtZuerstDannLaedtUndProtokolliert) {
    auto frage = befehl(token, {{"text", "Engine laden"}});
    EXPECT_EQ(frage.status, 200);
    EXPECT_EQ(json_von(frage),
              (json{{"art", "laden"}, {"braucht_bestaetigung", true}, {"text", "Engine wirklich laden?"}}));
    EXPECT_TRUE(engine.anfragen().empty());
    EXPECT_EQ(protokoll("engine_laden"), 0);

    auto geladen = befehl(token, {{"text", "Engine laden"}, {"bestaetigt", true}});
    EXPECT_EQ(geladen.status, 200) << geladen.koerper;
    EXPECT_EQ(json_von(geladen),
              (json{{"art", "laden"}, {"ok", true}, {"text", "Engine lädt klein-q4_k_m (laedt)."}}));
    auto log = engine.anfragen();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].methode, "POST");
    EXPECT_EQ(log[0].pfad, "/v1/laden");
    EXPECT_EQ(json::parse(log[0].koerper), (json{{"modell", "klein-q4_k_m"}}));
    EXPECT_EQ(protokoll("engine_laden"), 1);

    auto entladen = befehl(token, {{"text", "Modell entladen"}, {"bestaetigt", true}});
    EXPECT_EQ(json_von(entladen),
              (json{{"art", "entladen"},
                    {"ok", true},
                    {"text", "Engine entlädt das Modell, der Grafikspeicher wird frei."}}));
    log = engine.anfragen();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].pfad, "/v1/entladen");
    EXPECT_EQ(log[1].koerper, "{}");
    EXPECT_EQ(protokoll("engine_entladen"), 1);

    // A refusal with a long reason keeps its first 200 characters; one without says "unbekannt".
    engine.setzen("/v1/laden", 409, {{"fehler", std::string(300, 'x')}});
    auto abgelehnt = befehl(token, {{"text", "Engine laden"}, {"bestaetigt", true}});
    EXPECT_EQ(abgelehnt.status, 502);
    EXPECT_EQ(json_von(abgelehnt), (json{{"fehler", "engine_fehler"},
                                         {"meldung", "Engine lehnt ab (409): " + std::string(200, 'x')}}));
    engine.setzen("/v1/laden", 409, json::array());
    EXPECT_EQ(json_von(befehl(token, {{"text", "Engine laden"}, {"bestaetigt", true}}))["meldung"],
              "Engine lehnt ab (409): unbekannt");

    // A first engine model above Q6 is never sent, and the row is written all the same.
    sql(R"(UPDATE einstellungen SET wert='["gross-q8_0"]' WHERE schluessel='modell.liste.engine')");
    const auto vorher = engine.anfragen().size();
    auto q8 = befehl(token, {{"text", "Engine laden"}, {"bestaetigt", true}});
    EXPECT_EQ(q8.status, 502);
    EXPECT_EQ(json_von(q8)["meldung"], "Nur Q6 und darunter, und nie Bus 3 (Spielkarte).");
    EXPECT_EQ(engine.anfragen().size(), vorher);
    EXPECT_EQ(protokoll("engine_laden"), 4);
}

TEST_F(EngineBefehlRoute, StandCpuUndRechte) {
    auto cpu = befehl(token, {{"text", "wie warm ist die CPU?"}});
    EXPECT_EQ(cpu.status, 200) << cpu.koerper;
    EXPECT_EQ(json_von(cpu), (json{{"art", "cpu"},
                                   {"ok", true},
                                   {"text", "PC: CPU 54,0 °C, CPU-Last 12 %, RAM 12,3 von 31,9 GB."}}));
    auto stand = befehl(token_g, {{"text", "Engine status"}});
    EXPECT_EQ(stand.status, 200) << stand.koerper;
    EXPECT_EQ(json_von(stand)["text"],
              "Grafikkarten:\n- Karte 0: 8,0 von 24,0 GB belegt (33 %)\nModell geladen: "
              "klein-q4_k_m.\nPC: CPU 54,0 °C, CPU-Last 12 %, RAM 12,3 von 31,9 GB.");
    // The card report asks nothing of the PC values.
    const auto vorher = engine.anfragen().size();
    EXPECT_EQ(json_von(befehl(token, {{"text", "Wie voll ist der VRAM?"}}))["art"], "karten");
    auto log = engine.anfragen();
    ASSERT_EQ(log.size(), vorher + 1);
    EXPECT_EQ(log.back().pfad, "/v1/status");

    struct Fall {
        std::string mit, text;
        int status;
        json koerper;
    };
    const std::vector<Fall> faelle{
        {token_n, "hallo", 200, {{"art", "unbekannt"}}},
        {token_n,
         "gpu",
         403,
         {{"fehler", "engine_nur_owner"},
          {"meldung", "Die ZELTA Engine ist nur für den Hauptnutzer freigegeben."}}},
        {token_g,
         "Engine laden",
         403,
         {{"fehler", "engine_nur_owner"}, {"meldung", "Laden und Entladen darf nur der Hauptnutzer."}}},
        {token_g,
         "Engine auf Bus 3 laden",
         403,
         {{"fehler", "engine_nur_owner"}, {"meldung", "Laden und Entladen darf nur der Hauptnutzer."}}},
        {token,
         "Engine auf Bus 3 laden",
         400,
         {{"fehler", "engine_bus3"}, {"meldung", "Bus 3 ist die Spielkarte und wird nie benutzt."}}},
        {token, "", 200, {{"art", "unbekannt"}}},
    };
    for (const auto& f : faelle) {
        auto a = befehl(f.mit, {{"text", f.text}});
        EXPECT_EQ(a.status, f.status) << f.text;
        EXPECT_EQ(json_von(a), f.koerper) << f.text;
    }
    // Bodies the reader refuses before the handler.
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/engine/befehl", {.token = token, .koerper = "{}"}).status,
              422);
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/engine/befehl",
                            {.token = token, .koerper = R"({"text":"x","bestaetigt":"ja"})"})
                  .status,
              422);
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/engine/befehl",
                            {.token = token, .koerper = R"({"text":"x"})", .typ = "text/plain"})
                  .status,
              415);

    // The engine down: a status question answers 503; the PC values alone still answer "cpu".
    engine.setzen("/v1/status", 503, {{"fehler", "laedt"}});
    auto aus = befehl(token, {{"text", "Engine status"}});
    EXPECT_EQ(aus.status, 503);
    EXPECT_EQ(json_von(aus),
              (json{{"fehler", "engine_aus"},
                    {"meldung", "Die ZELTA Engine ist gerade nicht erreichbar (PC aus oder Engine nicht "
                                "gestartet)."}}));
    EXPECT_EQ(befehl(token, {{"text", "CPU?"}}).status, 200);
    // A configured PC address replaces /v1/pc, even when it does not answer.
    engine.setzen("/v1/status", 200, {{"modell", ""}});
    test::ZuPort zu;
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('engine.pc_url', 'http://" + zu.adresse() +
        "/werte')");
    const auto bis = engine.anfragen().size();
    EXPECT_EQ(json_von(befehl(token, {{"text", "cpu"}}))["text"],
              "PC-Werte: der verbundene Rechner meldet keine (Engine aus oder kein /v1/pc).");
    log = engine.anfragen();
    ASSERT_EQ(log.size(), bis + 1);
    EXPECT_EQ(log.back().pfad, "/v1/status");
    sql("UPDATE einstellungen SET wert='" + engine.basis() + "/v1/pc' WHERE schluessel='engine.pc_url'");
    EXPECT_EQ(json_von(befehl(token, {{"text", "cpu"}}))["text"],
              "PC: CPU 54,0 °C, CPU-Last 12 %, RAM 12,3 von 31,9 GB.");
}

} // namespace
