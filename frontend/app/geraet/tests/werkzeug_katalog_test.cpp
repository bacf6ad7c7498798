// The child command of the shell tool: one plain program call starts directly, everything else
// through the program's own shell mode.
#include "werkzeug_katalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using werkzeug_katalog::ProzessBefehl;

TEST(shell_befehl, direkt_oder_ueber_die_eigene_shell) {
    const auto direkt = werkzeug_katalog::befehl_planen("xdotool version -", fs::path("/tmp"));
    ASSERT_TRUE(direkt);
    EXPECT_EQ(direkt->programm, "/usr/bin/xdotool");
    EXPECT_TRUE(direkt->programm.is_absolute()) << direkt->programm;
    EXPECT_EQ(direkt->argumente, (std::vector<std::string>{"version", "-"}));

    const fs::path eigenes = "/opt/zelta/zelta-os";
    for (const char* text :
         {"xdotool version | cat", "xdotool version > x.txt", "X=1 xdotool version",
          "xdotool $(echo version)", "echo hallo", "xdotool 'offen", "gibt-es-nicht-zt -x"}) {
        EXPECT_FALSE(werkzeug_katalog::befehl_planen(text, fs::path("/tmp"))) << text;
        const auto b = werkzeug_katalog::shell_befehl_bauen(text, fs::path("/tmp"), eigenes);
        ASSERT_EQ(b.index(), 0u) << text;
        EXPECT_EQ(std::get<ProzessBefehl>(b).programm, eigenes) << text;
        EXPECT_EQ(std::get<ProzessBefehl>(b).argumente, (std::vector<std::string>{"--sh", "-c", text}));
    }
    // Without a program given it is the running program file.
    const auto selbst = werkzeug_katalog::shell_befehl_bauen("echo x");
    ASSERT_EQ(selbst.index(), 0u);
    EXPECT_EQ(std::get<ProzessBefehl>(selbst).programm, fs::read_symlink("/proc/self/exe"));
}

} // namespace

namespace {

// The start-up setup in an app folder of its own: no tool is installed, the download fails, a local
// package that does not pass the check falls back to the download, and the old busybox goes.
TEST(werkzeuge_einrichten, zeilen_paket_und_busybox) {
    char muster[] = "/tmp/geraet-werkzeuge-XXXXXX";
    const fs::path app = ::mkdtemp(muster);
    ::setenv("ZELTA_APP_ORDNER", app.c_str(), 1);
    const fs::path programm = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path paket_ordner = programm / "werkzeuge-paket";
    fs::create_directories(paket_ordner);
    std::ofstream(paket_ordner / "node.zip") << "kein zip";
    std::ofstream(programm / "busybox") << "alt";

    std::vector<std::string> geladen;
    const auto zeilen = werkzeug_katalog::alle_einrichten(
        [&](const std::string& adresse) -> std::variant<std::string, std::string> {
            geladen.push_back(adresse);
            return std::variant<std::string, std::string>(std::in_place_index<1>, "kein Netz");
        });
    ASSERT_EQ(zeilen.size(), 4u);
    EXPECT_EQ(zeilen[0], "sh: eingebaut");
    for (size_t i = 1; i < zeilen.size(); ++i) {
        EXPECT_EQ(zeilen[i].substr(0, zeilen[i].find(':')), werkzeug_katalog::katalog()[i - 1].name)
            << zeilen[i];
        // The download's result counts, also for the tool whose package failed.
        EXPECT_NE(zeilen[i].find("kein Netz"), std::string::npos) << zeilen[i];
    }
    // Every tool was tried by download, node after its package failed.
    EXPECT_EQ(geladen.size(), 3u);
    EXPECT_EQ(werkzeug_katalog::lokales_paket("node"), paket_ordner / "node.zip");
    EXPECT_EQ(werkzeug_katalog::lokales_paket("git"), std::nullopt);
    EXPECT_FALSE(fs::exists(programm / "busybox"));
    const auto lesen = werkzeug_katalog::paket_lesen(paket_ordner / "node.zip")("egal");
    EXPECT_EQ(std::get<0>(lesen), "kein zip");
    EXPECT_EQ(std::get<1>(werkzeug_katalog::paket_lesen(paket_ordner / "fehlt.zip")("x")),
              (paket_ordner / "fehlt.zip").string() + ": No such file or directory");

    fs::remove_all(paket_ordner);
    fs::remove_all(app);
    ::unsetenv("ZELTA_APP_ORDNER");
}

} // namespace
