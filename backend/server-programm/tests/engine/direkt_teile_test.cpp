// The pure parts of the direct engine mode: the status summary of every dialect, the MoE placement
// and free cards, the load checks and the level choice, and the sampling field mapping.
#include "engine/engine.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(DirektStatus, ZusammenfassungDerDialekte) {
    struct Fall {
        const char* name;
        json status;
        json erwartet; // the members checked; the rest of the summary is not looked at
    };
    const std::vector<Fall> faelle{
        {"kein Objekt",
         json::array({1, 2}),
         {{"modell", nullptr},
          {"karten", json::array()},
          {"tok_s", {{"schreiben", nullptr}, {"vorlesen", nullptr}}},
          {"warteschlange", nullptr},
          {"laufend", nullptr},
          {"mtp_trefferquote", nullptr},
          {"kontext", {{"belegt", nullptr}, {"fuellung", nullptr}, {"max", nullptr}}},
          {"fehler", json::array()},
          {"nicht_gemeldet", {"karten", "tok_s", "warteschlange", "laufend", "mtp", "kontext"}}}},
        {"pp als Text mit Komma",
         {{"tokS", {{"pp", "1,5"}}}},
         {{"tok_s", {{"schreiben", nullptr}, {"vorlesen", 1.5}}},
          {"nicht_gemeldet", {"karten", "warteschlange", "laufend", "mtp", "kontext"}}}},
        {"unlesbarer erster Name",
         {{"tokS", {{"vorlesen", "viel"}, {"pp", 12}}}},
         {{"tok_s", {{"schreiben", nullptr}, {"vorlesen", 12.0}}}}},
        {"verschachtelt vor flach",
         {{"tokS", {{"vorlesen", 30}}}, {"ppTokS", 99}, {"tgTokS", "7,5"}},
         {{"tok_s", {{"schreiben", 7.5}, {"vorlesen", 30.0}}}}},
        {"Kontext ohne max",
         {{"kontext", {{"belegt", 500}, {"max", 0}}}},
         {{"kontext", {{"belegt", 500.0}, {"fuellung", nullptr}, {"max", 0.0}}}}},
        {"Kontext über voll",
         {{"kontext", {{"belegt", 3000}, {"max", 2000}}}},
         {{"kontext", {{"belegt", 3000.0}, {"fuellung", 100.0}, {"max", 2000.0}}}}},
        {"Kontext negativ",
         {{"kontext", {{"belegt", -5}, {"max", 2000}}}},
         {{"kontext", {{"belegt", -5.0}, {"fuellung", 0.0}, {"max", 2000.0}}}}},
        {"Kontext nur max",
         {{"kontext", {{"max", 4096}}}},
         {{"kontext", {{"belegt", nullptr}, {"fuellung", nullptr}, {"max", 4096.0}}},
          {"nicht_gemeldet", {"karten", "tok_s", "warteschlange", "laufend", "mtp", "kontext"}}}},
        {"MTP verschachtelt zuerst",
         {{"mtp", {{"trefferquote", 0.7}}}, {"mtpTreffer", 0.2}},
         {{"mtp_trefferquote", 0.7}}},
        {"MTP zweiter Ort", {{"mtpTreffer", 0.2}, {"mtpTrefferquote", 0.9}}, {{"mtp_trefferquote", 0.2}}},
        {"MTP dritter Ort", {{"mtpTrefferquote", 0.9}}, {{"mtp_trefferquote", 0.9}}},
        {"Fehler nur Leerzeichen", {{"fehler", "   "}}, {{"fehler", json::array()}}},
        {"Fehler mit Rand", {{"fehler", " kaputt "}}, {{"fehler", {" kaputt "}}}},
        {"Fehlerliste gemischt", {{"fehler", {"a", 3, "", "b"}}}, {{"fehler", {"a", "", "b"}}}},
        {"unendlich gemeldet",
         {{"warteschlange", "inf"}, {"queue", 4}},
         {{"warteschlange", nullptr}, {"nicht_gemeldet", {"karten", "tok_s", "laufend", "mtp", "kontext"}}}},
        {"leere Kartenliste",
         {{"karten", json::array()}, {"laufend", 1}, {"modell", 5}},
         {{"modell", nullptr},
          {"laufend", 1.0},
          {"nicht_gemeldet", {"karten", "tok_s", "warteschlange", "mtp", "kontext"}}}},
    };
    for (const auto& fall : faelle) {
        json zusammen = direkt_modus::status_zusammenfassen(fall.status);
        for (const auto& [schluessel, wert] : fall.erwartet.items())
            EXPECT_EQ(zusammen[schluessel], wert) << fall.name << ": " << schluessel;
    }
    // Integral values are written as floats.
    EXPECT_EQ(direkt_modus::status_zusammenfassen({{"laufend", 2}})["laufend"].dump(), "2.0");
}

