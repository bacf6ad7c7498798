// The direct engine mode's routes on the real server over loopback, with its SQLite file, against
// the fake engine service: dashboard, loading, unloading, the switch with its home-network start
// job, the status reads, engine model grants and the owner's pool and provider switches.
#include "db/db.hpp"
#include "engine/fake_engine.hpp"
#include "fake_pc.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

const json VERBOTEN = {{"fehler", "verboten"}, {"meldung", "Dafür fehlt dir das Recht."}};
const char* ENGINE_AUS = "Die ZELTA Engine ist gerade nicht erreichbar.";

class DirektRouten : public test::ServerTest {
  protected:
    test::FakeEngine engine;
    std::string owner, staff, mitglied, entwickler;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db,
                                {.id = "o", .anzeigename = "Owner", .rolle = "staff", .hauptnutzer = true});
            test::konto_anlegen(db, {.id = "st", .anzeigename = "Staff", .rolle = "staff"});
            test::konto_anlegen(db, {.id = "m", .anzeigename = "Mia"});
            test::konto_anlegen(db, {.id = "d", .anzeigename = "Dev"});
            test::konto_anlegen(db, {.id = "g", .anzeigename = "Gesperrt", .gesperrt_at = "t"});
            owner = test::sitzung_anlegen(db, {.konto = "o"});
            staff = test::sitzung_anlegen(db, {.konto = "st"});
            mitglied = test::sitzung_anlegen(db, {.konto = "m"});
            entwickler = test::sitzung_anlegen(db, {.konto = "d"});
            db.exec("INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_at) VALUES "
                    "('d', 'engine.dev', '', 't'), ('g', 'engine.dev', '', 't')");
            db::einstellung_setzen(db, "modell.basis.engine", engine.basis());
            db::einstellung_setzen(db, "modell.liste.engine", R"(["klein-q4_k_m","gross-q6_k"])");
        }
        starten({{"ZELTA_ENGINE_START_PAUSE_MS", "10"}});
    }
    void TearDown() override {
        if (HasFailure() && server)
            std::cerr << "SERVER:" << server->fehlerausgabe() << server->ausgabe() << "\n";
        server.reset();
    }

    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel, const std::string& token,
                            const std::string& koerper = "") {
        return test::anfrage(port, methode, ziel, {.token = token, .koerper = koerper});
    }
    static json body(const test::HttpAntwort& a) { return json::parse(a.koerper, nullptr, false); }
    int64_t protokoll(const std::string& aktion) {
        return zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='" + aktion + "'");
    }
};

// A status in several dialects at once: nested groups and flat fields, German and English names,
// numbers as texts with a decimal comma.
const char* GEMISCHT = R"({
  "modell": "klein-q4_k_m",
  "karten": [
    {"bus": "1", "name": "RX A", "vramGB": "24", "belegt_gb": "0,5", "util": 12, "temperatur": "55,5"},
    {"nr": 2, "gesamtGB": 24, "belegtGB": 30, "freiGB": null, "lastProzent": "97"}
  ],
  "tokS": {"pp": "812,5"},
  "tgTokS": 41,
  "wartend": "2",
  "running": 1,
  "mtp": {"trefferquote": "x"},
  "mtpTrefferquote": 0.75,
  "kontext": {"belegt": 9000, "max": 8192},
  "fehler": ["Karte 2 heiß", 4, ""],
  "moe": {"aktiv": false}
})";

