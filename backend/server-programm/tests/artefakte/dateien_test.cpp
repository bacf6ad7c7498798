// Sandbox tokens and the file answers of a version, in process on a real folder tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "artefakte/artefakte.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

namespace fs = std::filesystem;

class ArtefaktDateien : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    artefakte::Artefakt a;

    ereignisse::ServerKonfig konfig() {
        ereignisse::ServerKonfig k;
        k.artefakte = ordner.pfad() / "af";
        return k;
    }
    void SetUp() override {
        a.id = "a1";
        a.name = "seite";
        a.konto_id = "anna";
        a.fassung = 2;
        const fs::path v = ordner.pfad() / "af" / "seite" / "2";
        fs::create_directories(v / "css");
        fs::create_directories(ordner.pfad() / "af" / "seite" / "geheim");
        test::datei_schreiben(v / "index.html", "<!doctype html><HTML lang=\"de\"><body>x</body></HTML>");
        test::datei_schreiben(v / "css" / "index.html", "<head></head>css");
        test::datei_schreiben(v / "Index.HTML", "ohne");
        test::datei_schreiben(v / "a" / "b", "ab");
        test::datei_schreiben(v / "mit blank ä.css", "p{}");
        test::datei_schreiben(v / "d.pdf", "%PDF");
        test::datei_schreiben(ordner.pfad() / "af" / "seite" / "geheim" / "x", "geheim");
        fs::create_symlink(ordner.pfad() / "af" / "seite" / "geheim" / "x", v / "link");
    }
    int status(const std::string& pfad, const std::optional<std::string>& thema = std::nullopt) {
        return antwort(pfad, thema).status;
    }
    http::Antwort antwort(const std::string& pfad, const std::optional<std::string>& thema = std::nullopt) {
        try {
            return artefakte::datei_ausliefern(zustand, a, 2, pfad, thema);
        } catch (const lib::Fehler& f) {
            EXPECT_EQ(f.meldung, "Nicht gefunden.");
            return http::Antwort::leer(f.status);
        }
    }
};

TEST_F(ArtefaktDateien, PfadWaechter) {
    for (const char* p :
         {"../x", "a/../b", "..\\x", "C:x", "/etc/x", "%2e%2e/geheim/x", "link", "./a/b", "fehlt"})
        EXPECT_EQ(status(p), 404) << p;
    for (const char* p : {"a//b", "a/./b", "a\\b", "mit%20blank%20%C3%A4.css"})
        EXPECT_EQ(status(p), 200) << p;
    EXPECT_EQ(antwort("a/./b").koerper, "ab");
}

TEST_F(ArtefaktDateien, HtmlBekommtSkriptUndKoepfe) {
    auto wurzel = antwort("");
    EXPECT_EQ(
        wurzel.koerper,
        "<!doctype html><HTML lang=\"de\"><script src=\"/_zelta/daten.js\"></script><body>x</body></HTML>");
    EXPECT_EQ(*wurzel.kopf("x-frame-options"), "SAMEORIGIN");
    EXPECT_EQ(*wurzel.kopf("x-content-type-options"), "nosniff");
    EXPECT_EQ(*wurzel.kopf("cache-control"), "no-cache");
    EXPECT_EQ(wurzel.kopf("content-security-policy"), nullptr);
    auto css = antwort("css/", "hell");
    EXPECT_EQ(css.koerper, "<head><script>document.documentElement.dataset.theme = "
                           "document.documentElement.dataset.theme || \"hell\";</script><script "
                           "src=\"/_zelta/daten.js\"></script></head>css");
    EXPECT_EQ(*css.kopf("content-security-policy"), "sandbox allow-scripts allow-forms allow-popups "
                                                    "allow-popups-to-escape-sandbox allow-downloads");
    EXPECT_EQ(*css.kopf("referrer-policy"), "no-referrer");
    // A sandboxed page may frame pages of its own version (its origin is opaque); its other files
    // and every page outside the sandbox keep the frame rule.
    EXPECT_EQ(css.kopf("x-frame-options"), nullptr);
    EXPECT_EQ(*antwort("mit%20blank%20%C3%A4.css", "hell").kopf("x-frame-options"), "SAMEORIGIN");
    EXPECT_EQ(*antwort("css/").kopf("x-frame-options"), "SAMEORIGIN");
    EXPECT_EQ(antwort("Index.HTML").koerper, "<script src=\"/_zelta/daten.js\"></script>ohne");
    auto pdf = antwort("d.pdf", "dunkel");
    EXPECT_EQ(pdf.kopf("content-security-policy"), nullptr);
    EXPECT_EQ(*pdf.kopf("access-control-allow-origin"), "*");
    EXPECT_EQ(artefakte::html_anreichern("a\xff", std::nullopt),
              "<script src=\"/_zelta/daten.js\"></script>a\xEF\xBF\xBD");
}

