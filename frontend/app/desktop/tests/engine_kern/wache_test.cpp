// The guard: settings, the judgement of a cycle, card admission, the measurer on the emulated cards and
// the guard thread against the real engine.
#include "engine_kern/bindung.hpp"
#include "engine_kern/wache.hpp"

#include "kern-zustand.hpp"
#include "testmodelle.hpp"

#include "test_hilfen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace ek = desktop::engine_kern;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t GiB = 1ull << 30;

ek::Kartenmessung karte(int64_t bus, std::optional<uint64_t> alle, std::optional<double> kern,
                        std::optional<double> hotspot = std::nullopt) {
    ek::Kartenmessung m;
    m.bus = bus;
    m.belegt_alle = alle;
    m.belegt_eigen = 0;
    m.kern_c = kern;
    m.hotspot_c = hotspot;
    return m;
}

// One cycle of the evaluation with the default settings and a 20 GB limit.
struct Pruefer {
    ek::WachenVerlauf verlauf;
    ek::WachenGrenzen g = [] {
        ek::WachenGrenzen x;
        x.vram_grenze = 20000000000ull;
        return x;
    }();
    ek::WachenUrteil operator()(uint64_t jetzt, std::optional<ek::RamMessung> ram,
                                std::optional<std::vector<ek::Kartenmessung>> karten,
                                std::vector<int64_t> busse, bool aktiv) {
        ek::WachenPruefung p;
        p.jetzt_ms = jetzt;
        p.ram = &ram;
        p.karten = &karten;
        p.busse = &busse;
        p.aktiv = aktiv;
        return ek::wache_pruefen(p, verlauf, g);
    }
};

ek::RamMessung ram(uint64_t engine, uint64_t belegt) {
    return {128 * GiB, belegt, 0, engine};
}

} // namespace

// ---- settings ----

TEST(WachenGrenzen, VramGrenze) {
    test::UmgebungSetzen u("ZELTA_KI_WACHE_GB", nullptr);
    EXPECT_EQ(ek::wachen_grenzen(20.0).vram_grenze, 20000000000ull);
    for (double x : {0.0, 1.0, 1024.0, std::nan("")})
        EXPECT_EQ(ek::wachen_grenzen(x).vram_grenze, 23900000000ull) << x;
    struct Fall {
        const char* wert;
        uint64_t erwartet;
    };
    for (const Fall& f :
         {Fall{" 18.5 ", 18500000000ull}, Fall{"22", 20000000000ull}, Fall{"0.5", 20000000000ull},
          Fall{"zwanzig", 20000000000ull}, Fall{"0x10", 20000000000ull}}) {
        test::UmgebungSetzen w("ZELTA_KI_WACHE_GB", f.wert);
        EXPECT_EQ(ek::wachen_grenzen(20.0).vram_grenze, f.erwartet) << f.wert;
    }
    const auto g = ek::wachen_grenzen(20.0);
    EXPECT_EQ(g.vram_nachsicht_ms, 5000u);
    EXPECT_EQ(g.vram_spielraum, 500000000u);
    EXPECT_EQ(g.kern_max_c, 85.0);
    EXPECT_EQ(g.hotspot_max_c, 105.0);
    EXPECT_EQ(g.ohne_messung_max_ms, 30000u);
}

TEST(WachenGrenzen, RamAusDerUmgebung) {
    const ek::RamGrenzen vorgabe;
    EXPECT_EQ(vorgabe.engine_max, 32 * GiB);
    EXPECT_EQ(vorgabe.gesamt_max, 110 * GiB);
    struct Fall {
        const char* wert;
        bool gilt;
    };
    for (const Fall& f :
         {Fall{"24, 64, 20, 60", true}, Fall{"+24,64,20,60", true}, Fall{"24, 64, 20", false},
          Fall{"24, 64, 24, 60", false}, Fall{"0, 64, 0, 60", false}, Fall{"-1, 64, 0, 60", false},
          Fall{"24, 1048576, 20, 60", false}, Fall{"24, 64, 20, 64", false}, Fall{"24,64,20,60,1", false},
          Fall{"24,,20,60", false}}) {
        test::UmgebungSetzen u("ZELTA_KI_RAM_GIB", f.wert);
        const auto r = ek::ram_grenzen();
        if (f.gilt) {
            EXPECT_EQ(r.engine_max, 24 * GiB) << f.wert;
            EXPECT_EQ(r.gesamt_max, 64 * GiB);
            EXPECT_EQ(r.engine_frei, 20 * GiB);
            EXPECT_EQ(r.gesamt_frei, 60 * GiB);
            EXPECT_EQ(r.frei_warten_ms, 30000u);
            EXPECT_EQ(r.frei_takte, 2u);
        } else
            EXPECT_EQ(r.engine_max, vorgabe.engine_max) << f.wert;
        EXPECT_EQ(ek::wachen_grenzen(20).ram.gesamt_max, r.gesamt_max) << "read anew at every call";
    }
    // A first number too large for bytes stays at the largest value instead of wrapping.
    const auto gross = ek::ram_grenzen_lesen("17179869184, 64, 20, 60");
    ASSERT_TRUE(gross);
    EXPECT_EQ(gross->engine_max, UINT64_MAX);
}

