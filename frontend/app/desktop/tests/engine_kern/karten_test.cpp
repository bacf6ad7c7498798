// Card claims, the card snapshot and the graphics card gate.
#include "engine_kern/bindung.hpp"
#include "engine_kern/grafikkarte.hpp"
#include "engine_kern/karten.hpp"
#include "win/win.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace ek = desktop::engine_kern;
namespace le = desktop::lokale_engine;
namespace fs = std::filesystem;

// ---- claims ----

TEST(Kartenbelegung, AllesOderNichts) {
    ek::KartenBelegungen r;
    auto vier = ek::karten_belegen(r, {4}, ek::Zweck::Dienst, "dienst");
    ASSERT_TRUE(std::holds_alternative<ek::KartenAnspruch>(vier));
    auto beide = ek::karten_belegen(r, {3, 4}, ek::Zweck::Training, "lauf");
    ASSERT_TRUE(std::holds_alternative<std::string>(beide));
    EXPECT_EQ(std::get<std::string>(beide), "Karte Bus 4 ist belegt (Dienst: dienst)");
    EXPECT_EQ(ek::belegungen_lesen(r).count(3), 0u) << "bus 3 stays unclaimed";

    const auto doppelt = ek::karten_belegen(r, {3, 5, 3}, ek::Zweck::Dienst, "x");
    EXPECT_EQ(std::get<std::string>(doppelt), "Karte Bus 3 doppelt gewaehlt");
    EXPECT_EQ(std::get<std::string>(ek::karten_belegen(r, {3, 3}, ek::Zweck::Dienst, "x")),
              "Karte Bus 3 doppelt gewaehlt");
    EXPECT_EQ(std::get<std::string>(ek::karten_belegen(r, {}, ek::Zweck::Dienst, "x")),
              "keine Karte gewaehlt");
    EXPECT_EQ(std::get<std::string>(ek::karten_belegen(r, {4}, ek::Zweck::Dienst, "dienst")),
              "Karte Bus 4 ist belegt (Dienst: dienst)")
        << "the same holder cannot claim a card twice";

    const auto karten = ek::belegungen_lesen(r);
    ASSERT_EQ(karten.size(), 1u);
    EXPECT_EQ(karten.at(4).wer, "dienst");
    EXPECT_STREQ(ek::zweck_text(ek::Zweck::Pruefung), "Pruefung");
}

TEST(Kartenbelegung, FreigabeNurDesEigenenEintrags) {
    ek::KartenBelegungen r;
    {
        auto a = ek::karten_belegen(r, {7, 8}, ek::Zweck::Dienst, "dienst");
        ASSERT_TRUE(std::holds_alternative<ek::KartenAnspruch>(a));
        // Meanwhile bus 8 is entered for someone else.
        std::lock_guard l(r.sperre);
        r.karten[8] = {"training", ek::Zweck::Training};
    }
    const auto karten = ek::belegungen_lesen(r);
    ASSERT_EQ(karten.size(), 1u);
    EXPECT_EQ(karten.at(8).wer, "training");

    // A moved handle releases once, where it ends up.
    std::optional<ek::KartenAnspruch> gehalten;
    {
        auto b = ek::karten_belegen(r, {9}, ek::Zweck::Dienst, "dienst");
        gehalten.emplace(std::move(std::get<ek::KartenAnspruch>(b)));
    }
    EXPECT_EQ(ek::belegungen_lesen(r).count(9), 1u);
    gehalten.reset();
    EXPECT_EQ(ek::belegungen_lesen(r).count(9), 0u);
}

// ---- snapshot ----

namespace {

std::atomic<int> kartenAufrufe{0};
const char* ersatzListe = R"({"karten":[{"bus":3,"hip":0}],"wacheGB":23.9})";
int32_t ersatzCode = 0;

void ersatzFuellen(ek::KernSchnittstelle& k) {
    k.f.fehlertext = [](int32_t) -> const char* { return "Fehler"; };
    k.f.letzterFehler = [](char* p, int32_t) -> int32_t {
        p[0] = 0;
        return 0;
    };
    k.f.kartenJson = [](char* p, int32_t n, int32_t pause) -> int32_t {
        ++kartenAufrufe;
        EXPECT_EQ(pause, 250);
        if (ersatzCode)
            return ersatzCode;
        std::snprintf(p, size_t(n), "%s", ersatzListe);
        return 0;
    };
    k.f.zustandJson = [](char* p, int32_t n) -> int32_t {
        std::snprintf(p, size_t(n), "kaputt");
        return 0;
    };
}

} // namespace

