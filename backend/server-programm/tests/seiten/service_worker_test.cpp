#include <gtest/gtest.h>

#include <fstream>

#include "lib/lib.hpp"
#include "seiten/seiten.hpp"
#include "test_hilfen.hpp"

namespace fs = std::filesystem;

namespace {

void schreiben(const fs::path& datei, const std::string& inhalt) {
    std::ofstream(datei, std::ios::binary) << inhalt;
}

std::string lesen(const fs::path& datei) {
    std::ifstream ein(datei, std::ios::binary);
    return {std::istreambuf_iterator<char>(ein), std::istreambuf_iterator<char>()};
}

class ServiceWorker : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    fs::path web = ordner.pfad() / "web";
    ereignisse::ServerZustand zustand;

    void SetUp() override {
        fs::create_directories(web);
        ereignisse::ServerKonfig konfig;
        konfig.oberflaeche = web;
        zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig);
    }

    http::Antwort holen() { return test::aufrufen(lib::service_worker, zustand, "GET", "/sw.js"); }
};

TEST_F(ServiceWorker, FassungszeileErsetzt) {
    schreiben(web / "app.js", "let a = 1;\n");
    schreiben(web / "index.html", "<html></html>");
    schreiben(web / "stil.css", "body{}");
    schreiben(web / "app-seite.html", "egal");
    const std::string v = lib::sha256_hex("let a = 1;\n<html></html>body{}").substr(0, 12);
    const std::string zeile = "const FASSUNG = \"" + v + "\";";
    const struct {
        const char* vorlage;
        std::string erwartet;
    } faelle[] = {
        {"// sw\nconst FASSUNG = \"alt\";\nself.x = FASSUNG;\n", "// sw\n" + zeile + "\nself.x = FASSUNG;\n"},
        // Longer names count too, indented lines do not; every matching line gets the same line.
        {"const FASSUNGEN = [];\n  const FASSUNG = 1;\nconst FASSUNG=2",
         zeile + "\n  const FASSUNG = 1;\n" + zeile},
        // CR LF: the replaced line loses its carriage return, the others keep it.
        {"a\r\nconst FASSUNG = 'x';\r\nb\r\n", "a\r\n" + zeile + "\nb\r\n"},
        {"kein Treffer\n\n", "kein Treffer\n\n"},
    };
    for (const auto& f : faelle) {
        schreiben(web / "sw.js", f.vorlage);
        auto a = holen();
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.koerper, f.erwartet) << f.vorlage;
        EXPECT_EQ(*a.kopf("content-type"), "text/javascript; charset=utf-8");
        EXPECT_EQ(*a.kopf("cache-control"), "no-cache");
    }
    // Only the three main files count.
    schreiben(web / "app-seite.html", "anders");
    schreiben(web / "sw.js", "const FASSUNG = 0;");
    EXPECT_EQ(holen().koerper, zeile);
    schreiben(web / "stil.css", "body{color:red}");
    EXPECT_NE(holen().koerper, zeile);
}

TEST_F(ServiceWorker, FehlendeUndKaputteDateien) {
    schreiben(web / "sw.js", "const FASSUNG = 0;");
    EXPECT_EQ(holen().koerper, "const FASSUNG = \"" + lib::sha256_hex("").substr(0, 12) + "\";");
    // A front-end file that is not UTF-8 counts with its bad bytes replaced.
    schreiben(web / "app.js", "a\xFF"
                              "b\xE2\x82");
    EXPECT_EQ(holen().koerper, "const FASSUNG = \"" +
                                   lib::sha256_hex("a\xEF\xBF\xBD"
                                                   "b\xEF\xBF\xBD")
                                       .substr(0, 12) +
                                   "\";");
    schreiben(web / "sw.js", "const FASSUNG = \"\xC3\";");
    auto a = holen();
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.koerper, "");
    fs::remove(web / "sw.js");
    EXPECT_EQ(holen().status, 404);
}

TEST(Utf8Ersetzend, TeileWerdenEinZeichen) {
    const struct {
        std::string ein, aus;
    } faelle[] = {
        {"ok ä", "ok ä"},
        {"\xE2\x82"
         "x",
         "\xEF\xBF\xBD"
         "x"},                                                    // cut-off sequence: one replacement
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong lead: each byte alone
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(lib::utf8_ersetzend(f.ein), f.aus);
}

class ServiceWorkerServer : public test::ServerTest {};

TEST_F(ServiceWorkerServer, EchteOberflaecheBisAufDieFassung) {
    const fs::path web =
        fs::canonical(fs::path(ZELTA_TESTDATEN) / ".." / ".." / ".." / "..") / "frontend" / "web";
    starten({{"ZELTA_OBERFLAECHE", web.string()}});
    auto a = test::anfrage(port, "GET", "/sw.js");
    ASSERT_EQ(a.status, 200);
    std::string vorlage = lesen(web / "sw.js");
    const std::string v =
        lib::sha256_hex(lesen(web / "app.js") + lesen(web / "index.html") + lesen(web / "stil.css"))
            .substr(0, 12);
    size_t anfang = vorlage.find("\nconst FASSUNG");
    ASSERT_NE(anfang, std::string::npos);
    size_t ende = vorlage.find('\n', anfang + 1);
    vorlage.replace(anfang + 1, ende - anfang - 1, "const FASSUNG = \"" + v + "\";");
    EXPECT_EQ(a.koerper, vorlage);
    EXPECT_EQ(a.kopf["content-type"], "text/javascript; charset=utf-8");
}

} // namespace