TEST(DirektStatus, KartenEintraege) {
    json karten = json::array({
        {{"bus", "1"}, {"name", "A"}, {"gesamtGB", 24}, {"belegtGB", 30}, {"util", "55"}, {"tempC", 61}},
        {{"nr", 2}, {"gesamt_gb", 24}, {"belegt_gb", 10}},
        7,
        {{"bus", nullptr}, {"gesamtGB", 24}, {"belegtGB", 1}, {"freiGB", 5}, {"name", 3}},
        {{"bus", 3}, {"vramGB", "16,0"}},
    });
    json liste = direkt_modus::karten_lesen(karten);
    ASSERT_EQ(liste.size(), 5u);
    EXPECT_EQ(liste[0], (json{{"belegt_gb", 30.0},
                              {"frei_gb", 0.0},
                              {"gesamt_gb", 24.0},
                              {"id", "1"},
                              {"last", 55.0},
                              {"name", "A"},
                              {"temp_c", 61.0}}));
    EXPECT_EQ(liste[1]["id"], "2");
    EXPECT_EQ(liste[1]["frei_gb"], 14.0);
    EXPECT_EQ(liste[2], (json{{"belegt_gb", nullptr},
                              {"frei_gb", nullptr},
                              {"gesamt_gb", nullptr},
                              {"id", "2"},
                              {"last", nullptr},
                              {"name", nullptr},
                              {"temp_c", nullptr}}));
    EXPECT_EQ(liste[3]["id"], "null");
    EXPECT_EQ(liste[3]["frei_gb"], 5.0);
    EXPECT_EQ(liste[3]["name"], nullptr);
    EXPECT_EQ(liste[4]["id"], "3");
    EXPECT_EQ(liste[4]["gesamt_gb"], 16.0);
}

TEST(DirektStatus, MoeUndFreieKarten) {
    auto status = [](json moe) {
        json s = {{"karten", json::array({{{"bus", "1"}, {"belegtGB", 1.0}},
                                          {{"bus", "2"}, {"belegtGB", 1.01}},
                                          {{"bus", "3"}}})}};
        if (!moe.is_null())
            s["moe"] = std::move(moe);
        return s;
    };
    using Liste = std::vector<std::string>;
    EXPECT_EQ(direkt_modus::freie_karten(status(nullptr)), (Liste{"1", "3"}));
    EXPECT_EQ(direkt_modus::freie_karten(status({{"aktiv", true}, {"karten", json::array()}})), Liste{});
    EXPECT_EQ(direkt_modus::freie_karten(status({{"aktiv", "true"}, {"karten", json::array()}})),
              (Liste{"1", "3"}));
    EXPECT_EQ(direkt_modus::freie_karten(status({{"aktiv", true}, {"karten", {1}}})), (Liste{"3"}));
    EXPECT_EQ(direkt_modus::moe_stand(status({{"aktiv", true}, {"karten", {1, "2"}}})),
              (json{{"aktiv", true}, {"karten", {"1", "2"}}}));
    EXPECT_EQ(direkt_modus::moe_stand(json("x")), (json{{"aktiv", false}, {"karten", json::array()}}));
}

json karten_status(std::vector<std::pair<std::string, double>> karten, json moe = nullptr) {
    json liste = json::array();
    for (const auto& [id, belegt] : karten)
        liste.push_back({{"bus", id}, {"belegtGB", belegt}});
    json s = {{"karten", liste}};
    if (!moe.is_null())
        s["moe"] = moe;
    return s;
}

