// The screen layer: PNG photos, key chords, regions and monitors, and the action executor on a real X
// server with a window manager and a GTK window that reports what reaches it.
#include "bildschirm_aktionen.hpp"

#include "x_hilfen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;
using geraet_test::Kind;

namespace {

std::string text_von(const std::variant<json, std::string>& a) {
    if (const auto* f = std::get_if<std::string>(&a))
        return "FEHLER: " + *f;
    return std::get<json>(a).value("text", "");
}

std::string aktion(const json& a) {
    return text_von(geraet::aktion_ausfuehren(a));
}

uint32_t be32(const std::string& s, size_t i) {
    return (uint32_t(uint8_t(s[i])) << 24) | (uint32_t(uint8_t(s[i + 1])) << 16) |
           (uint32_t(uint8_t(s[i + 2])) << 8) | uint8_t(s[i + 3]);
}

// Width, height and RGB rows as a standard PNG reader sees them.
struct Gelesen {
    uint32_t breite = 0, hoehe = 0;
    std::vector<std::vector<uint8_t>> zeilen;
};
Gelesen png_lesen(const std::string& datei) {
    png_image bild{};
    bild.version = PNG_IMAGE_VERSION;
    Gelesen g;
    if (!png_image_begin_read_from_memory(&bild, datei.data(), datei.size()))
        return g;
    bild.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> puffer(PNG_IMAGE_SIZE(bild));
    if (!png_image_finish_read(&bild, nullptr, puffer.data(), 0, nullptr))
        return g;
    g.breite = bild.width;
    g.hoehe = bild.height;
    for (uint32_t r = 0; r < bild.height; ++r)
        g.zeilen.emplace_back(puffer.begin() + r * bild.width * 3, puffer.begin() + (r + 1) * bild.width * 3);
    return g;
}

TEST(png, bgra_wird_rgb_mit_sub_filter) {
    // 1x1 of blue 10, green 20, red 30: the raw data is the Sub filter byte and the differences to 0.
    const std::string eins = win32::png_kodieren(std::string("\x0a\x14\x1e\xff", 4), 1, 1);
    ASSERT_EQ(eins.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(eins.substr(12, 4), "IHDR");
    const uint32_t idat_laenge = be32(eins, 33);
    EXPECT_EQ(eins.substr(37, 4), "IDAT");
    std::string roh(16, '\0');
    uLongf n = roh.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(roh.data()), &n,
                         reinterpret_cast<const Bytef*>(eins.data() + 41), idat_laenge),
              Z_OK);
    EXPECT_EQ(roh.substr(0, n), std::string("\x01\x1e\x14\x0a", 4));
    EXPECT_EQ(eins.substr(eins.size() - 8, 4), "IEND");

    // Two rows of two pixels, the second equal to the first, and bytes beyond the rows: a reader sees
    // the RGB values, the fourth byte and the extra bytes never reach the file.
    std::string pixel;
    for (int r = 0; r < 2; ++r)
        for (int s = 0; s < 2; ++s)
            pixel += std::string{char(10 + r), 20, 30, char(0x77)};
    pixel += std::string(5, '\x55');
    const Gelesen g = png_lesen(win32::png_kodieren(pixel, 2, 2));
    ASSERT_EQ(g.breite, 2u);
    ASSERT_EQ(g.hoehe, 2u);
    EXPECT_EQ(g.zeilen[0], (std::vector<uint8_t>{30, 20, 10, 30, 20, 10}));
    EXPECT_EQ(g.zeilen[1], (std::vector<uint8_t>{30, 20, 11, 30, 20, 11}));
}

TEST(tasten, kombinationen_lesen) {
    using V = std::vector<uint16_t>;
    const std::tuple<const char*, V, uint16_t> gut[] = {{" Ctrl + Shift + T ", {17, 16}, 84},
                                                        {"strg+c", {17}, 67},
                                                        {"alt+f4", {18}, 115},
                                                        {"win", {}, 91},
                                                        {"ctrl+win", {17}, 91},
                                                        {"F12", {}, 123},
                                                        {"A", {}, 65},
                                                        {"a", {}, 65},
                                                        {"f", {}, 70},
                                                        {"Umschalt+Pos1", {16}, 36},
                                                        {"win+r", {91}, 82},
                                                        {"ctrl", {}, 17}};
    for (const auto& [text, mods, haupt] : gut) {
        const auto k = geraet::tastenkombination_lesen(text);
        ASSERT_TRUE(k) << text;
        EXPECT_EQ(k->modifikatoren, mods) << text;
        EXPECT_EQ(k->haupttaste, haupt) << text;
    }
    for (const char* schlecht : {"ctrl+shift", "ctrl++", "+a", "ctrl+ä", "f13", "f0", "fn+a", "", "   "})
        EXPECT_FALSE(geraet::tastenkombination_lesen(schlecht)) << schlecht;
}

