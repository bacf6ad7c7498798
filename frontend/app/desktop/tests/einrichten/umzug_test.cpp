// Migration of older app folders in a temporary home: merges without overwriting, git worktrees as a
// whole, the server's old work folders, program leftovers, the program move and the takeover of the
// old per-user data; a second run changes nothing.
#include "datei_schritt.hpp"
#include "einrichten/einrichten.hpp"
#include "umzug.hpp"

#include "einrichten_hilfen.hpp"

#include <map>

namespace {

namespace fs = std::filesystem;
using testhilfe::lesen;
using testhilfe::schreiben;

// Every file below the folder with its content (folders as "/").
std::map<std::string, std::string> baum(const fs::path& wurzel) {
    std::map<std::string, std::string> b;
    for (const auto& e : fs::recursive_directory_iterator(wurzel))
        b[fs::relative(e.path(), wurzel).string()] = e.is_directory() ? "/" : lesen(e.path());
    return b;
}

std::vector<std::string> texte(const ordner::Meldungen& m) {
    std::vector<std::string> t;
    for (const auto& x : m)
        t.push_back((x.problem ? "! " : "") + x.text);
    return t;
}

struct UmzugTest : ::testing::Test {
    testhilfe::TempOrdner t;
    fs::path heim = t.pfad() / "heim";
    fs::path i = t.pfad() / "install";
    fs::path alt = heim / "KI" / "Zelta-OS";
    test::UmgebungSetzen h{"HOME", heim.string()};
    test::UmgebungSetzen i_{"ZELTA_INSTALL_ORDNER", i.string()};
    test::UmgebungSetzen a{"ZELTA_APP_ORDNER", nullptr};
    test::UmgebungSetzen l{"LOCALAPPDATA", nullptr};
    test::UmgebungSetzen r{"APPDATA", nullptr};
    test::UmgebungSetzen u{"USERPROFILE", nullptr};
    void SetUp() override { geraet::datei::pause_setzen(std::chrono::milliseconds(1)); }
    void TearDown() override {
        geraet::datei::fehlerquelle_setzen(nullptr);
        geraet::datei::pause_setzen(std::chrono::milliseconds(1000));
    }
};

TEST_F(UmzugTest, AlterOrdnerZusammengefuehrtUndZweiterLaufAendertNichts) {
    schreiben(alt / "daten" / "notizen.txt", "alt");
    schreiben(alt / "zelta-os", "altes Programm");
    schreiben(alt / "oberflaeche" / "index.html", "alt");
    schreiben(i / "daten" / "notizen.txt", "neu");
    // Old work of the server inside the data folder.
    schreiben(i / "daten" / "server" / "arbeit" / "projekt-a" / "bericht.md", "Arbeit");
    schreiben(i / "daten" / "server" / "arbeit" / "x.umzug" / "bleibt.txt", "bleibt");
    schreiben(i / "daten" / "server" / "arbeit" / ".versteckt" / "bleibt.txt", "bleibt");

    auto m = texte(ordner::umziehen_beim_start());
    const std::vector<std::string> erwartet{
        "zusammengefuehrt: " + alt.string() + " -> " + i.string() + " (1 Eintraege)",
        "zusammengefuehrt: " + (i / "daten" / "server" / "arbeit" / "projekt-a").string() + " -> " +
            (i / "workspace").string() + " (1 Eintraege)",
        "alte Fassung geloescht: " + (alt / "oberflaeche").string(),
        "alte Fassung geloescht: " + (alt / "zelta-os").string(),
        "alter Ordner leer und geloescht: " + alt.string(),
    };
    // The order of entries within a folder listing is the file system's.
    std::vector<std::string> sortiert = m, erwartet_sortiert = erwartet;
    std::sort(sortiert.begin(), sortiert.end());
    std::sort(erwartet_sortiert.begin(), erwartet_sortiert.end());
    EXPECT_EQ(sortiert, erwartet_sortiert);
    EXPECT_EQ(lesen(i / "daten" / "notizen.txt"), "neu");
    EXPECT_EQ(lesen(i / "daten" / "notizen.txt.alt"), "alt");
    EXPECT_EQ(lesen(i / "workspace" / "bericht.md"), "Arbeit");
    EXPECT_EQ(lesen(i / "daten" / "server" / "arbeit" / "x.umzug" / "bleibt.txt"), "bleibt");
    EXPECT_FALSE(fs::exists(alt));
    EXPECT_FALSE(fs::exists(heim / "KI")); // emptied with it

    auto vorher = baum(t.pfad());
    EXPECT_TRUE(ordner::umziehen_beim_start().empty());
    EXPECT_EQ(baum(t.pfad()), vorher);
}

TEST_F(UmzugTest, FreieNamenUndAufbauAngleichen) {
    schreiben(i / "live" / "a.txt", "aus live");
    schreiben(i / "daten" / "a.txt", "daten");
    schreiben(i / "daten" / "a.txt.alt", "schon da");
    schreiben(i / "daten" / "werkzeuge" / "git" / "g", "git");
    auto m = texte(ordner::aufbau_angleichen(i));
    EXPECT_EQ(m, (std::vector<std::string>{"zusammengefuehrt: " + (i / "live").string() + " -> " +
                                               (i / "daten").string() + " (1 Eintraege)",
                                           "zusammengefuehrt: " + (i / "daten" / "werkzeuge").string() +
                                               " -> " + (i / "tools").string() + " (1 Eintraege)"}));
    EXPECT_EQ(lesen(i / "daten" / "a.txt.alt2"), "aus live");
    EXPECT_EQ(lesen(i / "tools" / "git" / "g"), "git");
    EXPECT_FALSE(fs::exists(i / "live"));
}

TEST_F(UmzugTest, WorktreeNurAlsGanzesUndBelegteDatei) {
    schreiben(alt / "workspace" / "repo" / ".git", "gitdir: /anderswo/.git/worktrees/repo");
    schreiben(alt / "workspace" / "repo" / "a.txt", "a");
    fs::path w = i / "workspace";
    fs::create_directories(w);
    // workspace meets workspace: entry by entry; the worktree folder moves by one rename.
    auto m = texte(ordner::alte_ordner_zusammenfuehren({alt}, i, false));
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[1], "Git-Worktree verschoben (im Haupt-Repo `git worktree repair` noetig): " +
                        (alt / "workspace" / "repo").string() + " -> " + (w / "repo").string());
    EXPECT_EQ(lesen(w / "repo" / "a.txt"), "a");

