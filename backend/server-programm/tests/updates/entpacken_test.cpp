// Unpacking tool packages: archives made by GNU tar and gzip and by Python's tarfile (also hostile
// ones), unpacked into real folders.
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/lib.hpp"
#include "test_hilfen.hpp"
#include "updates/updates.hpp"

namespace {

namespace fs = std::filesystem;

// Runs a program of the machine; the test fails unless it ends with 0.
void ausfuehren(const std::string& programm, const std::vector<std::string>& argumente,
                const fs::path& ordner = {}) {
    lib::ProzessAuftrag auftrag;
    auftrag.programm = programm;
    auftrag.argumente = argumente;
    auftrag.umgebung = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    auftrag.ordner = ordner.string();
    auftrag.zeitlimit = std::chrono::seconds(30);
    auto e = lib::prozess_ausfuehren(auftrag, [](std::string_view) { return true; }, {});
    ASSERT_EQ(e.exit_code, 0) << programm << ": " << e.fehler << e.fehlerausgabe;
}

// A Python script that writes the archive named by its first argument with tarfile.
void python_archiv(const std::string& skript, const fs::path& archiv) {
    ausfuehren("python3", {"-c",
                           "import io, sys, tarfile\n"
                           "def datei(t, name, inhalt, mode=0o644, mtime=1000000000):\n"
                           "    i = tarfile.TarInfo(name); i.size = len(inhalt); i.mode = mode\n"
                           "    i.mtime = mtime; t.addfile(i, io.BytesIO(inhalt))\n"
                           "def art(t, name, typ, ziel=''):\n"
                           "    i = tarfile.TarInfo(name); i.type = typ; i.linkname = ziel\n"
                           "    t.addfile(i)\n"
                           "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT) as t:\n" +
                               skript,
                           archiv.string()});
}

mode_t rechte(const fs::path& pfad) {
    struct stat s {};
    EXPECT_EQ(::lstat(pfad.c_str(), &s), 0) << pfad;
    return s.st_mode & 07777;
}

class Entpacken : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    fs::path archiv = ordner.pfad() / "paket.tgz";
    fs::path ziel = ordner.pfad() / "aus" / "ziel";
    fs::path draussen = ordner.pfad() / "draussen";
};

TEST_F(Entpacken, FeindlicheEintraegeBleibenDraussen) {
    fs::create_directories(draussen);
    python_archiv("    datei(t, 'package/a.txt', b'A')\n"
                  "    datei(t, '../evil.txt', b'X')\n"
                  "    datei(t, 'package/../../evil2.txt', b'X')\n"
                  "    datei(t, '" +
                      (draussen / "absolut.txt").string() +
                      "', b'X')\n"
                      "    art(t, 'package/weg', tarfile.SYMTYPE, '../../draussen')\n"
                      "    datei(t, 'package/weg/durch.txt', b'X')\n"
                      "    art(t, 'package/hart', tarfile.LNKTYPE, '../draussen/x')\n"
                      "    art(t, 'package/geraet', tarfile.CHRTYPE)\n"
                      "    art(t, 'package/rohr', tarfile.FIFOTYPE)\n"
                      "    datei(t, 'package/./bin/s.sh', b'#!/bin/sh', 0o4775)\n"
                      "    datei(t, 'package/g.txt', b'G', 0o2666)\n"
                      "    i = tarfile.TarInfo('package/t'); i.type = tarfile.DIRTYPE; i.mode = 0o1777\n"
                      "    t.addfile(i)\n",
                  archiv);
    ASSERT_EQ(container::tgz_entpacken(archiv, ziel), std::nullopt);

    EXPECT_EQ(test::datei_lesen(ziel / "package" / "a.txt"), "A");
    struct stat s {};
    ASSERT_EQ(::stat((ziel / "package" / "a.txt").c_str(), &s), 0);
    EXPECT_EQ(s.st_mtime, 1000000000);
    for (const auto& weg :
         {ordner.pfad() / "evil.txt", ordner.pfad() / "aus" / "evil.txt", ordner.pfad() / "evil2.txt",
          draussen / "absolut.txt", draussen / "durch.txt", draussen / "x", ziel / "package" / "hart",
          ziel / "package" / "geraet", ziel / "package" / "rohr"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(weg))) << weg;
    EXPECT_FALSE(fs::is_symlink(ziel / "package" / "weg"));
    EXPECT_TRUE(fs::is_empty(draussen));
    EXPECT_EQ(rechte(ziel / "package" / "bin" / "s.sh"), 0755u);
    EXPECT_EQ(rechte(ziel / "package" / "g.txt"), 0644u);
    EXPECT_EQ(rechte(ziel / "package" / "t"), 0755u);
    EXPECT_EQ(rechte(ziel / "package"), 0755u);
}