TEST(bereiche, lesen_und_monitor_waehlen) {
    const auto b = geraet::bereich_lesen(json::parse("[10, 20, 0, -5]"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->x, 10);
    EXPECT_EQ(b->breite, 1u);
    EXPECT_EQ(b->hoehe, 1u);
    EXPECT_FALSE(geraet::bereich_lesen(json::parse("[10, 20, 30]")));
    EXPECT_FALSE(geraet::bereich_lesen(json::parse("[1.5, 2, 3, 4]")));

    const auto m =
        geraet::monitor_aus_json(json::parse(R"({"bereich":[0,0,1920,1080],"name":"DISPLAY1","nr":0})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->dpi, 96);
    EXPECT_FALSE(geraet::monitor_aus_json(json::parse(R"({"name":"x","nr":0})")));

    std::vector<geraet::MonitorInfo> zwei{{"\\\\.\\DISPLAY1", 0, {0, 0, 1920, 1080}, 96, false},
                                          {"\\\\.\\DISPLAY2", 1, {1920, 0, 1920, 1080}, 96, true}};
    auto name = [&](const json* w) {
        auto r = geraet::monitor_waehlen(zwei, w);
        if (auto* f = std::get_if<std::string>(&r))
            return *f;
        return std::get<geraet::MonitorInfo>(r).name;
    };
    const std::pair<json, std::string> faelle[] = {{nullptr, "\\\\.\\DISPLAY2"},
                                                   {"1", "\\\\.\\DISPLAY2"},
                                                   {"+1", "\\\\.\\DISPLAY2"},
                                                   {0, "\\\\.\\DISPLAY1"},
                                                   {" display2 ", "\\\\.\\DISPLAY2"},
                                                   {5, "Monitor 5 gibt es nicht."},
                                                   {"-1", "Monitor „-1“ gibt es nicht."},
                                                   {true, "Monitor „“ gibt es nicht."}};
    for (const auto& [wert, erwartet] : faelle)
        EXPECT_EQ(name(&wert), erwartet) << wert.dump();
    EXPECT_EQ(std::get<std::string>(geraet::monitor_waehlen({}, nullptr)),
              "Keine Monitore bekannt. Die Desktop-App meldet sie beim Verbinden.");

    const geraet::FensterInfo links{"p", "t", 7, {-500, 0, 100, 100}};
    const geraet::FensterInfo quer{"p", "t", 8, {1800, 0, 400, 100}};
    EXPECT_TRUE(geraet::fenster_json(links, zwei)["monitor"].is_null());
    EXPECT_EQ(geraet::fenster_json(quer, zwei)["monitor"], 1);
    EXPECT_EQ(geraet::fenster_json(quer, zwei).dump(),
              R"({"id":8,"monitor":1,"prozess":"p","rechteck":[1800,0,400,100],"titel":"t"})");
}

TEST(aktion, pruefungen_vor_jeder_eingabe) {
    const std::pair<json, std::string> faelle[] = {
        {json::parse("[1]"), "FEHLER: Aktion „“ unbekannt."},
        {{{"aktion", "hüpfen"}}, "FEHLER: Aktion „hüpfen“ unbekannt."},
        {{{"aktion", "warten"}, {"ms", 0}}, "0 ms gewartet"},
        {{{"aktion", "warten"}, {"ms", -5}}, "1000 ms gewartet"},
        {{{"aktion", "warten"}, {"ms", 2.5}}, "1000 ms gewartet"},
        {{{"aktion", "klicken"}, {"x", 100.0}, {"y", 5}}, "FEHLER: klicken braucht x und y."},
        {{{"aktion", "klicken"}, {"x", 100}, {"y", 5}},
         "FEHLER: Kein freigegebener Bereich. Klick verweigert."},
        {{{"aktion", "klicken"}, {"x", 110}, {"y", 5}, {"freigabe", {10, 0, 100, 50}}},
         "FEHLER: Klick außerhalb des freigegebenen Bereichs verweigert."},
        {{{"aktion", "fenster_fokus"}}, "FEHLER: fenster_fokus braucht id."},
        {{{"aktion", "fenster_foto"}, {"id", "7"}}, "FEHLER: fenster_foto braucht id."},
        {{{"aktion", "programm_starten"}, {"befehl", "start.BAT"}},
         "FEHLER: Skripte (.cmd/.bat/.ps1) und cmd/PowerShell startet ZELTA OS nicht. Bitte ein "
         ".exe-Programm nennen."},
        {{{"aktion", "programm_starten"}, {"befehl", "bash"}},
         "FEHLER: Skripte (.cmd/.bat/.ps1) und cmd/PowerShell startet ZELTA OS nicht. Bitte ein "
         ".exe-Programm nennen."},
        {{{"aktion", "programm_starten"}, {"befehl", "PowerShell.EXE"}},
         "FEHLER: Skripte (.cmd/.bat/.ps1) und cmd/PowerShell startet ZELTA OS nicht. Bitte ein "
         ".exe-Programm nennen."},
        {{{"aktion", "programm_starten"}, {"befehl", "../x"}},
         "FEHLER: Programmname ungültig (nur Dateiname erlaubt)."},
        {{{"aktion", "programm_starten"}, {"befehl", "my tool"}},
         "FEHLER: Programmname ungültig (nur Dateiname erlaubt)."},
        {{{"aktion", "programm_starten"}, {"befehl", std::string(81, 'a')}},
         "FEHLER: Programmname ungültig (nur Dateiname erlaubt)."},
        {{{"aktion", "programm_starten"}, {"befehl", "gibt-es-nicht-zelta"}},
         "FEHLER: Programm „gibt-es-nicht-zelta“ nicht gestartet: No such file or directory"},
        {{{"aktion", "programm_starten"}, {"befehl", "true"}}, "true gestartet"},
    };
    for (const auto& [a, erwartet] : faelle)
        EXPECT_EQ(aktion(a), erwartet) << a.dump();
    // The wait is capped at 10 s and says so.
    const auto anfang = std::chrono::steady_clock::now();
    EXPECT_EQ(aktion({{"aktion", "warten"}, {"ms", 20000}}), "10000 ms gewartet");
    const auto dauer = std::chrono::steady_clock::now() - anfang;
    EXPECT_GE(dauer, std::chrono::milliseconds(9900));
    EXPECT_LT(dauer, std::chrono::milliseconds(12000));
}

TEST(aktion, ohne_anzeige_kein_foto) {
    ::unsetenv("DISPLAY");
    auto r = geraet::bildschirm_aufnehmen(geraet::Bereich{0, 0, 10, 10});
    EXPECT_EQ(std::get<std::string>(r),
              "Bildschirmfoto fehlgeschlagen (Bildschirm gesperrt oder kein Desktop).");
    EXPECT_EQ(std::get<std::string>(geraet::monitore_lesen()), "Keine Monitore gefunden.");
}

// A window of the given title at a known place, for the executor on the real X server.
class Bildschirm : public ::testing::Test {
  protected:
    geraet_test::Anzeige anzeige{"2560x1440"};
};

TEST_F(Bildschirm, tasten_und_text_erreichen_das_fenster) {
    geraet_test::Barrierefreiheit bus;
    auto fenster = geraet_test::testfenster("Zelta Testfenster");
    const uint64_t id = geraet_test::fenster_id("Zelta Testfenster");
    EXPECT_EQ(aktion({{"aktion", "fenster_fokus"}, {"id", id}}),
              "Fenster " + std::to_string(id) + " ist vorne");
    EXPECT_EQ(geraet::fenster_vorne(), id);

    EXPECT_EQ(aktion({{"aktion", "taste"}, {"taste", " Ctrl + Shift + T "}}), "Taste  Ctrl + Shift + T ");
    EXPECT_TRUE(fenster->warten_auf("taste T ctrl+shift")) << fenster->ausgabe();
    EXPECT_EQ(aktion({{"aktion", "tippen"}, {"text", "äß€"}}), "getippt: äß€");
    EXPECT_TRUE(fenster->warten_auf("text äß€")) << fenster->ausgabe();
    EXPECT_EQ(
        aktion({{"aktion", "taste"}, {"taste", "ctrl+ä"}}),
        "FEHLER: Taste „ctrl+ä“ unbekannt – nichts gedrückt. Bekannt: enter, tab, esc, win, win+r, ctrl+c, "
        "alt+tab, f1–f12, Pfeile, Buchstaben/Ziffern mit ctrl/shift/alt/win.");
    // Another window in front than the one meant: nothing typed.
    EXPECT_EQ(aktion({{"aktion", "tippen"}, {"text", "x"}, {"ziel", id + 1}}),
              "FEHLER: Ziel-Fenster ist nicht vorne. Abbruch, nichts getippt.");
    EXPECT_EQ(aktion({{"aktion", "tippen"}, {"text", "!"}, {"ziel", id}}), "getippt: !");
    EXPECT_TRUE(fenster->warten_auf("text äß€!")) << fenster->ausgabe();

    // A click inside the released region lands where it was asked for.
    const auto r = std::get<geraet::Bereich>(geraet::fenster_rechteck(id));
    const int32_t x = r.x + 100, y = r.y + 300;
    EXPECT_EQ(
        aktion({{"aktion", "klicken"}, {"x", x}, {"y", y}, {"freigabe", {r.x, r.y, r.breite, r.hoehe}}}),
        "Klick bei " + std::to_string(x) + "," + std::to_string(y));
    EXPECT_TRUE(fenster->warten_auf("klick " + std::to_string(x) + " " + std::to_string(y) + " 1"))
        << fenster->ausgabe();
    Kind ort({"xdotool", "getmouselocation"});
    ort.warten_auf_ende();
    EXPECT_NE(ort.ausgabe().find("x:" + std::to_string(x) + " y:" + std::to_string(y)), std::string::npos)
        << ort.ausgabe();

    // The window list names the window, its program and its monitor; fenster_foto gives its rectangle.
    const std::string liste = aktion({{"aktion", "fenster_liste"}});
    const json l = json::parse(liste);
    bool gefunden = false;
    for (const auto& f : l)
        if (f["titel"] == "Zelta Testfenster") {
            gefunden = true;
            EXPECT_EQ(f["id"], id);
            EXPECT_EQ(f["prozess"].get<std::string>().substr(0, 6), "python");
            EXPECT_EQ(f["monitor"], 0);
        }
    EXPECT_TRUE(gefunden) << liste;
    const auto foto = geraet::aktion_ausfuehren({{"aktion", "fenster_foto"}, {"id", id}});
    EXPECT_EQ(std::get<json>(foto)["bereich"], geraet::bereich_json(r));
    EXPECT_EQ(std::get<std::string>(geraet::fenster_rechteck(0x7fffffff)), "Fenster nicht gefunden.");
}

TEST_F(Bildschirm, passwortfeld_haelt_an) {
    geraet_test::Barrierefreiheit bus;
    auto fenster = geraet_test::testfenster("Zelta Anmeldung", true);
    ASSERT_FALSE(geraet::fenster_nach_vorn(geraet_test::fenster_id("Zelta Anmeldung")));
    EXPECT_EQ(aktion({{"aktion", "tippen"}, {"text", "geheim"}}), "FEHLER: PAUSE:passwort");
    EXPECT_EQ(aktion({{"aktion", "taste"}, {"taste", "a"}}), "FEHLER: PAUSE:passwort");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fenster->ausgabe().find("passwort "), std::string::npos) << fenster->ausgabe();
    EXPECT_EQ(fenster->ausgabe().find("taste "), std::string::npos) << fenster->ausgabe();
}

TEST_F(Bildschirm, ohne_barrierefreiheit_nichts_getippt) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto fenster = geraet_test::testfenster("Zelta Ohne Bus");
    ASSERT_FALSE(geraet::fenster_nach_vorn(geraet_test::fenster_id("Zelta Ohne Bus")));
    EXPECT_EQ(aktion({{"aktion", "tippen"}, {"text", "abc"}}),
              "FEHLER: Passwort-Prüfung nicht möglich. Abbruch, nichts getippt.");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fenster->ausgabe().find("text "), std::string::npos) << fenster->ausgabe();
}

