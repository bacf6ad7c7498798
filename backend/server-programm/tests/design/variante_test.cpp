// The variant of a draft image through the real router: the checks of the request, the account's
// image provider from its subscription, and the image tool writing into the work folder.
#include <gtest/gtest.h>

#include "design/design.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Variante : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand = [this] {
        auto k = programm::konfig_vorgabe();
        k.arbeit = ordner.pfad() / "arbeit";
        return ereignisse::zustand_anlegen(ordner / "zelta.db", k);
    }();
    test::FakeAnbieter anbieter;
    std::string token;
    fs::path arbeit = ordner.pfad() / "arbeit" / "k";

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        token = test::sitzung_anlegen(zustand, {.konto = "k"});
        fs::create_directories(arbeit / "entwurf");
        test::datei_schreiben(arbeit / "entwurf" / "logo.PNG", "bild");
    }
    void abo(const std::string& id, const std::string& anbieter_name, const std::string& zugang) {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, "
                         "geaendert_at) VALUES (?1, 'k', ?2, 'api', ?1, ?3, 't', 't')");
        s.bind(1, id);
        s.bind(2, anbieter_name);
        s.bind(3, geheim::versiegeln(*zustand.schluessel, zugang));
        s.exec();
        db::einstellung_setzen(db.verbindung(), "modell.basis." + anbieter_name, anbieter.basis());
    }
    http::Antwort senden(const json& koerper) {
        return test::aufrufen(design::routen(), zustand, "POST", "/api/v1/design/bild/variante",
                              {.token = token, .koerper = koerper.dump()});
    }
};

TEST_F(Variante, PruefungenVorDemBild) {
    struct Fall {
        json koerper;
        int status;
        std::string code;
    };
    const std::vector<Fall> faelle = {
        {{{"pfad", "entwurf/fehlt.png"}, {"beschreibung", "x"}}, 404, "nicht_gefunden"},
        {{{"pfad", "entwurf"}, {"beschreibung", "x"}}, 404, "nicht_gefunden"},
        {{{"pfad", "../k/entwurf/logo.PNG"}, {"beschreibung", "x"}}, 404, "nicht_gefunden"},
        {{{"pfad", "entwurf/notiz.txt"}, {"beschreibung", "x"}}, 404, "nicht_gefunden"},
        {{{"pfad", "entwurf/logo.PNG"}, {"beschreibung", "  "}}, 400, "beschreibung_fehlt"},
        // Neither xai nor openai gives the account a key: the image tool's refusal.
        {{{"pfad", "entwurf/logo.PNG"}, {"beschreibung", "Logo"}}, 409, "bild_fehler"},
    };
    test::datei_schreiben(arbeit / "entwurf" / "notiz.txt", "text");
    for (const auto& f : faelle) {
        auto a = senden(f.koerper);
        EXPECT_EQ(a.status, f.status) << f.koerper.dump() << " " << a.koerper;
        EXPECT_EQ(json::parse(a.koerper, nullptr, false).value("fehler", ""), f.code) << a.koerper;
    }
    EXPECT_EQ(json::parse(senden(faelle[4].koerper).koerper)["meldung"],
              "Zu diesem Bild fehlt die Beschreibung.");
    EXPECT_EQ(json::parse(senden(faelle[5].koerper).koerper)["meldung"],
              "Kein Bild-Modell angebunden. Grok oder OpenAI unter „Abos & Pool“ mit Schlüssel einrichten.");
    EXPECT_TRUE(anbieter.anfragen().empty());
    EXPECT_FALSE(fs::exists(arbeit / "bilder"));
}

TEST_F(Variante, BildVomAbonnementInDenArbeitsordner) {
    // An xai access without a key is passed over; openai's access_token serves.
    abo("a-xai", "xai", R"({"refresh_token":"r"})");
    abo("a-openai", "openai", R"({"access_token":"tok-openai"})");
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "werkzeuge.bild_modell.openai", "gpt-image-test");
    }
    anbieter.antworten({{200,
                         {{"Content-Type", "application/json"}},
                         {json{{"data", {{{"b64_json", geheim::base64("\x89PNG\r\n\x1a\nX")}}}}}.dump()}}});
    struct Fall {
        json koerper;
        std::string art;
        std::string beschreibung;
    };
    const std::vector<Fall> faelle = {
        {{{"pfad", "entwurf/logo.PNG"}, {"beschreibung", " Ein Logo "}, {"aenderung", "  "}},
         "variante",
         "Ein Logo (andere Variante)"},
        {{{"pfad", "entwurf/logo.PNG"}, {"beschreibung", "Ein Logo"}, {"aenderung", " in Blau "}},
         "geaendert",
         "Ein Logo. Änderung: in Blau"},
    };
    std::set<std::string> pfade;
    for (size_t i = 0; i < faelle.size(); ++i) {
        auto a = senden(faelle[i].koerper);
        ASSERT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(a.koerper.find("{\"art\""), 0u) << a.koerper;
        json j = json::parse(a.koerper);
        EXPECT_EQ(j["art"], faelle[i].art);
        EXPECT_EQ(j["beschreibung"], faelle[i].beschreibung);
        const std::string pfad = j["pfad"];
        EXPECT_TRUE(pfade.insert(pfad).second);
        ASSERT_EQ(pfad.size(), std::string("bilder/bild-12345678.png").size()) << pfad;
        EXPECT_TRUE(pfad.starts_with("bilder/bild-") && pfad.ends_with(".png")) << pfad;
        EXPECT_EQ(test::datei_lesen(arbeit / pfad), "\x89PNG\r\n\x1a\nX");
        EXPECT_TRUE(j["meldung"].get<std::string>().starts_with("Bild gespeichert: ")) << j["meldung"];

        const auto anfrage = anbieter.anfragen().at(i);
        EXPECT_EQ(anfrage.ziel, "/images/generations");
        EXPECT_EQ(anfrage.kopf.at("authorization"), "Bearer tok-openai");
        json gesendet = json::parse(anfrage.koerper);
        EXPECT_EQ(gesendet["model"], "gpt-image-test");
        EXPECT_EQ(gesendet["prompt"], faelle[i].beschreibung);
        EXPECT_FALSE(gesendet.contains("response_format"));
    }
}

} // namespace
