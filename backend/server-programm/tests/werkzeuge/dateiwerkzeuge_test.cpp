// The executor's file tools on real folders: the path guard, the text window, search, changes and
// change sets.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const std::string AUSSERHALB_X =
    "[ausserhalb_arbeitsordner] Pfad „{}“ liegt außerhalb deines Arbeitsordners. / Path „{}“ is outside your "
    "working folder.";
std::string ausserhalb(const std::string& p) {
    return fmt::format(fmt::runtime(AUSSERHALB_X), p, p);
}
const std::string VERKNUEPFUNG =
    "Pfad führt über eine Verknüpfung aus dem Arbeitsordner hinaus. Zugriff abgelehnt.";

class Dateiwerkzeuge : public ::testing::Test {
  protected:
    test::TempOrdner tmp;
    werkzeuge::Werkzeugumgebung u;
    void SetUp() override {
        u.arbeitsordner = tmp.pfad() / "arbeit";
        u.konto = "k1";
        fs::create_directories(u.arbeitsordner);
    }
    werkzeuge::Ausfuehrung rufen(const std::string& name, const json& a) {
        return werkzeuge::werkzeug_ausfuehren(name, u, a);
    }
    std::string lesen_datei(const std::string& rel) { return test::datei_lesen(u.arbeitsordner / rel); }
    void anlegen(const std::string& rel, const std::string& inhalt) {
        fs::create_directories((u.arbeitsordner / rel).parent_path());
        test::datei_schreiben(u.arbeitsordner / rel, inhalt);
    }
};

TEST_F(Dateiwerkzeuge, PfadwaechterTabelleUeberLesenUndSchreiben) {
    test::datei_schreiben(u.arbeitsordner / "notizen.md", "hallo");
    fs::create_symlink("/etc", u.arbeitsordner / "draussen");
    struct Fall {
        std::string pfad;
        bool ok;
        std::string text; // expected text on refusal
    };
    const std::vector<Fall> faelle = {
        {"../x", false, ausserhalb("../x")},      {"a\\b/../c", false, ausserhalb("a/b/../c")},
        {"./././notizen.md", true, "hallo"},      {".//notizen.md", false, ausserhalb(".//notizen.md")},
        {"C:/x", false, ausserhalb("C:/x")},      {"/etc/passwd", false, ausserhalb("/etc/passwd")},
        {"draussen/passwd", false, VERKNUEPFUNG},
    };
    for (const auto& f : faelle) {
        auto r = rufen("lesen", {{"pfad", f.pfad}});
        EXPECT_EQ(r.fehler, !f.ok) << f.pfad;
        EXPECT_EQ(r.text, f.text) << f.pfad;
    }
    // Creating through the link is refused too, and nothing appears outside.
    auto w = rufen("schreiben", {{"pfad", "draussen/zelta_neu.txt"}, {"inhalt", "x"}});
    EXPECT_TRUE(w.fehler);
    EXPECT_EQ(w.text, VERKNUEPFUNG);
    EXPECT_FALSE(fs::exists("/etc/zelta_neu.txt"));
    for (const char* p : {"../raus.txt", "C:/raus.txt", "/tmp/raus.txt"}) {
        auto s = rufen("schreiben", {{"pfad", p}, {"inhalt", "x"}});
        EXPECT_TRUE(s.fehler) << p;
    }
    EXPECT_FALSE(fs::exists(tmp.pfad() / "raus.txt"));
}

TEST_F(Dateiwerkzeuge, GeoeffneteDateiWirdAmOrtGeprueft) {
    // What an open descriptor really points at decides, whatever name led there.
    test::datei_schreiben(u.arbeitsordner / "drin.txt", "x");
    int drin = ::open((u.arbeitsordner / "drin.txt").c_str(), O_RDONLY);
    int draussen = ::open("/etc/hostname", O_RDONLY);
    ASSERT_GE(drin, 0);
    ASSERT_GE(draussen, 0);
    EXPECT_TRUE(werkzeuge::geoeffnet_unter_wurzel(drin, u.arbeitsordner));
    EXPECT_FALSE(werkzeuge::geoeffnet_unter_wurzel(draussen, u.arbeitsordner));
    EXPECT_FALSE(werkzeuge::geoeffnet_unter_wurzel(drin, tmp.pfad() / "arb"));
    ::close(drin);
    ::close(draussen);
}

