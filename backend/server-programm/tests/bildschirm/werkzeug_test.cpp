// The screen tool on the machine the server runs on, against a real X server of 2560x1440.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bildschirm/bildschirm.hpp"
#include "bildschirm_aktionen.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "x_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string erfolg(const bildschirm::Antwort& a) {
    return a.index() == 0 ? std::get<0>(a) : "FEHLER: " + std::get<1>(a);
}

bildschirm::Werkzeugkontext kontext(const fs::path& ordner, const std::string& chat) {
    return {ordner,
            "konto1",
            chat,
            true,
            [ordner](std::string_view p) {
                auto r = werkzeuge::pfad_unter_wurzel(ordner, p);
                if (auto* f = std::get_if<std::string>(&r))
                    return std::variant<fs::path, std::string>(std::in_place_index<1>, *f);
                return std::variant<fs::path, std::string>(std::in_place_index<0>, std::get<fs::path>(r));
            },
            std::nullopt};
}

std::pair<uint32_t, uint32_t> png_groesse(const fs::path& datei) {
    std::ifstream ein(datei, std::ios::binary);
    std::string kopf(24, '\0');
    ein.read(kopf.data(), 24);
    auto be = [&](size_t o) {
        return (uint32_t(uint8_t(kopf[o])) << 24) | (uint32_t(uint8_t(kopf[o + 1])) << 16) |
               (uint32_t(uint8_t(kopf[o + 2])) << 8) | uint8_t(kopf[o + 3]);
    };
    return {be(16), be(20)};
}

std::string zeiger() {
    geraet_test::Kind k({"xdotool", "getmouselocation"});
    k.warten_auf_ende();
    return k.ausgabe().substr(0, k.ausgabe().find(" screen"));
}

TEST(BildschirmLokal, foto_klick_und_zuordnung_je_chat) {
    geraet_test::Anzeige anzeige("2560x1440");
    test::TempOrdner t;
    const auto a = kontext(t.pfad(), "chatA");
    const auto b = kontext(t.pfad(), "chatB");

    const std::string foto = erfolg(bildschirm::bildschirm_werkzeug(a, {{"aktion", "foto"}}));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        foto, m,
        std::regex(
            R"(Bildschirmfoto gespeichert: (bilder/bildschirm-[0-9a-f]{6}-1\.png)\. Bild 1280x720 Pixel = )"
            R"(Bildschirm-Ausschnitt x=0 y=0 2560x1440 \(Maßstab 2\.00\)\. Klick-Koordinaten \(x, y\) sind )"
            R"(Pixel in diesem Bild\. Mit dem Werkzeug lesen ansehen\.)")))
        << foto;
    EXPECT_EQ(png_groesse(t.pfad() / m[1].str()), (std::pair<uint32_t, uint32_t>{1280, 720}));

    const std::string klick =
        erfolg(bildschirm::bildschirm_werkzeug(a, {{"aktion", "klicken"}, {"x", 100}, {"y", 50}}));
    EXPECT_EQ(klick, "Klick bei 200,100 (Bildschirm 200,100)");
    EXPECT_EQ(zeiger(), "x:200 y:100");

    // Another chat photographs a window: its clicks map into that window, this chat's stay as they were.
    auto fenster = geraet_test::testfenster("Zelta Bildschirmtest");
    const uint64_t id = geraet_test::fenster_id("Zelta Bildschirmtest");
    const auto r = std::get<geraet::Bereich>(geraet::fenster_rechteck(id));
    const std::string foto_b = erfolg(
        bildschirm::bildschirm_werkzeug(b, {{"aktion", "foto"}, {"fenster", id}, {"datei", "bilder/b.png"}}));
    EXPECT_EQ(foto_b.substr(0, 42), "Bildschirmfoto gespeichert: bilder/b.png. ") << foto_b;
    EXPECT_EQ(png_groesse(t.pfad() / "bilder/b.png"), (std::pair<uint32_t, uint32_t>{r.breite, r.hoehe}));
    EXPECT_EQ(erfolg(bildschirm::bildschirm_werkzeug(b, {{"aktion", "klicken"}, {"x", 10}, {"y", 300}})),
              "Klick bei " + std::to_string(r.x + 10) + "," + std::to_string(r.y + 300) + " (Bildschirm " +
                  std::to_string(r.x + 10) + "," + std::to_string(r.y + 300) + ")");
    EXPECT_TRUE(fenster->warten_auf("klick " + std::to_string(r.x + 10) + " " + std::to_string(r.y + 300)))
        << fenster->ausgabe();
    EXPECT_EQ(erfolg(bildschirm::bildschirm_werkzeug(a, {{"aktion", "klicken"}, {"x", 100}, {"y", 50}})),
              "Klick bei 200,100 (Bildschirm 200,100)");

    // A chat without a photo has no mapping; names leading out of the work folder are refused.
    EXPECT_EQ(
        erfolg(bildschirm::bildschirm_werkzeug(kontext(t.pfad(), "chatC"),
                                               {{"aktion", "scrollen"}, {"x", 1}, {"y", 1}})),
        "FEHLER: Erst ein Foto machen (aktion foto): Klicks gehen nur in den Ausschnitt des letzten Fotos.");
    const auto raus = werkzeuge::pfad_unter_wurzel(t.pfad(), "../x.png");
    ASSERT_EQ(raus.index(), 1u);
    EXPECT_EQ(erfolg(bildschirm::bildschirm_werkzeug(a, {{"aktion", "foto"}, {"datei", "../x.png"}})),
              "FEHLER: " + std::get<std::string>(raus));
    EXPECT_FALSE(fs::exists(t.pfad().parent_path() / "x.png"));
    EXPECT_EQ(erfolg(bildschirm::bildschirm_werkzeug(a, {{"aktion", "warten"}, {"ms", 20000.0 / 1000}})),
              "20 ms gewartet");
    EXPECT_EQ(
        erfolg(bildschirm::bildschirm_werkzeug(a, {{"aktion", "programm"}, {"befehl", "x.cmd"}})),
        "FEHLER: Skripte (.cmd/.bat/.ps1) und cmd/PowerShell startet ZELTA OS nicht. Bitte ein .exe-Programm "
        "nennen.");
}

