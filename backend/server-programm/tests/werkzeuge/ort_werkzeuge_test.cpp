// The file tools at a place (the dummy node, a local folder standing in for the node folder): the
// limits of the searches, the argument rules, mounted project folders and the path guard.
#include <algorithm>
#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

void schreiben(const fs::path& p, const std::string& inhalt) {
    fs::create_directories(p.parent_path());
    test::datei_schreiben(p, inhalt);
}

std::vector<std::string> zeilen_von(const std::string& text) {
    std::vector<std::string> aus;
    size_t a = 0;
    for (size_t e; (e = text.find('\n', a)) != std::string::npos; a = e + 1)
        aus.push_back(text.substr(a, e - a));
    aus.push_back(text.substr(a));
    return aus;
}

class OrtWerkzeuge : public ::testing::Test {
  protected:
    test::TempOrdner tmp;
    fs::path knoten = tmp.pfad() / "home/zelta/k";
    std::shared_ptr<const werkzeuge::Werkzeugort> ort =
        werkzeuge::node::attrappe_bauen(tmp.pfad(), "/home/zelta/k");
    std::vector<werkzeuge::node::EingebundenerOrdner> eingebunden;

    std::string rufen(const std::string& name, const json& args) {
        auto r = werkzeuge::node::datei_werkzeug_starten(*ort, name, args, eingebunden);
        if (!r)
            return "<kein Ortswerkzeug>";
        return (r->fehler ? "FEHLER " : "") + r->text;
    }
};

} // namespace

TEST_F(OrtWerkzeuge, NurDieAchtWerkzeugeLaufenAmOrt) {
    for (const char* name : {"websuche", "Lesen", "lesen ", "bild_erzeugen", "aenderungen_anwenden"})
        EXPECT_EQ(rufen(name, {{"pfad", "a.txt"}}), "<kein Ortswerkzeug>") << name;
    EXPECT_EQ(rufen("liste", json::object()), "(leer)");
    EXPECT_EQ(rufen("ordner_anlegen", {{"pfad", "a'b/c"}}), "Ordner a'b/c angelegt.");
    EXPECT_TRUE(fs::is_directory(knoten / "ab/c"));
}

TEST_F(OrtWerkzeuge, ArgumenteUndTexte) {
    struct Fall {
        std::string name;
        json args;
        std::string antwort;
    };
    schreiben(knoten / "drei.txt", "x-x-x");
    schreiben(knoten / "zeilen.txt", "1\n2\n3\n");
    for (const Fall& f : std::vector<Fall>{
             {"schreiben", {{"pfad", "leer.txt"}}, "FEHLER Feld „inhalt“ fehlt."},
             {"schreiben", {{"pfad", ""}, {"inhalt", "x"}}, "FEHLER Feld „pfad“ fehlt."},
             {"schreiben",
              {{"pfad", " neu/leer.txt "}, {"inhalt", ""}},
              "neu/leer.txt geschrieben (0 Bytes)."},
             {"aendern", {{"pfad", "drei.txt"}, {"alt", "x"}}, "FEHLER Feld „neu“ fehlt."},
             {"aendern",
              {{"pfad", "drei.txt"}, {"alt", "x"}, {"neu", "y"}},
              "FEHLER „alt“ kommt 3-mal vor. Mehr Umfeld angeben oder `alle`: true."},
             {"aendern",
              {{"pfad", "drei.txt"}, {"alt", "q"}, {"neu", "y"}},
              "FEHLER „alt“ kommt in drei.txt nicht vor."},
             {"aendern",
              {{"pfad", "./drei.txt"}, {"alt", "x"}, {"neu", ""}, {"alle", true}},
              "drei.txt: 3 Stelle(n) ersetzt."},
             {"lesen", {{"pfad", "drei.txt"}}, "--"},
             {"aendern",
              {{"pfad", "drei.txt"}, {"alt", "--"}, {"neu", "+"}, {"alle", true}},
              "drei.txt: 1 Stelle(n) ersetzt."},
             {"lesen", {{"pfad", "zeilen.txt"}, {"ab", 0}, {"anzahl", 1}}, "1"},
             {"lesen", {{"pfad", "zeilen.txt"}, {"ab", "2"}, {"anzahl", 1}}, "1"},
             {"lesen", {{"pfad", "zeilen.txt"}, {"ab", -2}, {"anzahl", 1}}, "1"},
             {"lesen", {{"pfad", "zeilen.txt"}, {"ab", 1.5}, {"anzahl", 1}}, "1"},
             {"lesen", {{"pfad", "zeilen.txt"}, {"ab", 2}}, "2\n3"},
             {"liste", {{"pfad", 7}}, "drei.txt\nneu/\nzeilen.txt"},
             {"liste", {{"pfad", "neu"}}, "leer.txt"},
             {"glob", {{"muster", "**/*.txt"}}, "drei.txt\nneu/leer.txt\nzeilen.txt"},
             {"glob", {{"muster", "*.md"}}, "Keine Treffer."},
             {"grep", {{"muster", "["}}, "FEHLER Muster ungültig: missing ]: ["},
             {"grep", {{"muster", "^[23]$"}, {"glob", "zeilen.*"}}, "zeilen.txt:2: 2\nzeilen.txt:3: 3"},
             {"grep", {{"muster", "X"}, {"gross_klein_egal", true}}, "Keine Treffer."},
             {"shell", {{"befehl", "echo aus; echo '  ' >&2; exit 2"}}, "FEHLER aus\n[Exit-Code 2] (NODE)"},
             // Only git writes in a repository's .git folder, on any place.
             {"schreiben",
              {{"pfad", "neu/.git/config"}, {"inhalt", "x"}},
              "FEHLER Pfad „neu/.git/config“: Im Ordner .git eines Repositorys schreiben nur die git-Befehle "
              "selbst. Schreiben abgelehnt."},
             {"aendern",
              {{"pfad", ".Git/config"}, {"alt", "x"}, {"neu", "y"}},
              "FEHLER Pfad „.Git/config“: Im Ordner .git eines Repositorys schreiben nur die git-Befehle "
              "selbst. Schreiben abgelehnt."},
             {"ordner_anlegen",
              {{"pfad", ".git\\hooks"}},
              "FEHLER Pfad „.git/hooks“: Im Ordner .git eines Repositorys schreiben nur die git-Befehle "
              "selbst. Schreiben abgelehnt."},
         })
        EXPECT_EQ(rufen(f.name, f.args), f.antwort) << f.name << " " << f.args.dump();
    EXPECT_EQ(test::datei_lesen(knoten / "drei.txt"), "+");
    EXPECT_FALSE(fs::exists(knoten / "leer.txt"));
    EXPECT_FALSE(fs::exists(knoten / ".git"));
    EXPECT_FALSE(fs::exists(knoten / "neu" / ".git"));
}