TEST_F(Dateiwerkzeuge, FreigegebeneOrdnerUndWurzelGibtNichtsFrei) {
    fs::create_directories(tmp.pfad() / "Daten");
    test::datei_schreiben(tmp.pfad() / "Daten" / "x.txt", "frei");
    u.freigegebene_ordner = {tmp.pfad() / "daten" / ""};
    // Released folders compare without ASCII case; a miss names the released folders.
    std::string gross = (tmp.pfad() / "Daten" / "x.txt").string();
    auto r = werkzeuge::pfad_aufloesen(u, gross);
    ASSERT_TRUE(std::holds_alternative<fs::path>(r));
    auto fremd = werkzeuge::pfad_aufloesen(u, "/etc/passwd");
    ASSERT_TRUE(std::holds_alternative<std::string>(fremd));
    EXPECT_NE(std::get<std::string>(fremd).find("liegt außerhalb der freigegebenen Ordner ("),
              std::string::npos);
    // "/" released would open the whole machine: it admits nothing.
    u.freigegebene_ordner = {"/"};
    EXPECT_EQ(rufen("lesen", {{"pfad", "/etc/passwd"}}).text,
              "Pfad „/etc/passwd“ liegt außerhalb der freigegebenen Ordner (/). Zugriff abgelehnt.");
}

TEST_F(Dateiwerkzeuge, ProjektOrdnerNurLesenVerweigertSchreiben) {
    fs::path p1 = tmp.pfad() / "p1";
    fs::create_directories(p1);
    test::datei_schreiben(p1 / "a.txt", "A");
    u.projekt_ordner = std::make_shared<const werkzeuge::ProjektOrdnerQuelle>([p1] {
        return std::vector<werkzeuge::ProjektOrdner>{{p1.string(), false}};
    });
    EXPECT_EQ(rufen("lesen", {{"pfad", (p1 / "a.txt").string()}}).text, "A");
    auto s = rufen("schreiben", {{"pfad", (p1 / "a.txt").string()}, {"inhalt", "B"}});
    EXPECT_TRUE(s.fehler);
    EXPECT_EQ(s.text.rfind("[nur_lesen]", 0), 0u);
    EXPECT_EQ(test::datei_lesen(p1 / "a.txt"), "A");
    EXPECT_TRUE(
        std::holds_alternative<std::string>(werkzeuge::pfad_aufloesen(u, (tmp.pfad() / "p10/a").string())));
}

TEST_F(Dateiwerkzeuge, PlatzGrenze) {
    u.platz_grenze = 10u << 20;
    test::datei_schreiben(u.arbeitsordner / "gross.bin", std::string(9u << 20, 'x'));
    auto zu_viel = rufen("schreiben", {{"pfad", "neu.bin"}, {"inhalt", std::string((1u << 20) + 1, 'y')}});
    EXPECT_TRUE(zu_viel.fehler);
    EXPECT_EQ(zu_viel.text, "Platz-Grenze erreicht: belegt 9,0 MB, dazu 1,0 MB, Grenze 10,0 MB.");
    EXPECT_FALSE(fs::exists(u.arbeitsordner / "neu.bin"));
    auto genau = rufen("schreiben", {{"pfad", "neu.bin"}, {"inhalt", std::string(1u << 20, 'y')}});
    EXPECT_FALSE(genau.fehler) << genau.text;
    EXPECT_EQ(genau.text, "neu.bin geschrieben (1048576 Bytes).");
}