TEST_F(DirektRouten, DashboardFasstJedenDialektZusammen) {
    engine.setzen("GET /v1/status", 200, GEMISCHT);
    auto a = rufen("GET", "/api/v1/direkt/dashboard", owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    const json erwartet = {{"fehler", {"Karte 2 heiß", ""}},
                           {"grund", nullptr},
                           {"karten",
                            {{{"belegt_gb", 0.5},
                              {"frei_gb", 23.5},
                              {"gesamt_gb", 24.0},
                              {"id", "1"},
                              {"last", 12.0},
                              {"name", "RX A"},
                              {"temp_c", 55.5}},
                             {{"belegt_gb", 30.0},
                              {"frei_gb", 0.0},
                              {"gesamt_gb", 24.0},
                              {"id", "2"},
                              {"last", 97.0},
                              {"name", nullptr},
                              {"temp_c", nullptr}}}},
                           {"kontext", {{"belegt", 9000.0}, {"fuellung", 100.0}, {"max", 8192.0}}},
                           {"laufend", 1.0},
                           {"modell", "klein-q4_k_m"},
                           {"mtp_trefferquote", 0.75},
                           {"nicht_gemeldet", json::array()},
                           {"tok_s", {{"schreiben", 41.0}, {"vorlesen", 812.5}}},
                           {"verbunden", true},
                           {"warteschlange", 2.0}};
    EXPECT_EQ(body(a), erwartet);
    // Written as floats and with the keys in byte order.
    EXPECT_NE(a.koerper.find(R"("laufend":1.0,"modell")"), std::string::npos) << a.koerper;

    engine.setzen("GET /v1/status", 200, R"({"tokS": {"vorlesen": "0,5"}})");
    EXPECT_EQ(body(rufen("GET", "/api/v1/direkt/dashboard", owner))["nicht_gemeldet"],
              (json{"karten", "warteschlange", "laufend", "mtp", "kontext"}));

    struct Fall {
        int status;
        std::string koerper;
        std::string grund;
    };
    for (const auto& fall :
         std::vector<Fall>{{200, R"({"verbunden":false})", "Keine Engine verbunden."},
                           {200, R"({"verbunden":false,"grund":"PC schläft"})", "PC schläft"},
                           {503, R"({"verbunden":true})", "Die Engine antwortet mit 503."}}) {
        engine.setzen("GET /v1/status", fall.status, fall.koerper);
        EXPECT_EQ(body(rufen("GET", "/api/v1/direkt/dashboard", owner)),
                  (json{{"grund", fall.grund}, {"verbunden", false}}))
            << fall.koerper;
    }
    // "verbunden" false counts only with status 200.
    engine.setzen("GET /v1/status", 204, "");
    EXPECT_EQ(body(rufen("GET", "/api/v1/direkt/dashboard", owner))["verbunden"], true);

    engine.aus(true);
    a = rufen("GET", "/api/v1/direkt/dashboard", owner);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(
        a.koerper,
        R"({"grund":"Keine Engine verbunden (PC aus oder Engine nicht gestartet).","verbunden":false})");

    // Staff without the main-user flag and the holder of "engine.dev" do not see the dashboard.
    engine.leeren();
    for (const auto& token : {staff, entwickler}) {
        a = rufen("GET", "/api/v1/direkt/dashboard", token);
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(body(a), VERBOTEN);
    }
    EXPECT_TRUE(engine.anfragen().empty());
}

TEST_F(DirektRouten, LadeTabelle) {
    const std::string karten =
        R"({"karten":[{"bus":"1","belegtGB":0.2},{"bus":"2"},{"bus":"3","belegtGB":3.46}],
                                   "moe":{"aktiv":false}})";
    const std::string moe =
        R"({"karten":[{"bus":"1"},{"bus":"2"},{"bus":"3"}],"moe":{"aktiv":true,"karten":[2,1]}})";
    const std::string stufen_passen_nicht =
        R"({"fassungen":[{"stufe":"Q8","passt":false},{"stufe":"Q4","passt":false,"grund":"zu groß"}]})";
    const std::string lang(400, 'x');
    struct Fall {
        const char* name;
        std::string koerper;
        std::string status = "";        // empty: the cards above
        std::string laden_antwort = ""; // empty: 200 {}
        int laden_status = 200;
        int erwartet_status = 200;
        std::string code = "";
        std::string meldung = "";
        std::string gesendet = ""; // the load body the engine got
        std::string frage = "";    // the level question asked, if any
    };
    const std::vector<Fall> faelle{
        {.name = "bereinigte Karten, Stufe aus dem Namen",
         .koerper = R"({"modell":"klein-q4_k_m","karten":[" 1 ","1","","2"]})",
         .gesendet = R"({"karten":["1","2"],"modell":"klein-q4_k_m","stufe":"Q4","tensor_parallel":true})"},
        {.name = "Stufe erfragt mit Kontext",
         .koerper = R"({"modell":"klein","karten":["2"],"kontext":32768})",
         .laden_antwort = R"({"status":"geladen","karten":null})",
         .gesendet =
             R"({"karten":["2"],"kontext":32768,"modell":"klein","stufe":"Q5","tensor_parallel":false})",
         .frage = "GET /v1/status?kontext=32768"},
        {.name = "Stufe der Anfrage",
         .koerper = R"({"modell":"klein-q4_k_m","karten":["1"],"stufe":" q4_k_m "})",
         .gesendet = R"({"karten":["1"],"modell":"klein-q4_k_m","stufe":"Q4_K_M","tensor_parallel":false})"},
        {.name = "8 Bit gesperrt",
         .koerper = R"({"modell":"x-Q8_0","karten":["1"]})",
         .erwartet_status = 409,
         .code = "engine_stufe_gesperrt",
         .meldung = "Dieses Modell ist nicht ladbar (nur Q6 und darunter)."},
        {.name = "Kontext 511",
         .koerper = R"({"modell":"klein-q4_k_m","karten":["1"],"kontext":511})",
         .erwartet_status = 409,
         .code = "engine_kontext_ungueltig",
         .meldung = "Kontext nur 512 bis 200000 Token."},
        {.name = "belegte Karte",
         .koerper = R"({"modell":"klein-q4_k_m","karten":["3"]})",
         .erwartet_status = 409,
         .code = "karte_belegt",
         .meldung = "Karte Bus 3 ist belegt (3.5 GB). Erst entladen."},
        {.name = "MoE-Karten",
         .koerper = R"({"modell":"klein-q4_k_m","karten":["1","2","3"]})",
         .status = moe,
         .erwartet_status = 409,
         .code = "karten_moe",
         .meldung = "Karten belegt durch MoE (1, 2)."},
        {.name = "unbekannte Karte",
         .koerper = R"({"modell":"klein-q4_k_m","karten":["9"]})",
         .erwartet_status = 409,
         .code = "karte_unbekannt",
         .meldung = "Karte Bus 9 meldet die Engine nicht."},
        {.name = "Stufenfrage abgelehnt",
         .koerper = R"({"modell":"klein","karten":["1","2"]})",
         .erwartet_status = 409,
         .code = "engine_laden_fehler",
         .meldung =
             "Kontext 8192 passt auf Bus 1+2 mit keiner Stufe (Q8: passt nicht; Q4: zu groß). Kleineren "
             "Kontext oder mehr Karten wählen.",
         .frage = "GET /v1/status?kontext=8192"},
        {.name = "Stufe bf16",
         .koerper = R"({"modell":"klein","karten":["1"],"stufe":"bf16"})",
         .erwartet_status = 400,
         .code = "engine_qstufe",
         .meldung = "Stufe ungültig."},
        {.name = "Engine lehnt ab",
         .koerper = R"({"modell":"klein-q4_k_m","karten":["1"]})",
         .laden_antwort = json{{"fehler", lang}}.dump(),
         .laden_status = 507,
         .erwartet_status = 502,
         .code = "engine_laden_fehler",
         .meldung = "Die Engine konnte das Modell nicht laden (507): " + std::string(300, 'x'),
         .gesendet = R"({"karten":["1"],"modell":"klein-q4_k_m","stufe":"Q4","tensor_parallel":false})"},
        {.name = "Modellname als Pfad",
         .koerper = R"({"modell":"../x-q4","karten":["1"]})",
         .erwartet_status = 400,
         .code = "engine_modell",
         .meldung = "Modellname ungültig (1–120 Zeichen: Buchstaben, Ziffern, . _ -)."},
    };
    engine.setzen("GET /v1/status?kontext=32768", 200,
                  R"({"fassungen":[{"stufe":"Q8","passt":false},{"stufe":"Q5","passt":true}]})");
    engine.setzen("GET /v1/status?kontext=8192", 200, stufen_passen_nicht);
    int64_t geladen = 0;
    for (const auto& fall : faelle) {
        engine.setzen("GET /v1/status", 200, fall.status.empty() ? karten : fall.status);
        engine.setzen("POST /v1/laden", fall.laden_status,
                      fall.laden_antwort.empty() ? "{}" : fall.laden_antwort);
        engine.leeren();
        auto a = rufen("POST", "/api/v1/direkt/laden", owner, fall.koerper);
        ASSERT_EQ(a.status, fall.erwartet_status) << fall.name << ": " << a.koerper;
        if (!fall.code.empty()) {
            EXPECT_EQ(body(a), (json{{"fehler", fall.code}, {"meldung", fall.meldung}})) << fall.name;
        }
        // The checks ran after two status readings; nothing is read for a malformed model name.
        std::vector<std::string> ziele;
        if (fall.code != "engine_modell")
            ziele = {"GET /v1/status", "GET /v1/status"};
        if (!fall.frage.empty())
            ziele.push_back(fall.frage);
        if (!fall.gesendet.empty())
            ziele.push_back("POST /v1/laden");
        EXPECT_EQ(engine.ziele(), ziele) << fall.name;
        if (!fall.gesendet.empty()) {
            EXPECT_EQ(json::parse(engine.anfragen().back().koerper), json::parse(fall.gesendet)) << fall.name;
        }
        if (fall.erwartet_status == 200) {
            ++geladen;
            json erwartet = json::parse(fall.gesendet);
            EXPECT_EQ(body(a), (json{{"ok", true},
                                     {"status", fall.laden_antwort.empty() ? "laedt" : "geladen"},
                                     {"karten", erwartet["karten"]},
                                     {"tensor_parallel", erwartet["tensor_parallel"]},
                                     {"karten_bestaetigt", !fall.laden_antwort.empty()}}))
                << fall.name;
        }
    }
    EXPECT_EQ(protokoll("engine_direkt_laden"), geladen);
    EXPECT_EQ(
        wert("SELECT konto_id || '|' || wer || '|' || ziel FROM protokoll WHERE aktion='engine_direkt_laden' "
             "ORDER BY rowid LIMIT 1"),
        R"(o|o|klein-q4_k_m auf ["1","2"])");

    // The record refuses a context written as a float before anything else.
    engine.leeren();
    auto a = rufen("POST", "/api/v1/direkt/laden", owner, R"({"modell":"klein-q4_k_m","kontext":8192.0})");
    EXPECT_EQ(a.status, 422) << a.koerper;
    a = rufen("POST", "/api/v1/direkt/laden", owner, R"({"modell":"klein-q4_k_m","karten":null})");
    EXPECT_EQ(a.status, 422) << a.koerper;
    EXPECT_TRUE(engine.anfragen().empty());

    engine.aus(true);
    a = rufen("POST", "/api/v1/direkt/laden", owner, R"({"modell":"klein-q4_k_m","karten":["1"]})");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(body(a), (json{{"fehler", "engine_aus"}, {"meldung", ENGINE_AUS}}));

    // Staff without the main-user flag may not load.
    a = rufen("POST", "/api/v1/direkt/laden", staff, R"({"modell":"klein-q4_k_m","karten":["1"]})");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(body(a), VERBOTEN);
}

