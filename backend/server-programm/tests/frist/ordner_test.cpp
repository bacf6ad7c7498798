// The account folders: the path rule, the local reader that follows no link below the root, and
// the node variant over an ssh that maps a missing root to a test folder.
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "frist/frist.hpp"
#include "frist/knoten.hpp"
#include "lib/lib.hpp"
#include "test_hilfen.hpp"

namespace fs = std::filesystem;

namespace {

std::string fehler_von(const std::variant<std::string, std::string>& r) {
    return r.index() == 1 ? std::get<1>(r) : "<gelesen: " + std::get<0>(r) + ">";
}

TEST(FristOrdner, RelativerPfad) {
    for (const char* gut : {"a/b.txt", "a..b/c", "x"})
        EXPECT_TRUE(frist::relativer_pfad_ok(gut)) << gut;
    for (const char* schlecht : {"", "/a", "a//b", "a/", "./a", "a/../b", "..", "a\\b"})
        EXPECT_FALSE(frist::relativer_pfad_ok(schlecht)) << schlecht;
    EXPECT_FALSE(frist::relativer_pfad_ok(std::string("a\0b", 3)));
}

TEST(FristOrdner, LokalOhneLinksUndMitGrenze) {
    test::TempOrdner t;
    const fs::path lauf = t.pfad() / "konten" / "anna" / "live" / "chats" / "c1";
    test::datei_schreiben(lauf / "a.txt", "hallo");
    test::datei_schreiben(lauf / "sub" / "b.txt", "b");
    test::datei_schreiben(lauf / ".git" / "x", "nicht gelistet");
    fs::create_directories(lauf / "ordner");
    fs::create_symlink("/etc/passwd", lauf / "l");
    fs::create_symlink("/etc", lauf / "etc");
    test::datei_schreiben(t.pfad() / "draussen.txt", "geheim");
    fs::create_symlink(t.pfad() / "draussen.txt", lauf / "innen-link");
    // Sparse: the size is real, the disk holds nothing.
    for (auto [name, groesse] :
         {std::pair{"gross", frist::GRENZE_BYTES + 1}, std::pair{"genau", frist::GRENZE_BYTES}}) {
        int fd = ::open((lauf / name).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(groesse)), 0);
        ::close(fd);
    }
    frist::LokaleKontenOrdner o((t.pfad() / "konten").string());

    EXPECT_EQ(fehler_von(o.datei_lesen("anna", "c1", "a.txt")), "<gelesen: hallo>");
    EXPECT_EQ(fehler_von(o.datei_lesen("anna", "c1", "sub/b.txt")), "<gelesen: b>");
    struct Fall {
        const char* pfad;
        const char* text;
    };
    for (const Fall& f :
         {Fall{"l", "l: keine normale Datei"}, Fall{"etc/passwd", "etc/passwd: keine normale Datei"},
          Fall{"innen-link", "innen-link: keine normale Datei"},
          Fall{"ordner", "ordner: keine normale Datei"}, Fall{"gross", "gross: groesser als 512 MB"},
          Fall{"fehlt", "fehlt: No such file or directory"}, Fall{"../c1/a.txt", "Pfad ungueltig"}})
        EXPECT_EQ(fehler_von(o.datei_lesen("anna", "c1", f.pfad)), f.text) << f.pfad;
    // Exactly the limit is accepted; the handle is checked without reading it.
    auto genau = o.datei_oeffnen("anna", "c1", "genau");
    ASSERT_EQ(genau.index(), 0u) << std::get<1>(genau);
    EXPECT_EQ(std::get<0>(genau).groesse, frist::GRENZE_BYTES);

    auto liste = o.dateiliste("anna");
    ASSERT_EQ(liste.index(), 0u);
    auto eintraege = std::get<0>(liste).at("c1");
    std::sort(eintraege.begin(), eintraege.end());
    EXPECT_EQ(eintraege, (std::vector<std::pair<std::string, uint64_t>>{{"a.txt", 5},
                                                                        {"genau", frist::GRENZE_BYTES},
                                                                        {"gross", frist::GRENZE_BYTES + 1},
                                                                        {"sub/b.txt", 1}}));

    // Deleting: a missing file or folder is no error, a linked parent is refused.
    EXPECT_EQ(o.datei_loeschen("anna", "c1", "fehlt/x"), std::nullopt);
    EXPECT_EQ(o.datei_loeschen("anna", "c1", "etc/passwd"), "etc/passwd: liegt nicht im Chat-Ordner");
    EXPECT_TRUE(fs::exists("/etc/passwd"));
    EXPECT_EQ(o.datei_loeschen("anna", "c1", "sub/b.txt"), std::nullopt);
    EXPECT_FALSE(fs::exists(lauf / "sub" / "b.txt"));
    EXPECT_TRUE(fs::exists(t.pfad() / "draussen.txt"));
}

TEST(FristOrdner, AufraeumenNimmtEinenOrdnerNurMitGitGanz) {
    test::TempOrdner t;
    const fs::path lauf = t.pfad() / "anna" / "live" / "chats" / "c1";
    test::datei_schreiben(lauf / ".git" / "HEAD", "x");
    fs::create_directories(lauf / "leer" / "tiefer");
    frist::LokaleKontenOrdner o(t.pfad().string());
    o.aufraeumen("anna", "c1");
    EXPECT_FALSE(fs::exists(lauf));
    test::datei_schreiben(lauf / "bleibt.txt", "x");
    fs::create_directories(lauf / "leer");
    o.aufraeumen("anna", "c1");
    EXPECT_TRUE(fs::exists(lauf / "bleibt.txt"));
    EXPECT_FALSE(fs::exists(lauf / "leer"));
}