// ---- evaluation ----

TEST(WacheUrteil, OhneModellKeinStoppAberSperren) {
    Pruefer p;
    auto u = p(0, ram(40 * GiB, 10 * GiB), std::vector{karte(1, 99000000000ull, 99.0)}, {}, false);
    EXPECT_FALSE(u.stopp);
    EXPECT_EQ(u.sperre, "RAM-Wache: der Arbeitsspeicher ist zu voll. Laden geht wieder, wenn er frei ist.");
    EXPECT_TRUE(p.verlauf.ram.gesperrt);

    Pruefer q;
    u = q(0, std::nullopt, std::nullopt, {}, false);
    EXPECT_FALSE(u.stopp);
    EXPECT_EQ(u.sperre, "Die Wache kann nicht messen: Arbeitsspeicher nicht messbar.");
    u = q(40000, std::nullopt, std::nullopt, {}, false);
    EXPECT_FALSE(u.stopp) << "never a stop without an active engine";
    EXPECT_EQ(q.verlauf.ohne_messung_seit, 0u);
    u = q(40500, ram(GiB, GiB), std::vector<ek::Kartenmessung>{}, {}, false);
    EXPECT_FALSE(u.sperre);
    EXPECT_FALSE(q.verlauf.ohne_messung_seit);
}

TEST(WacheUrteil, Tabelle) {
    using K = std::vector<ek::Kartenmessung>;
    struct Fall {
        const char* name;
        K karten;
        std::vector<int64_t> busse;
        std::optional<std::string> stopp;
        std::optional<std::string> sperre;
    };
    const std::vector<Fall> faelle = {
        {"ruhig", {karte(1, 5000000000ull, 60.0)}, {1}, std::nullopt, std::nullopt},
        {"genau-85", {karte(1, 1, 85.0)}, {1}, std::nullopt, std::nullopt},
        {"85-komma-1", {karte(1, 1, 85.1)}, {1}, "Temperatur-Wache: Bus 1 Kern 85 °C > 85 °C", std::nullopt},
        {"hotspot-zuerst",
         {karte(1, 1, 90.0, 110.0)},
         {1},
         "Temperatur-Wache: Bus 1 Hotspot 110 °C > 105 °C",
         std::nullopt},
        {"hotspot-gut-kern-heiss",
         {karte(1, 1, 86.0, 104.9)},
         {1},
         "Temperatur-Wache: Bus 1 Kern 86 °C > 85 °C",
         std::nullopt},
        {"erste-karte-zuerst",
         {karte(1, 1, 90.0), karte(2, 1, 95.0)},
         {2, 1},
         "Temperatur-Wache: Bus 2 Kern 95 °C > 85 °C",
         std::nullopt},
        {"0,6-GB-drueber",
         {karte(1, 20600000000ull, 50.0)},
         {1},
         "VRAM-Wache: Bus 1 20,6 GB belegt, Grenze 20,0 GB",
         std::nullopt},
        {"0,4-GB-drueber", {karte(1, 20400000000ull, 50.0)}, {1}, std::nullopt, std::nullopt},
        {"groessere-karte",
         {karte(3, 21000000000ull, 50.0), karte(4, 22000000000ull, 50.0)},
         {3, 4},
         "VRAM-Wache: Bus 4 22,0 GB belegt, Grenze 20,0 GB",
         std::nullopt},
        {"gleiche-erste",
         {karte(3, 22000000000ull, 50.0), karte(4, 22000000000ull, 50.0)},
         {4, 3},
         "VRAM-Wache: Bus 4 22,0 GB belegt, Grenze 20,0 GB",
         std::nullopt},
        {"temperatur-vor-vram",
         {karte(1, 22000000000ull, 90.0)},
         {1},
         "Temperatur-Wache: Bus 1 Kern 90 °C > 85 °C",
         std::nullopt},
        {"bus-fehlt",
         {karte(1, 1, 50.0)},
         {2},
         std::nullopt,
         "Die Wache kann nicht messen: Bus 2 fehlt in der Messung."},
        {"ohne-speicher",
         {karte(1, std::nullopt, 50.0)},
         {1},
         std::nullopt,
         "Die Wache kann nicht messen: Bus 1: belegter Grafikspeicher nicht messbar."},
        {"ohne-temperatur",
         {karte(1, 1, std::nullopt)},
         {1},
         std::nullopt,
         "Die Wache kann nicht messen: Bus 1: Temperatur nicht messbar."},
        {"nur-hotspot-reicht", {karte(1, 1, std::nullopt, 60.0)}, {1}, std::nullopt, std::nullopt},
        {"erstes-problem",
         {karte(1, std::nullopt, std::nullopt)},
         {3, 1},
         std::nullopt,
         "Die Wache kann nicht messen: Bus 3 fehlt in der Messung."},
    };
    for (const Fall& f : faelle) {
        Pruefer p;
        const auto u = p(1000, ram(GiB, GiB), f.karten, f.busse, true);
        EXPECT_EQ(u.stopp, f.stopp) << f.name;
        EXPECT_EQ(u.sperre, f.sperre) << f.name;
    }
}

