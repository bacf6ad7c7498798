// Pieces of the model catalogue without a running server: the local server search against fake
// servers, the detail line of local models, and the database lookups of the access choice.
#include "chats/katalog.hpp"
#include "chats/zugang.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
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
                 "VALUES ('x-frei', 'X frei', 1, 0, 1, '[]', NULL, NULL, 41.27), "
                 "('x-zu', 'X zu', 2, 0, 0, '[]', NULL, NULL, NULL)");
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
