// Pieces of the model catalogue without a running server: the local server search against fake
// servers, the detail line of local models, and the database lookups of the access choice.
#include "chats/katalog.hpp"
#include "chats/zugang.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

test::Skript modelle_antwort(int status, const std::string& koerper) {
    test::Skript s;
    s.status = status;
    s.kopf = {{"content-type", "application/json"}};
    s.stuecke = {koerper};
    return s;
}

class KatalogTeile : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});

    void einstellung(const std::string& schluessel, const std::string& wert) {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), schluessel, wert);
    }
};

TEST_F(KatalogTeile, LokaleKandidatenUndIds) {
    {
        auto db = zustand.db();
        auto k = chats::lokal_kandidaten(db);
        ASSERT_EQ(k.size(), 2u);
        EXPECT_EQ(k[0], (std::pair<std::string, std::string>{"http://127.0.0.1:1234/v1", "LM Studio"}));
        EXPECT_EQ(k[1], (std::pair<std::string, std::string>{"http://127.0.0.1:11434/v1", "Ollama"}));
    }
    einstellung("modell.basis.lokal", "http://x/v1/");
    {
        auto db = zustand.db();
        EXPECT_EQ(chats::lokal_kandidaten(db).front(),
                  (std::pair<std::string, std::string>{"http://x/v1/", "Lokal"}));
    }
    EXPECT_EQ(
        chats::lokal_modell_ids(json::parse(
            R"([{"id": "a"}, {"id": "nomic-embed"}, {"id": "Embedder"}, {"id": ""}, {"id": "a"}, 5, {"x": 1}])")),
        (std::vector<std::string>{"a", "Embedder", "", "a"}));
}

TEST_F(KatalogTeile, LokaleSucheUndZwischenspeicher) {
    // A server with only embedding models does not count; one without `data` neither.
    test::FakeAnbieter nur_embed;
    nur_embed.antworten({modelle_antwort(200, R"({"data": [{"id": "text-embedding-x"}]})")});
    EXPECT_EQ(chats::lokal_modelle_holen(nur_embed.basis() + "/v1"), std::nullopt);
    test::FakeAnbieter ohne_daten;
    ohne_daten.antworten({modelle_antwort(200, R"({"modelle": []})")});
    EXPECT_EQ(chats::lokal_modelle_holen(ohne_daten.basis()), std::nullopt);

    // The configured address ending in "/v1/": asked without the slash, stored without it.
    test::FakeAnbieter lokal;
    lokal.antworten({modelle_antwort(200, R"({"data": [{"id": "m1"}, {"id": "m2"}]})")});
    einstellung("modell.basis.lokal", lokal.basis() + "/v1/");
    auto gefunden = chats::lokal_server_suchen(zustand);
    ASSERT_TRUE(gefunden);
    EXPECT_EQ(gefunden->adresse, lokal.basis() + "/v1");
    EXPECT_EQ(gefunden->name, "Lokal");
    EXPECT_EQ(gefunden->modelle, (std::vector<std::string>{"m1", "m2"}));
    ASSERT_EQ(lokal.anfragen().size(), 1u);
    EXPECT_EQ(lokal.anfragen()[0].ziel, "/v1/models");

    // Within 20 s the stored result answers, even for another address; the reader keeps the
    // last server found.
    einstellung("modell.basis.lokal", nur_embed.basis());
    EXPECT_EQ(chats::lokal_server_suchen(zustand)->name, "Lokal");
    EXPECT_EQ(lokal.anfragen().size(), 1u);
    EXPECT_EQ(modelle::lokaler_server_lesen()->modelle, (std::vector<std::string>{"m1", "m2"}));

    // A search that finds nothing leaves the no-server mark.
    modelle::lokaler_server_setzen(std::nullopt);
    EXPECT_EQ(modelle::lokaler_server_lesen(), std::nullopt);
}