TEST(WacheUrteil, VramNachsichtUndFehlendeMessungen) {
    Pruefer p;
    const auto ueber = std::vector{karte(1, 20400000000ull, 50.0)};
    EXPECT_FALSE(p(1000, ram(GiB, GiB), ueber, {1}, true).stopp);
    EXPECT_FALSE(p(6000, ram(GiB, GiB), ueber, {1}, true).stopp) << "5000 ms are still within the grace";
    EXPECT_EQ(p(6001, ram(GiB, GiB), ueber, {1}, true).stopp,
              "VRAM-Wache: Bus 1 20,4 GB belegt, Grenze 20,0 GB");
    // Back below the limit the grace starts anew.
    EXPECT_FALSE(p(6500, ram(GiB, GiB), std::vector{karte(1, 1, 50.0)}, {1}, true).stopp);
    EXPECT_FALSE(p.verlauf.vram_ueber_seit);

    Pruefer q;
    for (uint64_t t = 0; t < 30000; t += 500)
        EXPECT_FALSE(q(t, ram(GiB, GiB), std::nullopt, {1}, true).stopp) << t;
    EXPECT_EQ(q(30000, ram(GiB, GiB), std::nullopt, {1}, true).stopp,
              "Wache ohne Messung seit 30 s (Grafikkarten nicht messbar)");
}

TEST(WacheUrteil, RamSperreUndFreigabe) {
    Pruefer p;
    const auto k = std::vector{karte(1, 1, 50.0)};
    auto u = p(1000, ram(33 * GiB, 50 * GiB), k, {1}, true);
    EXPECT_EQ(u.stopp, "RAM-Wache: Engine 33,0 GiB > 32,0");
    u = p(1500, ram(33 * GiB, 50 * GiB), k, {1}, true);
    EXPECT_FALSE(u.stopp) << "only the cycle in which the block begins stops";
    EXPECT_TRUE(u.sperre);
    // Memory low again: two cycles in a row, but not before 30000 ms from the block's start.
    EXPECT_TRUE(p(2000, ram(29 * GiB, 90 * GiB), k, {1}, true).sperre);
    EXPECT_TRUE(p(2500, ram(29 * GiB, 90 * GiB), k, {1}, true).sperre);
    EXPECT_TRUE(p(30500, ram(29 * GiB, 90 * GiB), k, {1}, true).sperre);
    EXPECT_FALSE(p(31000, ram(29 * GiB, 90 * GiB), k, {1}, true).sperre);
    EXPECT_FALSE(p.verlauf.ram.gesperrt);

    // Above a release level resets the count.
    Pruefer q;
    q(0, ram(33 * GiB, 50 * GiB), k, {1}, false);
    q(40000, ram(29 * GiB, 90 * GiB), k, {1}, false);
    q(40500, ram(31 * GiB, 90 * GiB), k, {1}, false);
    EXPECT_TRUE(q(41000, ram(29 * GiB, 90 * GiB), k, {1}, false).sperre);
    EXPECT_FALSE(q(41500, ram(29 * GiB, 90 * GiB), k, {1}, false).sperre);

    // Both parts, and RAM before temperature.
    Pruefer r;
    u = r(0, ram(40 * GiB, 120 * GiB), std::vector{karte(1, 1, 99.0)}, {1}, true);
    EXPECT_EQ(u.stopp, "RAM-Wache: Engine 40,0 GiB > 32,0, Gesamt 120,0 GiB > 110,0");
}