TEST_F(DirektRouten, EinfachesLadenNurFreigegebeneModelle) {
    engine.setzen("GET /v1/status", 200,
                  R"({"karten":[{"bus":"1","belegtGB":0.1},{"bus":"2","belegtGB":5},{"bus":"3"}]})");
    engine.setzen("POST /v1/laden", 200, R"({"status":"laedt"})");
    sql("INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_at) VALUES ('m', 'engine.modell', "
        "'klein-q4_k_m', "
        "'t')");

    // The owner loads on every free card.
    auto a = rufen("POST", "/api/v1/direkt/einfach/laden", owner, R"(["gross-q6_k"])");
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(body(a)["karten"], (json{"1", "3"}));
    EXPECT_EQ(
        json::parse(engine.anfragen().back().koerper),
        (json{{"karten", {"1", "3"}}, {"modell", "gross-q6_k"}, {"stufe", "Q6"}, {"tensor_parallel", true}}));

    // Another account only a granted model; one without any grant not at all.
    a = rufen("POST", "/api/v1/direkt/einfach/laden", mitglied, R"({"modell":" klein-q4_k_m "})");
    EXPECT_EQ(a.status, 200) << a.koerper;
    engine.leeren();
    for (const auto& [token, modell] : std::vector<std::pair<std::string, std::string>>{
             {mitglied, "gross-q6_k"}, {staff, "klein-q4_k_m"}, {entwickler, "klein-q4_k_m"}}) {
        a = rufen("POST", "/api/v1/direkt/einfach/laden", token, json{{"modell", modell}}.dump());
        EXPECT_EQ(a.status, 403) << modell << ": " << a.koerper;
        EXPECT_EQ(body(a), VERBOTEN);
    }
    // A staff role without the main-user flag and without a granted model opens no simple route.
    for (const auto& token : {staff, entwickler})
        EXPECT_EQ(rufen("GET", "/api/v1/direkt/einfach/status", token).status, 403);
    EXPECT_TRUE(engine.anfragen().empty());

    // Every card busy: refused without a load call.
    engine.setzen("GET /v1/status", 200, R"({"karten":[{"bus":"1","belegtGB":2}]})");
    a = rufen("POST", "/api/v1/direkt/einfach/laden", owner, R"({"modell":"gross-q6_k"})");
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(body(a),
              (json{{"fehler", "karten_keine_frei"}, {"meldung", "Keine Karte ist frei. Erst entladen."}}));
    engine.setzen("GET /v1/status", 200, R"({"verbunden":false})");
    a = rufen("POST", "/api/v1/direkt/einfach/laden", owner, R"({"modell":"gross-q6_k"})");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(engine.ziele(), (std::vector<std::string>{"GET /v1/status", "GET /v1/status"}));

    a = rufen("POST", "/api/v1/direkt/einfach/laden", owner, "[]");
    EXPECT_EQ(a.status, 422) << a.koerper;
}