TEST(DirektLaden, Pruefungen) {
    const json frei = karten_status({{"1", 0}, {"2", 0.5}, {"3", 0}});
    std::vector<std::string> viele;
    for (int i = 0; i < 33; ++i)
        viele.push_back("k" + std::to_string(i));
    json viele_status = json::object();
    for (const auto& k : viele)
        viele_status["karten"].push_back({{"bus", k}});
    struct Fall {
        const char* name;
        direkt_modus::LadenAnfrage anfrage;
        std::vector<json> lesungen;
        std::string code; // empty: accepted
        std::string text; // or the load body
    };
    const std::string gesperrt = "Dieses Modell ist nicht ladbar (nur Q6 und darunter).";
    const std::vector<Fall> faelle{
        {"nur Leerzeichen", {"   ", {}, {"1"}, {}}, {frei, frei}, "engine_stufe_gesperrt", gesperrt},
        {"121 Bytes",
         {std::string(121, 'a'), {}, {"1"}, {}},
         {frei, frei},
         "engine_stufe_gesperrt",
         gesperrt},
        {"F16 gross", {"m-F16", {}, {"1"}, {}}, {frei, frei}, "engine_stufe_gesperrt", gesperrt},
        {"Kontext 200001",
         {"m", 200001, {"1"}, {}},
         {frei, frei},
         "engine_kontext_ungueltig",
         "Kontext nur 512 bis 200000 Token."},
        {"Kontext 512 und bereinigte Karten",
         {" m-q4_k_m ", 512, {" 1 ", "1", "", "2"}, {}},
         {frei, frei},
         "",
         R"({"karten":["1","2"],"kontext":512,"modell":"m-q4_k_m","stufe":"Q4","tensor_parallel":true})"},
        {"eine Karte, int4",
         {"m-int4", 200000, {"3"}, {}},
         {frei, frei},
         "",
         R"({"karten":["3"],"kontext":200000,"modell":"m-int4","tensor_parallel":false})"},
        {"17 Bytes fallen weg",
         {"m", {}, {std::string(17, 'x')}, {}},
         {frei, frei},
         "karten_fehlen",
         "Wähle mindestens eine Karte."},
        {"33 Karten",
         {"m", {}, viele, {}},
         {viele_status, viele_status},
         "karten_zu_viele",
         "Zu viele Karten gewählt."},
        {"in zweiter Lesung fehlend",
         {"m", {}, {"1", "3"}, {}},
         {frei, karten_status({{"1", 0}})},
         "karte_unbekannt",
         "Karte Bus 3 meldet die Engine nicht."},
        {"MoE",
         {"m", {}, {"1", "2", "3"}, {}},
         {karten_status({{"1", 0}, {"2", 0}, {"3", 0}}, {{"aktiv", true}, {"karten", {"2", "1"}}}), frei},
         "karten_moe",
         "Karten belegt durch MoE (1, 2)."},
        {"MoE ohne Karten sperrt hier nichts",
         {"m-q5", {}, {"1"}, {}},
         {karten_status({{"1", 0}}, {{"aktiv", true}, {"karten", json::array()}}), frei},
         "",
         R"({"karten":["1"],"modell":"m-q5","stufe":"Q5","tensor_parallel":false})"},
        {"belegt 1.04",
         {"m", {}, {"1"}, {}},
         {karten_status({{"1", 1.04}}), frei},
         "karte_belegt",
         "Karte Bus 1 ist belegt (1.0 GB). Erst entladen."},
        {"belegt 1.06 in zweiter Lesung",
         {"m", {}, {"1"}, {}},
         {frei, karten_status({{"1", 1.06}})},
         "karte_belegt",
         "Karte Bus 1 ist belegt (1.1 GB). Erst entladen."},
        {"belegte fremde Karte",
         {"m-q3", {}, {"1"}, {}},
         {karten_status({{"1", 0}, {"2", 9}}), frei},
         "",
         R"({"karten":["1"],"modell":"m-q3","stufe":"Q3","tensor_parallel":false})"},
    };
    for (const auto& fall : faelle) {
        auto ergebnis = direkt_modus::laden_pruefen(fall.anfrage, fall.lesungen);
        if (fall.code.empty()) {
            ASSERT_EQ(ergebnis.index(), 0u) << fall.name << ": " << std::get<1>(ergebnis).text;
            EXPECT_EQ(std::get<0>(ergebnis).dump(), fall.text) << fall.name;
        } else {
            ASSERT_EQ(ergebnis.index(), 1u) << fall.name;
            EXPECT_EQ(std::get<1>(ergebnis).code, fall.code) << fall.name;
            EXPECT_EQ(std::get<1>(ergebnis).text, fall.text) << fall.name;
        }
    }
}