// The node variant: the root "/nichtda/konten" does not exist here; the ssh first on PATH maps it
// to a test folder and runs the remote line in bash, as the node's shell would.
class FristKnoten : public ::testing::Test {
  protected:
    test::TempOrdner t;
    fs::path konten = t.pfad() / "konten";
    std::optional<test::UmgebungSetzen> pfad;
    frist_knoten::NodeKontenOrdner o;

    void SetUp() override {
        fs::create_directories(t.pfad() / "bin");
        // ssh gets only an allowlisted environment, so the script carries its paths itself.
        test::datei_schreiben(t.pfad() / "bin" / "ssh", "#!/bin/bash\nfor a; do zeile=\"$a\"; done\n"
                                                        "printf '%s\\n' \"$zeile\" >> '" +
                                                            (t / "ssh.log") +
                                                            "'\n"
                                                            "exec bash -c \"${zeile//\\/nichtda\\/konten/" +
                                                            konten.string() + "}\"\n");
        fs::permissions(t.pfad() / "bin" / "ssh", fs::perms::owner_all);
        pfad.emplace("PATH", (t.pfad() / "bin").string() + ":" +
                                 lib::umgebung_lesen("PATH").value_or("/usr/bin:/bin"));
        o.zugang = {"node", "nutzer", std::nullopt, "/"};
        o.wurzel = "/nichtda/konten";
    }
};

TEST_F(FristKnoten, NameMitHochkommaUnveraendert) {
    ASSERT_FALSE(fs::exists("/nichtda/konten"));
    const fs::path lauf = konten / "anna" / "live" / "chats" / "c1";
    test::datei_schreiben(lauf / "it's.txt", "Inhalt mit ' darin");
    test::datei_schreiben(lauf / "sub" / "b.txt", "bb");
    test::datei_schreiben(lauf / "node_modules" / "x.js", "nicht gelistet");
    fs::create_symlink("/etc/passwd", lauf / "l");

    auto liste = o.dateiliste("anna");
    ASSERT_EQ(liste.index(), 0u) << std::get<1>(liste);
    auto eintraege = std::get<0>(liste).at("c1");
    std::sort(eintraege.begin(), eintraege.end());
    EXPECT_EQ(eintraege, (std::vector<std::pair<std::string, uint64_t>>{{"it's.txt", 18}, {"sub/b.txt", 2}}));
    EXPECT_EQ(fehler_von(o.datei_lesen("anna", "c1", "it's.txt")), "<gelesen: Inhalt mit ' darin>");
    EXPECT_EQ(fehler_von(o.datei_lesen("anna", "c1", "l")), "l: keine normale Datei");
    EXPECT_EQ(fehler_von(o.datei_lesen("anna", "c1", "a/../b")), "Pfad ungueltig");

    auto summen = o.pruefsummen("anna", "c1");
    ASSERT_EQ(summen.index(), 0u) << std::get<1>(summen);
    ASSERT_TRUE(std::get<0>(summen).has_value());
    EXPECT_EQ(std::get<0>(summen)->at("it's.txt"), basis::sha256_hex("Inhalt mit ' darin"));
    EXPECT_EQ(std::get<0>(summen)->at("sub/b.txt"), basis::sha256_hex("bb"));
    EXPECT_EQ(std::get<0>(summen)->count("node_modules/x.js"), 0u);

    EXPECT_EQ(o.datei_loeschen("anna", "c1", "it's.txt"), std::nullopt);
    EXPECT_FALSE(fs::exists(lauf / "it's.txt"));
    EXPECT_EQ(o.datei_loeschen("anna", "c1", "weg/x"), std::nullopt);

    // The checksums come from the node's own sha256sum.
    std::ifstream log(t / "ssh.log");
    std::string alles((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(alles.find("sha256sum -z"), std::string::npos) << alles;
}

TEST_F(FristKnoten, WurzelRegelUndFehlerTexte) {
    o.wurzel = "/srv/";
    auto r = o.dateiliste("anna");
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), "Konten-Wurzel „/srv“ ist nicht erlaubt");
    o.wurzel = "/nichtda/konten";
    EXPECT_EQ(frist_knoten::befehl_ausfuehren(o, "probe", "echo oops >&2; exit 7", 10).index(), 1u);
    EXPECT_EQ(std::get<1>(frist_knoten::befehl_ausfuehren(o, "probe", "echo ' oops ' >&2; exit 7", 10)),
              "probe: Exit 7 (oops)");
    EXPECT_EQ(std::get<1>(frist_knoten::befehl_ausfuehren(o, "probe", "exit 3", 10)),
              "probe: Datei ist groesser als 512 MB");
    // A missing chats folder is an empty list.
    auto leer = o.dateiliste("niemand");
    ASSERT_EQ(leer.index(), 0u);
    EXPECT_TRUE(std::get<0>(leer).empty());
}

} // namespace