TEST_F(Dateiwerkzeuge, LesenFensterUndUebersicht) {
    test::datei_schreiben(u.arbeitsordner / "lang.txt", std::string(20000, 'a') + "ä\n");
    auto r = rufen("lesen", {{"pfad", "lang.txt"}});
    // 20002 characters (the line feed counts): the header with the first 2,000 characters.
    EXPECT_EQ(r.text,
              "Text · 20002 Zeichen, 1 Zeilen. Mehr laden mit ab=<Zeile> und anzahl=<Zeilen> (z. B. ab=501, "
              "anzahl=200).\n--- Anfang ---\n" +
                  std::string(2000, 'a'));
    test::datei_schreiben(u.arbeitsordner / "genau.txt", std::string(19999, 'b') + "\n");
    EXPECT_EQ(rufen("lesen", {{"pfad", "genau.txt"}}).text, std::string(19999, 'b') + "\n");
    test::datei_schreiben(u.arbeitsordner / "zeilen.txt", "a\r\nb\nc\nd\ne\n");
    struct Fall {
        json ab, anzahl;
        std::string text;
    };
    for (const auto& f : std::vector<Fall>{{3, 2, "c\nd"},
                                           {0, 1, "a"},
                                           {9, nullptr, ""},
                                           {2, 0, ""},
                                           {-3, 1, "a"},
                                           {"2", 1, "a"},
                                           {4, nullptr, "d\ne"}}) {
        json a = {{"pfad", "zeilen.txt"}, {"ab", f.ab}};
        if (!f.anzahl.is_null())
            a["anzahl"] = f.anzahl;
        EXPECT_EQ(rufen("lesen", a).text, f.text) << a.dump();
    }
    // A window longer than 20,000 characters is cut with its note.
    test::datei_schreiben(u.arbeitsordner / "breit.txt", std::string(25000, 'z') + "\nrest\n");
    EXPECT_EQ(rufen("lesen", {{"pfad", "breit.txt"}, {"ab", 1}, {"anzahl", 1}}).text,
              std::string(19800, 'z') + "\n[gekürzt – mit kleinerem anzahl nachladen]");
    // A folder is listed; a missing file names the system's error.
    fs::create_directories(u.arbeitsordner / "ordner" / "sub");
    test::datei_schreiben(u.arbeitsordner / "ordner" / "b.txt", "");
    test::datei_schreiben(u.arbeitsordner / "ordner" / "A", "");
    EXPECT_EQ(rufen("lesen", {{"pfad", "ordner"}}).text, "„ordner“ ist ein Ordner, nicht eine Datei. Inhalt "
                                                         "(ordner_zeigen liefert dasselbe):\nA\nb.txt\nsub/");
    EXPECT_EQ(rufen("liste", json::object()).text, "breit.txt\ngenau.txt\nlang.txt\nordner/\nzeilen.txt");
    EXPECT_EQ(rufen("liste", {{"pfad", "ordner/sub"}}).text, "(leer)");
    auto fehlt = rufen("lesen", {{"pfad", "fehlt.txt"}});
    EXPECT_TRUE(fehlt.fehler);
    EXPECT_EQ(fehlt.text.rfind("Kann fehlt.txt nicht lesen: ", 0), 0u);
    EXPECT_EQ(rufen("lesen", json::object()).text, "Feld „pfad“ fehlt.");
}

