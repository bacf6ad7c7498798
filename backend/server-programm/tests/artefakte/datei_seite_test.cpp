// The page of a file result's version on the pages host: kind, preview, escaping, the 50 newest
// versions and what a viewer who is not the owner sees of the origin.
#include <gtest/gtest.h>

#include <filesystem>

#include "artefakte/artefakte.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DateiTyp, NachEndung) {
    struct Fall {
        const char *sprache, *datei, *erwartet;
    };
    const std::vector<Fall> faelle{
        {"de", "Bericht.PDF", "PDF-Dokument"},
        {"de", "archiv.tar.gz", "GZ-Datei"},
        {"de", "LIESMICH", "-Datei"},
        {"de", ".bashrc", "BASHRC-Datei"},
        {"de", "a.JPEG", "Bild"},
        {"de", "n.md", "Text"},
        {"de", "t.xlsx", "Excel-Tabelle"},
        {"en", "t.csv", "CSV table"},
        {"en", "x.bin", "BIN file"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(artefakte::typ_bezeichnung(f.sprache, f.datei), f.erwartet) << f.datei;
}

class DateiSeite : public test::ServerTest {
  protected:
    std::string anna, bert;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "anna"});
        test::konto_anlegen(db, {.id = "bert"});
        anna = test::sitzung_anlegen(db, {.konto = "anna"});
        bert = test::sitzung_anlegen(db, {.konto = "bert"});
        test::chat_anlegen(db, {.id = "c1", .konto = "anna", .titel = "Quartalschat"});
        db.exec("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at, art) "
                "VALUES "
                "('d1', 'dok', 'Dok <1>', 'anna', 60, 't', 't', 'datei');"
                "INSERT INTO artefakt_freigaben VALUES ('d1', 'bert');"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 60) "
                "INSERT INTO artefakt_fassungen(artefakt_id, nr, erstellt_at, groesse, datei, typ, herkunft, "
                "chat_id) "
                "SELECT 'd1', i, '2026-01-01T00:00:00.000Z', 2048, 'bild.png', '', 'werkzeug', 'c1' FROM n;"
                "UPDATE artefakt_fassungen SET datei='a\"b<c>.txt', typ='text/plain' WHERE nr=59;"
                "UPDATE artefakt_fassungen SET typ='image/svg+xml' WHERE nr=58;"
                "UPDATE artefakt_fassungen SET datei='a b\"ä.png' WHERE nr=57");
        starten();
    }
    test::HttpAntwort holen(const std::string& ziel, const std::string& cookie) {
        return test::anfrage(
            port, "GET", ziel,
            {.cookie = cookie, .typ = "", .kopf = {{"Host", "af.zelta.localhost:" + std::to_string(port)}}});
    }
    static bool hat(const test::HttpAntwort& a, const std::string& teil) {
        return a.koerper.find(teil) != std::string::npos;
    }
};

TEST_F(DateiSeite, KarteVorschauUndFassungen) {
    const auto a = holen("/dok/", anna);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.kopf.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.kopf.at("x-frame-options"), "SAMEORIGIN");
    EXPECT_EQ(a.kopf.at("x-content-type-options"), "nosniff");
    EXPECT_TRUE(hat(a, "<title>Dok &lt;1&gt;</title>"));
    EXPECT_TRUE(hat(a, "<dd>60 / 60</dd>"));
    EXPECT_TRUE(hat(
        a, R"(<img class="vorschau" data-vorschau src="/dok/@60/_inhalt/bild.png" alt="Dok &lt;1&gt;">)"));
    EXPECT_TRUE(hat(a, R"(title="image/png">Bild</dd>)"));
    EXPECT_TRUE(hat(a, R"(href="/dok/@60/_herunterladen" download="bild.png")"));
    EXPECT_TRUE(hat(a, "Quartalschat")) << "the owner sees the chat";
    EXPECT_TRUE(hat(a, "href=\"/dok/@11/\"")) << "the 50 newest are listed";
    EXPECT_FALSE(hat(a, "href=\"/dok/@10/\""));
    EXPECT_EQ(holen("/dok/@10/", anna).status, 404);
    EXPECT_EQ(holen("/dok/@61/", anna).status, 404);

    const auto text = holen("/dok/@59/", anna);
    EXPECT_TRUE(hat(text, "<dd data-dateiname>a&quot;b&lt;c&gt;.txt</dd>"));
    EXPECT_TRUE(hat(text, "download=\"a&quot;b&lt;c&gt;.txt\""));
    EXPECT_TRUE(hat(text, R"(title="text/plain">Text</dd>)"));
    EXPECT_FALSE(hat(text, "data-vorschau src"));
    EXPECT_FALSE(hat(holen("/dok/@58/", anna), "data-vorschau src"));
    EXPECT_TRUE(hat(holen("/dok/@57/", anna), "src=\"/dok/@57/_inhalt/a%20b%22%C3%A4.png\""));

    // A viewer with a share sees the origin but not the chat it came from.
    const auto fremd = holen("/dok/", bert);
    ASSERT_EQ(fremd.status, 200);
    EXPECT_FALSE(hat(fremd, "Quartalschat"));
}

} // namespace
