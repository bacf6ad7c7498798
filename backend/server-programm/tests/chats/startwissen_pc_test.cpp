// The Main agent's start knowledge read fresh from the owner's connected main PC over a real bridge
// link: the files that answer, masked and capped, the status folder's listing, and the copy kept for
// the times the PC is away.
#include "bruecke_lauscher.hpp"
#include "chats/ort_pc.hpp"
#include "fake_app.hpp"
#include "lib/lib.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

class StartwissenPc : public test::BrueckeLauscher {
  protected:
    void SetUp() override { starten({.id = "k", .rolle = "staff", .hauptnutzer = true}); }
    std::string angehaengt() {
        std::vector<modelle::ModellNachricht> verlauf = {modelle::Nutzer{"Frage"}};
        chats::startwissen_anhaengen(*zustand.datenbank, "k", verlauf);
        return std::get<modelle::Nutzer>(verlauf.back()).text;
    }
};

TEST_F(StartwissenPc, FrischVomPcSonstDieKopie) {
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "main.startwissen_voll", "an");
        db::einstellung_setzen(db.verbindung(), "main.startwissen_dateien",
                               R"({"dateien":["C:/a.md","C:/fehlt.md"],"status_ordner":"C:/S"})");
    }
    // No PC and no copy yet: nothing is added.
    EXPECT_EQ(angehaengt(), "Frage");

    test::FakeApp app(
        lauscher.port(), token, json{{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Owner PC"}},
        [](const json& b) -> std::optional<json> {
            const std::string pfad = b["args"].value("pfad", "");
            if (b["typ"] == "pc.lesen" && pfad == "C:/a.md")
                return test::FakeApp::erfolg(
                    b,
                    {{"daten", geheim::base64("  Regel eins api_key=sk-abcdefghijklmnopqrstuvwxyz123456 ")}});
            if (b["typ"] == "pc.liste")
                return test::FakeApp::erfolg(b,
                                             {{"ordner", "C:/S"}, {"eintraege", {{{"pfad", "C:/S/os.md"}}}}});
            return json{{"typ", "antwort"}, {"id", b["id"]}, {"ok", false}, {"fehler", "nicht da"}};
        });
    // Until its hello is taken in, the link goes by the default name.
    ASSERT_TRUE(test::warten_bis([] { return bruecke::geraet_name("k", std::nullopt) == "Owner PC"; }));
    const std::string text = angehaengt();
    EXPECT_TRUE(text.starts_with("Frage\n\n[Startwissen vom Owner-PC")) << text;
    EXPECT_NE(text.find("\n=== C:/a.md ===\nRegel eins api_key="), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-abcdefghijklmnopqrstuvwxyz123456"), std::string::npos) << text;
    EXPECT_EQ(text.find("fehlt.md"), std::string::npos) << text;
    EXPECT_NE(text.find("\n=== Statusdateien C:/S ===\n"), std::string::npos) << text;
    EXPECT_NE(text.find("os.md"), std::string::npos) << text;
    std::string kopie;
    {
        auto db = zustand.db();
        kopie = db::einstellung_lesen(db.verbindung(), "main.startwissen.k").value_or("");
    }
    const std::string ohne_frage = text.substr(std::string("Frage\n\n").size());
    EXPECT_TRUE(kopie.ends_with("\n" + ohne_frage)) << kopie;

    // With the PC gone the kept copy serves, marked as such.
    app.trennen();
    ASSERT_TRUE(test::warten_bis([] { return bruecke::geraete_liste("k").empty(); }));
    const std::string spaeter = angehaengt();
    EXPECT_TRUE(spaeter.starts_with("Frage\n\n[Owner-PC gerade nicht erreichbar – Kopie vom ")) << spaeter;
    EXPECT_TRUE(spaeter.ends_with(ohne_frage)) << spaeter;
}

} // namespace
