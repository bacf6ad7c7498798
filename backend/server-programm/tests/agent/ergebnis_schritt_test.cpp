// Results of a run through the real tool step: the publish tool on real files and a real database,
// the result versions after file, office and image tools, and the context tools' hook.
#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/ergebnis_schritt.hpp"
#include "ereignisse/ereignisse.hpp"
#include "ergebnisse/ergebnisse.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "fake_anbieter.hpp"
#include "lokal_konfig.hpp"
#include "schritt_kontext.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "test_sshd.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Ergebnisse : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand = [this] {
        auto k = test::konfig_mit_arbeit(ordner.pfad() / "arbeit");
        k.artefakte = ordner.pfad() / "artefakte";
        return ereignisse::zustand_anlegen(ordner / "zelta.db", k);
    }();
    agent::LaufKontext k;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
        antwort("n");
        k = test::schritt_kontext(zustand, ordner.pfad() / "arbeit");
        // The chat runtime offers the publish tool among the chat's extension tools.
        k.erweiterungs_werkzeuge.emplace_back("artefakt_veroeffentlichen", false);
    }
    void antwort(const std::string& id) {
        test::nachricht_anlegen(zustand, {.id = id, .chat = "c", .rolle = "ki", .zustand = "laeuft"});
        k.nachricht_id = id;
    }
    void exec(const std::string& sql) { zustand.db()->exec(sql); }
    std::string wert(const std::string& sql) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), sql);
        return s.executeStep() ? (s.getColumn(0).isNull() ? "NULL" : s.getColumn(0).getString())
                               : "<keine Zeile>";
    }
    agent::WerkzeugErgebnis rufen(const std::string& name, const json& args) {
        return agent::werkzeug_schritt(k, {"call_1", name, args});
    }
    std::string veroeffentlichen(const json& args) {
        auto e = rufen("artefakt_veroeffentlichen", args);
        return (e.fehler ? "FEHLER " : "") + e.text;
    }
    fs::path fassung(const std::string& name, int nr) {
        return ordner.pfad() / "artefakte" / name / std::to_string(nr);
    }
};

TEST_F(Ergebnisse, DownloadMitZeilenDateiUndEreignis) {
    test::datei_schreiben(k.ordner / "berichte" / "Q3.final.PDF", "%PDF-1");
    auto strom = zustand.ereignisse->abonnieren("k");
    EXPECT_EQ(veroeffentlichen({{"pfad", "berichte/Q3.final.PDF"}}),
              "Veröffentlicht: /q3-final-pdf-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    EXPECT_EQ(
        wert("SELECT art || '|' || gruppe || '|' || beschreibung || '|' || titel || '|' || fassung FROM "
             "artefakte WHERE name='q3-final-pdf-k'"),
        "datei|Dateien|Q3.final.PDF|Q3.final.PDF|1");
    EXPECT_EQ(wert("SELECT notiz || '|' || dateien || '|' || groesse || '|' || herkunft || '|' || datei || "
                   "'|' || typ "
                   "|| '|' || chat_id || '|' || nachricht_id || '|' || konto_id || '|' || quelle FROM "
                   "artefakt_fassungen"),
              "Werkzeug artefakt_veroeffentlichen|1|6|werkzeug|Q3.final.PDF|application/pdf|c|n|k|" +
                  (k.ordner / "berichte" / "Q3.final.PDF").string());
    EXPECT_EQ(test::datei_lesen(fassung("q3-final-pdf-k", 1) / "Q3.final.PDF"), "%PDF-1");
    std::optional<json> ereignis;
    while (auto ev = strom.empfangen(std::chrono::milliseconds(200)))
        if ((*ev->inhalt)["art"] == "artefakte")
            ereignis = *ev->inhalt;
    EXPECT_EQ(ereignis, json({{"art", "artefakte"}, {"name", "q3-final-pdf-k"}}));
    EXPECT_EQ(wert("SELECT zustand FROM werkzeug_aufrufe WHERE name='artefakt_veroeffentlichen'"), "fertig");
}