    // A worktree whose rename fails stays whole; a file whose rename fails is copied and deleted; a
    // file that cannot be deleted stays, and its copy is removed again.
    schreiben(alt / "workspace" / "repo2" / ".git", "gitdir: x");
    schreiben(alt / "workspace" / "repo2" / "b.txt", "b");
    schreiben(alt / "workspace" / "kopiert.txt", "k");
    schreiben(alt / "workspace" / "belegt.txt", "x");
    geraet::datei::fehlerquelle_setzen([&](std::string_view schritt, const fs::path& p) {
        if (schritt == "umbenennen" && p.parent_path() == alt / "workspace")
            return std::make_error_code(std::errc::device_or_resource_busy);
        if (schritt == "entfernen" && p == alt / "workspace" / "belegt.txt")
            return std::make_error_code(std::errc::text_file_busy);
        return std::error_code();
    });
    m = texte(ordner::alte_ordner_zusammenfuehren({alt}, i, false));
    std::sort(m.begin() + 1, m.end());
    EXPECT_EQ(m, (std::vector<std::string>{
                     "zusammengefuehrt: " + alt.string() + " -> " + i.string() + " (1 Eintraege)",
                     "! bleibt bis zum naechsten Durchgang (in Benutzung?): " +
                         (alt / "workspace" / "belegt.txt").string() + ": " +
                         std::make_error_code(std::errc::text_file_busy).message(),
                     "! bleibt bis zum naechsten Durchgang (in Benutzung?): " +
                         (alt / "workspace" / "repo2").string() + " (Git-Worktree, nur als Ganzes)"}));
    EXPECT_EQ(lesen(w / "kopiert.txt"), "k");
    EXPECT_FALSE(fs::exists(alt / "workspace" / "kopiert.txt"));
    EXPECT_FALSE(fs::exists(w / "belegt.txt"));
    EXPECT_FALSE(fs::exists(w / "repo2"));
    EXPECT_EQ(lesen(alt / "workspace" / "repo2" / "b.txt"), "b");
}

TEST_F(UmzugTest, WorktreesFinden) {
    schreiben(t.pfad() / "s" / "a" / ".git", "gitdir: x");
    schreiben(t.pfad() / "s" / "b" / "c" / ".git", "gitdir: x");
    fs::create_directories(t.pfad() / "s" / "d" / ".git"); // a real repository, no worktree
    auto liste = ordner::worktrees_finden(t.pfad() / "s");
    std::sort(liste.begin(), liste.end());
    EXPECT_EQ(liste, (std::vector<fs::path>{t.pfad() / "s" / "a", t.pfad() / "s" / "b" / "c"}));
    EXPECT_EQ(ordner::worktrees_finden(t.pfad() / "s" / "a"), (std::vector<fs::path>{t.pfad() / "s" / "a"}));
}

