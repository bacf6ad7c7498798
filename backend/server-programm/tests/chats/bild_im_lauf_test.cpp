// The image tool in a real answer on the real server: the model (a fake provider on loopback) asks
// for bild_erzeugen, and the image comes from the provider of the account's own subscription (a
// second fake on loopback).
#include <filesystem>

#include "fake_anbieter.hpp"
#include "lib/lib.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class BildImLauf : public test::LokalChatTest {
  protected:
    test::FakeAnbieter bilder;
};

TEST_F(BildImLauf, BildVomAboDesKontos) {
    const auto schluessel = ereignisse::schluessel_laden(db_pfad + ".schluessel");
    sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, geaendert_at) "
        "VALUES "
        "('b', 'a', 'openai', 'api', 'Bilder', '" +
        geheim::versiegeln(schluessel, R"({"api_key":"sk-bild"})") + "', 't', 't')");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.openai', '" + bilder.basis() +
        "'), ('werkzeuge.bild_modell.openai', 'gpt-image-test')");
    bilder.antworten({{200,
                       {{"Content-Type", "application/json"}},
                       {json{{"data", {{{"b64_json", geheim::base64("\x89PNG\r\n\x1a\nX")}}}}}.dump()}}});
    fake.antworten(
        {test::aufrufe_strom(
             {{"bild_erzeugen", {{"beschreibung", "Ein roter Hund"}, {"datei", "bilder/hund.png"}}}}),
         test::text_strom("Hier ist der Hund.", 20, 4)});

    auto s = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Mal mir einen roten Hund."}}.dump()});
    ASSERT_EQ(s.status, 200) << s.koerper;
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT zustand FROM nachrichten WHERE chat_id='c' AND rolle='ki' ORDER BY ts DESC LIMIT "
                    "1") == "fertig";
    }));

    EXPECT_EQ(wert("SELECT zustand || '|' || ergebnis FROM werkzeug_aufrufe WHERE name='bild_erzeugen'"),
              "fertig|Bild gespeichert: bilder/hund.png (9 Bytes, openai gpt-image-test).");
    const auto gesendet = bilder.anfragen();
    ASSERT_EQ(gesendet.size(), 1u);
    EXPECT_EQ(gesendet[0].ziel, "/images/generations");
    EXPECT_EQ(gesendet[0].kopf.at("authorization"), "Bearer sk-bild");
    const json koerper = json::parse(gesendet[0].koerper);
    EXPECT_EQ(koerper["model"], "gpt-image-test");
    EXPECT_EQ(koerper["prompt"], "Ein roter Hund");

    // The picture lies in the run's work folder under the account's work root.
    std::vector<fs::path> gefunden;
    for (const auto& e : fs::recursive_directory_iterator(ordner / "arbeit"))
        if (e.path().filename() == "hund.png")
            gefunden.push_back(e.path());
    ASSERT_EQ(gefunden.size(), 1u);
    EXPECT_EQ(test::datei_lesen(gefunden[0]), "\x89PNG\r\n\x1a\nX");

    // The model's second round carries the tool's text.
    const auto runden = fake.anfragen();
    ASSERT_EQ(runden.size(), 2u);
    EXPECT_NE(runden[1].koerper.find("Bild gespeichert: bilder/hund.png"), std::string::npos);
}

} // namespace