TEST_F(Bildschirm, eigenes_fenster_nimmt_keine_eingabe) {
    geraet_test::Barrierefreiheit bus;
    // The test window run by a program file named like the app counts as the app's own window.
    char muster[] = "/tmp/geraet-eigen-XXXXXX";
    const std::filesystem::path ordner = ::mkdtemp(muster);
    const auto programm = ordner / "zelta-os";
    std::error_code f;
    std::filesystem::create_hard_link("/usr/bin/python3.11", programm, f);
    if (f)
        std::filesystem::copy_file("/usr/bin/python3.11", programm);
    {
        Kind fenster({programm.string(), GERAET_TESTFENSTER, "Zelta App", "text"});
        ASSERT_TRUE(fenster.warten_auf("bereit")) << fenster.ausgabe();
        ASSERT_TRUE(geraet_test::warten_bis([] { return geraet_test::fenster_id("Zelta App") != 0; }));
        const uint64_t id = geraet_test::fenster_id("Zelta App");
        ASSERT_FALSE(geraet::fenster_nach_vorn(id));
        EXPECT_TRUE(geraet::ist_eigenes_fenster(id));
        const std::string nein = "FEHLER: Eingabe abgebrochen: vorne ist das ZELTA-OS-Fenster selbst (dort "
                                 "würde Text als Chat-Nachricht "
                                 "landen). Erst mit fenster_fokus das Zielfenster nach vorne holen und mit "
                                 "foto prüfen; Folgeschritte "
                                 "nicht blind ausführen.";
        EXPECT_EQ(aktion({{"aktion", "taste"}, {"taste", "ctrl+c"}}), nein);
        EXPECT_EQ(aktion({{"aktion", "taste"}, {"taste", "kaputt+x"}}), nein);
        EXPECT_EQ(aktion({{"aktion", "tippen"}, {"text", "hallo"}}), nein);
        const auto r = std::get<geraet::Bereich>(geraet::fenster_rechteck(id));
        EXPECT_EQ(aktion({{"aktion", "scrollen"}, {"x", r.x + 50}, {"y", r.y + 50}}), nein);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(fenster.ausgabe().find("text "), std::string::npos) << fenster.ausgabe();
        EXPECT_EQ(fenster.ausgabe().find("taste "), std::string::npos) << fenster.ausgabe();
        // A chord with the Windows key is meant for the desktop and is pressed.
        EXPECT_EQ(aktion({{"aktion", "taste"}, {"taste", "win+r"}}), "Taste win+r");
        EXPECT_TRUE(fenster.warten_auf("taste Super_L")) << fenster.ausgabe();
    }
    std::filesystem::remove_all(ordner);
}