TEST_F(DirektRouten, Entladen) {
    engine.setzen("POST /v1/entladen", 200, "kein json");
    auto a = rufen("POST", "/api/v1/direkt/entladen", entwickler);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.koerper, R"({"ok":true})");
    EXPECT_EQ(engine.anfragen().back().koerper, "{}");
    EXPECT_EQ(protokoll("engine_direkt_entladen"), 1);
    EXPECT_EQ(wert("SELECT konto_id || '|' || wer || '|' || COALESCE(ziel, 'NULL') FROM protokoll WHERE "
                   "aktion='engine_direkt_entladen'"),
              "d|d|NULL");

    engine.setzen("POST /v1/entladen", 409, json{{"fehler", std::string(300, 'y')}}.dump());
    a = rufen("POST", "/api/v1/direkt/entladen", owner);
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(body(a)["meldung"], "Die Engine lehnt das Entladen ab (409): " + std::string(200, 'y') + ".");
    engine.setzen("POST /v1/entladen", 500, "[]");
    EXPECT_EQ(body(rufen("POST", "/api/v1/direkt/entladen", owner))["meldung"],
              "Die Engine lehnt das Entladen ab (500).");
    EXPECT_EQ(protokoll("engine_direkt_entladen"), 1);

    engine.aus(true);
    a = rufen("POST", "/api/v1/direkt/entladen", owner);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(body(a)["fehler"], "engine_aus");
    EXPECT_EQ(rufen("POST", "/api/v1/direkt/entladen", staff).status, 403);
}