TEST_F(KatalogTeile, LiveListeMerktKontextgroessen) {
    test::konto_anlegen(zustand, {.id = "h", .hauptnutzer = true});
    test::FakeAnbieter anbieter;
    anbieter.antworten(
        {modelle_antwort(200, R"({"data": [{"id": "models/gemini-2.5-pro", "context_length": 1048576},
                          {"id": "models/text-embedding-004", "context_window": 2048},
                          {"id": "gross", "context_length": 5000000000},
                          {"id": "null", "context_length": 0}, {"id": "bruch", "context_length": 1.5},
                          {"id": "text", "context_length": "9", "context_window": 7}]})")});
    einstellung("modell.basis.gemini", anbieter.basis() + "/v1");
    {
        auto db = zustand.db();
        db->exec(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, im_pool, aktiv, erstellt_at, "
            "geaendert_at) VALUES ('g1', 'h', 'gemini', 'api', 'G', '" +
            geheim::versiegeln(*zustand.schluessel, "gk") + "', 0, 1, 't', 't')");
    }
    auto liste = chats::live_modelle_holen(zustand, "h", "gemini");
    EXPECT_EQ(liste, (std::vector<std::string>{"gemini-2.5-pro", "bruch", "gross", "null", "text"}));
    EXPECT_EQ(anbieter.anfragen().at(0).kopf["authorization"], "Bearer gk");
    // Reported sizes count for any provider ("*"), also for the dropped embedding model.
    EXPECT_EQ(modelle::kontext_max_bestimmen("openrouter", "gemini-2.5-pro"), 1048576u);
    EXPECT_EQ(modelle::kontext_max_bestimmen("xai", "text-embedding-004"), 2048u);
    EXPECT_EQ(modelle::kontext_max_bestimmen("openai", "gross"), 4294967295u);
    for (const char* name : {"null", "bruch", "text"})
        EXPECT_STREQ(modelle::kontext_quelle("openai", name), "vorgabe") << name;
}

TEST_F(KatalogTeile, EngineLadestandMerktKontext) {
    test::konto_anlegen(zustand, {.id = "h", .hauptnutzer = true});
    auto token = test::sitzung_anlegen(zustand, {.konto = "h"});
    test::FakeAnbieter engine;
    einstellung("modell.basis.engine", engine.basis() + "/v1");
    modelle::engine_kontext_setzen(0);
    struct Fall {
        const char* koerper;
        uint32_t danach;
    };
    const Fall faelle[] = {
        {R"({"status": "laedt", "kontext": 32768})", 0},
        {R"({"status": "geladen", "kontext": 0})", 0},
        {R"({"status": "geladen", "kontext": 32768})", 32768},
        {R"({"status": "bereit", "kontext": 65536})", 65536},
    };
    for (const auto& f : faelle) {
        engine.antworten({modelle_antwort(200, f.koerper)});
        auto antwort = test::aufrufen(chats::engine_laden_stand, zustand, "GET", "/api/v1/engine/laden",
                                      {.token = token});
        EXPECT_EQ(antwort.status, 200);
        EXPECT_EQ(json::parse(antwort.koerper), json::parse(f.koerper));
        EXPECT_EQ(modelle::engine_kontext(), f.danach) << f.koerper;
    }
    // An accepted load remembers its level and context; a refused one changes nothing.
    engine.antworten(
        {modelle_antwort(202, R"({"status": "laedt"})"), modelle_antwort(500, R"({"fehler": "voll"})")});
    auto laden = [&](const std::string& koerper) {
        return test::aufrufen(chats::engine_laden, zustand, "POST", "/api/v1/engine/laden",
                              {.token = token, .koerper = koerper});
    };
    EXPECT_EQ(laden(R"({"modell": "m-q5_k_m", "kontext": 8192})").status, 202);
    EXPECT_EQ(modelle::engine_stufe_lesen(), "Q5");
    EXPECT_EQ(modelle::engine_kontext(), 8192u);
    auto abgelehnt = laden(R"({"modell": "m", "stufe": " q3 ", "kontext": 4096})");
    EXPECT_EQ(abgelehnt.status, 500);
    EXPECT_EQ(json::parse(abgelehnt.koerper)["meldung"],
              "Die Engine konnte das Modell nicht laden (500): voll");
    EXPECT_EQ(json::parse(engine.anfragen().back().koerper),
              json::parse(R"({"modell": "m", "stufe": "Q3", "kontext": 4096})"));
    EXPECT_EQ(modelle::engine_stufe_lesen(), "Q5");
    EXPECT_EQ(modelle::engine_kontext(), 8192u);
}

