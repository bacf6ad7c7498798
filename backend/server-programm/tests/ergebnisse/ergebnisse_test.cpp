// Result names and the checks before a version: the name rules, the secrets rule, free names beside
// other accounts' artefacts and the refusals of the version writer on a real database.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ergebnisse/ergebnisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

namespace fs = std::filesystem;

bool name_regel(const std::string& n) {
    return ergebnisse::name_gueltig(n);
}

TEST(ErgebnisName, BeispieleUndRegel) {
    struct Fall {
        std::string titel, id, name;
    } faelle[] = {
        {"Bericht über Öl & Gas", "Ab12cd34ef", "bericht-ueber-oel-gas-ab12cd"},
        {"bericht-ab12cd", "AB12CD99", "bericht-ab12cd"},
        {"", "x9", "ergebnis-x9"},
        {"  Straße  ", "", "strasse-"},
        {"--a--b--", "k", "a-b-k"},
        {"ÄRGER", "k", "aerger-k"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(ergebnisse::ergebnis_name(f.titel, f.id), f.name) << f.titel;
    // Long and odd titles always give a valid name of at most 64 characters.
    const std::string lang = ergebnisse::ergebnis_name(std::string(200, 'q'), "abcdef99");
    EXPECT_EQ(lang.size(), 64u);
    for (const std::string& titel : {std::string(300, '-'), std::string("a-") + std::string(80, 'b') + "-!",
                                     std::string("日本語 テキスト"), std::string(70, 'z') + "-"}) {
        const auto n = ergebnisse::ergebnis_name(titel, "Zz_9");
        EXPECT_TRUE(name_regel(n)) << n;
        EXPECT_LE(n.size(), 64u);
        EXPECT_EQ(n.find("--"), std::string::npos) << n;
    }
}

TEST(ErgebnisName, NamenUndDateinamen) {
    for (const std::string& n :
         {std::string("a"), std::string("ab-12"), std::string("abc-"), std::string(64, 'x')})
        EXPECT_TRUE(ergebnisse::name_gueltig(n)) << n;
    for (const std::string& n : std::vector<std::string>{"", "-abc", "Abc", "a_b", "ä", std::string(65, 'x')})
        EXPECT_FALSE(ergebnisse::name_gueltig(n)) << n;
    for (const std::string& n : std::vector<std::string>{"Übersicht 2025.pdf", std::string(120, 'd')})
        EXPECT_TRUE(ergebnisse::dateiname_gueltig(n)) << n;
    for (const std::string& n : std::vector<std::string>{".env", "a/b", "a:b", "a\\b", std::string(121, 'd'),
                                                         std::string("a\x01", 2), std::string("a\xc2\x85")})
        EXPECT_FALSE(ergebnisse::dateiname_gueltig(n)) << n;
}

TEST(ErgebnisQuelle, SchluesselUndGeheimnisse) {
    for (const std::string& p : std::vector<std::string>{
             "C:\\Users\\x\\.ssh\\config", "c:/users/x/.SSH/config", ".env.local", "a/credentials.json",
             "server.PEM", "x/.git-credentials", "/home/u/keys/a.txt", "id_ed25519.pub",
             "C:\\Users\\u\\AppData\\Roaming\\Zelta OS\\daten.db"})
        EXPECT_TRUE(werkzeuge::node::ist_app_datenpfad(p)) << p;
    for (const std::string& p :
         std::vector<std::string>{"keystore.txt", "env", "netrc", "bericht.pdf",
                                  "C:\\Users\\u\\AppData\\Roaming\\Zelta OS\\arbeit\\bericht.html"})
        EXPECT_FALSE(werkzeuge::node::ist_app_datenpfad(p)) << p;
    EXPECT_EQ(ergebnisse::dateiname_holen("a\\b\\c.txt"), "c.txt");
    EXPECT_EQ(ergebnisse::dateiname_holen("ablage/ordner/"), "ordner");
    EXPECT_EQ(ergebnisse::bildpfad_aus_meldung("Bild gespeichert: bilder/x.png (1024x1024)"), "bilder/x.png");
    EXPECT_EQ(ergebnisse::bildpfad_aus_meldung("Bild gespeichert:  b.png "), "b.png");
    EXPECT_FALSE(ergebnisse::bildpfad_aus_meldung("Bild gespeichert:  (x)"));
    EXPECT_FALSE(ergebnisse::bildpfad_aus_meldung("Kein Bild: x.png"));
}

// Two accounts on a real database, the artefacts folder in the temporary folder.
class Fassungen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand = [this] {
        auto k = programm::konfig_vorgabe();
        k.artefakte = ordner.pfad() / "artefakte";
        return ereignisse::zustand_anlegen(ordner / "zelta.db", k);
    }();
    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k3xq9a", .email = "Anna@Example.de"});
        test::konto_anlegen(zustand, {.id = "fremd"});
    }
    std::string wert(const std::string& sql) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), sql);
        return s.executeStep() ? s.getColumn(0).getString() : "<keine Zeile>";
    }
    ergebnisse::Herkunft von(const std::string& konto) {
        ergebnisse::Herkunft h;
        h.konto = konto;
        return h;
    }
};

