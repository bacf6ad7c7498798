// The engine folder layout, the way choice and the KI switch.
#include "engine_kern/ki_ordner.hpp"

#include "test_hilfen.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
namespace api = desktop::engine_api;

namespace {

class KiOrdner : public ::testing::Test {
  protected:
    fs::path wurzel;
    std::vector<std::unique_ptr<test::UmgebungSetzen>> umgebung;

    void SetUp() override {
        wurzel = fs::temp_directory_path() / ("desktop-ki-" + std::to_string(getpid()));
        fs::remove_all(wurzel);
        fs::create_directories(wurzel / "daten");
        setzen("ZELTA_APP_ORDNER", wurzel.c_str());
        for (const char* n : {"ZELTA_KI_ORDNER", "ZELTA_KI_MODELLE", "ZELTA_KI_MOE", "ZELTA_KI_ZUSTAND",
                              "ZELTA_KI_LAUFZEIT", "ZELTA_KI_MOE_PAUSE", "ZELTA_KI_APP"})
            setzen(n, nullptr);
    }
    void TearDown() override {
        umgebung.clear();
        fs::remove_all(wurzel);
    }
    void setzen(const char* name, const char* wert) {
        umgebung.push_back(std::make_unique<test::UmgebungSetzen>(name, wert));
    }
};

} // namespace

TEST_F(KiOrdner, VorgabenUnterDemAppOrdner) {
    setzen("ZELTA_KI_ORDNER", "");
    const auto p = desktop::lokale_engine::ki_pfade();
    const fs::path ki = wurzel / "daten" / "zi-vododo";
    EXPECT_EQ(p.ki_ordner, ki);
    EXPECT_EQ(p.modelle, wurzel / "modelle") << "neither models folder exists yet";
    EXPECT_EQ(p.moe, ki / "moe");
    EXPECT_EQ(p.zustand, ki / "zustand");
    EXPECT_EQ(p.laufzeit, ki / "laufzeit");
    EXPECT_EQ(api::ki_ordner(), ki);
    EXPECT_EQ(api::moe_pause_datei(), ki / "zustand" / "moe-pause-app");

    // The one inside the KI folder once it exists; a models folder in the app's root folder wins over it.
    fs::create_directories(ki / "modelle");
    EXPECT_EQ(desktop::lokale_engine::ki_pfade().modelle, ki / "modelle");
    fs::create_directories(wurzel / "modelle");
    EXPECT_EQ(desktop::lokale_engine::ki_pfade().modelle, wurzel / "modelle");
}

TEST_F(KiOrdner, VariablenInKraft) {
    fs::create_directories(wurzel / "modelle");
    setzen("ZELTA_KI_ORDNER", "/ki");
    auto p = desktop::lokale_engine::ki_pfade();
    EXPECT_EQ(p.ki_ordner, "/ki");
    EXPECT_EQ(p.modelle, fs::path("/ki/modelle")) << "the given KI folder's models, not the root's";
    EXPECT_EQ(p.zustand, fs::path("/ki/zustand"));

    setzen("ZELTA_KI_ZUSTAND", "/z");
    EXPECT_EQ(api::moe_pause_datei(), fs::path("/z/moe-pause-app"));
    setzen("ZELTA_KI_MOE_PAUSE", "/p/pause");
    setzen("ZELTA_KI_MODELLE", "/m");
    setzen("ZELTA_KI_MOE", " ");
    setzen("ZELTA_KI_LAUFZEIT", "/l");
    EXPECT_EQ(api::moe_pause_datei(), fs::path("/p/pause"));
    p = desktop::lokale_engine::ki_pfade();
    EXPECT_EQ(p.modelle, fs::path("/m"));
    EXPECT_EQ(p.moe, fs::path(" ")) << "no trimming: a blank names a folder";
    EXPECT_EQ(p.zustand, fs::path("/z"));
    EXPECT_EQ(p.laufzeit, fs::path("/l"));
}

TEST(Weg, IstBibliothek) {
    struct Fall {
        const char* text;
        bool ja;
    };
    for (const Fall& f : {Fall{" Bibliothek\n", true}, Fall{"bibliothek", true},
                          Fall{"\xE3\x80\x80"
                               "BIBLIOTHEK",
                               true},
                          Fall{"bibliotheken", false}, Fall{"bibliothe", false}, Fall{"BIBLIOTHEK.", false},
                          Fall{"", false}, Fall{"ja", false}})
        EXPECT_EQ(api::ist_bibliothek(f.text), f.ja) << f.text;
}

TEST(Weg, VariableUndVorgabe) {
    EXPECT_TRUE(api::bibliothek_aus(" Bibliothek ", false));
    EXPECT_FALSE(api::bibliothek_aus("bibliothekx", true));
    EXPECT_FALSE(api::bibliothek_aus("ja", true));
    EXPECT_TRUE(api::bibliothek_aus(std::nullopt, true));
    EXPECT_TRUE(api::bibliothek_aus("  ", true));
    EXPECT_FALSE(api::bibliothek_aus(std::nullopt, false));
}

TEST(Weg, VariableEinmalGelesen) {
    test::UmgebungSetzen u("ZELTA_KI_KERN", nullptr);
    EXPECT_FALSE(api::bibliothek_gewaehlt()) << "before any state report: the service way";
    api::KI_BIBLIOTHEK_VORGABE = true;
    EXPECT_TRUE(api::bibliothek_gewaehlt());
    setenv("ZELTA_KI_KERN", "dienst", 1);
    EXPECT_TRUE(api::bibliothek_gewaehlt()) << "the variable was read at the first use";
    api::KI_BIBLIOTHEK_VORGABE = false;
}

TEST(Weg, WortDerVariableGiltVorDerVorgabe) {
    test::UmgebungSetzen u("ZELTA_KI_KERN", "ja");
    api::KI_BIBLIOTHEK_VORGABE = true;
    EXPECT_FALSE(api::bibliothek_gewaehlt());
    api::KI_BIBLIOTHEK_VORGABE = false;
}

TEST_F(KiOrdner, KiSchalter) {
    const fs::path aktiv = wurzel / "daten" / "zi-vododo" / "aktiv";
    struct Fall {
        const char* wert;
        bool datei;
        bool an;
    };
    for (const Fall& f : {Fall{"an", false, true}, Fall{"1", false, true}, Fall{"aus", true, false},
                          Fall{"0", true, false}, Fall{"An", true, true}, Fall{"An", false, false},
                          Fall{" 1", false, false}, Fall{nullptr, true, true}, Fall{"", false, false}}) {
        test::UmgebungSetzen u("ZELTA_KI_APP", f.wert);
        fs::remove_all(aktiv);
        if (f.datei) {
            fs::create_directories(aktiv.parent_path());
            std::ofstream(aktiv.string()) << "";
        }
        EXPECT_EQ(api::ki_eingeschaltet(), f.an) << (f.wert ? f.wert : "(nicht gesetzt)") << " " << f.datei;
    }
    test::UmgebungSetzen u("ZELTA_KI_APP", "ja");
    fs::remove_all(aktiv);
    fs::create_directories(aktiv);
    EXPECT_TRUE(api::ki_eingeschaltet()) << "a folder named aktiv counts";
}
