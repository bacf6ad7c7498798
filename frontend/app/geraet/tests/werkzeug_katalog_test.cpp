// The child command of the shell tool: one plain program call starts directly, everything else
// through the program's own shell mode.
#include "werkzeug_katalog.hpp"

#include "basis/basis.hpp"
#include "ordner.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/file.h>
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

// A zip archive with the one file "bin/probe", made by Python's zipfile in the folder.
std::string probe_zip(const fs::path& ordner, const std::string& inhalt) {
    std::ofstream(ordner / "inhalt") << inhalt;
    const std::string befehl = "cd '" + ordner.string() +
                               "' && python3 -c 'import zipfile\n"
                               "z=zipfile.ZipFile(\"probe.zip\",\"w\")\n"
                               "z.writestr(\"bin/probe\",open(\"inhalt\").read())\nz.close()'";
    EXPECT_EQ(std::system(befehl.c_str()), 0) << befehl;
    std::ifstream ein(ordner / "probe.zip", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(ein)), {});
}

// The start-up setup in an app folder of its own. This system's catalogue brings no archive: the
// start only names the built-in shell, downloads nothing and removes the old busybox. With entries
// of a test catalogue a package beside the program that passes the check installs without a
// download, one that does not falls back to the download, whose error becomes the line, and the
// next start finds the installed tool in place.
TEST(werkzeuge_einrichten, zeilen_paket_und_busybox) {
    char muster[] = "/tmp/geraet-werkzeuge-XXXXXX";
    const fs::path app = ::mkdtemp(muster);
    ::setenv("ZELTA_APP_ORDNER", app.c_str(), 1);
    const fs::path programm = fs::read_symlink("/proc/self/exe").parent_path();
    const fs::path paket_ordner = programm / "werkzeuge-paket";
    fs::create_directories(paket_ordner);
    std::ofstream(programm / "busybox") << "alt";
    fs::create_directories(ordner::werkzeug_ordner() / "busybox");

    std::vector<std::string> geladen;
    const werkzeug_katalog::Herunterlader laden =
        [&](const std::string& adresse) -> std::variant<std::string, std::string> {
        geladen.push_back(adresse);
        return std::variant<std::string, std::string>(std::in_place_index<1>, "kein Netz");
    };
    EXPECT_TRUE(werkzeug_katalog::katalog().empty());
    EXPECT_EQ(werkzeug_katalog::alle_einrichten(laden), std::vector<std::string>{"sh: eingebaut"});
    EXPECT_TRUE(geladen.empty());
    EXPECT_FALSE(fs::exists(programm / "busybox"));
    EXPECT_FALSE(fs::exists(ordner::werkzeug_ordner() / "busybox"));

    const std::string zip = probe_zip(app, "#!/bin/sh\n");
    std::ofstream(paket_ordner / "probe.zip", std::ios::binary) << zip;
    std::ofstream(paket_ordner / "kaputt.zip") << "kein zip";
    const std::vector<werkzeug_katalog::KatalogEintrag> eintraege = {
        {"probe", "http://127.0.0.1:9/probe.zip", basis::sha256_hex(zip), {"bin"}, "bin/probe"},
        {"kaputt", "http://127.0.0.1:9/kaputt.zip", basis::sha256_hex("kein zip"), {""}, "kaputt"},
        {"fern", "http://127.0.0.1:9/fern.zip", basis::sha256_hex("x"), {""}, "fern"},
    };
    werkzeug_katalog::katalog_setzen(eintraege);
    EXPECT_EQ(werkzeug_katalog::alle_einrichten(laden),
              (std::vector<std::string>{"sh: eingebaut", "probe: neu eingerichtet", "kaputt: kein Netz",
                                        "fern: kein Netz"}));
    EXPECT_EQ(geladen,
              (std::vector<std::string>{"http://127.0.0.1:9/kaputt.zip", "http://127.0.0.1:9/fern.zip"}));
    EXPECT_TRUE(werkzeug_katalog::ist_installiert(ordner::werkzeug_ordner(), eintraege[0]));
    EXPECT_EQ(
        werkzeug_katalog::alle_einrichten(laden),
        (std::vector<std::string>{"sh: eingebaut", "probe: bereit", "kaputt: kein Netz", "fern: kein Netz"}));
    EXPECT_EQ(geladen.size(), 4u);

    EXPECT_EQ(werkzeug_katalog::lokales_paket("kaputt"), paket_ordner / "kaputt.zip");
    EXPECT_EQ(werkzeug_katalog::lokales_paket("fern"), std::nullopt);
    const auto lesen = werkzeug_katalog::paket_lesen(paket_ordner / "kaputt.zip")("egal");
    EXPECT_EQ(std::get<0>(lesen), "kein zip");
    EXPECT_EQ(std::get<1>(werkzeug_katalog::paket_lesen(paket_ordner / "fehlt.zip")("x")),
              (paket_ordner / "fehlt.zip").string() + ": No such file or directory");

    werkzeug_katalog::katalog_setzen({});
    fs::remove_all(paket_ordner);
    fs::remove_all(app);
    ::unsetenv("ZELTA_APP_ORDNER");
}

// While another process unpacks a tool (it holds the tool's lock file), the installer waits; when
// the tool is in place afterwards it is taken as it is, not unpacked again.
TEST(werkzeuge_einrichten, sperrdatei_je_werkzeug) {
    char muster[] = "/tmp/geraet-sperre-XXXXXX";
    const fs::path werkzeuge = ::mkdtemp(muster);
    const std::string zip = probe_zip(werkzeuge, "neu");
    const werkzeug_katalog::KatalogEintrag eintrag{
        "probe", "http://127.0.0.1:9/p.zip", basis::sha256_hex(zip), {"bin"}, "bin/probe"};

    const int fd = ::open((werkzeuge / ".probe.sperre").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    auto ergebnis = std::async(std::launch::async, [&] {
        return werkzeug_katalog::eintrag_einrichten(werkzeuge, eintrag, [&](const std::string&) {
            return std::variant<std::string, std::string>(std::in_place_index<0>, zip);
        });
    });
    EXPECT_EQ(ergebnis.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // The other process finishes its unpacking.
    fs::create_directories(werkzeuge / "probe" / "bin");
    std::ofstream(werkzeuge / "probe" / "bin" / "probe") << "alt";
    std::ofstream(werkzeuge / "probe" / ".fertig") << "x\n";
    ::close(fd);
    ASSERT_EQ(ergebnis.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto r = ergebnis.get();
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r)["neu"], false);
    std::ifstream programm(werkzeuge / "probe" / "bin" / "probe");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(programm)), {}), "alt");
    fs::remove_all(werkzeuge);
}

} // namespace