TEST_F(OrtWerkzeuge, GrenzenDerSuchen) {
    // 700 matching files: 500 of them, sorted; the listing order of the place decides which.
    for (int i = 0; i < 700; ++i)
        schreiben(knoten / "viele" / fmt::format("d{:03}.log", i), "");
    auto treffer = zeilen_von(rufen("glob", {{"muster", "viele/*.log"}}));
    ASSERT_EQ(treffer.size(), 500u);
    EXPECT_TRUE(std::is_sorted(treffer.begin(), treffer.end()));
    fs::remove_all(knoten / "viele");

    // The fallback search: 5,000,000 bytes are searched, one more is not; a NUL hides a file;
    // the 300th hit ends the search in the middle of a file; hit lines stop at 300 characters.
    schreiben(knoten / "a_genau.txt", std::string(4'999'990, 'x') + "\nTREFFER\r\n");
    schreiben(knoten / "b_zu_gross.txt", std::string(4'999'991, 'x') + "\nTREFFER\r\n");
    schreiben(knoten / "c_null.txt", std::string("TREFFER\n\0", 9));
    EXPECT_EQ(fs::file_size(knoten / "a_genau.txt"), 5'000'000u);
    EXPECT_EQ(rufen("grep", {{"muster", "TREFFER$"}}), "a_genau.txt:2: TREFFER");
    schreiben(knoten / "c_lang.txt", "ü" + std::string(400, 'x') + "\n");
    std::string viele;
    for (int i = 1; i <= 400; ++i)
        viele += "ü\n";
    schreiben(knoten / "d_viele.txt", viele);
    schreiben(knoten / "e_danach.txt", "ü\n");
    auto zeilen = zeilen_von(rufen("grep", {{"muster", "^ü"}}));
    ASSERT_EQ(zeilen.size(), 300u);
    EXPECT_EQ(zeilen.front(), "c_lang.txt:1: ü" + std::string(299, 'x'));
    EXPECT_EQ(zeilen.back(), "d_viele.txt:299: ü");
}