TEST_F(DirektRouten, StatusObjekte) {
    engine.setzen("GET /v1/status", 200,
                  R"({"modell":"klein-q4_k_m","modelle":[1,"klein-q4_k_m"],"karten":[{"bus":"1"}],
                      "moe":{"aktiv":true,"karten":["1"]}})");
    engine.setzen("GET /v1/laden", 200, R"({"zustand":"geladen","kontext":8192})");
    auto a = rufen("GET", "/api/v1/direkt/status", entwickler);
    ASSERT_EQ(a.status, 200) << a.koerper;
    json stand = body(a);
    EXPECT_EQ(stand["owner"], false);
    EXPECT_EQ(stand["engine"]["verbunden"], true);
    EXPECT_EQ(stand["engine"]["grund"], nullptr);
    EXPECT_EQ(stand["engine"]["modell"], "klein-q4_k_m");
    EXPECT_EQ(stand["engine"]["modelle"], (json{"klein-q4_k_m"}));
    EXPECT_EQ(stand["engine"]["karten"][0]["id"], "1");
    EXPECT_EQ(stand["engine"]["moe"], (json{{"aktiv", true}, {"karten", {"1"}}}));
    EXPECT_EQ(stand["engine"]["laden"], (json{{"kontext", 8192}, {"zustand", "geladen"}}));
    EXPECT_EQ(body(rufen("GET", "/api/v1/direkt/status", owner))["owner"], true);

    a = rufen("GET", "/api/v1/direkt/einfach/status", owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(body(a)["engine"]["karten"], json::array());
    EXPECT_EQ(body(a)["engine"]["moe"], nullptr);

    // Engine off: described, with no model list although one is configured.
    engine.aus(true);
    a = rufen("GET", "/api/v1/direkt/einfach/status", owner);
    EXPECT_EQ(body(a), (json{{"engine",
                              {{"grund", "Keine Engine verbunden (PC aus oder Engine nicht gestartet)."},
                               {"karten", json::array()},
                               {"laden", nullptr},
                               {"modell", nullptr},
                               {"modelle", json::array()},
                               {"moe", nullptr},
                               {"verbunden", false}}}}));
    EXPECT_EQ(rufen("GET", "/api/v1/direkt/status", staff).status, 403);
}

