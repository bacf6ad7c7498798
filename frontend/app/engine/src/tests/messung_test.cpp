// The adapter memory reading and the desktop app's small operations: the harmless-command check, the
// standard-input watcher and the whole-number reader.
#include "engine_kern/eingabe.hpp"
#include "heimnetz/befehl.hpp"
#include "messung.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace engine::messung;

TEST(Messung, LuidAusName) {
    struct Fall {
        std::string name;
        std::optional<Luid> luid;
    };
    const std::vector<Fall> faelle = {
        {"LUID_0X00000000_0X0000C2F5_PHYS_0", Luid{0xC2F5, 0}},
        {"pid_12_luid_0x00000000_0x0000c2f5_phys_0", Luid{0xC2F5, 0}},
        {"luid_0x0_0x1", Luid{1, 0}},
        {"luid_0xffffffff_0x1_phys_0", Luid{1, -1}},
        {"luid_0x+1_0x2", Luid{2, 1}},
        {"luid_0x000000001_0x1", Luid{1, 1}},
        {"luid_00000000_0x1", std::nullopt},
        {"luid_0x_0x1", std::nullopt},
        {"luid_0x-1_0x1", std::nullopt},
        {"luid_0x123456789_0x1", std::nullopt},
        {"luid_0x1", std::nullopt},
        {"keine", std::nullopt},
    };
    for (const Fall& f : faelle)
        EXPECT_EQ(luid_aus_name(f.name), f.luid) << f.name;
}

TEST(Messung, SpeicherJeAdapter) {
    const int64_t GiB = int64_t(1) << 30;
    const auto m = speicher_je_luid(std::vector<ZaehlerEintrag>{{"luid_0x0_0x5_phys_0", 0, GiB},
                                                                {"luid_0x0_0x5_phys_1", 0, 2 * GiB},
                                                                {"luid_0x0_0x6_phys_0", 1, GiB},
                                                                {"luid_0x0_0x7_phys_0", 0, -5},
                                                                {std::nullopt, 0, GiB},
                                                                {"ohne", 0, GiB}});
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, (std::map<Luid, int64_t>{{Luid{5, 0}, 3 * GiB}, {Luid{7, 0}, 0}}));
    EXPECT_FALSE(speicher_je_luid(std::nullopt));

    // The DRM counters of a card folder; connectors and cards without the counter are skipped.
    namespace fs = std::filesystem;
    const fs::path o = fs::temp_directory_path() / ("drm-" + std::to_string(getpid()));
    fs::create_directories(o / "card0" / "device");
    fs::create_directories(o / "card0-DP-1" / "device");
    fs::create_directories(o / "card1" / "device");
    std::ofstream(o / "card0" / "device" / "mem_info_vram_used") << "1048576\n";
    std::ofstream(o / "card0-DP-1" / "device" / "mem_info_vram_used") << "7\n";
    EXPECT_EQ(*speicher_je_luid(drm_zaehler(o.string())), (std::map<Luid, int64_t>{{Luid{0, 0}, 1048576}}));
    fs::remove_all(o);
    EXPECT_FALSE(drm_zaehler(o.string()));
}

TEST(Desktop, HarmloseBefehle) {
    using desktop::heimnetz::ist_harmloser_befehl;
    for (const char* ja : {"ls -la /tmp", "  whoami  ", "uname -a", "date", "date +%s", "date -u", "hostname",
                           "hostname -f", "df -h", "\xE2\x80\x83pwd\xC2\xA0"})
        EXPECT_TRUE(ist_harmloser_befehl(ja)) << ja;
    for (const char* nein :
         {"ls; rm x", "ls | wc", "echo $HOME", "cat /etc/hosts", "", "   ", "LS", "date -s 10:00",
          "date --set=10:00", "hostname neu", "ls > x", "ls\nrm x", "free `x`", "lsblk"})
        EXPECT_FALSE(ist_harmloser_befehl(nein)) << nein;
}

TEST(Desktop, GanzzahlLesen) {
    using desktop::engine_kern::ganzzahl_lesen;
    EXPECT_EQ(ganzzahl_lesen(" 42 "), 42);
    EXPECT_EQ(ganzzahl_lesen("-7"), -7);
    EXPECT_EQ(ganzzahl_lesen("+3"), 3);
    EXPECT_EQ(ganzzahl_lesen("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(ganzzahl_lesen("9223372036854775807"), INT64_MAX);
    for (const char* nein : {"4.0", "0x10", "-", "", "9223372036854775808", "1 2", "\xEF\xBC\x91"})
        EXPECT_FALSE(ganzzahl_lesen(nein)) << nein;
}

TEST(Desktop, EingabeWaechter) {
    using namespace desktop::engine_kern;
    struct Fall {
        std::string eingabe;
        bool schliessen; // the writer closes its end after the input
        bool endet;
    };
    for (const Fall& f : std::vector<Fall>{{"a\n  ende \n", false, true},
                                           {"Ende\n", false, false},
                                           {"x\n", true, true},
                                           {"\xFF\n", false, true}}) {
        int rohr[2];
        ASSERT_EQ(pipe(rohr), 0);
        EventfdWecker w;
        std::thread t([&] { ende_abwarten(w, rohr[0]); });
        ASSERT_EQ(write(rohr[1], f.eingabe.data(), f.eingabe.size()), ssize_t(f.eingabe.size()));
        if (f.schliessen)
            close(rohr[1]);
        EXPECT_EQ(w.warten(f.endet ? 5000 : 200), f.endet) << f.eingabe;
        if (!f.schliessen)
            close(rohr[1]);
        t.join();
        EXPECT_EQ(w.warten(f.endet ? 0 : 5000), !f.endet) << "one wake-up per watch";
        close(rohr[0]);
    }
}

} // namespace