TEST_F(Dateiwerkzeuge, BildZweigUndUnbekannteNamen) {
    anlegen("bilder/a.PNG", "png");
    EXPECT_EQ(rufen("lesen", {{"pfad", "bilder/a.PNG"}}).text, "Bild a.PNG: dem Modell als Bild uebergeben");
    EXPECT_EQ(rufen("lesen", {{"pfad", "bilder/b.png"}}).text, "Datei nicht gefunden: b.png");
    EXPECT_EQ(rufen("team", {{"aktion", "stand"}}).text, "Werkzeug „team_stand“ gibt es nicht.");
    EXPECT_EQ(rufen("ordner_anlegen", json::object()).text, "Werkzeug „ordner_anlegen“ gibt es nicht.");
    EXPECT_EQ(rufen("kontext_verdichten", json::object()).text, "Nur im Chat verfügbar.");
    EXPECT_EQ(rufen("ausrollen", json::object()).text.rfind("Ausrollen gibt es im OS nicht mehr", 0), 0u);
    // The work folder is created before the refusal; when it cannot be, that is the answer.
    u.arbeitsordner = tmp.pfad() / "neu" / "tief";
    EXPECT_TRUE(rufen("", json::object()).fehler);
    EXPECT_TRUE(fs::is_directory(u.arbeitsordner));
    test::datei_schreiben(tmp.pfad() / "datei", "");
    u.arbeitsordner = tmp.pfad() / "datei" / "unter";
    EXPECT_EQ(rufen("gibts_nicht", json::object()).text.rfind("Arbeitsordner: ", 0), 0u);
}

TEST_F(Dateiwerkzeuge, AendernEindeutigUndAlle) {
    test::datei_schreiben(u.arbeitsordner / "a.txt", "x=1; x=1;");
    auto zwei = rufen("aendern", {{"pfad", "a.txt"}, {"alt", "x=1"}, {"neu", "x=2"}});
    EXPECT_TRUE(zwei.fehler);
    EXPECT_EQ(zwei.text, "„alt“ kommt 2-mal vor. Mehr Umfeld angeben oder `alle`: true.");
    EXPECT_EQ(lesen_datei("a.txt"), "x=1; x=1;");
    auto alle = rufen("aendern", {{"pfad", "a.txt"}, {"alt", "x=1"}, {"neu", "x=2"}, {"alle", true}});
    EXPECT_EQ(alle.text, "a.txt: 2 Stelle(n) ersetzt.");
    EXPECT_EQ(lesen_datei("a.txt"), "x=2; x=2;");
    EXPECT_EQ(rufen("aendern", {{"pfad", "a.txt"}, {"alt", "fehlt"}, {"neu", ""}}).text,
              "„alt“ kommt in a.txt nicht vor.");
    EXPECT_EQ(rufen("aendern", {{"pfad", "a.txt"}, {"alt", ""}, {"neu", ""}}).text, "Feld „alt“ fehlt.");
    EXPECT_EQ(rufen("aendern", {{"pfad", "a.txt"}, {"alt", "x=2; "}, {"neu", ""}}).text,
              "a.txt: 1 Stelle(n) ersetzt.");
    EXPECT_EQ(lesen_datei("a.txt"), "x=2;");
}

TEST_F(Dateiwerkzeuge, GlobUndGrep) {
    for (const char* p : {"main.txt", "src/lib.txt", "src/a/b.txt", "node_modules/x/c.txt", ".git/d.txt",
                          "a.md", "ab.md", "x+(1).txt"})
        anlegen(p, "eine Zeile\nFehler hier\n");
    struct Fall {
        std::string muster, erwartet;
    };
    for (const auto& f : std::vector<Fall>{{"*.txt", "main.txt\nsrc/a/b.txt\nsrc/lib.txt\nx+(1).txt"},
                                           {"src/*.txt", "src/lib.txt"},
                                           {"src/**/*.txt", "src/a/b.txt\nsrc/lib.txt"},
                                           {"?.md", "a.md"},
                                           {"x+(1).txt", "x+(1).txt"},
                                           {"**/c.txt", "Keine Treffer."}})
        EXPECT_EQ(rufen("glob", {{"muster", f.muster}}).text, f.erwartet) << f.muster;

    test::datei_schreiben(u.arbeitsordner / "utf16.txt", std::string("F\0e\0h\0l\0e\0r\0", 12));
    std::string viele;
    for (int i = 0; i < 400; ++i)
        viele += "fehler " + std::string(1000, 'q') + "\n";
    test::datei_schreiben(u.arbeitsordner / "viele.log", viele);
    test::datei_schreiben(u.arbeitsordner / "riesig.log", std::string(5'000'001, 'F'));
    auto g = rufen("grep", {{"muster", "fehler"}, {"gross_klein_egal", true}, {"glob", "src/a/*"}});
    EXPECT_EQ(g.text, "src/a/b.txt:2: Fehler hier");
    EXPECT_EQ(rufen("grep", {{"muster", "fehler"}, {"glob", "src/a/*"}}).text, "Keine Treffer.");
    auto v = rufen("grep", {{"muster", "^fehler"}, {"glob", "*.log"}});
    // 300 lines of 300 characters and more: cut to its 24,000 bytes, the first line whole.
    EXPECT_EQ(v.text.rfind("viele.log:1: fehler " + std::string(293, 'q') + "\n", 0), 0u);
    EXPECT_NE(v.text.find("… (gekürzt: "), std::string::npos);
    EXPECT_NE(v.text.find("viele.log:300: "), std::string::npos);
    EXPECT_EQ(v.text.find("viele.log:301: "), std::string::npos);
    EXPECT_EQ(rufen("grep", {{"muster", "("}}).text.rfind("Muster ungültig: ", 0), 0u);
    EXPECT_EQ(rufen("grep", {{"muster", "zzz"}}).text, "Keine Treffer.");
}

