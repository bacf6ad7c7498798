// A chat answer that runs on the user's PC through the real server: the model's `shell` goes to the
// connected desktop app as a run command with the chat's mode, its result comes back as the tool
// result, and the app hears of the run's end. The screen tool of such a run sees and operates the
// PC's screen through the app.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "basis/basis.hpp"
#include "bildschirm_aktionen.hpp"
#include "cloud_chat.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "fake_app.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <regex>

namespace {

using nlohmann::json;

std::vector<json> vom_typ(const std::vector<json>& nachrichten, std::string_view typ) {
    std::vector<json> aus;
    for (const auto& m : nachrichten)
        if (m.value("typ", "") == typ)
            aus.push_back(m);
    return aus;
}

// A cloud server whose account keeps its content only on the PC, so its chat answers run there.
class PcLaufChat : public test::CloudChatTest {
  protected:
    void SetUp() override {
        LokalChatTest::SetUp();
        sql("UPDATE chats SET lauf='{\"arbeitsort\":\"node\"}', modus='automatisch' WHERE id='c'");
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('konto.a.speicher', 'lokal')");
        in_der_cloud_starten();
    }
    std::string app_token() {
        SQLite::Database db = db::oeffnen(db_pfad);
        return test::programm_token_anlegen(db, {.konto = "a"});
    }
    // The account's desktop app, connected.
    std::unique_ptr<test::FakeApp> pc_verbinden(test::FakeApp::Antworter antworter) {
        auto app = std::make_unique<test::FakeApp>(
            port, app_token(),
            json{{"typ", "hallo"}, {"geraet_id", "pc-1"}, {"pc", "Buero PC"}, {"plattform", "windows"}},
            std::move(antworter));
        EXPECT_TRUE(test::warten_bis(
            [&] { return wert("SELECT verbunden FROM geraete_status_geraet WHERE geraet='pc-1'") == "1"; }));
        return app;
    }
    // Sends the chat message and waits until the app hears of the run's end.
    void senden_bis_ende(const test::FakeApp& app, const std::string& text) {
        auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                               {.token = token, .koerper = json{{"text", text}}.dump()});
        ASSERT_EQ(a.status, 200) << a.koerper;
        ASSERT_TRUE(test::warten_bis([&] { return !vom_typ(app.empfangen(), "lauf.ende").empty(); }));
    }
};

TEST_F(PcLaufChat, ShellDesModellsLaeuftAufDemPc) {
    fake.antworten(
        {test::aufrufe_strom({{"shell", {{"befehl", "echo hallo"}}}}), test::text_strom("Erledigt.", 3, 2)});
    test::FakeApp app(port, app_token(),
                      {{"typ", "hallo"}, {"geraet_id", "pc-1"}, {"pc", "Buero PC"}, {"plattform", "windows"}},
                      [](const json& b) -> std::optional<json> {
                          if (b["typ"] != "lauf.werkzeug")
                              return std::nullopt;
                          return test::FakeApp::erfolg(
                              b, {{"exit", 0}, {"stdout", "hallo vom PC\n"}, {"ordner", "C:/w/Lauf"}});
                      });
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT verbunden FROM geraete_status_geraet WHERE geraet='pc-1'") == "1"; }));
    auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json{{"text", "Sag hallo auf dem PC"}}.dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    const std::string lauf = wert("SELECT id FROM nachrichten WHERE rolle='ki'");
    ASSERT_TRUE(test::warten_bis([&] {
        for (const auto& m : app.empfangen())
            if (m.value("typ", "") == "lauf.ende")
                return true;
        return false;
    })) << app.empfangen().size();

    std::vector<json> werkzeuge;
    std::vector<std::string> typen;
    for (const auto& m : app.empfangen()) {
        typen.push_back(m.value("typ", ""));
        if (m.value("typ", "") == "lauf.werkzeug")
            werkzeuge.push_back(m);
    }
    EXPECT_EQ(typen, (std::vector<std::string>{"lauf.start", "lauf.werkzeug", "lauf.ende"}));
    ASSERT_EQ(werkzeuge.size(), 1u);
    EXPECT_EQ(werkzeuge[0]["lauf"], lauf);
    EXPECT_EQ(werkzeuge[0]["name"], "shell");
    EXPECT_EQ(werkzeuge[0]["args"]["befehl"], "echo hallo");
    // The chat's own mode, not a fixed full access.
    EXPECT_EQ(werkzeuge[0]["args"]["modus"], "automatisch");
    EXPECT_EQ(app.empfangen().back(), (json{{"typ", "lauf.ende"}, {"lauf", lauf}}));

    // The PC's output is the tool result the model gets next.
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    // The place's name carries the folder the PC reported.
    EXPECT_EQ(test::werkzeug_ergebnis(anfragen[1].koerper), "hallo vom PC\n[Exit-Code 0] (PC · C:/w/Lauf)");
    EXPECT_EQ(wert("SELECT name || ' ' || zustand FROM werkzeug_aufrufe"), "shell fertig");
}