TEST(Monitore, zwei_monitore_und_foto) {
    geraet_test::Anzeige anzeige("3840x1080");
    ASSERT_TRUE(geraet_test::zwei_monitore_setzen());
    const auto liste = std::get<std::vector<geraet::MonitorInfo>>(geraet::monitore_lesen());
    ASSERT_EQ(liste.size(), 2u);
    EXPECT_EQ(geraet::monitor_json(liste[1]).dump(),
              R"({"bereich":[1920,0,1920,1080],"dpi":96,"haupt":false,"name":"DISPLAY2","nr":1})");
    const auto zweiter = geraet::monitor_waehlen(liste, std::make_unique<json>("display2").get());
    EXPECT_EQ(std::get<geraet::MonitorInfo>(zweiter).nr, 1u);

    const auto foto = geraet::bildschirm_aufnehmen(liste[1].bereich);
    const std::string& bytes = std::get<geraet::Foto>(foto).png;
    const auto g = png_lesen(bytes);
    EXPECT_EQ(g.breite, 1920u);
    EXPECT_EQ(g.hoehe, 1080u);
    const std::string datei = "/tmp/geraet-foto-" + std::to_string(::getpid()) + ".png";
    std::ofstream(datei, std::ios::binary) << bytes;
    Kind pruefen({"pngcheck", datei});
    EXPECT_EQ(pruefen.warten_auf_ende(), 0) << pruefen.ausgabe();
    std::filesystem::remove(datei);
    // A region partly off the screen keeps its size; without a region the whole screen is taken.
    const auto rand =
        std::get<geraet::Foto>(geraet::bildschirm_aufnehmen(geraet::Bereich{3800, 1000, 100, 100}));
    EXPECT_EQ(png_lesen(rand.png).breite, 100u);
    EXPECT_EQ(geraet::bereich_json(rand.bereich), json::parse("[3800,1000,100,100]"));
    const auto ganz = std::get<geraet::Foto>(geraet::bildschirm_aufnehmen());
    EXPECT_EQ(geraet::bereich_json(ganz.bereich), json::parse("[0,0,3840,1080]"));
    EXPECT_EQ(std::get<std::string>(geraet::bildschirm_aufnehmen(geraet::Bereich{0, 0, 100000, 100000})),
              "Bildschirmfoto: Bereich zu groß.");
}

} // namespace