TEST_F(DirektRouten, SchalterLaedtZuletztGeladenes) {
    const std::string zuletzt =
        R"({"status":"laedt","modell":"klein-q4_k_m","stufe":"Q4","karten":["1"],"x":1})";
    engine.setzen("GET /v1/status", 200, R"({"modell":null})");
    engine.setzen("POST /v1/zuletzt-laden", 200, zuletzt);
    auto a = rufen("POST", "/api/v1/direkt/an", owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(body(a), (json{{"ok", true},
                             {"status", "laedt"},
                             {"modell", "klein-q4_k_m"},
                             {"stufe", "Q4"},
                             {"karten", {"1"}}}));
    EXPECT_EQ(engine.ziele(), (std::vector<std::string>{"GET /v1/status", "POST /v1/zuletzt-laden"}));
    EXPECT_EQ(engine.anfragen().back().koerper, "{}");
    EXPECT_EQ(wert("SELECT konto_id || '|' || wer || '|' || ziel FROM protokoll WHERE aktion='engine_an'"),
              "o|o|klein-q4_k_m");

    // The engine's refusal is passed on, and nothing is recorded.
    engine.setzen("POST /v1/zuletzt-laden", 409, R"({"fehler":"Es wurde noch kein Modell geladen."})");
    a = rufen("POST", "/api/v1/direkt/an", owner);
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(body(a),
              (json{{"fehler", "engine_laden_fehler"},
                    {"meldung", "Die Engine konnte das Modell nicht laden (409): Es wurde noch kein Modell "
                                "geladen."}}));
    engine.setzen("POST /v1/zuletzt-laden", 500, "nicht json");
    EXPECT_EQ(body(rufen("POST", "/api/v1/direkt/an", owner))["meldung"],
              "Die Engine konnte das Modell nicht laden (500): unbekannt");
    EXPECT_EQ(protokoll("engine_an"), 1);

    // Only the main user; the role does not count.
    a = rufen("POST", "/api/v1/direkt/an", staff);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(body(a), VERBOTEN);
}

TEST_F(DirektRouten, SchalterStartetDieEngineUeberDasHeimnetz) {
    engine.aus(true);
    engine.setzen("GET /v1/status", 200, "{}");
    engine.setzen("POST /v1/zuletzt-laden", 200, R"({"status":"laedt","modell":"gross-q6_k"})");

    // Without a PC app in the home network the start job has nowhere to go.
    auto a = rufen("POST", "/api/v1/direkt/an", owner);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(body(a), (json{{"fehler", "engine_aus"},
                             {"meldung", "PC-App nicht verbunden – Heimnetz nicht erreichbar"}}));

    test::FakePc pc(port, owner, "Werkstatt");
    pc.beantworten([this](const json& auftrag) -> std::optional<std::pair<bool, std::string>> {
        if (auftrag.value("aktion", "") != "engine_starten")
            return std::make_pair(false, "unbekannt");
        engine.aus(false);
        return std::make_pair(true, "Engine gestartet.");
    });
    ASSERT_TRUE(test::warten_bis(
        [&] { return body(rufen("GET", "/api/v1/heimnetz/status", owner))["verbunden"] == true; }));
    engine.leeren();
    a = rufen("POST", "/api/v1/direkt/an", owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(body(a)["modell"], "gross-q6_k");
    EXPECT_EQ(body(a)["stufe"], nullptr);
    const auto auftraege = pc.auftraege();
    ASSERT_EQ(auftraege.size(), 1u);
    json auftrag = auftraege[0];
    EXPECT_EQ(auftrag["id"].get<std::string>().size(), 16u);
    auftrag.erase("id");
    EXPECT_EQ(auftrag, (json{{"aktion", "engine_starten"}, {"owner", true}}));
    // The first connected test failed, the next one after the start job found the engine.
    const auto anfragen = engine.anfragen();
    ASSERT_EQ(anfragen.size(), 3u);
    EXPECT_FALSE(anfragen[0].beantwortet);
    EXPECT_EQ(engine.ziele(),
              (std::vector<std::string>{"GET /v1/status", "GET /v1/status", "POST /v1/zuletzt-laden"}));
    EXPECT_EQ(protokoll("engine_an"), 1);
}

TEST_F(DirektRouten, SchalterGibtNachZwanzigVersuchenAuf) {
    engine.aus(true);
    test::FakePc pc(port, owner, "Werkstatt");
    pc.beantworten([](const json&) -> std::optional<std::pair<bool, std::string>> {
        return std::make_pair(true, "gestartet");
    });
    ASSERT_TRUE(test::warten_bis(
        [&] { return body(rufen("GET", "/api/v1/heimnetz/status", owner))["verbunden"] == true; }));
    auto a = rufen("POST", "/api/v1/direkt/an", owner);
    EXPECT_EQ(a.status, 504);
    EXPECT_EQ(body(a),
              (json{{"fehler", "engine_aus"},
                    {"meldung", "Die Engine wurde gestartet, meldet sich aber noch nicht. Gleich nochmal "
                                "versuchen."}}));
    // One test before the start job, then exactly twenty; no second job.
    EXPECT_EQ(engine.ziele(), std::vector<std::string>(21, "GET /v1/status"));
    EXPECT_EQ(pc.auftraege().size(), 1u);

    // The home network switched off for the account.
    sql("INSERT INTO heimnetz_schalter(konto_id, an) VALUES ('o', 0)");
    a = rufen("POST", "/api/v1/direkt/an", owner);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(body(a)["meldung"], "Heimnetz für Chats ist in der Desktop-App ausgeschaltet.");
    EXPECT_EQ(protokoll("engine_an"), 0);
}

TEST_F(DirektRouten, Modellfreigaben) {
    auto setzen = [&](const std::string& token, const json& koerper) {
        return rufen("PUT", "/api/v1/direkt/modell-freigaben", token, koerper.dump());
    };
    // Granted twice: one row, two audit rows; the member "x" is skipped.
    for (int i = 0; i < 2; ++i) {
        auto a = setzen(owner, {{"konto", "m"}, {"modell", "klein-q4_k_m"}, {"an", true}, {"x", 1}});
        ASSERT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(body(a), (json{{"frei", {"klein-q4_k_m"}}, {"ok", true}}));
    }
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM konto_rechte WHERE recht='engine.modell'"), 1);
    EXPECT_EQ(wert("SELECT erteilt_von FROM konto_rechte WHERE recht='engine.modell'"), "o");
    EXPECT_EQ(protokoll("recht_gegeben"), 2);
    EXPECT_EQ(wert("SELECT konto_id || '|' || wer || '|' || ziel FROM protokoll WHERE aktion='recht_gegeben' "
                   "LIMIT 1"),
              "m|o|engine.modell:klein-q4_k_m");

    struct Fall {
        std::string token;
        json koerper;
        int status;
        json antwort;
    };
    const std::vector<Fall> faelle{
        {owner,
         {{"konto", "o"}, {"modell", "klein-q4_k_m"}, {"an", true}},
         400,
         {{"fehler", "konto_owner"}, {"meldung", "Der Owner hat alle Modelle."}}},
        {owner,
         {{"konto", "m"}, {"modell", "Klein-Q4_K_M"}, {"an", false}},
         400,
         {{"fehler", "modell_unbekannt"}, {"meldung", "Dieses Modell gibt es in der Engine-Liste nicht."}}},
        {owner,
         {{"konto", "niemand"}, {"modell", "klein-q4_k_m"}, {"an", true}},
         404,
         {{"fehler", "nicht_gefunden"}, {"meldung", "Nicht gefunden."}}},
        {staff, {{"konto", "m"}, {"modell", "klein-q4_k_m"}, {"an", true}}, 403, VERBOTEN},
        {owner,
         {{"konto", "g"}, {"modell", "gross-q6_k"}, {"an", true}},
         200,
         {{"frei", json::array()}, {"ok", true}}},
        {owner,
         {{"konto", "m"}, {"modell", "gross-q6_k"}, {"an", false}},
         200,
         {{"frei", {"klein-q4_k_m"}}, {"ok", true}}},
    };
    for (const auto& fall : faelle) {
        auto a = setzen(fall.token, fall.koerper);
        EXPECT_EQ(a.status, fall.status) << fall.koerper.dump() << ": " << a.koerper;
        EXPECT_EQ(body(a), fall.antwort) << fall.koerper.dump();
    }
    EXPECT_EQ(setzen(staff, {{"konto", "m"}, {"an", true}}).status, 422);

    auto a = rufen("GET", "/api/v1/direkt/modell-freigaben", owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    json liste = body(a);
    EXPECT_EQ(liste["modelle"], (json{"gross-q6_k", "klein-q4_k_m"}));
    EXPECT_EQ(liste["namen"], (json{{"gross-q6_k", "gross-q6_k"}, {"klein-q4_k_m", "klein-q4_k_m"}}));
    // Neither the main user nor the locked account, ordered by display name.
    EXPECT_EQ(liste["konten"],
              (json{{{"email", "d@x.de"}, {"frei", json::array()}, {"id", "d"}, {"name", "Dev"}},
                    {{"email", "m@x.de"}, {"frei", {"klein-q4_k_m"}}, {"id", "m"}, {"name", "Mia"}},
                    {{"email", "st@x.de"}, {"frei", json::array()}, {"id", "st"}, {"name", "Staff"}}}));
    EXPECT_EQ(rufen("GET", "/api/v1/direkt/modell-freigaben", staff).status, 403);

    // The grant admits the account to the engine's simple routes.
    engine.setzen("GET /v1/status", 200, R"({"karten":[]})");
    EXPECT_EQ(rufen("GET", "/api/v1/direkt/einfach/status", mitglied).status, 200);
    ASSERT_EQ(setzen(owner, {{"konto", "m"}, {"modell", "klein-q4_k_m"}, {"an", false}}).status, 200);
    EXPECT_EQ(rufen("GET", "/api/v1/direkt/einfach/status", mitglied).status, 403);
    EXPECT_EQ(protokoll("recht_entzogen"), 2);
}

TEST_F(DirektRouten, AnbieterSchalter) {
    sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, aktiv, im_pool, erstellt_at, "
        "geaendert_at) "
        "VALUES ('a1', 'm', 'openai', 'abo', 'A', 1, 0, 't', 't'), ('a2', 'st', 'openai', 'abo', 'B', 1, 1, "
        "'t', 't'), "
        "('a3', 'st', 'claude', 'abo', 'C', 0, 1, 't', 't')");
    auto a = rufen("GET", "/api/v1/direkt/api-anbieter", owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    json liste = body(a)["anbieter"];
    ASSERT_EQ(liste.size(), 6u);
    const std::vector<std::pair<std::string, std::string>> namen{
        {"claude", "Claude"}, {"openai", "OpenAI"},         {"xai", "Grok"},
        {"gemini", "Gemini"}, {"openrouter", "OpenRouter"}, {"duvavazudi", "Duvavazudi"}};
    for (size_t i = 0; i < namen.size(); ++i) {
        EXPECT_EQ(liste[i]["anbieter"], namen[i].first);
        EXPECT_EQ(liste[i]["name"], namen[i].second);
        EXPECT_EQ(liste[i]["freigegeben"], true);
        EXPECT_EQ(liste[i]["abos"], namen[i].first == "openai" ? 2 : 0) << namen[i].first;
    }

    struct Fall {
        std::string token, anbieter, koerper;
        int status;
        json antwort;
    };
    const json unbekannt = {{"fehler", "anbieter_unbekannt"}, {"meldung", "Diesen Anbieter gibt es nicht."}};
    const std::vector<Fall> faelle{
        {owner, "openai", R"({"an":false})", 200, {{"freigegeben", false}, {"ok", true}}},
        {owner, "engine", R"({"an":true})", 400, unbekannt},
        {owner, "lokal", R"({"an":true})", 400, unbekannt},
        {owner, "Claude", R"({"an":true})", 400, unbekannt},
        {staff, "openai", R"({"an":true})", 403, VERBOTEN},
        {staff, "openai", R"({"an":"ja"})", 422, nullptr},
    };
    for (const auto& fall : faelle) {
        a = rufen("PUT", "/api/v1/direkt/api-anbieter/" + fall.anbieter, fall.token, fall.koerper);
        EXPECT_EQ(a.status, fall.status) << fall.anbieter << fall.koerper << ": " << a.koerper;
        if (!fall.antwort.is_null()) {
            EXPECT_EQ(body(a), fall.antwort) << fall.anbieter;
        }
    }
    EXPECT_EQ(wert("SELECT freigegeben FROM api_anbieter WHERE anbieter='openai'"), "0");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM api_anbieter"), 1);
    liste = body(rufen("GET", "/api/v1/direkt/api-anbieter", owner))["anbieter"];
    EXPECT_EQ(liste[1]["freigegeben"], false);
    EXPECT_EQ(liste[0]["freigegeben"], true);
    ASSERT_EQ(rufen("PUT", "/api/v1/direkt/api-anbieter/openai", owner, R"({"an":true})").status, 200);
    EXPECT_EQ(wert("SELECT freigegeben FROM api_anbieter WHERE anbieter='openai'"), "1");
    EXPECT_EQ(wert("SELECT group_concat(aktion || ':' || ziel, ',') FROM protokoll WHERE aktion LIKE "
                   "'api_anbieter%'"),
              "api_anbieter_gesperrt:openai,api_anbieter_frei:openai");
    EXPECT_EQ(rufen("GET", "/api/v1/direkt/api-anbieter", staff).status, 403);
}

TEST_F(DirektRouten, PoolKonten) {
    sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, aktiv, im_pool, erstellt_at, "
        "geaendert_at) "
        "VALUES ('a1', 'm', 'openai', 'abo', 'A', 1, 0, 't', 't'), ('a2', 'st', 'claude', 'abo', 'B', 1, 1, "
        "'t', 't')");
    auto a = rufen("GET", "/api/v1/direkt/pool-konten", owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    auto eintrag = [](const char* id, const char* name, bool eingebracht, bool staff_flag) {
        return json{{"anzeigename", name},
                    {"eingebracht", eingebracht},
                    {"email", std::string(id) + "@x.de"},
                    {"id", id},
                    {"pool_ohne_einbringen", false},
                    {"staff", staff_flag}};
    };
    EXPECT_EQ(body(a), (json{{"konten",
                              {eintrag("d", "Dev", false, false), eintrag("m", "Mia", false, false),
                               eintrag("st", "Staff", true, true)}}}));

    for (int i = 0; i < 2; ++i) {
        a = rufen("PUT", "/api/v1/direkt/pool-konten/m", owner, R"({"an":true})");
        ASSERT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(body(a), (json{{"ok", true}, {"pool_ohne_einbringen", true}}));
    }
    EXPECT_EQ(wert("SELECT pool_ohne_einbringen FROM konten WHERE id='m'"), "1");
    EXPECT_EQ(protokoll("pool_service_an"), 2);
    EXPECT_EQ(wert("SELECT konto_id || '|' || wer FROM protokoll WHERE aktion='pool_service_an' LIMIT 1"),
              "m|o");
    EXPECT_EQ(body(rufen("GET", "/api/v1/direkt/pool-konten", owner))["konten"][1]["pool_ohne_einbringen"],
              true);

    a = rufen("PUT", "/api/v1/direkt/pool-konten/niemand", owner, R"({"an":true})");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(body(a), (json{{"fehler", "nicht_gefunden"}, {"meldung", "Nicht gefunden."}}));
    // The main user's own id is updated although the list does not show it.
    EXPECT_EQ(rufen("PUT", "/api/v1/direkt/pool-konten/o", owner, R"({"an":false})").status, 200);
    EXPECT_EQ(protokoll("pool_service_aus"), 1);
    // The body is refused before the owner test.
    EXPECT_EQ(rufen("PUT", "/api/v1/direkt/pool-konten/m", staff, R"({"an":"ja"})").status, 422);
    EXPECT_EQ(rufen("PUT", "/api/v1/direkt/pool-konten/m", staff, R"({"an":false})").status, 403);
    EXPECT_EQ(rufen("GET", "/api/v1/direkt/pool-konten", staff).status, 403);
    EXPECT_EQ(wert("SELECT pool_ohne_einbringen FROM konten WHERE id='m'"), "1");
}

} // namespace