// The results of the model's tool calls in order: the last tool message of each later request.
std::vector<std::string> ergebnisse(const std::vector<test::AufgezeichneteAnfrage>& anfragen) {
    std::vector<std::string> aus;
    for (size_t i = 1; i < anfragen.size(); ++i)
        aus.push_back(test::werkzeug_ergebnis(anfragen[i].koerper));
    return aus;
}

TEST_F(PcLaufChat, BildschirmDesLaufsIstDerDesPcs) {
    fake.antworten({test::aufrufe_strom({{"bildschirm", {{"aktion", "foto"}, {"monitor", 1}}}}),
                    test::aufrufe_strom({{"bildschirm", {{"aktion", "klicken"}, {"x", 100}, {"y", 50}}}}),
                    test::aufrufe_strom({{"bildschirm", {{"aktion", "ton"}}}}),
                    test::text_strom("Erledigt.", 3, 2)});
    // The PC's screen is 2560x1440; this machine has none.
    const std::string png =
        basis::base64(win32::png_kodieren(std::string(2560u * 1440u * 4u, '\x40'), 2560, 1440));
    auto app = pc_verbinden([&](const json& b) -> std::optional<json> {
        if (b["typ"] == "bedienen.foto")
            return test::FakeApp::erfolg(b, {{"png", png}, {"bereich", {0, 0, 2560, 1440}}});
        if (b["typ"] == "bedienen.aktion")
            return test::FakeApp::erfolg(b, {{"text", "geklickt"}});
        if (b["typ"] == "lauf.werkzeug")
            return test::FakeApp::erfolg(b, {{"ordner", "C:/w/Lauf"}});
        return std::nullopt;
    });
    senden_bis_ende(*app, "Klick oben links");
    const std::string lauf = wert("SELECT id FROM nachrichten WHERE rolle='ki'");

    const auto e = ergebnisse(fake.anfragen());
    ASSERT_EQ(e.size(), 3u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        e[0], m,
        std::regex(
            R"(Bildschirmfoto gespeichert: (bilder/bildschirm-[0-9a-f]{6}-1\.png)\. Bild 1280x720 Pixel = )"
            R"(Bildschirm-Ausschnitt x=0 y=0 2560x1440 \(Maßstab 2\.00\)\. Klick-Koordinaten .*)")))
        << e[0];
    EXPECT_EQ(e[1], "geklickt (Bildschirm 200,100)");
    EXPECT_EQ(e[2], "Ton aufnehmen geht in Läufen auf dem PC noch nicht.");

    // Photo and click went to the PC, each after the run's announcement; the monitor argument has
    // no effect there.
    std::vector<std::string> typen;
    for (const auto& n : app->empfangen())
        if (n.value("typ", "").starts_with("bedienen."))
            typen.push_back(n["typ"]);
    EXPECT_EQ(typen, (std::vector<std::string>{"bedienen.lauf", "bedienen.foto", "bedienen.lauf",
                                               "bedienen.aktion"}));
    const auto meldung = vom_typ(app->empfangen(), "bedienen.lauf").at(0);
    EXPECT_EQ(meldung, (json{{"typ", "bedienen.lauf"},
                             {"lauf", lauf},
                             {"zustand", "laeuft"},
                             {"nr", 0},
                             {"auftrag", "Auftrag aus dem Chat"}}));
    const auto foto = vom_typ(app->empfangen(), "bedienen.foto").at(0);
    EXPECT_EQ(foto["lauf"], lauf);
    EXPECT_TRUE(foto["bereich"].is_null()) << foto.dump();
    const auto klick = vom_typ(app->empfangen(), "bedienen.aktion").at(0);
    EXPECT_EQ(klick["lauf"], lauf);
    EXPECT_EQ(klick["aktion"], (json{{"aktion", "klicken"},
                                     {"doppelt", false},
                                     {"freigabe", {0, 0, 2560, 1440}},
                                     {"taste", nullptr},
                                     {"x", 200},
                                     {"y", 100}}));

    // The reduced photo lies in the run's folder on the PC.
    const auto schreiben = vom_typ(app->empfangen(), "lauf.werkzeug");
    ASSERT_EQ(schreiben.size(), 1u);
    EXPECT_EQ(schreiben[0]["name"], "schreiben");
    EXPECT_EQ(schreiben[0]["args"]["pfad"], m[1].str());
    const auto bild = basis::base64_lesen(schreiben[0]["args"]["daten"].get<std::string>());
    ASSERT_TRUE(bild && bild->size() > 24);
    EXPECT_EQ(bild->substr(16, 8), std::string("\0\0\x05\x00\0\0\x02\xd0", 8));
}

