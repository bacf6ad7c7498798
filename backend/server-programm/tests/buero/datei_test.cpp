#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "buero/datei.hpp"
#include "buero_hilfen.hpp"
#include "test_hilfen.hpp"

using namespace buero;
using namespace buero_test;
namespace fs = std::filesystem;

namespace {

werkzeuge::Werkzeugumgebung umgebung(const fs::path& arbeit) {
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = arbeit;
    return u;
}

// The files of a folder whose names hold ".sicherung-".
std::vector<std::string> sicherungen(const fs::path& ordner) {
    std::vector<std::string> aus;
    for (const auto& e : fs::directory_iterator(ordner))
        if (e.path().filename().string().find(".sicherung-") != std::string::npos)
            aus.push_back(e.path().filename().string());
    std::sort(aus.begin(), aus.end());
    return aus;
}

} // namespace

TEST(BueroDatei, SicherungsnamenNachStammUndEndung) {
    test::TempOrdner o;
    struct Fall {
        const char* name;
        const char* vor;  // up to the time stamp
        const char* nach; // after it
    };
    for (const auto& [name, vor, nach] : std::vector<Fall>{{"bericht.docx", "bericht.sicherung-", ".docx"},
                                                           {"archiv.tar.gz", "archiv.tar.sicherung-", ".gz"},
                                                           {"notiz", "notiz.sicherung-", ""},
                                                           {".profil", ".profil.sicherung-", ""},
                                                           {"Liste.CSV", "Liste.sicherung-", ".CSV"}}) {
        schreiben(o.pfad() / name, name);
        auto s = wert(sicherung_anlegen(o.pfad() / name));
        ASSERT_TRUE(s) << name;
        const std::string n = s->filename().string();
        EXPECT_TRUE(n.starts_with(vor)) << n;
        EXPECT_TRUE(n.ends_with(nach)) << n;
        EXPECT_EQ(n.size(), std::string_view(vor).size() + 15 + std::string_view(nach).size()) << n;
        EXPECT_EQ(s->parent_path(), o.pfad());
        EXPECT_EQ(lesen(*s), name);
    }
    EXPECT_FALSE(wert(sicherung_anlegen(o.pfad() / "fehlt.docx")));
    EXPECT_FALSE(wert(sicherung_anlegen(o.pfad())));
}

TEST(BueroDatei, ZweiterUndDritterSchreibvorgangLegenSicherungenAn) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    const fs::path ziel = o.pfad() / "neu" / "x.docx";
    // A new file in a new folder: no backup.
    EXPECT_EQ(wert(ergebnis_schreiben(u, ziel, "eins")), std::nullopt);
    EXPECT_EQ(lesen(ziel), "eins");
    // Two more writes in the same second (tried again when a second boundary falls in between).
    for (int versuch = 0; versuch < 5; ++versuch) {
        for (const auto& n : sicherungen(ziel.parent_path()))
            fs::remove(ziel.parent_path() / n);
        const auto zwei = wert(ergebnis_schreiben(u, ziel, "zwei"));
        const auto drei = wert(ergebnis_schreiben(u, ziel, "drei"));
        ASSERT_TRUE(zwei && drei);
        ASSERT_TRUE(zwei->starts_with("x.sicherung-") && zwei->ends_with(".docx")) << *zwei;
        const std::string stempel = zwei->substr(12, 15);
        if (*drei != fmt::format("x.sicherung-{}-2.docx", stempel))
            continue;
        EXPECT_EQ(lesen(ziel.parent_path() / *zwei), "eins");
        EXPECT_EQ(lesen(ziel.parent_path() / *drei), "zwei");
        EXPECT_EQ(lesen(ziel), "drei");
        EXPECT_EQ(sicherung_hinweis(drei), fmt::format(" Sicherung: {}.", *drei));
        EXPECT_EQ(sicherung_hinweis(std::nullopt), "");
        return;
    }
    FAIL() << "no two writes within one second";
}

TEST(BueroDatei, FehlschlagLaesstAlteDateiUndKeineSicherung) {
    test::TempOrdner o, draussen;
    auto u = umgebung(o.pfad());
    // A folder linked to a place outside the work folder.
    schreiben(draussen.pfad() / "x.docx", "fremd");
    fs::create_directory_symlink(draussen.pfad(), o.pfad() / "link");
    const auto f = fehlertext(ergebnis_schreiben(u, o.pfad() / "link" / "x.docx", "neu"));
    EXPECT_NE(f.find("Zugriff abgelehnt"), std::string::npos) << f;
    EXPECT_EQ(lesen(draussen.pfad() / "x.docx"), "fremd");
    EXPECT_TRUE(sicherungen(draussen.pfad()).empty());
    // A file with a second hard link is not replaced: the old file stays, the backup goes again.
    schreiben(o.pfad() / "a.docx", "alt");
    fs::create_hard_link(o.pfad() / "a.docx", o.pfad() / "b.docx");
    EXPECT_FALSE(fehlertext(ergebnis_schreiben(u, o.pfad() / "a.docx", "neu")).empty());
    EXPECT_EQ(lesen(o.pfad() / "a.docx"), "alt");
    EXPECT_TRUE(sicherungen(o.pfad()).empty());
    // Beyond the space limit.
    u.platz_grenze = 10;
    EXPECT_TRUE(fehlertext(ergebnis_schreiben(u, o.pfad() / "c.docx", std::string(100, 'x')))
                    .starts_with("Platz-Grenze erreicht"));
    EXPECT_FALSE(fs::exists(o.pfad() / "c.docx"));
}