TEST(WacheUrteil, BeidesUnlesbar) {
    Pruefer p;
    const auto u = p(0, std::nullopt, std::nullopt, {1}, true);
    EXPECT_EQ(u.sperre, "Die Wache kann nicht messen: Arbeitsspeicher nicht messbar.");
}

// ---- admission ----

TEST(KarteZulassen, Tabelle) {
    ek::WachenGrenzen g;
    auto spielkarte = [](std::optional<bool> haupt) {
        auto m = karte(5, 1, 50.0);
        m.haupt_karte = haupt;
        return m;
    };
    struct Fall {
        const char* name;
        ek::Kartenmessung m;
        std::vector<std::string> spiele;
        std::optional<std::string> text;
    };
    const std::vector<Fall> faelle = {
        {"gut", karte(5, 1, 50.0), {}, std::nullopt},
        {"nur-kern", karte(5, 1, 50.0, std::nullopt), {}, std::nullopt},
        {"ohne-temperatur",
         karte(5, 1, std::nullopt),
         {},
         "Die Wache kann die Karte nicht messen (Bus 5: Temperatur nicht messbar)."},
        {"ohne-speicher",
         karte(5, std::nullopt, 50.0),
         {},
         "Die Wache kann die Karte nicht messen (Bus 5: belegter Grafikspeicher nicht messbar)."},
        {"kern-heiss", karte(5, 1, 86.0, 104.9), {}, "Karte zu heiß: Bus 5 Kern 86 °C > 85 °C."},
        {"hotspot-heiss", karte(5, 1, 86.0, 106.0), {}, "Karte zu heiß: Bus 5 Hotspot 106 °C > 105 °C."},
        {"spiel-nebenkarte", spielkarte(false), {"bf6"}, std::nullopt},
        {"spiel-unbekannt",
         spielkarte(std::nullopt),
         {"bf6", "doom"},
         "Auf Karte Bus 5 läuft gerade ein Spiel (bf6, doom)."},
        {"spiel-hauptkarte", spielkarte(true), {"doom"}, "Auf Karte Bus 5 läuft gerade ein Spiel (doom)."},
        {"vram-egal", karte(5, 99000000000ull, 50.0), {}, std::nullopt},
    };
    for (const Fall& f : faelle)
        EXPECT_EQ(ek::karte_zulassen(f.m, f.spiele, g), f.text) << f.name;
}

TEST(Spiele, Finden) {
    EXPECT_EQ(desktop::laufende_spiele({
                  "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Doom\\DOOMx64.exe",
                  "C:/Program Files (x86)/Steam/steam.exe",
                  "D:/Games/BF6/bf6.exe",
                  "C:\\Riot Games\\VALORANT\\live\\VALORANT.exe",
                  "C:/Program Files/Epic Games/Launcher/EpicGamesLauncher.exe",
                  "D:\\SteamLibrary\\steamapps\\common\\Doom\\doomx64.exe",
                  "/usr/bin/bash",
              }),
              (std::vector<std::string>{"doomx64", "bf6", "valorant"}));
    struct Fall {
        std::string pfad;
        std::vector<std::string> spiele;
    };
    for (const Fall& f : std::vector<Fall>{
             {"C:/Program Files (x86)/Steam/steamapps/common/Game/Game.exe", {"game"}},
             {"D:\\Steam\\steamapps\\common\\X\\steamwebhelper.exe", {}},
             {"D:\\Riot Games\\Spiel\\live\\Spiel-Win64.exe", {"spiel-win64"}},
             {"D:\\Battle.net\\Battle.net.exe", {}},
             {"C:\\anywhere\\BF6.exe", {"bf6"}},
             {"D:\\GOG Games\\Ärger\\ÜBER.EXE", {"über"}},
             {"D:\\Epic Games\\Spiel\\spiel.bin", {"spiel.bin"}},
             {"C:\\Windows\\notepad.exe", {}},
             {"D:\\Epic Games\\", {}},
         })
        EXPECT_EQ(desktop::laufende_spiele({f.pfad}), f.spiele) << f.pfad;
}