TEST_F(Fassungen, PruefungenVorDemSchreiben) {
    auto datei = [&](const std::string& name, const ergebnisse::Herkunft& h, size_t groesse = 3) {
        auto e = ergebnisse::datei_fassung_veroeffentlichen(zustand, name, std::string(groesse, 'x'), "d.txt",
                                                            std::nullopt, h, "n");
        return std::holds_alternative<int64_t>(e) ? std::to_string(std::get<int64_t>(e))
                                                  : std::get<std::string>(e);
    };
    const std::string seite_html = (ordner.pfad() / "s.html").string();
    std::ofstream(seite_html) << "<html><title> Quartal </title></html>";
    auto seite = [&](const std::string& name, const ergebnisse::Herkunft& h) {
        auto e = ergebnisse::fassung_veroeffentlichen(zustand, name, seite_html, std::nullopt, std::nullopt,
                                                      std::nullopt, h, "n");
        return std::holds_alternative<int64_t>(e) ? std::to_string(std::get<int64_t>(e))
                                                  : std::get<std::string>(e);
    };
    const std::string plan = seite("plan", von("k3xq9a"));
    EXPECT_EQ(plan.size(), 278u);
    EXPECT_NE(plan.find("mit" + std::string(21, ' ') + "`zelta-server"), std::string::npos);
    EXPECT_EQ(datei("Abc", von("k3xq9a")), "Name: nur Kleinbuchstaben, Ziffern und Bindestrich");
    EXPECT_EQ(seite("Abc", von("k3xq9a")),
              "Name: nur Kleinbuchstaben, Ziffern und Bindestrich (z. B. gesamtplan)");
    EXPECT_EQ(datei("gross", von("k3xq9a"), 26214401),
              "Datei größer als 25 MB – nicht als Ergebnis abgelegt");
    EXPECT_EQ(datei("gross", von("k3xq9a"), 26214400), "1");
    EXPECT_EQ(datei("neu", von("niemand")), "Konto niemand nicht gefunden");
    EXPECT_EQ(datei("neu", von("   ")),
              "Konto fehlt (ZELTA_KONTO): eine neue Seite braucht ein Konto als Eigentümer");
    // The account is found by its e-mail address in any case.
    EXPECT_EQ(datei("per-mail", von("ANNA@EXAMPLE.DE")), "1");
    EXPECT_EQ(wert("SELECT konto_id FROM artefakte WHERE name='per-mail'"), "k3xq9a");
    EXPECT_EQ(datei("gross", von("fremd")),
              "Name gross gehört einem anderen Konto – bitte einen anderen Namen wählen");
    EXPECT_EQ(seite("gross", von("k3xq9a")),
              "Name gross ist schon eine Datei – bitte einen anderen Namen wählen");
    EXPECT_EQ(seite("quartal", von("k3xq9a")), "1");
    EXPECT_EQ(wert("SELECT titel || '|' || gruppe || '|' || art FROM artefakte WHERE name='quartal'"),
              "Quartal|Weitere|seite");
    EXPECT_EQ(datei("quartal", von("k3xq9a")),
              "Name quartal ist schon eine Seite – bitte einen anderen Namen wählen");
    auto h = von("k3xq9a");
    h.projekt = "p-fremd";
    EXPECT_EQ(datei("neu", h), "Projekt p-fremd gehört nicht zu diesem Konto");
    h = von("k3xq9a");
    h.chat = "c9";
    EXPECT_EQ(datei("neu", h), "Chat c9 gehört nicht zu diesem Konto");
    h = von("k3xq9a");
    h.nachricht = "n9";
    EXPECT_EQ(datei("neu", h), "Antwort n9 gehört nicht zu diesem Konto");
    // A refused publication writes nothing.
    EXPECT_EQ(wert("SELECT COUNT(*) FROM artefakte WHERE name='neu'"), "0");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM protokoll WHERE aktion='artefakt_veroeffentlicht'"), "3");
    EXPECT_EQ(wert("SELECT ziel FROM protokoll WHERE aktion='artefakt_veroeffentlicht' ORDER BY rowid DESC"),
              "quartal@1");
}