TEST(KartenAbbild, ArtenUndZweiSekunden) {
    ek::KernSchnittstelle k;
    ersatzFuellen(k);
    ek::KartenZwischenspeicher cache;
    EXPECT_EQ(ek::karten_abbild_aus(false, &k, "", cache).art, ek::KartenAbbild::Art::Aus);
    EXPECT_EQ(kartenAufrufe, 0) << "the service way asks nothing";
    const auto nv =
        ek::karten_abbild_aus(true, nullptr, "Eingebaute Engine hat Version 2, die App erwartet 1", cache);
    EXPECT_EQ(nv.art, ek::KartenAbbild::Art::NichtVerfuegbar);
    EXPECT_EQ(nv.text, "Eingebaute Engine hat Version 2, die App erwartet 1");

    auto a = ek::karten_abbild_aus(true, &k, "", cache);
    ASSERT_EQ(a.art, ek::KartenAbbild::Art::Daten);
    EXPECT_EQ(a.karten["karten"][0]["bus"], 3);
    EXPECT_TRUE(a.zustand.is_null()) << "an unreadable status still gives data";
    EXPECT_EQ(kartenAufrufe, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ek::karten_abbild_aus(true, &k, "", cache);
    EXPECT_EQ(kartenAufrufe, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ek::karten_abbild_aus(true, &k, "", cache);
    EXPECT_EQ(kartenAufrufe, 2);
}

TEST(KartenAbbild, KeineKartenUndGemerkterFehler) {
    ek::KernSchnittstelle k;
    ersatzFuellen(k);
    for (const char* liste : {R"({"karten":[]})", R"({"wacheGB":23.9})", R"([1])"}) {
        ek::KartenZwischenspeicher cache;
        ersatzListe = liste;
        EXPECT_EQ(ek::karten_abbild_aus(true, &k, "", cache).art, ek::KartenAbbild::Art::KeineKarten)
            << liste;
    }
    ek::KartenZwischenspeicher cache;
    ersatzCode = 21;
    kartenAufrufe = 0;
    EXPECT_EQ(ek::karten_abbild_aus(true, &k, "", cache).art, ek::KartenAbbild::Art::KeineKarten);
    ersatzCode = 0;
    ersatzListe = R"({"karten":[{"bus":3}]})";
    EXPECT_EQ(ek::karten_abbild_aus(true, &k, "", cache).art, ek::KartenAbbild::Art::KeineKarten)
        << "the failure is remembered for 2 s";
    EXPECT_EQ(kartenAufrufe, 1);
}

TEST(KartenAbbild, GleichzeitigEinAufruf) {
    ek::KernSchnittstelle k;
    ersatzFuellen(k);
    k.f.kartenJson = [](char* p, int32_t n, int32_t) -> int32_t {
        ++kartenAufrufe;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::snprintf(p, size_t(n), R"({"karten":[{"bus":1}]})");
        return 0;
    };
    ek::KartenZwischenspeicher cache;
    kartenAufrufe = 0;
    std::vector<std::thread> faeden;
    for (int i = 0; i < 4; ++i)
        faeden.emplace_back(
            [&] { EXPECT_EQ(ek::karten_abbild_aus(true, &k, "", cache).art, ek::KartenAbbild::Art::Daten); });
    for (auto& t : faeden)
        t.join();
    EXPECT_EQ(kartenAufrufe, 1);
}

TEST(KartenAbbild, EchteEngine) {
    setenv("ZELTA_KI_KERN", "bibliothek", 1);
    const auto a = ek::karten_abbild();
    ASSERT_EQ(a.art, ek::KartenAbbild::Art::Daten);
    EXPECT_EQ(a.karten["karten"][0]["bus"], 1);
    EXPECT_EQ(a.zustand["zustand"], 0);
}

TEST(KartenAbbild, DienstwegOhneEngine) {
    setenv("ZELTA_KI_KERN", "dienst", 1);
    EXPECT_EQ(ek::karten_abbild().art, ek::KartenAbbild::Art::Aus);
}

// ---- graphics card gate ----

TEST(Grafikkarte, Tabelle) {
    auto ad = [](const char* id, uint64_t speicher, const char* name) {
        return le::GrafikAdapter{id, speicher, name};
    };
    struct Fall {
        const char* name;
        std::vector<le::GrafikAdapter> adapter;
        le::KartenUrteil urteil;
    };
    const std::string grund = "Nötig: Radeon RX 7900 XTX/XT mit mind. 20 GB";
    const std::vector<Fall> faelle = {
        {"xtx",
         {ad("PCI\\VEN_1002&DEV_744C&SUBSYS_0E3A1002", 25753026560ull, "AMD Radeon RX 7900 XTX")},
         {true, "AMD Radeon RX 7900 XTX (25 GB)"}},
        {"genau-20", {ad("PCI\\VEN_1002&DEV_7448", 20000000000ull, "X")}, {true, "X (20 GB)"}},
        {"knapp-darunter",
         {ad("PCI\\VEN_1002&DEV_7448", 19999999999ull, "X")},
         {false, grund + " (gefunden: X)"}},
        {"ohne-name", {ad("PCI\\VEN_1002&DEV_745E", 24000000000ull, "")}, {true, "Radeon RX 7900 (24 GB)"}},
        {"groessere",
         {ad("PCI\\VEN_1002&DEV_744C", 24000000000ull, "A"),
          ad("PCI\\VEN_1002&DEV_744C", 48000000000ull, "B")},
         {true, "B (48 GB)"}},
        {"gleich-spaetere",
         {ad("PCI\\VEN_1002&DEV_744C", 24000000000ull, "A"),
          ad("PCI\\VEN_1002&DEV_7449", 24000000000ull, "B")},
         {true, "B (24 GB)"}},
        {"zu-klein-und-basis",
         {ad("PCI\\VEN_1002&DEV_73BF", 16000000000ull, "AMD Radeon RX 6800"),
          ad("ROOT\\BasicDisplay", 0, "Microsoft Basic Display Adapter")},
         {false, grund + " (gefunden: AMD Radeon RX 6800, Microsoft Basic Display Adapter)"}},
        {"anderer-hersteller", {ad("PCI\\VEN_10DE&DEV_744C", 24000000000ull, "")}, {false, grund}},
        {"keine", {}, {false, grund}},
    };
    for (const Fall& f : faelle) {
        const auto u = le::karte_pruefen(f.adapter);
        EXPECT_EQ(u.passt, f.urteil.passt) << f.name;
        EXPECT_EQ(u.text, f.urteil.text) << f.name;
    }
}

TEST(Grafikkarte, AdapterAusDenWerten) {
    const auto a = le::adapter_lesen("pci\\ven_1002&dev_744c", "+25753026560", "AMD Radeon RX 7900 XTX");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "PCI\\VEN_1002&DEV_744C");
    EXPECT_EQ(a->speicher, 25753026560ull);
    EXPECT_TRUE(le::karte_pruefen({*a}).passt) << "an id in lower case fits";
    for (const char* s : {"-24000000000", "24000000000 B", "", "+", "99999999999999999999"})
        EXPECT_EQ(le::adapter_lesen("x", std::string(s), std::nullopt)->speicher, 0u) << s;
    EXPECT_EQ(le::adapter_lesen("x", std::nullopt, std::nullopt)->name, "");
    EXPECT_FALSE(le::adapter_lesen(std::nullopt, "1", "n"));
}

TEST(Grafikkarte, AusDerRegistryEinmalJeProzess) {
    const fs::path wurzel = fs::temp_directory_path() / ("desktop-grafik-" + std::to_string(getpid()));
    fs::remove_all(wurzel);
    fs::create_directories(wurzel / "daten");
    setenv("ZELTA_APP_ORDNER", wurzel.c_str(), 1);
    const std::string klasse =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";
    using desktop::win::RegWert;
    const auto h = desktop::win::Hive::lokale_maschine;
    ASSERT_FALSE(
        desktop::win::reg_wert_setzen(h, klasse + "\\0000", "DriverDesc", RegWert::als_text("Basic")));
    ASSERT_FALSE(desktop::win::reg_wert_setzen(h, klasse + "\\0001", "MatchingDeviceId",
                                               RegWert::als_text("pci\\ven_1002&dev_744c&subsys_0e3a1002")));
    ASSERT_FALSE(desktop::win::reg_wert_setzen(h, klasse + "\\0001", "HardwareInformation.qwMemorySize",
                                               RegWert::als_text("25753026560")));
    ASSERT_FALSE(desktop::win::reg_wert_setzen(h, klasse + "\\0001", "DriverDesc",
                                               RegWert::als_text("AMD Radeon RX 7900 XTX")));
    ASSERT_FALSE(
        desktop::win::reg_wert_setzen(h, klasse + "\\0002", "MatchingDeviceId", RegWert::als_zahl(7)));
    const auto werte = desktop::main::registrierung_lesen(klasse, {"MatchingDeviceId", "DriverDesc"});
    ASSERT_GE(werte.size(), 3u);
    EXPECT_EQ(werte[0], (std::vector<std::optional<std::string>>{std::nullopt, "Basic"}));
    EXPECT_EQ(werte[2][0], "7") << "a number as its decimal text";

    const auto u = le::karte();
    EXPECT_TRUE(u.passt);
    EXPECT_EQ(u.text, "AMD Radeon RX 7900 XTX (25 GB)");
    fs::remove_all(wurzel);
    EXPECT_EQ(le::karte().text, "AMD Radeon RX 7900 XTX (25 GB)") << "the verdict stays for the process";
}

TEST(Grafikkarte, DieseMaschineOhneEintrag) {
    const fs::path wurzel = fs::temp_directory_path() / ("desktop-grafik-leer-" + std::to_string(getpid()));
    fs::create_directories(wurzel / "daten");
    setenv("ZELTA_APP_ORDNER", wurzel.c_str(), 1);
    if (!desktop::win::gpu_adapter_lesen().empty())
        GTEST_SKIP() << "this machine has DRM cards";
    const auto u = le::karte();
    EXPECT_FALSE(u.passt);
    EXPECT_EQ(u.text, "Nötig: Radeon RX 7900 XTX/XT mit mind. 20 GB");
    fs::remove_all(wurzel);
}