// The tool executor takes the local screen only in the local deployment and never for a cloud account.
TEST(BildschirmLokal, nur_lokal_und_nicht_in_der_cloud) {
    geraet_test::Anzeige anzeige("640x480", false);
    test::TempOrdner t;
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = t.pfad();
    u.konto = "k";
    const char* ohne_app =
        "Das geht nur mit verbundener Zelta-App auf dem Gerät; Desktop-App öffnen und anmelden.";
    const std::pair<std::optional<std::string>, bool> faelle[] = {
        {std::nullopt, false}, {"cloud", false}, {"lokal", true}};
    for (const auto& [art, lokal] : faelle) {
        test::UmgebungSetzen s("ZELTA_ART", art ? art->c_str() : nullptr);
        for (bool cloud : {false, true}) {
            u.cloud = cloud;
            const auto r = werkzeuge::werkzeug_ausfuehren("bildschirm", u, {{"aktion", "foto"}});
            if (lokal && !cloud)
                EXPECT_EQ(r.text.substr(0, 28), "Bildschirmfoto gespeichert: ") << r.text;
            else
                EXPECT_EQ(r.text, ohne_app) << art.value_or("-") << cloud;
        }
    }
}

// The audio check from the tool: a generated name under ton/ that stays, a name of the agent's, and one
// outside the work folder.
TEST(BildschirmLokal, ton_in_den_arbeitsordner) {
    geraet_test::Tonserver server;
    ASSERT_TRUE(server.bereit());
    test::TempOrdner t;
    const auto k = kontext(t.pfad(), "c1");
    const std::string r = erfolg(bildschirm::bildschirm_werkzeug(k, {{"aktion", "ton"}, {"sekunden", 0}}));
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(r, m,
                         std::regex("Ton von 1 s mitgeschnitten: (ton/ton-[0-9a-f]{6}\\.wav)\\. "
                                    "kein hörbarer Ton · Spitze lautlos · Mittel lautlos · Ton in 0 % "
                                    "der Zeit \\(1\\.0 s\\)")))
        << r;
    EXPECT_EQ(fs::file_size(t.pfad() / m[1].str()), 44u + 48000u * 2 * 2);

    EXPECT_EQ(
        erfolg(bildschirm::bildschirm_werkzeug(k, {{"aktion", "ton"}, {"datei", "a/b.wav"}, {"sekunden", 1}}))
            .substr(0, 40),
        "Ton von 1 s mitgeschnitten: a/b.wav. kei");
    EXPECT_TRUE(fs::exists(t.pfad() / "a" / "b.wav"));
    const auto fremd = werkzeuge::pfad_unter_wurzel(t.pfad(), "../x.wav");
    ASSERT_TRUE(std::holds_alternative<std::string>(fremd));
    EXPECT_EQ(erfolg(bildschirm::bildschirm_werkzeug(k, {{"aktion", "ton"}, {"datei", "../x.wav"}})),
              "FEHLER: " + std::get<std::string>(fremd));
}

} // namespace