TEST(PciSubsys, Lesen) {
    struct Fall {
        const char* text;
        std::optional<uint32_t> id;
    };
    for (const Fall& f : {Fall{"PCI\\VEN_1002&DEV_744C&SUBSYS_0E3A1002&REV_C8", 0x0E3A1002u},
                          Fall{"pci\\ven_1002&dev_744c&subsys_0e3a1002", 0x0E3A1002u},
                          Fall{"SUBSYS_+12345678", 0x12345678u}, Fall{"SUBSYS_1234567", std::nullopt},
                          Fall{"SUBSYS_1234567G", std::nullopt}, Fall{"VEN_1002", std::nullopt}})
        EXPECT_EQ(ek::pci_subsys_lesen(f.text), f.id) << f.text;
}

// ---- readings of this machine ----

TEST(Messen, Arbeitsspeicher) {
    const auto r = ek::ram_messen();
    ASSERT_TRUE(r);
    EXPECT_GT(r->gesamt, 0u);
    EXPECT_LE(r->belegt, r->gesamt);
    EXPECT_GT(r->zusage, 0u);
    EXPECT_GT(r->engine, 0u);
    // This process's own private memory grows with what it touches.
    std::vector<char> viel(64u << 20, 1);
    const auto danach = ek::ram_messen();
    ASSERT_TRUE(danach);
    EXPECT_GE(danach->engine, r->engine + (60u << 20)) << int(viel[12345]);
}

TEST(Messen, EmulierteKartenMitTemperaturen) {
    test::UmgebungSetzen karten("ZELTA_HIP_KARTEN", "3:24,4:24,5:24");
    test::UmgebungSetzen temp("ZELTA_KARTEN_TEMP", "3:70:80,4:200,9:50");
    auto messer = ek::gpu_speicher_lesen();
    auto m = ek::karten_messen(*messer);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 3u);
    EXPECT_EQ((*m)[0].bus, 3);
    EXPECT_EQ((*m)[0].kern_c, 70.0);
    EXPECT_EQ((*m)[0].hotspot_c, 80.0);
    EXPECT_EQ((*m)[1].bus, 4);
    EXPECT_FALSE((*m)[1].kern_c) << "200 °C lies outside what a card reports";
    EXPECT_EQ((*m)[2].kern_c, 40.0) << "an emulated card without an entry";
    for (const auto& k : *m) {
        EXPECT_EQ(k.belegt_alle, 0u);
        EXPECT_EQ(k.belegt_eigen, 0u);
        EXPECT_EQ(k.haupt_karte, false);
        EXPECT_EQ(k.bildschirm, false);
    }
    // Read at every cycle.
    setenv("ZELTA_KARTEN_TEMP", "5:91", 1);
    m = ek::karten_messen(*messer);
    EXPECT_EQ((*m)[2].kern_c, 91.0);
    EXPECT_EQ((*m)[0].kern_c, 40.0);
}