TEST_F(Ergebnisse, SeiteMitBilderordnernUndTitel) {
    test::datei_schreiben(k.ordner / "seite" / "Index.HTML",
                          "<html><title>  Quartal  </title><body>x</body></html>");
    test::datei_schreiben(k.ordner / "seite" / "bilder" / "a.png", "aa");
    test::datei_schreiben(k.ordner / "seite" / "bilder-alt" / "b.png", "bbb");
    test::datei_schreiben(k.ordner / "seite" / "assets" / "tief" / "c.css", "c");
    test::datei_schreiben(k.ordner / "seite" / "assets" / ".env", "GEHEIM=1");
    test::datei_schreiben(k.ordner / "seite" / "Assets" / "d.png", "d");
    test::datei_schreiben(k.ordner / "seite" / "css" / "e.css", "e");
    test::datei_schreiben(k.ordner / "seite" / "logo.png", "l");
    EXPECT_EQ(veroeffentlichen({{"pfad", "seite/Index.HTML"}}),
              "Veröffentlicht: /index-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    const auto f = fassung("index-k", 1);
    EXPECT_EQ(test::datei_lesen(f / "index.html").substr(0, 6), "<html>");
    EXPECT_TRUE(fs::exists(f / "bilder" / "a.png"));
    EXPECT_TRUE(fs::exists(f / "bilder-alt" / "b.png"));
    EXPECT_TRUE(fs::exists(f / "assets" / "tief" / "c.css"));
    for (const char* nicht : {"assets/.env", "Assets", "css", "logo.png"})
        EXPECT_FALSE(fs::exists(f / nicht)) << nicht;
    EXPECT_EQ(wert("SELECT titel || '|' || art || '|' || gruppe FROM artefakte"), "Quartal|seite|Weitere");
    EXPECT_EQ(wert("SELECT dateien || '|' || groesse FROM artefakt_fassungen"),
              fmt::format("4|{}", test::datei_lesen(f / "index.html").size() + 2 + 3 + 1));
}

TEST_F(Ergebnisse, NamenAusTitelUndName) {
    test::datei_schreiben(k.ordner / "bericht.docx", "docx");
    test::datei_schreiben(k.ordner / "notizen", "n");
    struct Fall {
        json args;
        std::string antwort;
    } faelle[] = {
        {{{"pfad", "bericht.docx"}, {"titel", "Quartal"}, {"name", "q3"}},
         "Veröffentlicht: /q3-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“."},
        {{{"pfad", "notizen"}, {"titel", " "}, {"name", ""}},
         "Veröffentlicht: /notizen-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(veroeffentlichen(f.args), f.antwort) << f.args.dump();
    EXPECT_EQ(wert("SELECT titel FROM artefakte WHERE name='q3-k'"), "Quartal");
    // A title alone names the result; the same file from a later answer continues its artefact.
    antwort("n2");
    EXPECT_EQ(veroeffentlichen({{"pfad", "notizen"}, {"titel", "Ganz anders"}}),
              "Veröffentlicht: /notizen-k/ (Fassung 2). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    antwort("n3");
    test::datei_schreiben(k.ordner / "neu.txt", "t");
    EXPECT_EQ(veroeffentlichen({{"pfad", "neu.txt"}, {"titel", "Ganz anders"}}),
              "Veröffentlicht: /ganz-anders-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
}

TEST_F(Ergebnisse, FehlerDesWerkzeugs) {
    test::datei_schreiben(k.ordner / ".env", "A=1");
    fs::create_directories(k.ordner / "ordner.pdf");
    {
        std::ofstream(k.ordner / "gross.bin");
        fs::resize_file(k.ordner / "gross.bin", 26214401);
        std::ofstream(k.ordner / "genau.bin");
        fs::resize_file(k.ordner / "genau.bin", 26214400);
    }
    struct Fall {
        json args;
        std::string antwort;
    } faelle[] = {
        {{{"pfad", "  "}}, "FEHLER Feld „pfad“ fehlt."},
        {{{"pfad", 3}}, "FEHLER Feld „pfad“ fehlt."},
        {json::array(), "FEHLER Feld „pfad“ fehlt."},
        {{{"pfad", "fehlt.txt"}}, "FEHLER Kann fehlt.txt nicht lesen: No such file or directory"},
        {{{"pfad", "ordner.pdf"}}, "FEHLER ordner.pdf ist keine Datei"},
        {{{"pfad", ".env"}}, "FEHLER Datei „.env“: kein gültiger Dateiname"},
        {{{"pfad", "gross.bin"}}, "FEHLER gross.bin ist größer als 25 MB"},
        {{{"pfad", "genau.bin"}},
         "Veröffentlicht: /genau-bin-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(veroeffentlichen(f.args), f.antwort) << f.args.dump();
    EXPECT_NE(veroeffentlichen({{"pfad", "../../../etc/hostname"}}).find("FEHLER "), std::string::npos);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM artefakte"), "1");
    EXPECT_EQ(wert("SELECT zustand FROM werkzeug_aufrufe ORDER BY rowid LIMIT 1"), "fehler");

    // A cloud account that keeps its content locally stores no new result.
    k.speichern_erlaubt = [](const std::string&) { return false; };
    EXPECT_EQ(veroeffentlichen({{"pfad", "genau.bin"}, {"name", "zwei"}}),
              "FEHLER Wird nur noch lokal in der App gespeichert. Öffne die Desktop-App.");
    k.speichern_erlaubt = nullptr;
    k.konto_id.clear();
    EXPECT_EQ(veroeffentlichen({{"pfad", "genau.bin"}}),
              "FEHLER Veröffentlichen geht nur in einem Lauf mit Konto.");
}

// A run whose account works on a worker node (here its dummy, a local folder in place of the node
// folder): the result is read from the node, its key names the node path.
TEST_F(Ergebnisse, DateienUndSeitenVomKnoten) {
    const fs::path knoten = ordner.pfad() / "knoten" / "home" / "zelta" / "k";
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('node.attrappe_ordner', '" +
         (ordner.pfad() / "knoten").string() + "'), ('node.wurzel', '/home/zelta/k'), ('node.konto', 'k')");
    // A file the run's `schreiben` wrote lies on the node, so publishing finds it there.
    auto geschrieben = rufen("schreiben", {{"pfad", "daten/notiz.md"}, {"inhalt", "aus dem Lauf"}});
    ASSERT_FALSE(geschrieben.fehler) << geschrieben.text;
    EXPECT_EQ(geschrieben.text, "daten/notiz.md geschrieben (12 Bytes).");
    EXPECT_FALSE(fs::exists(k.ordner / "daten"));
    EXPECT_EQ(veroeffentlichen({{"pfad", "daten/notiz.md"}}),
              "Veröffentlicht: /notiz-md-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    EXPECT_EQ(test::datei_lesen(fassung("notiz-md-k", 1) / "notiz.md"), "aus dem Lauf");
    exec("DELETE FROM artefakt_fassungen; DELETE FROM artefakte");

    test::datei_schreiben(knoten / "daten" / "bericht.txt", "vom Knoten");
    EXPECT_EQ(veroeffentlichen({{"pfad", "daten/bericht.txt"}}),
              "Veröffentlicht: /bericht-txt-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    EXPECT_EQ(test::datei_lesen(fassung("bericht-txt-k", 1) / "bericht.txt"), "vom Knoten");
    EXPECT_EQ(wert("SELECT quelle FROM artefakt_fassungen"), "node:/home/zelta/k/daten/bericht.txt");
    // The node's own folder written out is the same file, so a later answer continues the result.
    antwort("n2");
    test::datei_schreiben(knoten / "daten" / "bericht.txt", "neu");
    EXPECT_EQ(veroeffentlichen({{"pfad", "/home/zelta/k/daten\\bericht.txt"}}),
              "Veröffentlicht: /bericht-txt-k/ (Fassung 2). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    EXPECT_EQ(test::datei_lesen(fassung("bericht-txt-k", 2) / "bericht.txt"), "neu");

    // A page comes with its picture folders down to the fourth level; files beside it stay.
    test::datei_schreiben(knoten / "seite" / "start.html", "<html><title>Vom Knoten</title></html>");
    test::datei_schreiben(knoten / "seite" / "bilder" / "a.png", "aa");
    test::datei_schreiben(knoten / "seite" / "assets" / "a" / "b" / "c" / "x.png", "x");
    test::datei_schreiben(knoten / "seite" / "assets" / "a" / "b" / "c" / "d" / "y.png", "y");
    test::datei_schreiben(knoten / "seite" / "assets" / ".env", "GEHEIM=1");
    test::datei_schreiben(knoten / "seite" / "neben.txt", "n");
    EXPECT_EQ(veroeffentlichen({{"pfad", "seite/start.html"}}),
              "Veröffentlicht: /start-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    const auto f = fassung("start-k", 1);
    EXPECT_EQ(test::datei_lesen(f / "index.html"), "<html><title>Vom Knoten</title></html>");
    EXPECT_EQ(test::datei_lesen(f / "bilder" / "a.png"), "aa");
    EXPECT_EQ(test::datei_lesen(f / "assets" / "a" / "b" / "c" / "x.png"), "x");
    for (const char* nicht : {"assets/a/b/c/d", "assets/.env", "neben.txt"})
        EXPECT_FALSE(fs::exists(f / nicht)) << nicht;
    EXPECT_EQ(wert("SELECT titel FROM artefakte WHERE name='start-k'"), "Vom Knoten");
    EXPECT_EQ(wert("SELECT quelle FROM artefakt_fassungen WHERE artefakt_id=(SELECT id FROM artefakte WHERE "
                   "name='start-k')"),
              "node:/home/zelta/k/seite/start.html");

    // Outside the node folder nothing is read; a missing file is told in the node's own words.
    const std::string draussen =
        "[ausserhalb_arbeitsordner] Pfad „{0}“ liegt außerhalb deines Arbeitsordners. "
        "/ Path „{0}“ is outside your working folder.";
    for (const char* p : {"../k2/x.txt", "/home/zelta/k2/x.txt"})
        EXPECT_EQ(veroeffentlichen({{"pfad", p}}), "FEHLER " + fmt::format(fmt::runtime(draussen), p)) << p;
    const std::string fehlt = veroeffentlichen({{"pfad", "fehlt.txt"}});
    EXPECT_TRUE(fehlt.starts_with("FEHLER Kann fehlt.txt nicht lesen: ")) << fehlt;
    EXPECT_EQ(wert("SELECT COUNT(*) FROM artefakte"), "2");
}

// The companion files of a page from the node stop at 200, whatever the folder holds.
// A run on a worker node reached over ssh (the tests' own sshd on loopback): the step's file tools
// write, change and read on the node, the result is published from there and a later write in
// another answer continues it; paths outside the node folder are refused through the step.
TEST_F(Ergebnisse, DateiwerkzeugeUndErgebnisAufDemSshKnoten) {
    test::Sshd sshd(ordner.pfad());
    ASSERT_NO_FATAL_FAILURE(sshd.starten());
    const fs::path wurzel = ordner.pfad() / "node" / "k";
    exec(fmt::format(
        "INSERT INTO einstellungen(schluessel, wert) VALUES ('node.wurzel', '{}'), ('node.konto', "
        "'k'), ('node.adresse', '127.0.0.1'), ('node.nutzer', '{}'), ('node.schluessel_pfad', '{}')",
        wurzel.string(), sshd.nutzer, (ordner.pfad() / "client_key").string()));
    auto text = [&](const std::string& name, const json& args) {
        auto e = rufen(name, args);
        return (e.fehler ? "FEHLER " : "") + e.text;
    };
    EXPECT_EQ(text("schreiben", {{"pfad", "bericht/stand.txt"}, {"inhalt", "Stand: offen\n"}}),
              "bericht/stand.txt geschrieben (13 Bytes).");
    EXPECT_EQ(text("aendern", {{"pfad", "bericht/stand.txt"}, {"alt", "offen"}, {"neu", "fertig"}}),
              "bericht/stand.txt: 1 Stelle(n) ersetzt.");
    EXPECT_EQ(text("lesen", {{"pfad", "bericht/stand.txt"}}), "Stand: fertig\n");
    EXPECT_EQ(text("liste", {{"pfad", "bericht"}}), "stand.txt");
    EXPECT_EQ(test::datei_lesen(wurzel / "bericht" / "stand.txt"), "Stand: fertig\n");
    EXPECT_FALSE(fs::exists(k.ordner / "bericht"));

    EXPECT_EQ(veroeffentlichen({{"pfad", "bericht/stand.txt"}}),
              "Veröffentlicht: /stand-txt-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    EXPECT_EQ(test::datei_lesen(fassung("stand-txt-k", 1) / "stand.txt"), "Stand: fertig\n");
    EXPECT_EQ(wert("SELECT quelle FROM artefakt_fassungen"),
              "node:" + (wurzel / "bericht/stand.txt").string());
    antwort("n2");
    EXPECT_EQ(text("schreiben", {{"pfad", "bericht/stand.txt"}, {"inhalt", "Stand: neu\n"}}),
              "bericht/stand.txt geschrieben (11 Bytes).");
    EXPECT_EQ(test::datei_lesen(fassung("stand-txt-k", 2) / "stand.txt"), "Stand: neu\n");

    const std::string draussen = "FEHLER [ausserhalb_arbeitsordner] Pfad „{0}“ liegt außerhalb deines "
                                 "Arbeitsordners. / Path „{0}“ is outside your working folder.";
    for (const std::string& p : std::vector<std::string>{
             "../k2/x.txt", (ordner.pfad() / "node/x.txt").string(), "bericht/../../x.txt"})
        for (const char* werkzeug : {"schreiben", "aendern", "lesen"})
            EXPECT_EQ(text(werkzeug, {{"pfad", p}, {"inhalt", "x"}, {"alt", "a"}, {"neu", "b"}}),
                      fmt::format(fmt::runtime(draussen), p))
                << werkzeug << " " << p;
    EXPECT_FALSE(fs::exists(ordner.pfad() / "node" / "x.txt"));
    EXPECT_FALSE(fs::exists(ordner.pfad() / "node" / "k2"));
}

TEST_F(Ergebnisse, SeiteVomKnotenMitHoechstens200Bildern) {
    const fs::path knoten = ordner.pfad() / "knoten";
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('node.attrappe_ordner', '" + knoten.string() +
         "')");
    test::datei_schreiben(knoten / "galerie.html", "<html></html>");
    for (int i = 0; i < 205; ++i)
        test::datei_schreiben(knoten / "bilder" / fmt::format("b{:03}.png", i), "p");
    EXPECT_EQ(veroeffentlichen({{"pfad", "galerie.html"}}),
              "Veröffentlicht: /galerie-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    size_t kopiert = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fassung("galerie-k", 1) / "bilder"))
        ++kopiert;
    EXPECT_EQ(kopiert, 200u);
    EXPECT_EQ(wert("SELECT dateien FROM artefakt_fassungen"), "201");
    // Without a node folder there is no key that would find the page again.
    EXPECT_EQ(wert("SELECT quelle FROM artefakt_fassungen"), "NULL");
}

TEST(ErgebnisKnoten, PfadeAufDemKnoten) {
    test::TempOrdner ordner;
    auto ort = werkzeuge::node::attrappe_bauen(ordner.pfad(), "/home/zelta/k/");
    const std::vector<std::string> frei = {"/srv/daten/", "/"};
    struct Fall {
        std::string pfad, ergebnis;
    };
    for (const Fall& f : std::vector<Fall>{
             {"a/./b.txt", "a/b.txt|/home/zelta/k"},
             {"/home/zelta/k", "|/home/zelta/k"},
             {"/home/zelta/k/a.txt", "a.txt|/home/zelta/k"},
             {"/srv/daten", "/srv/daten|"},
             {"/srv/daten/x/y.txt", "/srv/daten/x/y.txt|"},
             {"C:\\srv\\daten\\x", "FEHLER"},
             {"/srv/datenbank/x", "FEHLER"},
             {"/srv/daten/../etc/passwd", "FEHLER"},
             {"/etc/passwd", "FEHLER"},
         }) {
        auto r = werkzeuge::node::pfad_aufloesen(*ort, frei, f.pfad);
        std::string text = "FEHLER";
        if (auto* n = std::get_if<werkzeuge::node::NodePfad>(&r))
            text = n->pfad + "|" + n->wurzel.value_or("");
        EXPECT_EQ(text, f.ergebnis) << f.pfad;
    }
    EXPECT_EQ(ergebnisse::pfad_anhaengen("", '/', "a"), "a");
    EXPECT_EQ(ergebnisse::pfad_anhaengen("x/", '/', "a"), "x/a");
    EXPECT_EQ(ergebnisse::pfad_anhaengen("x", '/', "a"), "x/a");

    // The dummy lists its folder like the node's ls: folders with "/", no "." or "..".
    test::datei_schreiben(ordner.pfad() / "home" / "zelta" / "k" / "d" / "e.txt", "e");
    test::datei_schreiben(ordner.pfad() / "home" / "zelta" / "k" / "f.txt", "f");
    auto liste = ort->ordner_lesen("");
    ASSERT_EQ(liste.index(), 0u) << std::get<1>(liste);
    auto namen = std::get<0>(liste);
    std::sort(namen.begin(), namen.end());
    EXPECT_EQ(namen, (std::vector<std::string>{"d/", "f.txt"}));
    auto fehlt = ort->ordner_lesen("nicht-da");
    ASSERT_EQ(fehlt.index(), 1u);
    EXPECT_TRUE(std::get<1>(fehlt).starts_with("Ordner nicht-da: ")) << std::get<1>(fehlt);
}

TEST_F(Ergebnisse, ProjektBleibtBeimErstenProjekt) {
    exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('pa', 'k', 'Alpha', 'a', "
         "'t'), "
         "('pb', 'k', 'Beta', 'b', 't')");
    exec("UPDATE chats SET projekt_id='pa' WHERE id='c'");
    test::datei_schreiben(k.ordner / "plan.txt", "1");
    EXPECT_EQ(veroeffentlichen({{"pfad", "plan.txt"}}), "Veröffentlicht: /plan-txt-k/ (Fassung 1). Steht in "
                                                        "„Mein Plan“ beim Projekt Alpha unter Ergebnisse.");
    antwort("n2");
    k.projekt_id = "pb";
    EXPECT_EQ(veroeffentlichen({{"pfad", "plan.txt"}}), "Veröffentlicht: /plan-txt-k/ (Fassung 2). Steht in "
                                                        "„Mein Plan“ beim Projekt Alpha unter Ergebnisse.");
    EXPECT_EQ(wert("SELECT group_concat(projekt_id, ',') FROM artefakt_fassungen ORDER BY nr"), "pa,pa");
}

TEST_F(Ergebnisse, SchreibenSetztNurBekannteFort) {
    testing::internal::CaptureStderr();
    ASSERT_FALSE(rufen("schreiben", {{"pfad", "nie.html"}, {"inhalt", "<p>1</p>"}}).fehler);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM artefakte"), "0");
    ASSERT_FALSE(rufen("schreiben", {{"pfad", "seite.html"}, {"inhalt", "<p>1</p>"}}).fehler);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(veroeffentlichen({{"pfad", "seite.html"}}),
              "Veröffentlicht: /seite-k/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    antwort("n2");
    auto e = rufen("schreiben", {{"pfad", " seite.html "}, {"inhalt", "<p>2</p>"}});
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_EQ(e.text.find("Veröffentlicht"), std::string::npos) << e.text;
    EXPECT_EQ(wert("SELECT fassung || '|' || art FROM artefakte"), "2|seite");
    EXPECT_EQ(wert("SELECT notiz || '|' || herkunft FROM artefakt_fassungen WHERE nr=2"),
              "Wieder bearbeitet in einem Lauf|werkzeug");
    EXPECT_EQ(test::datei_lesen(fassung("seite-k", 2) / "index.html"), "<p>2</p>");
    // A failed write publishes nothing.
    antwort("n3");
    EXPECT_TRUE(rufen("aendern", {{"pfad", "seite.html"}, {"alt", "gibt es nicht"}, {"neu", "x"}}).fehler);
    EXPECT_EQ(wert("SELECT fassung FROM artefakte"), "2");
}

TEST_F(Ergebnisse, DateienNachBueroUndBildWerkzeugen) {
    const werkzeuge::Werkzeugumgebung u = agent::werkzeug_umgebung(k);
    for (const char* d :
         {"bericht-teil-1.pdf", "bericht-teil-3.pdf", "brief.docx", "bilder/x.png", "tab.xlsx"})
        test::datei_schreiben(k.ordner / d, d);
    testing::internal::CaptureStderr();
    agent::laufdateien_veroeffentlichen(k, u, "buero_pdf",
                                        {{"aktion", "teilen"}, {"pfad", "docs/bericht.pdf"}},
                                        "Geteilt in 3 Dateien: …", false);
    const std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        fehler.find("mein-plan Ergebnis nach buero_pdf (bericht-teil-2.pdf): Kann bericht-teil-2.pdf nicht "
                    "lesen"),
        std::string::npos)
        << fehler;
    EXPECT_EQ(std::count(fehler.begin(), fehler.end(), '\n'), 1);
    agent::laufdateien_veroeffentlichen(k, u, "bild_erzeugen", {},
                                        "Bild gespeichert: bilder/x.png (1024x1024)", false);
    agent::laufdateien_veroeffentlichen(k, u, "word", {{"aktion", "erstellen"}, {"pfad", "brief.docx"}}, "ok",
                                        false);
    agent::laufdateien_veroeffentlichen(k, u, "buero_xlsx_zelle", {{"pfad", "tab.xlsx"}}, "ok", true);
    agent::laufdateien_veroeffentlichen(k, u, "bild_erzeugen", {}, "Kein Bild erzeugt.", false);
    EXPECT_EQ(
        wert("SELECT group_concat(a.name || ':' || f.herkunft || ':' || f.notiz, ',') FROM artefakte a JOIN "
             "artefakt_fassungen f ON f.artefakt_id=a.id ORDER BY a.erstellt_at, a.rowid"),
        "bericht-teil-1-pdf-k:buero:Datei aus einem Lauf,bericht-teil-3-pdf-k:buero:Datei aus einem Lauf,"
        "x-png-k:bild:Bild aus einem Lauf,brief-docx-k:buero:Datei aus einem Lauf");
    // The same document again from the same answer replaces its version, from a later one adds one.
    agent::laufdateien_veroeffentlichen(k, u, "buero_docx_erstellen", {{"pfad", "brief.docx"}}, "ok", false);
    EXPECT_EQ(wert("SELECT fassung FROM artefakte WHERE name='brief-docx-k'"), "1");
    antwort("n2");
    agent::laufdateien_veroeffentlichen(k, u, "buero_docx_erstellen", {{"pfad", "brief.docx"}}, "ok", false);
    EXPECT_EQ(
        wert("SELECT fassung || '|' || (SELECT notiz FROM artefakt_fassungen WHERE nr=2 AND artefakt_id="
             "artefakte.id) FROM artefakte WHERE name='brief-docx-k'"),
        "2|Wieder bearbeitet in einem Lauf");
    // Without an answer message nothing is delivered.
    k.nachricht_id.clear();
    agent::laufdateien_veroeffentlichen(k, u, "buero_xlsx_zelle", {{"pfad", "tab.xlsx"}}, "ok", false);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM artefakte WHERE name LIKE 'tab%'"), "0");
}

TEST_F(Ergebnisse, KontextWerkzeugeUeberDenHaken) {
    std::vector<std::string> gerufen;
    k.kontext_werkzeug = [&](const std::string& name, const json& args) {
        gerufen.push_back(name + args.dump());
        return agent::WerkzeugErgebnis{"Kontext: 1 von 2 Token (50 %). Verdichten ab 1 Token.", false};
    };
    auto e = rufen("kontext_stand", json::object());
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text, "Kontext: 1 von 2 Token (50 %). Verdichten ab 1 Token.");
    e = rufen("kontext_verdichten", {{"zwischenstand", "Teil 1 fertig."}});
    EXPECT_EQ(gerufen, (std::vector<std::string>{
                           "kontext_stand{}", "kontext_verdichten{\"zwischenstand\":\"Teil 1 fertig.\"}"}));
    k.chat_id.reset();
    for (const char* name : {"kontext_stand", "kontext_verdichten"}) {
        e = rufen(name, json::object());
        EXPECT_TRUE(e.fehler);
        EXPECT_EQ(e.text, "Kein Chat für diesen Lauf.");
    }
    EXPECT_EQ(gerufen.size(), 2u);
}

// Outside a run's tool step the extension runtime cannot publish: it knows no run files.
TEST_F(Ergebnisse, ErweiterungBietetAnAberVeroeffentlichtNicht) {
    const auto liste = erweiterungen::chat_werkzeuge(zustand, "k", std::nullopt, "de").werkzeuge;
    const auto it = std::find_if(liste.begin(), liste.end(), [](const auto& w) {
        return w.definition.name == "artefakt_veroeffentlichen";
    });
    ASSERT_NE(it, liste.end());
    EXPECT_EQ((*it->definition.parameter)["required"], json::array({"pfad"}));
    test::datei_schreiben(k.ordner / "a.txt", "a");
    EXPECT_EQ(erweiterungen::werkzeug_ausfuehren(zustand, "k", *it, {{"pfad", "a.txt"}}),
              std::make_pair(true, std::string("artefakt_veroeffentlichen geht nur in einem Lauf.")));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM artefakte"), "0");
}

// The real answer run: the publish tool offered and carried out, the chat's context tool handed to
// the step.
class ErgebnisImLauf : public test::LokalChatTest {
  protected:
    // One model round that calls the tool.
    static test::Skript aufruf_runde(const std::string& name, const json& args) {
        const json aufruf = {{"index", 0},
                             {"id", "call_" + name},
                             {"type", "function"},
                             {"function", {{"name", name}, {"arguments", args.dump()}}}};
        return runde({{{"choices", {{{"delta", {{"tool_calls", {aufruf}}}}}}}},
                      {{"choices", {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}});
    }
    static test::Skript runde(std::vector<json> chunks) {
        chunks.push_back(
            {{"choices", json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}});
        test::Skript s;
        s.kopf = {{"Content-Type", "text/event-stream"}};
        s.stuecke = {test::sse_openai(chunks)};
        return s;
    }
    static test::Skript text_runde(const std::string& text) {
        return runde({{{"choices", {{{"delta", {{"content", text}}}}}}}});
    }
};

TEST_F(ErgebnisImLauf, VeroeffentlichenAusDerAntwort) {
    fake.antworten({aufruf_runde("schreiben", {{"pfad", "bericht.md"}, {"inhalt", "# Bericht"}}),
                    aufruf_runde("artefakt_veroeffentlichen", {{"pfad", "bericht.md"}}),
                    text_runde("Fertig.")});
    auto gesendet = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                                  {.token = token, .koerper = json{{"text", "Schreib den Bericht"}}.dump()});
    ASSERT_EQ(gesendet.status, 200) << gesendet.koerper;
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT COUNT(*) FROM werkzeug_aufrufe WHERE name='artefakt_veroeffentlichen' AND "
                    "zustand IN "
                    "('fertig', 'fehler', 'abgelehnt')") == "1";
    }));
    EXPECT_EQ(
        wert(
            "SELECT zustand || '|' || ergebnis FROM werkzeug_aufrufe WHERE name='artefakt_veroeffentlichen'"),
        "fertig|Veröffentlicht: /bericht-md-a/ (Fassung 1). Steht in „Mein Plan“ unter „Ohne Projekt“.");
    EXPECT_EQ(
        wert("SELECT f.herkunft || '|' || f.datei || '|' || f.groesse || '|' || (f.nachricht_id = n.id) FROM "
             "artefakt_fassungen f JOIN nachrichten n ON n.rolle='ki'"),
        "werkzeug|bericht.md|9|1");
    // Every model round of the answer offers the tool.
    size_t runden = 0, angeboten = 0;
    for (const auto& a : fake.anfragen()) {
        const json koerper = json::parse(a.koerper);
        if (!koerper.contains("tools"))
            continue;
        ++runden;
        for (const auto& t : koerper["tools"])
            angeboten += t["function"]["name"] == "artefakt_veroeffentlichen" ? 1 : 0;
    }
    EXPECT_EQ(runden, 3u);
    EXPECT_EQ(angeboten, runden);
}

TEST_F(ErgebnisImLauf, KontextStandAusDerAntwort) {
    fake.antworten({aufruf_runde("kontext_stand", json::object()), text_runde("Genug Platz.")});
    auto gesendet = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                                  {.token = token, .koerper = json{{"text", "Wie voll?"}}.dump()});
    ASSERT_EQ(gesendet.status, 200) << gesendet.koerper;
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT COUNT(*) FROM werkzeug_aufrufe WHERE name='kontext_stand' AND zustand IN "
                    "('fertig', "
                    "'fehler', 'abgelehnt')") == "1";
    }));
    const std::string ergebnis = wert("SELECT zustand || '|' || ergebnis FROM werkzeug_aufrufe");
    EXPECT_TRUE(std::regex_match(
        ergebnis, std::regex(R"(fertig\|Kontext: \d+ von \d+ Token \(\d+ %\)\. Verdichten ab \d+ Token\.)")))
        << ergebnis;
}

} // namespace
