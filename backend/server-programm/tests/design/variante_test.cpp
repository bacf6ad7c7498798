// Draft images through the real router: the variant (the checks of the request, the account's image
// provider from its subscription, the image tool writing into the work folder), serving an image and
// keeping it in a project.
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

TEST_F(Variante, BildAusliefern) {
    fs::create_directories(arbeit / "bilder" / "alt.png");
    for (const char* n : {"A.JPG", "b.jpeg", "c.gif", "d.webp", "e.png", "f.Png", "bild.svg", "g.txt"})
        test::datei_schreiben(arbeit / "bilder" / n, std::string("bytes\0von ") + n);
    test::datei_schreiben(ordner.pfad() / "draussen.png", "fremd");
    fs::create_symlink(ordner.pfad() / "draussen.png", arbeit / "bilder" / "link.png");
    const auto holen = [&](const std::string& abfrage) {
        return test::aufrufen(design::routen(), zustand, "GET", "/api/v1/design/bild" + abfrage,
                              {.token = token});
    };
    const std::pair<const char*, const char*> gut[] = {
        {"A.JPG", "image/jpeg"},  {"b.jpeg", "image/jpeg"}, {"c.gif", "image/gif"},
        {"d.webp", "image/webp"}, {"e.png", "image/png"},   {"f.Png", "image/png"},
    };
    for (const auto& [name, typ] : gut) {
        const auto a = holen(std::string("?pfad=bilder/") + name);
        ASSERT_EQ(a.status, 200) << name << a.koerper;
        EXPECT_EQ(*a.kopf("content-type"), typ);
        EXPECT_EQ(*a.kopf("cache-control"), "private, max-age=3600");
        EXPECT_EQ(a.koerper, std::string("bytes\0von ") + name);
    }
    // Percent-encoded and with "+" for a blank, as browsers send the query.
    test::datei_schreiben(arbeit / "bilder" / "mit blank ä.png", "b");
    EXPECT_EQ(holen("?pfad=bilder%2Fmit+blank+%C3%A4.png").koerper, "b");
    for (const char* abfrage :
         {"?pfad=../x.png", "?pfad=bilder/../../k/bilder/e.png", "?pfad=bilder/bild.svg",
          "?pfad=bilder/alt.png", "?pfad=bilder/fehlt.png", "?pfad=", "?pfad=bilder/g.txt",
          "?pfad=/etc/hosts.png", "?pfad=bilder/link.png"}) {
        const auto a = holen(abfrage);
        EXPECT_EQ(a.status, 404) << abfrage;
        EXPECT_EQ(json::parse(a.koerper, nullptr, false).value("fehler", ""), "nicht_gefunden") << abfrage;
    }
    // The query record: pfad is required and named once.
    EXPECT_EQ(holen("").status, 400);
    EXPECT_EQ(holen("?pfad=bilder/e.png&pfad=bilder/c.gif").status, 400);
    EXPECT_EQ(holen("?datei=bilder/e.png").status, 400);
    EXPECT_EQ(
        test::aufrufen(design::routen(), zustand, "GET", "/api/v1/design/bild?pfad=bilder/e.png").status,
        401);
}

TEST_F(Variante, BildInsProjektUebernehmen) {
    const fs::path projekt = ordner.pfad() / "projekte" / "kasse";
    fs::create_directories(projekt);
    fs::create_directories(ordner.pfad() / "voll");
    test::datei_schreiben(ordner.pfad() / "voll" / "bilder", "eine Datei, kein Ordner");
    test::konto_anlegen(zustand, {.id = "j"});
    {
        auto db = zustand.db();
        auto& s = db.sql(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES (?1, ?2, ?3, ?4, 't')");
        for (const auto& [id, konto, name, pfad] : {std::tuple{"p", "k", "Kasse", projekt.string()},
                                                    {"f", "j", "Fremd", (ordner.pfad() / "f").string()},
                                                    {"v", "k", "Voll", (ordner.pfad() / "voll").string()}}) {
            s.reset();
            s.bind(1, id);
            s.bind(2, konto);
            s.bind(3, name);
            s.bind(4, pfad);
            s.exec();
        }
    }
    fs::create_directories(arbeit / "skizzen");
    test::datei_schreiben(arbeit / "skizzen" / "plan.gif", "GIF89a-1");
    const auto speichern = [&](const json& koerper) {
        return test::aufrufen(design::routen(), zustand, "POST", "/api/v1/design/bild/speichern",
                              {.token = token, .koerper = koerper.dump()});
    };
    auto a = speichern({{"pfad", "skizzen/plan.gif"}, {"projekt_id", "p"}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.koerper, R"({"datei":"bilder/plan.gif","projekt":"Kasse"})");
    EXPECT_EQ(test::datei_lesen(projekt / "bilder" / "plan.gif"), "GIF89a-1");
    EXPECT_EQ(test::datei_lesen(arbeit / "skizzen" / "plan.gif"), "GIF89a-1");
    // Saving again replaces the copy.
    test::datei_schreiben(arbeit / "skizzen" / "plan.gif", "GIF89a-2");
    ASSERT_EQ(speichern({{"pfad", "skizzen/plan.gif"}, {"projekt_id", "p"}}).status, 200);
    EXPECT_EQ(test::datei_lesen(projekt / "bilder" / "plan.gif"), "GIF89a-2");

    struct Fall {
        json koerper;
        int status;
        std::string code;
    };
    const Fall faelle[] = {
        {{{"pfad", "skizzen/fehlt.gif"}, {"projekt_id", "gibtsnicht"}}, 404, "nicht_gefunden"},
        {{{"pfad", "skizzen/plan.gif"}, {"projekt_id", "f"}}, 404, "nicht_gefunden"},
        {{{"pfad", "skizzen/plan.gif"}, {"projekt_id", "v"}}, 500, "intern"},
        {{{"pfad", "skizzen"}, {"projekt_id", "p"}}, 404, "nicht_gefunden"},
    };
    for (const auto& f : faelle) {
        const auto r = speichern(f.koerper);
        EXPECT_EQ(r.status, f.status) << f.koerper.dump() << r.koerper;
        EXPECT_EQ(json::parse(r.koerper, nullptr, false).value("fehler", ""), f.code) << r.koerper;
    }
    EXPECT_FALSE(fs::exists(ordner.pfad() / "f"));
    EXPECT_EQ(test::datei_lesen(ordner.pfad() / "voll" / "bilder"), "eine Datei, kein Ordner");
    // The record needs both members.
    EXPECT_EQ(speichern({{"pfad", "skizzen/plan.gif"}}).status, 422);
}

} // namespace
