// The screen and remote-desktop tools through the executor on a machine without the user's desktop:
// the argument checks of the PC and the refusals of the missing pieces, and the step list.
#include <gtest/gtest.h>

#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

using nlohmann::json;

namespace {

TEST(Bildschirmwerkzeuge, PruefungenUndAblehnungen) {
    const std::string aktionen =
        "(foto, klicken, tippen, taste, scrollen, fenster_liste, fenster_fokus, programm, ton, warten).";
    const std::string ohne_app =
        "Das geht nur mit verbundener Zelta-App auf dem Gerät; Desktop-App öffnen und anmelden.";
    const std::string erst_foto =
        "Erst ein Foto machen (aktion foto): Klicks gehen nur in den Ausschnitt des letzten Fotos.";
    struct Fall {
        const char* werkzeug;
        json argumente;
        std::string text;
    };
    const Fall faelle[] = {
        {"bildschirm", json::object(), "Feld „aktion“ fehlt " + aktionen},
        // An empty step list is one single call, which then needs its own action.
        {"bildschirm", {{"schritte", json::array()}}, "Feld „aktion“ fehlt " + aktionen},
        {"bildschirm", {{"aktion", "zoomen"}}, "Aktion „zoomen“ gibt es nicht " + aktionen},
        {"bildschirm", {{"aktion", "klicken"}, {"x", 3}}, "klicken braucht x und y (Pixel im letzten Foto)."},
        {"bildschirm", {{"aktion", "scrollen"}, {"x", 3}, {"y", 4}}, erst_foto},
        {"bildschirm", {{"aktion", "fenster_fokus"}}, "fenster_fokus braucht id (aus fenster_liste)."},
        {"bildschirm", {{"aktion", "foto"}}, ohne_app},
        {"bildschirm", {{"aktion", "fenster_fokus"}, {"id", 2}}, ohne_app},
        // A click before any photo fails at that step; nothing after it runs.
        {"bildschirm",
         {{"schritte", {{{"aktion", "klicken"}, {"x", 1}, {"y", 1}}, {{"aktion", "foto"}}}}},
         "1. klicken: FEHLER " + erst_foto + " – abgebrochen"},
        {"rdp", json::object(), "Feld „aktion“ fehlt (verbinden, befehl, trennen)."},
        // rdp has no step list: the whole arguments go to one call.
        {"rdp",
         {{"schritte", {{{"aktion", "trennen"}}}}},
         "Feld „aktion“ fehlt (verbinden, befehl, trennen)."},
        {"rdp", {{"aktion", "drucken"}}, "Aktion „drucken“ gibt es nicht (verbinden, befehl, trennen)."},
        {"rdp",
         {{"aktion", "verbinden"}, {"ziel", "pc-01:3389"}},
         "mstsc startet nicht: auf diesem System nicht vorhanden"},
        {"rdp",
         {{"aktion", "verbinden"}, {"ziel", "[fe80::1]:3389"}},
         "mstsc startet nicht: auf diesem System nicht vorhanden"},
        {"rdp", {{"aktion", "befehl"}}, "Feld „befehl“ fehlt."},
        {"rdp",
         {{"aktion", "befehl"}, {"befehl", "dir"}},
         "Kein RDP-Fenster offen – erst rdp aktion=verbinden."},
        {"rdp", {{"aktion", "trennen"}}, "Kein RDP-Fenster offen."},
    };
    test::TempOrdner tmp;
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = tmp.pfad();
    for (const auto& f : faelle) {
        auto r = werkzeuge::werkzeug_ausfuehren(f.werkzeug, u, f.argumente);
        EXPECT_TRUE(r.fehler) << f.argumente.dump();
        EXPECT_EQ(r.text, f.text) << f.argumente.dump();
    }
    for (const char* ziel : {"", "pc 01", "host;rm -rf /", "-x", "pc:0", "pc:99999", "[::1", "a/b"})
        EXPECT_EQ(werkzeuge::werkzeug_ausfuehren("rdp", u, {{"aktion", "verbinden"}, {"ziel", ziel}}).text,
                  "Ziel ungültig: Rechnername oder IP-Adresse, optional :Port.")
            << ziel;
}

// Neither the user's browser extension nor the desktop program's browser window is there: the address
// check still comes first, then the refusal of the missing piece.
TEST(Browserwerkzeuge, PruefungenUndAblehnungen) {
    const std::string ohne_erweiterung =
        "Die Browser-Erweiterung „Zelta PC-Zugriff“ ist nicht verbunden. Der Nutzer "
        "wird gefragt, sie zu installieren; danach noch einmal versuchen.";
    const std::string ohne_fenster =
        "Browser-Fenster gibt es nur in der Desktop-App (zelta-os fehlt neben dem Server).";
    const std::string eigenes_netz = "Gesperrt: 127.0.0.1 liegt im eigenen Netz (Schutz eigenes Netz).";
    struct Fall {
        const char* werkzeug;
        json argumente;
        std::string text;
    };
    const Fall faelle[] = {
        {"browser_steuern", {{"aktion", "tabs"}}, ohne_erweiterung},
        {"browser_steuern",
         {{"aktion", "zoomen"}},
         "Aktion „zoomen“ gibt es nicht (tabs, oeffnen, lesen, klicken, tippen, foto, schliessen, "
         "tab_waehlen)."},
        {"browser_steuern", {{"aktion", "oeffnen"}, {"url", "http://127.0.0.1:9/"}}, eigenes_netz},
        {"browser_steuern",
         {{"schritte", {{{"aktion", "lesen"}}, {{"aktion", "klicken"}}}}},
         "1. lesen: FEHLER " + ohne_erweiterung + " – abgebrochen"},
        {"browser_oeffnen", {{"url", "ftp://x.example/"}}, "Nur http:// oder https:// Adressen."},
        {"browser_oeffnen", {{"url", "http://127.0.0.1:9/"}}, eigenes_netz},
        {"browser_lesen", json::object(), ohne_fenster},
        {"browser_foto", json::object(), ohne_fenster},
        {"browser_zaubern", json::object(), "Werkzeug „browser_zaubern“ gibt es nicht."},
    };
    test::TempOrdner tmp;
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = tmp.pfad();
    for (const auto& f : faelle) {
        auto r = werkzeuge::werkzeug_ausfuehren(f.werkzeug, u, f.argumente);
        EXPECT_TRUE(r.fehler) << f.werkzeug;
        EXPECT_EQ(r.text, f.text) << f.werkzeug << " " << f.argumente.dump();
    }
}

TEST(Browserwerkzeuge, AnmeldeAbfragenNurImKontoChat) {
    test::TempOrdner tmp;
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = tmp.pfad();
    // Outside an account's chat nobody could answer: refused before any argument is read.
    for (const char* aktion : {"login_abfragen", "code_abfragen"}) {
        auto r = werkzeuge::werkzeug_ausfuehren("browser", u, {{"aktion", aktion}, {"seite", 5}});
        EXPECT_TRUE(r.fehler);
        EXPECT_EQ(r.text, "Logins gibt es nur im Chat eines Kontos.");
    }
    // In a chat the request goes to the chat's asker in its mode, with the arguments as given.
    std::vector<std::pair<json, bool>> gefragt;
    u.login_abfrage = std::make_shared<const werkzeuge::LoginAbfrage>(
        [&](const werkzeuge::Werkzeugumgebung&, const json& a, bool code) -> werkzeuge::Ausfuehrung {
            gefragt.emplace_back(a, code);
            return {code ? "Code eingetragen" : "abgebrochen", false};
        });
    auto r = werkzeuge::werkzeug_ausfuehren("browser", u,
                                            {{"aktion", "code_abfragen"}, {"seite", "shop.example"}});
    EXPECT_EQ(r.text, "Code eingetragen");
    r = werkzeuge::werkzeug_ausfuehren("browser_login_abfragen", u, {{"seite", "a.example"}, {"tab", 3}});
    EXPECT_EQ(r.text, "abgebrochen");
    ASSERT_EQ(gefragt.size(), 2u);
    EXPECT_TRUE(gefragt[0].second);
    EXPECT_EQ(gefragt[0].first.value("seite", ""), "shop.example");
    EXPECT_FALSE(gefragt[1].second);
    EXPECT_EQ(gefragt[1].first, json({{"seite", "a.example"}, {"tab", 3}}));
}

} // namespace