TEST_F(ArtefaktDateien, DateiErgebnisUndHerunterladen) {
    {
        auto db = zustand.db();
        test::konto_anlegen(db, {.id = "anna"});
        db->exec("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at, art) "
                 "VALUES ('a1', 'seite', 'S', 'anna', 2, 't', 't', 'datei');"
                 "INSERT INTO artefakt_fassungen(artefakt_id, nr, erstellt_at, datei, typ) VALUES "
                 "('a1', 1, 't', 'b \"x\" ä.png', NULL), ('a1', 2, 't', 'x.bin', 'image/png'), "
                 "('a1', 3, 't', '../index.html', NULL), ('a1', 4, 't', 'bild.svg', NULL)");
    }
    const fs::path af = ordner.pfad() / "af" / "seite";
    test::datei_schreiben(af / "1" / "b \"x\" ä.png", "png");
    test::datei_schreiben(af / "2" / "x.bin", "bin");
    test::datei_schreiben(af / "4" / "bild.svg", "<svg/>");
    auto eins = artefakte::datei_ergebnis_ausliefern(zustand, a, 1, true);
    EXPECT_EQ(*eins.kopf("content-disposition"),
              "inline; filename=\"b _x_ _.png\"; filename*=UTF-8''b%20%22x%22%20%C3%A4.png");
    EXPECT_EQ(*eins.kopf("content-security-policy"), "sandbox allow-scripts allow-forms allow-popups "
                                                     "allow-popups-to-escape-sandbox allow-downloads");
    EXPECT_TRUE(artefakte::datei_ergebnis_ausliefern(zustand, a, 1, false)
                    .kopf("content-disposition")
                    ->starts_with("attachment;"));
    auto zwei = artefakte::datei_ergebnis_ausliefern(zustand, a, 2, true);
    EXPECT_EQ(*zwei.kopf("content-type"), "image/png");
    EXPECT_EQ(zwei.koerper, "bin");
    EXPECT_TRUE(artefakte::datei_ergebnis_ausliefern(zustand, a, 4, true)
                    .kopf("content-disposition")
                    ->starts_with("attachment;"));
    for (int64_t nr : {3, 9})
        EXPECT_THROW(artefakte::datei_ergebnis_ausliefern(zustand, a, nr, true), lib::Fehler) << nr;
    auto laden = artefakte::seite_herunterladen(zustand, a, 2);
    EXPECT_EQ(*laden.kopf("content-disposition"), "attachment; filename=\"seite-fassung-2.html\"");
    EXPECT_EQ(laden.koerper, "<!doctype html><HTML lang=\"de\"><body>x</body></HTML>");
}

TEST(ArtefaktProzent, Kodieren) {
    EXPECT_EQ(artefakte::prozent_kodieren("a b/ä~"), "a%20b%2F%C3%A4~");
    EXPECT_EQ(artefakte::prozent_kodieren(""), "");
}

TEST_F(ArtefaktDateien, SandkastenZeichen) {
    const int64_t t = 1'800'000'000;
    const std::string z = artefakte::sandkasten_zeichen_zu(zustand, "seite", 2, "hell", t);
    ASSERT_TRUE(z.ends_with(".h"));
    const std::string ohne = z.substr(0, z.size() - 2);
    const std::string ablauf = ohne.substr(0, ohne.find('.'));
    const std::string hex = ohne.substr(ohne.find('.') + 1);
    EXPECT_EQ(ablauf, std::to_string(t + 86400));
    EXPECT_EQ(hex.size(), 32u);
    EXPECT_TRUE(artefakte::sandkasten_pruefen_zu(zustand, "seite", 2, ohne, t + 86399));
    EXPECT_FALSE(artefakte::sandkasten_pruefen_zu(zustand, "seite", 2, ohne, t + 86401));
    EXPECT_FALSE(artefakte::sandkasten_pruefen_zu(zustand, "seite", 3, ohne, t));
    EXPECT_FALSE(artefakte::sandkasten_pruefen_zu(zustand, "seitf", 2, ohne, t));
    std::string gross = hex;
    for (char& c : gross)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(artefakte::sandkasten_pruefen_zu(zustand, "seite", 2, "+0" + ablauf + "." + gross, t));
    std::string falsch = ohne;
    falsch.back() = falsch.back() == '0' ? '1' : '0';
    for (const std::string& b : {falsch, ablauf + "." + hex.substr(1), ablauf + "." + hex.substr(2),
                                 ablauf + "." + hex + "ab", hex, "x." + hex})
        EXPECT_FALSE(artefakte::sandkasten_pruefen_zu(zustand, "seite", 2, b, t)) << b;
    EXPECT_TRUE(artefakte::sandkasten_zeichen_zu(zustand, "seite", 2, "system", t).ends_with(".d"));
    // Made too far ahead: the expiry lies beyond a day and a minute.
    const std::string weit = artefakte::sandkasten_zeichen_zu(zustand, "seite", 2, "hell", t + 61);
    EXPECT_FALSE(artefakte::sandkasten_pruefen_zu(zustand, "seite", 2, weit.substr(0, weit.size() - 2), t));
}

} // namespace