TEST_F(Fassungen, GleicheAntwortErsetztDieFassung) {
    test::chat_anlegen(zustand, {.id = "c", .konto = "k3xq9a"});
    test::nachricht_anlegen(zustand, {.id = "n1", .chat = "c", .rolle = "ki"});
    test::nachricht_anlegen(zustand, {.id = "n2", .chat = "c", .rolle = "ki"});
    auto h = von("k3xq9a");
    auto schreiben = [&](const std::optional<std::string>& nachricht, const std::string& inhalt) {
        h.nachricht = nachricht;
        auto e = ergebnisse::datei_fassung_veroeffentlichen(zustand, "bericht", inhalt, "bericht.txt",
                                                            std::nullopt, h, "n");
        return std::get<int64_t>(e);
    };
    EXPECT_EQ(schreiben("n1", "eins"), 1);
    EXPECT_EQ(schreiben("n1", "zwei"), 1);
    EXPECT_EQ(schreiben("n2", "drei"), 2);
    EXPECT_EQ(schreiben(std::nullopt, "vier"), 3);
    EXPECT_EQ(
        wert("SELECT group_concat(nr || ':' || groesse || ':' || COALESCE(nachricht_id, '-'), ',') FROM "
             "artefakt_fassungen ORDER BY nr"),
        "1:4:n1,2:4:n2,3:4:-");
    std::ifstream ein(ordner.pfad() / "artefakte" / "bericht" / "1" / "bericht.txt");
    std::string inhalt((std::istreambuf_iterator<char>(ein)), {});
    EXPECT_EQ(inhalt, "zwei");
    EXPECT_EQ(wert("SELECT fassung || '|' || gruppe || '|' || beschreibung FROM artefakte"),
              "3|Dateien|bericht.txt");
    // No half-placed folder stays beside the versions.
    size_t ordner_zahl = 0;
    for (const auto& e : fs::directory_iterator(ordner.pfad() / "artefakte" / "bericht"))
        ordner_zahl += e.is_directory() ? 1 : 0;
    EXPECT_EQ(ordner_zahl, 3u);
}

TEST_F(Fassungen, FreierNameNebenFremdenArtefakten) {
    auto h = von("k3xq9a");
    h.quelle = "/a/bericht.txt";
    auto frei = [&](bool gegeben) {
        auto n = ergebnisse::freien_namen_finden(*zustand.datenbank, "Bericht", "datei", h, gegeben);
        return n.index() == 0 ? std::get<0>(n) : "Fehler: " + std::get<1>(n);
    };
    EXPECT_EQ(frei(false), "bericht-k3xq9a");
    ASSERT_TRUE(std::holds_alternative<int64_t>(ergebnisse::datei_fassung_veroeffentlichen(
        zustand, "bericht-k3xq9a", "x", "b.txt", std::nullopt, von("fremd"), "n")));
    EXPECT_EQ(frei(false), "bericht-2-k3xq9a");
    ASSERT_TRUE(std::holds_alternative<int64_t>(ergebnisse::datei_fassung_veroeffentlichen(
        zustand, "bericht-2-k3xq9a", "x", "b.txt", std::nullopt, h, "n")));
    // Own artefact with a source key: only an explicit name continues it.
    EXPECT_EQ(frei(false), "bericht-3-k3xq9a");
    EXPECT_EQ(frei(true), "bericht-2-k3xq9a");
    // Candidate 10 of a 57-character slug: the slug is cut to 54.
    const std::string slug(57, 's');
    auto n = ergebnisse::freien_namen_finden(*zustand.datenbank, slug, "datei", h, false);
    EXPECT_EQ(std::get<0>(n), slug + "-k3xq9a");
    for (int i = 1; i <= 9; ++i) {
        const std::string name =
            i == 1 ? slug + "-k3xq9a" : fmt::format("{}-{}-k3xq9a", slug.substr(0, 64 - 9), i);
        ASSERT_TRUE(std::holds_alternative<int64_t>(ergebnisse::datei_fassung_veroeffentlichen(
            zustand, name, "x", "b.txt", std::nullopt, von("fremd"), "n")))
            << name;
    }
    auto zehn = ergebnisse::freien_namen_finden(*zustand.datenbank, slug, "datei", h, false);
    EXPECT_EQ(std::get<0>(zehn), std::string(54, 's') + "-10-k3xq9a");
    EXPECT_EQ(std::get<0>(zehn).size(), 64u);
}