TEST(Messen, DrmKartenAusSysfs) {
    const fs::path wurzel = fs::temp_directory_path() / ("desktop-drm-" + std::to_string(getpid()));
    fs::remove_all(wurzel);
    const fs::path geraet = wurzel / "devices" / "0000:0a:00.0";
    fs::create_directories(geraet / "hwmon" / "hwmon3");
    auto schreiben = [](const fs::path& p, const std::string& t) { std::ofstream(p) << t << "\n"; };
    schreiben(geraet / "vendor", "0x1002");
    schreiben(geraet / "mem_info_vram_used", "3000000000");
    schreiben(geraet / "boot_vga", "1");
    schreiben(geraet / "hwmon" / "hwmon3" / "temp1_input", "65000");
    schreiben(geraet / "hwmon" / "hwmon3" / "temp1_label", "edge");
    schreiben(geraet / "hwmon" / "hwmon3" / "temp2_input", "151000");
    schreiben(geraet / "hwmon" / "hwmon3" / "temp2_label", "junction");
    const fs::path drm = wurzel / "drm";
    fs::create_directories(drm / "card0");
    fs::create_directory_symlink(geraet, drm / "card0" / "device");
    fs::create_directories(drm / "card0" / "card0-DP-1");
    schreiben(drm / "card0" / "card0-DP-1" / "status", "connected");
    fs::create_directories(drm / "renderD128");

    test::UmgebungSetzen karten("ZELTA_HIP_KARTEN", "keine");
    test::UmgebungSetzen temp("ZELTA_KARTEN_TEMP", nullptr);
    auto messer = ek::gpu_speicher_lesen(drm);
    auto m = ek::karten_messen(*messer);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 1u) << "the engine has no cards, the kernel one";
    const auto& k = (*m)[0];
    EXPECT_EQ(k.bus, 10);
    EXPECT_EQ(k.belegt_alle, 3000000000u);
    EXPECT_EQ(k.belegt_eigen, 0u) << "this process holds no DRM file";
    EXPECT_EQ(k.kern_c, 65.0);
    EXPECT_FALSE(k.hotspot_c) << "151 °C is no reading";
    EXPECT_EQ(k.haupt_karte, true);
    EXPECT_EQ(k.bildschirm, true);

    // The engine answered with no card and the kernel shows none: a reading without cards.
    auto leer = ek::gpu_speicher_lesen(wurzel / "fehlt");
    const auto keine = ek::karten_messen(*leer);
    ASSERT_TRUE(keine);
    EXPECT_TRUE(keine->empty());
    fs::remove_all(wurzel);
}

// ---- guard thread ----

namespace {

ek::WachenStand stand() {
    std::lock_guard l(ek::wachen_zelle().sperre);
    return ek::wachen_zelle().stand;
}

// The real engine with the test model loaded on the default card (bus 1, HIP 0).
class WacheMitEngine : public ::testing::Test {
  protected:
    ek::KernSchnittstelle* k = nullptr;
    fs::path ordner;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> gestoppt;
    bool geladen = false;
    int entladungen = 0;

    void SetUp() override {
        ordner = fs::temp_directory_path() / ("desktop-wache-" + std::to_string(getpid()));
        fs::create_directories(ordner);
        kern::protokollPfadSetzen((ordner / "kern.log").string());
        k = desktop::main::kern_tabelle();
        ASSERT_NE(k, nullptr);
    }
    void TearDown() override {
        ek::wache_anbinden({});
        // A cycle under way may still hold the old hooks; the next one sees none.
        if (stand().gestartet)
            std::this_thread::sleep_for(std::chrono::milliseconds(600));
        if (k)
            k->f.entladen();
        fs::remove_all(ordner);
    }
    void laden() {
        const std::string modell = (ordner / "klein-q8_0.gguf").string();
        testgguf::testmodell(testgguf::Form{}, testgguf::Speicher::Q8_0, 1).schreiben(modell);
        const ek::Optionen o = {{"--modell", modell},
                                {"--dienst", "1"},
                                {"--stueck", "512"},
                                {"--ctx", "1024"},
                                {"--karten", "0"}};
        ASSERT_EQ(ek::laden_aufrufen(*k, o, {},
                                     [this](ek::KernEreignis& e) {
                                         if (e.art == ek::KernEreignis::Art::geladen) {
                                             std::lock_guard l(m);
                                             geladen = true;
                                             cv.notify_all();
                                         }
                                     }),
                  std::nullopt);
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return geladen; }));
    }
    // The host's load state: active on bus 1 while the model is loaded.
    void anbinden() {
        ek::WachenAnbindung a;
        a.lade_blick = [this] {
            std::lock_guard l(m);
            ek::LadeBlick b;
            if (geladen && entladungen == 0)
                b = {true, {1}, {{0u, 1}}};
            return b;
        };
        a.entladen = [this] {
            k->f.entladen();
            std::lock_guard l(m);
            ++entladungen;
        };
        a.gestoppt = [this](const std::string& t) {
            std::lock_guard l(m);
            gestoppt.push_back(t);
            cv.notify_all();
        };
        ek::wache_anbinden(std::move(a));
    }
};

} // namespace

// The smallest limit the setting can name is 1 GiB in use on the whole PC; a quiet machine may use
// less, so the test takes (and touches) that much itself.
std::vector<char> ueber_ein_gib_belegen() {
    return std::vector<char>(size_t(1280) << 20, 1);
}