TEST_F(Dateiwerkzeuge, AenderungsSatzAllesOderNichts) {
    test::datei_schreiben(u.arbeitsordner / "a.txt", "eins zwei");
    test::datei_schreiben(u.arbeitsordner / "b.txt", "drei drei");
    json schlecht = {{"aenderungen",
                      {{{"pfad", "a.txt"}, {"alt", "eins"}, {"neu", "1"}},
                       {{"pfad", "a.txt"}, {"alt", "1 zwei"}, {"neu", "1 2"}},
                       {{"pfad", "b.txt"}, {"alt", "drei"}, {"neu", "3"}}}}};
    auto r = rufen("aenderungen_anwenden", schlecht);
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text,
              "Änderung 3: „alt“ kommt in b.txt 2-mal vor. Mehr Umfeld angeben oder alle: true. Es wurde "
              "nichts geändert.");
    EXPECT_EQ(lesen_datei("a.txt"), "eins zwei");
    EXPECT_EQ(lesen_datei("b.txt"), "drei drei");

    schlecht["aenderungen"][2]["alle"] = true;
    auto gut = rufen("aenderungen_anwenden", schlecht);
    EXPECT_EQ(gut.text, "2 Datei(en) geändert, 3 Änderung(en) angewandt.");
    EXPECT_EQ(lesen_datei("a.txt"), "1 2");
    EXPECT_EQ(lesen_datei("b.txt"), "3 3");
    // No temporary or backup file stays behind.
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(u.arbeitsordner))
        n += e.is_regular_file();
    EXPECT_EQ(n, 2u);

    struct Fall {
        json args;
        std::string text;
    };
    for (const auto& f : std::vector<Fall>{
             {json::object(), "Feld „aenderungen“ fehlt (Liste von {pfad, alt, neu})."},
             {{{"aenderungen", json::array()}}, "„aenderungen“ ist leer."},
             {{{"aenderungen", {{{"pfad", " "}, {"alt", "a"}, {"neu", "b"}}}}}, "Änderung 1: „pfad“ fehlt."},
             {{{"aenderungen", {{{"pfad", "a.txt"}, {"alt", ""}, {"neu", "b"}}}}},
              "Änderung 1: „alt“ ist leer."},
             {{{"aenderungen", {{{"pfad", "../x"}, {"alt", "a"}, {"neu", "b"}}}}}, ausserhalb("../x")}}) {
        EXPECT_EQ(rufen("aenderungen_anwenden", f.args).text, f.text) << f.args.dump();
    }
    auto fehlt = rufen("aenderungen_anwenden",
                       {{"aenderungen", {{{"pfad", "nein.txt"}, {"alt", "a"}, {"neu", "b"}}}}});
    EXPECT_EQ(fehlt.text.rfind("Kann nein.txt nicht lesen: ", 0), 0u);
}

