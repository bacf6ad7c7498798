// The child command of the shell tool: one plain program call starts directly, everything else
// through the program's own shell mode.
#include "werkzeug_katalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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