TEST_F(UmzugTest, ProgrammUmziehen) {
    fs::path s = t.pfad() / "Zelta OS";
    fs::path p = i / "Programm";
    schreiben(s / "zelta-os", "neu");
    schreiben(s / "oberflaeche" / "index.html", "neu");
    schreiben(p / "oberflaeche" / "index.html", "alt");
    schreiben(p / "oberflaeche.alt" / "index.html", "älter");
    schreiben(p / "oberflaeche.kopie" / "rest", "halb");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ordner::programm_umziehen(t.pfad() / "Downloads", i)));
    auto r = ordner::programm_umziehen(s, i);
    ASSERT_TRUE(std::holds_alternative<fs::path>(r));
    EXPECT_EQ(std::get<fs::path>(r), p / "zelta-os");
    EXPECT_EQ(lesen(p / "zelta-os"), "neu");
    EXPECT_EQ(lesen(p / "oberflaeche" / "index.html"), "neu");
    EXPECT_EQ(lesen(p / "oberflaeche.alt2" / "index.html"), "alt");
    EXPECT_FALSE(fs::exists(p / "oberflaeche.kopie"));
    // The installed copy is now at least as new: nothing is copied again.
    schreiben(s / "oberflaeche" / "index.html", "noch neuer");
    fs::last_write_time(p / "zelta-os", fs::last_write_time(s / "zelta-os") + std::chrono::seconds(1));
    ASSERT_TRUE(std::holds_alternative<fs::path>(ordner::programm_umziehen(s, i)));
    EXPECT_EQ(lesen(p / "oberflaeche" / "index.html"), "neu");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(ordner::programm_umziehen(p, i)));
}

TEST_F(UmzugTest, AltdatenEinmalUebernommen) {
    fs::path o = t.pfad() / "roaming" / "Zelta OS";
    test::UmgebungSetzen appdata("APPDATA", (t.pfad() / "roaming").string());
    schreiben(o / "daten" / "notes.txt", "alt");
    schreiben(o / "daten" / "projekt" / "b.txt", "b");
    schreiben(o / "arbeit" / "a" / "x.txt", "x");
    schreiben(o / "Arbeit" / "y.txt", "y");
    schreiben(i / "daten" / "notes.txt", "neu");
    schreiben(i / "daten" / "projekt" / "c.txt", "c");
    fs::create_symlink("/tmp", o / "verweis");
    desktop::main::altdaten_uebernehmen();
    EXPECT_EQ(lesen(i / "daten" / "notes.txt"), "neu");
    EXPECT_EQ(lesen(o / "daten" / "notes.txt"), "alt");
    EXPECT_EQ(lesen(i / "daten" / "projekt" / "b.txt"), "b");
    EXPECT_EQ(lesen(i / "workspace" / "a" / "x.txt"), "x");
    EXPECT_EQ(lesen(i / "daten" / "Arbeit" / "y.txt"), "y");
    EXPECT_EQ(lesen(i / "daten" / "altdaten-uebernommen"), o.string());
    std::string log = lesen(i / "daten" / "umzug-protokoll.log");
    EXPECT_NE(log.find("] Umzug " + o.string() + " -> " + (i / "workspace").string() +
                       ": 3 verschoben, 2 geblieben\n"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("\n  Ziel besteht schon, alte Datei bleibt: " + (o / "daten" / "notes.txt").string() + "\n"),
        std::string::npos);
    EXPECT_NE(log.find("\n  Verknuepfung bleibt: " + (o / "verweis").string() + "\n"), std::string::npos);
    // Second start: the marker stands, nothing happens.
    schreiben(o / "neu.txt", "später");
    desktop::main::altdaten_uebernehmen();
    EXPECT_FALSE(fs::exists(i / "daten" / "neu.txt"));
    EXPECT_EQ(lesen(i / "daten" / "umzug-protokoll.log"), log);
}

TEST(Verknuepfung, ExecZeileZeigtAufProgramm) {
    const std::string datei =
        "[Desktop Entry]\nType=Application\nName=Zelta OS\nExec=\"/opt/Zelta OS/Programm/zelta-os\"\n";
    EXPECT_TRUE(ordner::verknuepfung_zeigt_auf(datei, "/opt/Zelta OS/Programm/zelta-os"));
    EXPECT_FALSE(ordner::verknuepfung_zeigt_auf(datei, "/opt/Zelta OS/Programm/zelta"));
    EXPECT_FALSE(ordner::verknuepfung_zeigt_auf(datei, ""));
    EXPECT_TRUE(ordner::verknuepfung_zeigt_auf("Exec=/a/zelta-os --autostart\n", "/a/zelta-os"));
    EXPECT_FALSE(ordner::verknuepfung_zeigt_auf("Name=/a/zelta-os\n", "/a/zelta-os"));
}

} // namespace