TEST_F(WacheMitEngine, RamSperreOhneModell) {
    test::UmgebungSetzen ram("ZELTA_KI_RAM_GIB", "1000000, 1, 999999, 0");
    const auto belegt = ueber_ein_gib_belegen();
    test::UmgebungSetzen temp("ZELTA_KARTEN_TEMP", nullptr);
    anbinden();
    ek::WachenLauf lauf;
    lauf.messer = ek::gpu_speicher_lesen();
    ek::wache_takt(lauf);
    const auto s = stand();
    EXPECT_EQ(s.takte, 1u);
    ASSERT_TRUE(s.letzte_messung);
    EXPECT_EQ(s.sperre, "RAM-Wache: der Arbeitsspeicher ist zu voll. Laden geht wieder, wenn er frei ist.");
    ASSERT_TRUE(s.ram);
    ASSERT_TRUE(s.karten);
    ASSERT_EQ(s.karten->size(), 1u);
    EXPECT_EQ((*s.karten)[0].bus, 1);
    EXPECT_TRUE(gestoppt.empty()) << "no model: no stop";
    EXPECT_EQ(entladungen, 0);
}

TEST_F(WacheMitEngine, RamSperreImFaden) {
    test::UmgebungSetzen weg("ZELTA_KI_KERN", "bibliothek");
    test::UmgebungSetzen ram("ZELTA_KI_RAM_GIB", "1000000, 1, 999999, 0");
    const auto belegt = ueber_ein_gib_belegen();
    ek::wache_starten();
    for (int i = 0; i < 100 && stand().takte < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto s = stand();
    ASSERT_GE(s.takte, 2u);
    EXPECT_EQ(s.sperre, "RAM-Wache: der Arbeitsspeicher ist zu voll. Laden geht wieder, wenn er frei ist.");
    EXPECT_LT(std::chrono::steady_clock::now() - *s.letzte_messung, std::chrono::milliseconds(5001));
}

TEST_F(WacheMitEngine, MessungMitGeladenemModell) {
    test::UmgebungSetzen temp("ZELTA_KARTEN_TEMP", nullptr);
    laden();
    auto messer = ek::gpu_speicher_lesen();
    const auto m = ek::karten_messen(*messer);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 1u);
    ASSERT_TRUE((*m)[0].belegt_alle && (*m)[0].belegt_eigen);
    EXPECT_GT(*(*m)[0].belegt_eigen, 1000000u) << "the model's weights and caches";
    // On an emulated card everything in use is this process's.
    EXPECT_NEAR(double(*(*m)[0].belegt_alle), double(*(*m)[0].belegt_eigen), 2e6);
}

TEST_F(WacheMitEngine, TemperaturEntlaedtImFaden) {
    test::UmgebungSetzen weg("ZELTA_KI_KERN", "bibliothek");
    test::UmgebungSetzen temp("ZELTA_KARTEN_TEMP", "1:90");
    laden();
    anbinden();
    ::testing::internal::CaptureStderr();
    ek::wache_starten();
    ek::wache_starten();
    {
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return !gestoppt.empty(); }));
    }
    const std::string fehler = ::testing::internal::GetCapturedStderr();
    const std::string grund = "Temperatur-Wache: Bus 1 Kern 90 °C > 85 °C";
    EXPECT_NE(fehler.find("engine-wache: entlade – " + grund + "\n"), std::string::npos) << fehler;
    EXPECT_EQ(gestoppt.front(), grund);
    EXPECT_EQ(entladungen, 1);
    EXPECT_EQ(stand().letzte_aktion, grund);
    EXPECT_TRUE(stand().gestartet);
    const auto z = ek::zustand_lesen(*k);
    ASSERT_TRUE(z.ok());
    EXPECT_EQ((*z.wert)["zustand"], 0) << "the engine holds no model any more";

    // One thread named engine-wache, and it keeps publishing.
    int faeden = 0;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream f(t.path() / "comm");
        std::string name;
        std::getline(f, name);
        faeden += name == "engine-wache";
    }
    EXPECT_EQ(faeden, 1);
    const uint64_t vorher = stand().takte;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_GE(stand().takte, vorher + 1);
    EXPECT_LE(stand().takte, vorher + 3) << "a cycle every 500 ms";
}

TEST(WacheStart, DienstwegStartetNichts) {
    test::UmgebungSetzen weg("ZELTA_KI_KERN", "dienst");
    ek::wache_starten();
    EXPECT_FALSE(stand().gestartet);
}