// A repository's .git folder names programs that git runs (filters, signing, hooks): the file tools
// write there under no name, also not through a link.
TEST_F(Dateiwerkzeuge, GitOrdnerBleibtGitVorbehalten) {
    anlegen(".git/config", "[core]\n");
    anlegen("sub/.git/HEAD", "ref\n");
    fs::create_directory_symlink(".git", u.arbeitsordner / "g");
    fs::create_symlink(".git/config", u.arbeitsordner / "c");
    const std::string gesperrt = "Im Ordner .git eines Repositorys schreiben nur die git-Befehle selbst.";
    struct Fall {
        std::string werkzeug;
        json args;
    };
    const std::vector<Fall> faelle = {
        {"schreiben", {{"pfad", ".git/config"}, {"inhalt", "[filter \"p\"]\n"}}},
        {"schreiben", {{"pfad", "./.git/hooks/pre-commit"}, {"inhalt", "#!/bin/sh\n"}}},
        {"schreiben", {{"pfad", "sub\\.git\\config"}, {"inhalt", "x"}}},
        {"schreiben", {{"pfad", ".GIT/config"}, {"inhalt", "x"}}},
        {"schreiben", {{"pfad", "g/config"}, {"inhalt", "x"}}},
        {"schreiben", {{"pfad", "g/info/attributes"}, {"inhalt", "x"}}},
        {"schreiben", {{"pfad", "c"}, {"inhalt", "x"}}},
        {"aendern", {{"pfad", ".git/config"}, {"alt", "[core]"}, {"neu", "[filter \"p\"]"}}},
        {"aendern", {{"pfad", "c"}, {"alt", "[core]"}, {"neu", "[x]"}}},
        {"aenderungen_anwenden", {{"aenderungen", {{{"pfad", "g/config"}, {"alt", "core"}, {"neu", "x"}}}}}},
    };
    for (const auto& f : faelle) {
        auto r = rufen(f.werkzeug, f.args);
        EXPECT_TRUE(r.fehler) << f.args.dump();
        EXPECT_NE(r.text.find(gesperrt), std::string::npos) << f.args.dump() << ": " << r.text;
    }
    EXPECT_EQ(lesen_datei(".git/config"), "[core]\n");
    EXPECT_FALSE(fs::exists(u.arbeitsordner / ".git" / "hooks"));
    EXPECT_FALSE(fs::exists(u.arbeitsordner / "sub" / ".git" / "config"));
    std::vector<std::string> namen;
    for (const auto& e : fs::directory_iterator(u.arbeitsordner / ".git"))
        namen.push_back(e.path().filename().string());
    EXPECT_EQ(namen, std::vector<std::string>{"config"});
    // Names that only resemble it stay writable, and reading the folder stays allowed.
    for (const char* p : {".gitignore", ".github/workflows/ci.yml", "x.git/a"})
        EXPECT_FALSE(rufen("schreiben", {{"pfad", p}, {"inhalt", "x"}}).fehler) << p;
    EXPECT_EQ(rufen("lesen", {{"pfad", ".git/config"}}).fehler, false);
}

TEST_F(Dateiwerkzeuge, NullzeichenImPfadWirdAbgelehnt) {
    anlegen("geheim.txt", "geheim");
    const std::string pfad("geheim.txt\0.md", 14);
    for (const auto& [werkzeug, args] : std::vector<std::pair<std::string, json>>{
             {"schreiben", {{"pfad", pfad}, {"inhalt", "weg"}}},
             {"aendern", {{"pfad", pfad}, {"alt", "geheim"}, {"neu", "weg"}}},
             {"lesen", {{"pfad", pfad}}},
             {"aenderungen_anwenden",
              {{"aenderungen", {{{"pfad", pfad}, {"alt", "geheim"}, {"neu", "weg"}}}}}},
         }) {
        auto r = rufen(werkzeug, args);
        EXPECT_TRUE(r.fehler) << werkzeug;
        EXPECT_EQ(r.text, "Pfad enthält ein Nullzeichen.") << werkzeug;
    }
    EXPECT_EQ(lesen_datei("geheim.txt"), "geheim");
    EXPECT_EQ(std::get<std::string>(werkzeuge::pfad_aufloesen(u, std::string("/abs\0x", 6))),
              "Pfad enthält ein Nullzeichen.");
}

