// The command lines of a file write on the PC, built and run by dash as the PC's shell would.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "eigen_sh/mod.hpp"
#include "laeufe/laeufe.hpp"
#include "test_hilfen.hpp"

namespace {

namespace fs = std::filesystem;

std::string datei_lesen(const fs::path& pfad) {
    std::ifstream ein(pfad, std::ios::binary);
    return {std::istreambuf_iterator<char>(ein), std::istreambuf_iterator<char>()};
}

// Runs the lines one after another with dash and stops at the first failure; the exit code.
int mit_dash(const test::TempOrdner& ordner, const std::vector<std::string>& zeilen) {
    for (const auto& zeile : zeilen) {
        const fs::path skript = ordner.pfad() / "zeile.sh";
        std::ofstream(skript, std::ios::binary) << zeile;
        const int rc = std::system(("dash " + skript.string() + " 2>/dev/null").c_str());
        if (rc != 0)
            return rc;
    }
    return 0;
}

std::string zufall(size_t n) {
    std::mt19937 gen(52);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

TEST(PcSchreiben, EinStueckErgibtGenauEineZeile) {
    EXPECT_EQ(
        lauf_pc::schreib_befehle("/home/a/x.txt", "hallo"),
        std::vector<std::string>{"set -e;mkdir -p \"$(dirname '/home/a/x.txt')\";printf %s 'aGFsbG8=' | "
                                 "base64 -d > '/home/a/x.txt.zelta-neu';mv -f '/home/a/x.txt.zelta-neu' "
                                 "'/home/a/x.txt'"});
    EXPECT_EQ(lauf_pc::schreib_befehl("/tmp/it's.txt", "/tmp/it's.txt.zelta-neu", "", 0, 1),
              "set -e;mkdir -p \"$(dirname '/tmp/it'\\''s.txt')\";printf %s '' | base64 -d > "
              "'/tmp/it'\\''s.txt.zelta-neu';mv -f '/tmp/it'\\''s.txt.zelta-neu' '/tmp/it'\\''s.txt'");
}

TEST(PcSchreiben, StueckeAnDerGrenze) {
    struct Fall {
        size_t bytes, zeilen;
    };
    // 18000 bytes are exactly 24000 base64 characters; one byte more needs a second piece.
    for (const Fall f : {Fall{0, 1}, Fall{18000, 1}, Fall{18001, 2}, Fall{36001, 3}}) {
        SCOPED_TRACE(f.bytes);
        const auto zeilen = lauf_pc::schreib_befehle("/z", zufall(f.bytes));
        ASSERT_EQ(zeilen.size(), f.zeilen);
        for (size_t i = 0; i < zeilen.size(); ++i) {
            EXPECT_EQ(zeilen[i].find("mkdir -p") != std::string::npos, i == 0) << i;
            EXPECT_EQ(zeilen[i].find("base64 -d > ") != std::string::npos, i == 0) << i;
            EXPECT_EQ(zeilen[i].find("base64 -d >> ") != std::string::npos, i != 0) << i;
            EXPECT_EQ(zeilen[i].find(";mv -f ") != std::string::npos, i + 1 == zeilen.size()) << i;
        }
    }
}

TEST(PcSchreiben, DashSchreibtDieDateiByteGleich) {
    test::TempOrdner ordner;
    const fs::path ziel = ordner.pfad() / "it's neu" / "unter" / "daten.bin";
    const std::string inhalt = zufall(60000);
    const auto zeilen = lauf_pc::schreib_befehle(ziel.string(), inhalt);
    ASSERT_EQ(zeilen.size(), 4u);
    ASSERT_EQ(mit_dash(ordner, zeilen), 0);
    EXPECT_EQ(datei_lesen(ziel), inhalt);
    EXPECT_FALSE(fs::exists(ziel.string() + ".zelta-neu"));

    // An empty file replaces the old content.
    ASSERT_EQ(mit_dash(ordner, lauf_pc::schreib_befehle(ziel.string(), "")), 0);
    EXPECT_TRUE(fs::exists(ziel));
    EXPECT_EQ(fs::file_size(ziel), 0u);
}

TEST(PcSchreiben, FehlerInEinemStueckLaesstDasZielUnberuehrt) {
    test::TempOrdner ordner;
    const fs::path ziel = ordner.pfad() / "alt.txt";
    std::ofstream(ziel, std::ios::binary) << "alter Inhalt";
    auto zeilen = lauf_pc::schreib_befehle(ziel.string(), zufall(60000));
    // A piece that does not decode: the line fails and the move never happens.
    const size_t stelle = zeilen[2].find("printf %s '") + 11;
    zeilen[2].replace(stelle, 4, "!!!!");
    EXPECT_NE(mit_dash(ordner, zeilen), 0);
    EXPECT_EQ(datei_lesen(ziel), "alter Inhalt");
}

// The desktop app runs a run's shell lines in its built-in shell, with no PATH to any base64 program.
TEST(PcSchreiben, EingebauteShellDerAppSchreibtByteGleich) {
    test::TempOrdner ordner;
    const fs::path ziel = ordner.pfad() / "it's neu" / "daten.bin";
    const std::string inhalt = zufall(60000);
    const auto zeilen = lauf_pc::schreib_befehle(ziel.string(), inhalt);
    ASSERT_EQ(zeilen.size(), 4u);
    eigen_sh::ShellOptionen optionen;
    optionen.pfad = "";
    for (const auto& zeile : zeilen) {
        auto e = eigen_sh::ausfuehren(zeile, ordner.pfad(), optionen);
        ASSERT_EQ(e.code, 0) << e.fehler;
    }
    EXPECT_EQ(datei_lesen(ziel), inhalt);
    EXPECT_FALSE(fs::exists(ziel.string() + ".zelta-neu"));
}

} // namespace