TEST(BueroDatei, AbgebrochenerSchreibvorgangLaesstAlteDateiGanz) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    const fs::path ziel = o.pfad() / "gross.docx";
    const std::string alt(8 << 20, 'a');
    const std::string neu(64 << 20, 'n');
    for (int warten_us : {0, 500, 2000, 8000, 30000}) {
        schreiben(ziel, alt);
        const pid_t kind = fork();
        ASSERT_GE(kind, 0);
        if (kind == 0) {
            auto r = ergebnis_schreiben(u, ziel, neu);
            _exit(fehler_von(r) ? 1 : 0);
        }
        usleep(static_cast<useconds_t>(warten_us));
        kill(kind, SIGKILL);
        int status = 0;
        waitpid(kind, &status, 0);
        const std::string jetzt = lesen(ziel);
        EXPECT_TRUE(jetzt == alt || jetzt == neu) << warten_us << " µs: " << jetzt.size() << " bytes";
    }
}

TEST(BueroDatei, GleichzeitigeSchreibvorgaengeAufEinenPfad) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    const fs::path ziel = o.pfad() / "t.xlsx";
    schreiben(ziel, "start");
    std::vector<std::thread> faeden;
    for (int i = 0; i < 8; ++i)
        faeden.emplace_back(
            [&, i] { EXPECT_FALSE(fehler_von(ergebnis_schreiben(u, ziel, fmt::format("fassung {}", i)))); });
    for (auto& f : faeden)
        f.join();
    // Each write saw the version before it whole: start and seven of the eight versions are kept.
    std::set<std::string> inhalte;
    for (const auto& n : sicherungen(o.pfad()))
        inhalte.insert(lesen(o.pfad() / n));
    inhalte.insert(lesen(ziel));
    EXPECT_EQ(inhalte.size(), 9u);
    EXPECT_TRUE(inhalte.count("start"));
}

TEST(BueroDatei, LesenUndAnzeigePfad) {
    test::TempOrdner o, frei;
    auto u = umgebung(o.pfad());
    u.freigegebene_ordner = {frei.pfad()};
    schreiben(o.pfad() / "a.docx", "A");
    auto d = wert(datei_lesen(u, "a.docx"));
    EXPECT_EQ(d.bytes, "A");
    EXPECT_EQ(d.pfad, o.pfad() / "a.docx");
    EXPECT_TRUE(fehlertext(datei_lesen(u, "fehlt.docx")).starts_with("Kann fehlt.docx nicht lesen: "));
    ASSERT_EQ(mkfifo((o.pfad() / "rohr.docx").c_str(), 0600), 0);
    EXPECT_TRUE(fehlertext(datei_lesen(u, "rohr.docx")).starts_with("Kann rohr.docx nicht lesen: "));
    EXPECT_TRUE(fehlertext(datei_lesen(u, ".")).starts_with("Kann . nicht lesen: "));
    EXPECT_TRUE(fehlertext(datei_lesen(u, "/etc/passwd")).starts_with("Pfad „/etc/passwd“ liegt außerhalb"));
    EXPECT_EQ(anzeige_pfad(u, o.pfad() / "unter" / "b.docx"), "unter/b.docx");
    EXPECT_EQ(anzeige_pfad(u, frei.pfad() / "brief.docx"), frei.pfad().string() + "/brief.docx");
    EXPECT_EQ(anzeige_pfad(u, frei.pfad()), frei.pfad().string() + "/");
    EXPECT_EQ(anzeige_pfad(u, "/ganz/woanders.docx"), "/ganz/woanders.docx");
    // The picture loader of the Word writer.
    schreiben(o.pfad() / "bild.png", "PNG");
    EXPECT_EQ(werkzeuge::bild_bytes_laden(&u, "bild.png"), "PNG");
    EXPECT_EQ(werkzeuge::bild_bytes_laden(nullptr, "bild.png"), std::nullopt);
    EXPECT_EQ(werkzeuge::bild_bytes_laden(&u, "/etc/passwd"), std::nullopt);
    EXPECT_EQ(werkzeuge::bild_bytes_laden(&u, "fehlt.png"), std::nullopt);
}