TEST(DirektLaden, StufeWaehlen) {
    const std::vector<std::string> karten{"1", "2"};
    struct Fall {
        json antwort;
        size_t index;
        std::string text;
    };
    const std::vector<Fall> faelle{
        {nullptr, 1, "Die Engine meldet keine ladbare Stufe für dieses Modell."},
        {{{"fassungen", json::array()}}, 1, "Die Engine meldet keine ladbare Stufe für dieses Modell."},
        {{{"fassungen", {{{"stufe", "Q8"}, {"passt", false}}, {{"stufe", "Q5"}, {"passt", true}}}}}, 0, "Q5"},
        {{{"fassungen", {{{"stufe", 6}, {"passt", true}}, {{"stufe", "Q4"}, {"passt", true}}}}},
         1,
         "Die Engine meldet keine Stufe."},
        {{{"fassungen", {{{"stufe", "Q8"}, {"passt", false}}, {{"passt", "ja"}}}}},
         1,
         "Kontext 8192 passt auf Bus 1+2 mit keiner Stufe (Q8: passt nicht; ?: passt nicht). Kleineren "
         "Kontext "
         "oder mehr Karten wählen."},
    };
    for (const auto& fall : faelle) {
        auto ergebnis = direkt_modus::stufe_waehlen(fall.antwort, 8192, karten);
        ASSERT_EQ(ergebnis.index(), fall.index) << fall.antwort.dump();
        EXPECT_EQ(fall.index == 0 ? std::get<0>(ergebnis) : std::get<1>(ergebnis), fall.text);
    }
}

class DirektRechte : public test::DatenbankTest {};