TEST_F(Entpacken, VerweisImZielOrdnerFuehrtNichtHinaus) {
    // A link already in the target folder (left by someone else) must not carry entries out of it.
    fs::create_directories(draussen);
    fs::create_directories(ziel / "package");
    fs::create_directory_symlink(draussen, ziel / "package" / "weg");
    python_archiv("    datei(t, 'package/weg/x.txt', b'X')\n"
                  "    datei(t, 'package/b.txt', b'B')\n",
                  archiv);
    ASSERT_EQ(container::tgz_entpacken(archiv, ziel), std::nullopt);
    EXPECT_TRUE(fs::is_empty(draussen));
    EXPECT_EQ(test::datei_lesen(ziel / "package" / "b.txt"), "B");
}

TEST_F(Entpacken, GnuTarBaumUndZweimal) {
    const fs::path quelle = ordner.pfad() / "quelle";
    const std::string tief = "package/" + std::string(120, 'l') + "/datei.txt"; // GNU long name
    test::datei_schreiben(quelle / tief, "tief");
    test::datei_schreiben(quelle / "package" / "a.txt", "A");
    ausfuehren("tar", {"-czf", archiv.string(), "-C", quelle.string(), "package"});

    ASSERT_EQ(container::tgz_entpacken(archiv, ziel), std::nullopt);
    EXPECT_EQ(test::datei_lesen(ziel / tief), "tief");
    EXPECT_EQ(test::datei_lesen(ziel / "package" / "a.txt"), "A");
    std::vector<std::string> oben;
    for (const auto& e : fs::directory_iterator(ziel))
        oben.push_back(e.path().filename().string());
    EXPECT_EQ(oben, std::vector<std::string>{"package"});

    // The second run replaces what the first one wrote.
    test::datei_schreiben(ziel / "package" / "a.txt", "geändert");
    ASSERT_EQ(container::tgz_entpacken(archiv, ziel), std::nullopt);
    EXPECT_EQ(test::datei_lesen(ziel / "package" / "a.txt"), "A");
    EXPECT_TRUE(fs::exists(archiv));
}

TEST_F(Entpacken, FehlerBeginnenMitEntpacken) {
    // Missing archive: the system's text, and no target folder.
    auto fehlt = container::tgz_entpacken(ordner.pfad() / "gibt-es-nicht.tgz", ziel);
    EXPECT_EQ(fehlt, "Entpacken: " + std::generic_category().message(ENOENT));
    EXPECT_FALSE(fs::exists(ordner.pfad() / "aus"));

    // A plain tar file is no package: nothing is written.
    const fs::path quelle = ordner.pfad() / "quelle";
    test::datei_schreiben(quelle / "package" / "a.txt", "A");
    const fs::path tar = ordner.pfad() / "roh.tar";
    ausfuehren("tar", {"-cf", tar.string(), "-C", quelle.string(), "package"});
    auto roh = container::tgz_entpacken(tar, ziel);
    ASSERT_TRUE(roh);
    EXPECT_TRUE(roh->starts_with("Entpacken: ")) << *roh;
    EXPECT_GT(roh->size(), std::string("Entpacken: ").size());
    EXPECT_FALSE(fs::exists(ziel / "package"));

    // Plain gzip of something that is no tar archive.
    test::datei_schreiben(ordner.pfad() / "text.txt", std::string(600, 'x'));
    ausfuehren("gzip", {"-kn", (ordner.pfad() / "text.txt").string()});
    auto kein_tar = container::tgz_entpacken(ordner.pfad() / "text.txt.gz", ziel);
    ASSERT_TRUE(kein_tar);
    EXPECT_TRUE(kein_tar->starts_with("Entpacken: ")) << *kein_tar;
}

TEST_F(Entpacken, AbgeschnittenesArchivBehaeltFruehereEintraege) {
    const fs::path quelle = ordner.pfad() / "quelle";
    std::string zufall(256 * 1024, '\0');
    lib::zufall_bytes(reinterpret_cast<unsigned char*>(zufall.data()), zufall.size());
    test::datei_schreiben(quelle / "package" / "a.txt", "A");
    test::datei_schreiben(quelle / "package" / "b.bin", zufall);
    ausfuehren("tar", {"-cf", (ordner.pfad() / "p.tar").string(), "-C", quelle.string(), "package/a.txt",
                       "package/b.bin"});
    ausfuehren("gzip", {"-n", (ordner.pfad() / "p.tar").string()});
    const std::string ganz = test::datei_lesen(ordner.pfad() / "p.tar.gz");
    {
        std::ofstream aus(archiv, std::ios::binary);
        aus << ganz.substr(0, ganz.size() / 2);
    }
    auto f = container::tgz_entpacken(archiv, ziel);
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->starts_with("Entpacken: ")) << *f;
    EXPECT_EQ(test::datei_lesen(ziel / "package" / "a.txt"), "A");
}

} // namespace