TEST_F(OrtWerkzeuge, EingebundeneOrdnerUndPfadgrenze) {
    const fs::path lesend = tmp.pfad() / "projekt", schreibend = tmp.pfad() / "daten";
    schreiben(lesend / "a.txt", "vom Projekt");
    eingebunden = {{"projekt/", werkzeuge::node::attrappe_bauen(lesend, ""), false},
                   {"ohne", nullptr, true},
                   {"daten", werkzeuge::node::attrappe_bauen(schreibend, ""), true}};
    const std::string nur_lesen =
        "FEHLER [nur_lesen] Auf diesen Projekt-Ordner hast du nur Lesezugriff. / You "
        "only have read access to this project folder.";
    EXPECT_EQ(rufen("lesen", {{"pfad", "projekt/a.txt"}}), "vom Projekt");
    EXPECT_EQ(rufen("liste", {{"pfad", "projekt"}}), "a.txt");
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"schreiben", {{"pfad", "projekt/a.txt"}, {"inhalt", "weg"}}},
             {"aendern", {{"pfad", "projekt/a.txt"}, {"alt", "vom"}}},
             {"ordner_anlegen", {{"pfad", "projekt/neu"}}},
         })
        EXPECT_EQ(rufen(name, args), nur_lesen) << name;
    EXPECT_EQ(test::datei_lesen(lesend / "a.txt"), "vom Projekt");
    EXPECT_FALSE(fs::exists(lesend / "neu"));
    // Messages name the path as the serving place sees it.
    EXPECT_EQ(rufen("schreiben", {{"pfad", "daten\\x/b.txt"}, {"inhalt", "b"}}),
              "x/b.txt geschrieben (1 Bytes).");
    EXPECT_EQ(test::datei_lesen(schreibend / "x/b.txt"), "b");
    EXPECT_EQ(rufen("schreiben", {{"pfad", "ohne/c.txt"}, {"inhalt", "c"}}),
              "ohne/c.txt geschrieben (1 Bytes).");
    EXPECT_EQ(test::datei_lesen(knoten / "ohne/c.txt"), "c");

    const std::string draussen = "FEHLER [ausserhalb_arbeitsordner] Pfad „{0}“ liegt außerhalb deines "
                                 "Arbeitsordners. / Path „{0}“ is outside your working folder.";
    for (const std::string& p : std::vector<std::string>{"..", "a/../../b", "/home/zelta/k2/x", "/home/zelta",
                                                         "D:\\x", "projekt/../a.txt", "daten/../../x"})
        for (const char* werkzeug : {"lesen", "liste", "schreiben", "aendern", "ordner_anlegen"}) {
            std::string gezeigt = p;
            std::replace(gezeigt.begin(), gezeigt.end(), '\\', '/');
            EXPECT_EQ(rufen(werkzeug, {{"pfad", p}, {"inhalt", "x"}, {"alt", "a"}, {"neu", "b"}}),
                      fmt::format(fmt::runtime(draussen), gezeigt))
                << werkzeug << " " << p;
        }
    EXPECT_FALSE(fs::exists(tmp.pfad() / "x"));
    EXPECT_FALSE(fs::exists(tmp.pfad() / "home/x"));
    // The place's own folder written out is its root.
    EXPECT_EQ(rufen("liste", {{"pfad", "/home/zelta/k/"}}), "ohne/");
}

TEST_F(OrtWerkzeuge, DownloadsWaehrendDerPause) {
    auto pause = std::make_shared<std::atomic<bool>>(true);
    ort = werkzeuge::node::attrappe_bauen(tmp.pfad(), "/home/zelta/k", pause);
    const std::string gesperrt =
        "FEHLER Downloads auf der NODE sind gerade pausiert (/run/kvt/pause-downloads ist "
        "gesetzt). Befehl nicht ausgeführt. Ohne Download weiterarbeiten oder später erneut "
        "versuchen.";
    struct Fall {
        std::string befehl;
        bool download;
    };
    // Only the harmless echo lines run; every download is refused before it starts.
    for (const Fall& f : std::vector<Fall>{
             {"echo x; curl -s http://127.0.0.1:9/", true},
             {"(WGET -q http://127.0.0.1:9/)", true},
             {"cd a && npm ci", true},
             {"yarn", true},
             {"npx\tx", true},
             {"pip3 install x", true},
             {"echo|git   clone x", true},
             {"cargo test --offline", true},
             {"echo libcurl", false},
             {"echo yarnish", false},
             {"echo npx", false},
             {"echo git status", false},
             {"echo cargo fmt", false},
         }) {
        auto antwort = rufen("shell", {{"befehl", f.befehl}});
        if (f.download)
            EXPECT_EQ(antwort, gesperrt) << f.befehl;
        else
            EXPECT_TRUE(antwort.ends_with("[Exit-Code 0] (NODE)")) << f.befehl << ": " << antwort;
        EXPECT_EQ(werkzeuge::node::ist_download_befehl(f.befehl), f.download) << f.befehl;
    }
    EXPECT_FALSE(ort->existiert("/run/kvt/andere"));
    pause->store(false);
    EXPECT_FALSE(ort->existiert("/run/kvt/pause-downloads"));
    EXPECT_EQ(rufen("shell", {{"befehl", "echo curl"}}), "curl\n[Exit-Code 0] (NODE)");
}

TEST(WindowsPfad, NormalformOderNichts) {
    struct Fall {
        std::string pfad;
        std::optional<std::string> normal;
    };
    for (const Fall& f : std::vector<Fall>{
             {"c:/Users/a/b.txt", "C:\\Users\\a\\b.txt"},
             {"C:", "C:\\"},
             {"d:\\\\\\tmp/", "D:\\tmp\\"},
             {"e:\\a\\.\\\\b", "E:\\a\\.\\\\b"},
             {"C:\\a\\..\\b", std::nullopt},
             {"C:\\..", std::nullopt},
             {"C:\\a..\\b", "C:\\a..\\b"},
             {"C:x", std::nullopt},
             {"/home/a", std::nullopt},
             {"c", std::nullopt},
             {"1:\\x", std::nullopt},
             {"ä:\\x", std::nullopt},
         })
        EXPECT_EQ(werkzeuge::node::windows_pfad(f.pfad), f.normal) << f.pfad;
}