// The direct-mode permission and the grants hold only for accounts that exist and are not locked;
// a right for a particular target does not count as the general one.
TEST_F(DirektRechte, ErlaubtUndFreigaben) {
    auto db = datenbank->sperren();
    test::konto_anlegen(db, {.id = "o", .rolle = "staff", .hauptnutzer = true});
    test::konto_anlegen(db, {.id = "st", .rolle = "staff"});
    test::konto_anlegen(db, {.id = "d"});
    test::konto_anlegen(db, {.id = "z"});
    test::konto_anlegen(db, {.id = "g", .gesperrt_at = "t"});
    db->exec(
        "INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_at) VALUES ('d', 'engine.dev', '', 't'), "
        "('z', 'engine.dev', 'x', 't'), ('g', 'engine.dev', '', 't'), ('g', 'engine.modell', 'm', 't'), "
        "('d', 'engine.modell', 'b', 't'), ('d', 'engine.modell', 'a', 't'), ('d', 'engine.modell', '', "
        "'t')");
    const std::vector<std::pair<std::string, bool>> faelle{{"o", true},  {"st", false}, {"d", true},
                                                           {"z", false}, {"g", false},  {"fehlt", false}};
    for (const auto& [konto, erwartet] : faelle)
        EXPECT_EQ(direkt_modus::erlaubt(db.verbindung(), konto), erwartet) << konto;
    EXPECT_EQ(direkt_modus::engine_modelle_erlaubt(db, "d"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(direkt_modus::engine_modelle_erlaubt(db, "g").empty());
    // The engine at all: the main user without any grant, every other account only with a granted
    // model, a staff role included.
    const std::vector<std::tuple<std::string, bool, bool>> engine{{"o", true, true},
                                                                  {"st", false, false},
                                                                  {"d", false, true},
                                                                  {"z", false, false},
                                                                  {"g", false, false}};
    for (const auto& [konto, hauptnutzer, erwartet] : engine)
        EXPECT_EQ(direkt_modus::engine_erlaubt(db, konto, hauptnutzer), erwartet) << konto;
    db->exec("INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_at) VALUES ('st', 'engine.modell', "
             "'m', 't')");
    EXPECT_TRUE(direkt_modus::engine_erlaubt(db, "st", false));
    EXPECT_TRUE(direkt_modus::api_anbieter_frei(db, "engine"));
    db->exec("INSERT INTO api_anbieter(anbieter, freigegeben, geaendert_at) VALUES ('xai', 0, 't')");
    EXPECT_FALSE(direkt_modus::api_anbieter_frei(db, "xai"));
}

TEST(DirektSampling, Abbildung) {
    struct Fall {
        json ein;
        std::optional<json> aus; // none: refused with `text`
        bool geaendert = false;
        std::string text{};
    };
    const std::vector<Fall> faelle{
        {{{"temperatur", 0.7}, {"messages", json::array()}},
         json{{"temperature", 0.7}, {"messages", json::array()}},
         true},
        {{{"temperatur", 0.5}, {"temperature", 1.5}}, json{{"temperature", 0.5}}, true},
        {{{"max_token", 0}}, std::nullopt, false, "„max_tokens“ nur 1 bis 200000."},
        {{{"max_tokens", 200001}}, std::nullopt, false, "„max_tokens“ nur 1 bis 200000."},
        {{{"repeat_penalty", 0.4}}, std::nullopt, false, "„repeat_penalty“ nur 0.5 bis 2."},
        {{{"top_k", 1000}, {"temperature", 2}}, json{{"top_k", 1000}, {"temperature", 2}}, false},
        {{{"top_k", 1000.5}}, std::nullopt, false, "„top_k“ nur 0 bis 1000."},
        {{{"temperature", "0.7"}}, std::nullopt, false, "„temperature“ muss eine Zahl sein."},
        {{{"temperature", nullptr}}, json{{"temperature", nullptr}}, false},
        {{{"top_p", 3}, {"denk", "viel"}}, std::nullopt, false, "„top_p“ nur 0 bis 1."},
        {{{"mtp", "an"}}, json{{"mtp", true}}, true},
        {{{"mtp", true}}, json{{"mtp", true}}, false},
        {{{"mtp", "AN"}}, std::nullopt, false, "„mtp“: true/false (oder an/aus)."},
        {{{"mtp", nullptr}}, std::nullopt, false, "„mtp“: true/false (oder an/aus)."},
        {{{"denk", "aus"}, {"reasoning_effort", "high"}},
         json{{"chat_template_kwargs", {{"enable_thinking", false}}}, {"reasoning_effort", "high"}},
         true},
        {{{"denk", "medium"}, {"chat_template_kwargs", {{"x", 1}}}},
         json{{"chat_template_kwargs", {{"enable_thinking", true}}}, {"reasoning_effort", "medium"}},
         true},
        {{{"denk", "Hoch"}}, std::nullopt, false, "„denk“: aus, low, medium oder high."},
        {{{"system", "   "}}, json::object(), true},
        {{{"system", 5}}, json::object(), true},
        {{{"system", " Sei knapp."}},
         json{{"messages", {{{"role", "system"}, {"content", " Sei knapp."}}}}},
         true},
        {{{"system", "S"}, {"messages", "x"}}, std::nullopt, false, "„messages“ muss eine Liste sein."},
        {{{"system", "Neu"}, {"messages", {{{"role", "system"}, {"content", "Alt"}}}}},
         json{{"messages",
               {{{"role", "system"}, {"content", "Neu"}}, {{"role", "system"}, {"content", "Alt"}}}}},
         true},
        {json::array({1, 2}), json::array({1, 2}), false},
    };
    for (const auto& fall : faelle) {
        json koerper = fall.ein;
        auto ergebnis = direkt_modus::sampling_abbilden(koerper);
        if (fall.aus) {
            ASSERT_EQ(ergebnis.index(), 0u) << fall.ein.dump() << ": " << std::get<1>(ergebnis).text;
            EXPECT_EQ(std::get<0>(ergebnis), fall.geaendert) << fall.ein.dump();
            EXPECT_EQ(koerper, *fall.aus) << fall.ein.dump();
        } else {
            ASSERT_EQ(ergebnis.index(), 1u) << fall.ein.dump();
            EXPECT_EQ(std::get<1>(ergebnis).text, fall.text) << fall.ein.dump();
        }
    }
}

// The caller forwards the bytes it received when nothing changed, so a body whose special fields are
// already in the engine's form must come back unchanged.
TEST(DirektSampling, UnveraendertBleibtByteGleich) {
    const std::string roh =
        R"({ "mtp" : true, "temperature":1.50, "messages":[{"role":"user","content":"hi"}], "a":1 })";
    json koerper = json::parse(roh);
    auto ergebnis = direkt_modus::sampling_abbilden(koerper);
    ASSERT_EQ(ergebnis.index(), 0u);
    EXPECT_FALSE(std::get<0>(ergebnis));
    EXPECT_EQ(koerper, json::parse(roh));
}

} // namespace