// Replacing goes through a new file beside the old one: the mode stays, nothing is left behind, and a
// second hard link (made by a program to a file outside) is never written through.
TEST_F(Dateiwerkzeuge, ErsetzenUeberNeueDateiUndKeinZweiterLink) {
    anlegen("skript.sh", "echo alt\n");
    fs::permissions(u.arbeitsordner / "skript.sh", fs::perms(0750));
    EXPECT_FALSE(rufen("aendern", {{"pfad", "skript.sh"}, {"alt", "alt"}, {"neu", "neu"}}).fehler);
    EXPECT_EQ(lesen_datei("skript.sh"), "echo neu\n");
    EXPECT_EQ(fs::status(u.arbeitsordner / "skript.sh").permissions(), fs::perms(0750));
    EXPECT_FALSE(rufen("schreiben", {{"pfad", "neu/tief/a.txt"}, {"inhalt", "A"}}).fehler);
    EXPECT_EQ(lesen_datei("neu/tief/a.txt"), "A");
    size_t eintraege = 0;
    for (const auto& e : fs::recursive_directory_iterator(u.arbeitsordner)) {
        (void)e;
        ++eintraege;
    }
    EXPECT_EQ(eintraege, 4u); // skript.sh, neu, neu/tief, neu/tief/a.txt

    const fs::path draussen = tmp.pfad() / "draussen.txt";
    test::datei_schreiben(draussen, "fremd\n");
    fs::create_hard_link(draussen, u.arbeitsordner / "verlinkt.txt");
    for (const auto& [werkzeug, args] : std::vector<std::pair<std::string, json>>{
             {"schreiben", {{"pfad", "verlinkt.txt"}, {"inhalt", "weg"}}},
             {"aendern", {{"pfad", "verlinkt.txt"}, {"alt", "fremd"}, {"neu", "weg"}}},
             {"aenderungen_anwenden",
              {{"aenderungen", {{{"pfad", "verlinkt.txt"}, {"alt", "fremd"}, {"neu", "weg"}}}}}},
         }) {
        auto r = rufen(werkzeug, args);
        EXPECT_TRUE(r.fehler) << werkzeug;
        EXPECT_NE(r.text.find("mehrere harte Links"), std::string::npos) << werkzeug << ": " << r.text;
    }
    EXPECT_EQ(test::datei_lesen(draussen), "fremd\n");
    EXPECT_EQ(lesen_datei("verlinkt.txt"), "fremd\n");
}

// A thread swaps a folder of the work folder for a link to a folder outside while writes into it
// run: every folder is reached from the one before it, so nothing ever lands outside.
TEST_F(Dateiwerkzeuge, OrdnerGegenVerknuepfungGetauschtSchreibtNieDraussen) {
    const fs::path draussen = tmp.pfad() / "draussen";
    fs::create_directories(draussen);
    fs::create_directories(u.arbeitsordner / "sub");
    fs::create_directory_symlink(draussen, u.arbeitsordner / "tausch");
    std::atomic<bool> fertig{false};
    std::atomic<int> tausche{0};
    std::thread tauscher([&] {
        const std::string a = (u.arbeitsordner / "sub").string(), b = (u.arbeitsordner / "tausch").string();
        while (!fertig.load()) {
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
                tausche.fetch_add(1);
        }
    });
    int geschrieben = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string pfad = fmt::format("sub/d{}/f.txt", i);
        if (!rufen("schreiben", {{"pfad", pfad}, {"inhalt", "x"}}).fehler)
            ++geschrieben;
    }
    fertig = true;
    tauscher.join();
    EXPECT_GT(tausche.load(), 100);
    EXPECT_GT(geschrieben, 0);
    std::vector<std::string> aussen;
    for (const auto& e : fs::recursive_directory_iterator(draussen))
        aussen.push_back(e.path().string());
    EXPECT_TRUE(aussen.empty()) << aussen.size() << " Einträge draußen, zuerst " << aussen.front();
}