TEST_F(PcLaufChat, BildschirmFehlerDesPcs) {
    fake.antworten({test::aufrufe_strom({{"bildschirm", {{"aktion", "foto"}}}}),
                    test::aufrufe_strom({{"bildschirm", {{"aktion", "foto"}, {"fenster", 7}}}}),
                    test::aufrufe_strom({{"bildschirm", {{"aktion", "taste"}, {"taste", "ctrl+s"}}}}),
                    test::aufrufe_strom({{"bildschirm", {{"aktion", "klicken"}, {"x", 1}, {"y", 1}}}}),
                    test::text_strom("Erledigt.", 3, 2)});
    auto app = pc_verbinden([&](const json& b) -> std::optional<json> {
        if (b["typ"] == "bedienen.foto")
            return test::FakeApp::erfolg(b, {{"png", "kein=Bild"}});
        if (b["typ"] == "bedienen.aktion" && b["aktion"]["aktion"] == "fenster_foto")
            return test::FakeApp::erfolg(b, {{"text", "ok"}});
        if (b["typ"] == "bedienen.aktion")
            return json{{"typ", "antwort"},
                        {"id", b["id"]},
                        {"ok", false},
                        {"fehler", "Not-Aus in der App ist gedrückt."}};
        return std::nullopt;
    });
    senden_bis_ende(*app, "Speichern");

    EXPECT_EQ(
        ergebnisse(fake.anfragen()),
        (std::vector<std::string>{
            "Gerät schickte kein gültiges Bild.", "Fenster nicht gefunden (fenster_liste zeigt die Nummern).",
            "Not-Aus in der App ist gedrückt.",
            // A photo that did not arrive sets no click mapping.
            "Erst ein Foto machen (aktion foto): Klicks gehen nur in den Ausschnitt des letzten Fotos."}));
    const auto fenster = vom_typ(app->empfangen(), "bedienen.aktion").at(0);
    EXPECT_EQ(fenster["aktion"], (json{{"aktion", "fenster_foto"}, {"id", 7}}));
    // Nothing was written to the PC.
    EXPECT_TRUE(vom_typ(app->empfangen(), "lauf.werkzeug").empty());
}

} // namespace