TEST(KatalogZeile, ModellZeile) {
    struct Fall {
        std::optional<double> ppl, pp, tg;
        std::optional<std::string> zeile;
    };
    const Fall faelle[] = {
        {std::nullopt, std::nullopt, 41.27, "tg 41,3 tok/s"},
        {6.5, 812.4, std::nullopt, "PPL 6,5000 \u00b7 pp 812"},
        {6.12345, 811.5, 0.05, "PPL 6,1235 \u00b7 pp 812 \u00b7 tg 0,1 tok/s"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& f : faelle) {
        lokale_engine::LokalesModell zeile{"m", "M", false, true, f.ppl, f.pp, f.tg};
        EXPECT_EQ(chats::modell_zeile(zeile), f.zeile);
    }
}

TEST_F(KatalogTeile, LokaleEintraege) {
    test::konto_anlegen(zustand, {.id = "ohne"});
    test::konto_anlegen(zustand, {.id = "mit"});
    {
        auto db = zustand.db();
        db->exec("INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_at) VALUES ('mit', 'engine.lokal', "
                 "'', 't')");
        db->exec("UPDATE lokale_modelle SET frei=0");
        db->exec("INSERT INTO lokale_modelle(id, anzeige, reihenfolge, standard, frei, dateien, ppl, pp, tg) "
                 "VALUES ('x-frei', 'X frei', 1, 0, 1, '[\"x.gguf\"]', NULL, NULL, 41.27), "
                 "('x-zu', 'X zu', 2, 0, 0, '[\"x.gguf\"]', NULL, NULL, NULL), "
                 "('x-ohne-datei', 'X ohne', 3, 0, 1, '[]', NULL, NULL, NULL)");
        EXPECT_TRUE(chats::lokale_modell_eintraege(db, "ohne").empty());
        auto eintraege = chats::lokale_modell_eintraege(db, "mit");
        ASSERT_EQ(eintraege.size(), 1u);
        EXPECT_EQ(eintraege[0]["lokal_modell"], "x-frei");
        EXPECT_EQ(eintraege[0]["namen"], json::parse(R"({"x-frei": "X frei"})"));
        EXPECT_EQ(eintraege[0]["zeilen"], json::parse(R"({"x-frei": "tg 41,3 tok/s"})"));
        EXPECT_EQ(eintraege[0]["zugang"], "lokal_keine_app");
        EXPECT_EQ(eintraege[0]["fortschritt"], nullptr);
    }
}

TEST_F(KatalogTeile, AbfragenDerZugangswahl) {
    test::konto_anlegen(zustand, {.id = "h", .hauptnutzer = true});
    test::konto_anlegen(zustand, {.id = "mitglied"});
    auto db = zustand.db();
    EXPECT_TRUE(chats::hauptnutzer_abfragen(db, "h"));
    EXPECT_FALSE(chats::hauptnutzer_abfragen(db, "mitglied"));
    EXPECT_THROW(chats::hauptnutzer_abfragen(db, "fehlt"), SQLite::Exception);
    db->exec(
        "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, im_pool, aktiv, erstellt_at, "
        "geaendert_at) VALUES ('a1', 'h', 'openai', 'api', 'A', NULL, 0, 1, 't', 't')");
    EXPECT_EQ(chats::abo_art_zugang_abfragen(db, "a1"),
              (std::pair<std::string, std::optional<std::string>>{"api", std::nullopt}));
    EXPECT_THROW(chats::abo_art_zugang_abfragen(db, "fehlt"), SQLite::Exception);
}

} // namespace
