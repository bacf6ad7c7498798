// The graphics cards' memory read from a tree laid out like the kernel's DRM folder and a process's
// file info.
#include "eigen_sh/gpu_speicher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
namespace gw = eigen_sh::winbefehle::win;

namespace {

void schreiben(const fs::path& p, const std::string& t) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << t << "\n";
}

// Three devices: two AMD cards (bus 0x0a with memory figures and a screen, bus 3 without) and one of
// another maker; four card entries, one a second entry of bus 3.
struct Baum {
    fs::path wurzel = fs::temp_directory_path() / ("geraet-drm-" + std::to_string(getpid()));
    fs::path drm = wurzel / "drm";
    fs::path dateien = wurzel / "fdinfo";
    Baum() {
        fs::remove_all(wurzel);
        const fs::path gross = wurzel / "devices" / "0000:0a:00.0";
        schreiben(gross / "vendor", "0x1002");
        schreiben(gross / "mem_info_vram_used", "3000000000");
        schreiben(gross / "mem_info_vram_total", "17163091968");
        schreiben(gross / "boot_vga", "1");
        schreiben(gross / "product_name", "Testkarte 16G");
        schreiben(gross / "hwmon" / "hwmon3" / "temp1_input", "65000");
        schreiben(gross / "hwmon" / "hwmon3" / "temp1_label", "edge");
        schreiben(gross / "hwmon" / "hwmon3" / "temp2_input", "151000");
        schreiben(gross / "hwmon" / "hwmon3" / "temp2_label", "junction");
        const fs::path klein = wurzel / "devices" / "0000:03:00.0";
        schreiben(klein / "vendor", "0x1002");
        schreiben(klein / "boot_vga", "0");
        schreiben(klein / "hwmon" / "hwmon1" / "temp1_input", "48500");
        schreiben(klein / "hwmon" / "hwmon1" / "temp2_input", "90000");
        schreiben(klein / "hwmon" / "hwmon1" / "temp2_label", "junction");
        const fs::path fremd = wurzel / "devices" / "0000:05:00.0";
        schreiben(fremd / "vendor", "0x10de");
        schreiben(fremd / "mem_info_vram_used", "1");
        const std::pair<const char*, fs::path> karten[] = {
            {"card0", gross}, {"card1", klein}, {"card2", fremd}, {"card3", klein}};
        for (const auto& [name, geraet] : karten) {
            fs::create_directories(drm / name);
            fs::create_directory_symlink(geraet, drm / name / "device");
        }
        schreiben(drm / "card0" / "card0-DP-1" / "status", "connected");
        schreiben(drm / "card1" / "card1-HDMI-A-1" / "status", "disconnected");
        fs::create_directories(drm / "renderD128");
        fs::create_directory_symlink(gross, drm / "card0-DP-2");
        // Two open files on the big card add up; a file of no DRM device counts nowhere.
        schreiben(dateien / "7",
                  "pos:\t0\ndrm-driver:\tamdgpu\ndrm-pdev:\t0000:0a:00.0\ndrm-memory-vram:\t2048 KiB");
        schreiben(dateien / "9",
                  "drm-pdev:\t0000:0a:00.0\ndrm-memory-vram:\t1024 KiB\ndrm-memory-gtt:\t5 KiB");
        schreiben(dateien / "3", "pos:\t0\nflags:\t02\n");
    }
    ~Baum() { fs::remove_all(wurzel); }
};

} // namespace

TEST(gpu, karten_aus_dem_drm_baum) {
    Baum b;
    auto messung = gw::gpu_speicher_lesen(b.drm, b.dateien);
    const auto karten = gw::gpu_messung_lesen(messung);
    ASSERT_TRUE(karten);
    ASSERT_EQ(karten->size(), 2u) << "the other maker's card and the second entry of bus 3 are left out";

    // Sorted by bus although the kernel lists the bus-3 card second.
    const auto& klein = (*karten)[0];
    EXPECT_EQ(klein.bus, 3);
    EXPECT_EQ(klein.adresse, "0000:03:00.0");
    EXPECT_EQ(klein.name, "card1");
    EXPECT_FALSE(klein.belegt_bytes) << "the driver gives no memory figure";
    EXPECT_EQ(klein.eigen_bytes, 0u) << "this process holds nothing on it";
    EXPECT_EQ(klein.temperatur_kante, 48.5);
    EXPECT_EQ(klein.temperatur_hotspot, 90.0);
    EXPECT_EQ(klein.hat_anzeige, 0);
    EXPECT_EQ(klein.erster_adapter, 0);

    const auto& gross = (*karten)[1];
    EXPECT_EQ(gross.bus, 10);
    EXPECT_EQ(gross.name, "Testkarte 16G");
    EXPECT_EQ(gross.belegt_bytes, 3000000000u);
    EXPECT_EQ(gross.eigen_bytes, 3u * 1024 * 1024);
    EXPECT_EQ(gross.temperatur_kante, 65.0);
    EXPECT_FALSE(gross.temperatur_hotspot) << "151 °C is no reading";
    EXPECT_EQ(gross.hat_anzeige, 1);
    EXPECT_EQ(gross.erster_adapter, 1);
}

TEST(gpu, fehlende_quellen) {
    Baum b;
    // Without the process's file info the reading has no own share on any card.
    auto ohne_eigen = gw::gpu_speicher_lesen(b.drm, b.wurzel / "fehlt");
    const auto karten = gw::gpu_messung_lesen(ohne_eigen);
    ASSERT_TRUE(karten);
    ASSERT_EQ(karten->size(), 2u);
    for (const auto& k : *karten)
        EXPECT_FALSE(k.eigen_bytes) << k.bus;
    EXPECT_EQ((*karten)[1].belegt_bytes, 3000000000u);

    // No DRM folder: no reading; an empty one: a reading without cards.
    auto ohne = gw::gpu_speicher_lesen(b.wurzel / "fehlt", b.dateien);
    EXPECT_FALSE(gw::gpu_messung_lesen(ohne));
    fs::create_directories(b.wurzel / "leer");
    auto leer = gw::gpu_speicher_lesen(b.wurzel / "leer", b.dateien);
    const auto keine = gw::gpu_messung_lesen(leer);
    ASSERT_TRUE(keine);
    EXPECT_TRUE(keine->empty());
}