TEST_F(Fassungen, HerkunftNurAusDemEigenenKonto) {
    test::chat_anlegen(zustand, {.id = "c", .konto = "k3xq9a"});
    test::chat_anlegen(zustand, {.id = "cf", .konto = "fremd"});
    test::nachricht_anlegen(zustand, {.id = "n", .chat = "c", .rolle = "ki"});
    {
        auto db = zustand.db();
        db->exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'k3xq9a', 'P', 'p', "
            "'t'), ('pf', 'fremd', 'F', 'f', 't')");
        db->exec("UPDATE chats SET projekt_id='p', agent_id='rollen:abc' WHERE id='c'");
        db->exec("UPDATE chats SET projekt_id='pf', agent_id='rollen:xyz' WHERE id='cf'");
    }
    const werkzeuge::Werkzeugumgebung u;
    struct Fall {
        std::optional<std::string> konto, chat, projekt, nachricht;
        std::string erwartet; // projekt|chat|nachricht|rollenlauf, "-" for absent
    } faelle[] = {
        {"k3xq9a", "c", "pf", "n", "p|c|n|abc"},
        {"k3xq9a", "cf", std::nullopt, "fehlt", "-|-|-|-"},
        {"k3xq9a", std::nullopt, "p", std::nullopt, "p|-|-|-"},
        {std::nullopt, "c", "p", "n", "keine"},
        {"", "c", "p", "n", "keine"},
    };
    for (const auto& f : faelle) {
        ergebnisse::Laufbezug b{zustand, u, f.konto, f.chat, f.projekt, f.nachricht, nullptr};
        auto h = ergebnisse::herkunft_ermitteln(b, "werkzeug", std::string("/q"));
        const auto t = [](const std::optional<std::string>& w) { return w.value_or("-"); };
        EXPECT_EQ(h ? fmt::format("{}|{}|{}|{}", t(h->projekt), t(h->chat), t(h->nachricht), t(h->rollenlauf))
                    : std::string("keine"),
                  f.erwartet)
            << t(f.konto) << " " << t(f.chat);
        if (h) {
            EXPECT_EQ(h->quelle, "/q");
        }
    }
}

TEST(ArtefaktSeite, MetaGruppeUndTyp) {
    EXPECT_EQ(artefakte::meta_inhalt("<META Name=\"Description\" content=\" a &amp;lt; b &quot;c&quot; \">",
                                     "description"),
              "a &lt; b \"c\"");
    EXPECT_EQ(artefakte::meta_inhalt("<meta content='Plan' name='zelta-gruppe'>", "zelta-gruppe"), "Plan");
    EXPECT_FALSE(artefakte::meta_inhalt("<meta name=\"x\" content=\"y\">", "description"));
    EXPECT_EQ(artefakte::gruppe_aus_name("preisvergleich-2025"), "Messungen");
    EXPECT_EQ(artefakte::gruppe_aus_name("gesamtplan"), "Plan");
    EXPECT_EQ(artefakte::gruppe_aus_name("bericht"), "Weitere");
    EXPECT_EQ(artefakte::mime_typ("Bericht.PDF"), "application/pdf");
    EXPECT_EQ(artefakte::mime_typ("seite.html"), "text/html; charset=utf-8");
    EXPECT_EQ(artefakte::mime_typ("ohne"), "application/octet-stream");
}

} // namespace