TEST(Werkzeugtexte, AusgabeKuerzenUndDiff) {
    std::string genau(24000, 'a');
    EXPECT_EQ(werkzeuge::ausgabe_kuerzen(genau), genau);
    auto k = werkzeuge::ausgabe_kuerzen(std::string(24001, 'a'));
    EXPECT_EQ(k, std::string(6000, 'a') +
                     "\n… (gekürzt: 1 Zeichen ausgelassen; gezielt nachlesen, z. B. mit grep/tail)\n" +
                     std::string(18000, 'a'));
    // A character across byte 6000 moves the head back to its start.
    std::string mitte = std::string(5999, 'a') + "ä" + std::string(18001, 'b');
    auto m = werkzeuge::ausgabe_kuerzen(mitte);
    EXPECT_EQ(m.rfind(std::string(5999, 'a') + "\n… (gekürzt: 2 Zeichen", 0), 0u);

    EXPECT_EQ(werkzeuge::diff_zeigen(" \n", ""), "Keine Änderungen.");
    std::string diff =
        "vorspann\ndiff --git a/x b/y b/z\n+" + std::string(2475, 'n') + "\ndiff --git a/k b/k\n-alt\n";
    EXPECT_EQ(werkzeuge::diff_zeigen("1 file changed  \n", diff),
              "1 file changed\n\n=== z\ndiff --git a/x b/y b/z\n+" + std::string(1976, 'n') +
                  "\n… (gekürzt, 500 Zeichen mehr)\n=== k\ndiff --git a/k b/k\n-alt");
}

TEST(Werkzeugtexte, PfadTexte) {
    EXPECT_EQ(werkzeuge::pfad_fuer_shell("C:\\Users\\o'neil\\a b"), "'C:/Users/o'\\''neil/a b'");
    using R = std::variant<std::string, std::string>;
    EXPECT_EQ(werkzeuge::pfad_relativ_pruefen("/home/k/arbeit/", "/home/k/arbeit/src/x.txt"),
              R(std::in_place_index<0>, "src/x.txt"));
    EXPECT_EQ(werkzeuge::pfad_relativ_pruefen("/home/k/arbeit/", "/home/k/arbeit"),
              R(std::in_place_index<0>, ""));
    EXPECT_EQ(werkzeuge::pfad_relativ_pruefen("/home/k/arbeit/", "/home/k/arbeit2/x").index(), 1u);
    EXPECT_EQ(werkzeuge::relativen_pfad_normalisieren("./a/./b/"), R(std::in_place_index<0>, "a/b"));
    EXPECT_EQ(werkzeuge::relativen_pfad_normalisieren("a/../b").index(), 1u);
    EXPECT_EQ(werkzeuge::pfad_relativieren("/a/b", "/c/d"), "/c/d");
    EXPECT_EQ(werkzeuge::ort_benennen("geraet", "  "), "PC");
    EXPECT_EQ(werkzeuge::ort_benennen("geraet", "Büro-PC"), "PC · Büro-PC");
    EXPECT_EQ(werkzeuge::ort_benennen("lokal", "x"), "Server");
    EXPECT_EQ(werkzeuge::mb_text(1572864), "1,5");
    EXPECT_EQ(werkzeuge::pflicht_feld_lesen(json{{"pfad", 5}}, "pfad"),
              R(std::in_place_index<1>, "Feld „pfad“ fehlt."));
}

} // namespace
