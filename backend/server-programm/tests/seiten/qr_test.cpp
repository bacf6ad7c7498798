#include <gtest/gtest.h>

#include "seiten/qr_lesen.hpp"
#include "seiten/seiten.hpp"
#include "test_hilfen.hpp"

namespace {

TEST(Qr, RundreiseDurchUnabhaengigenLeser) {
    test::TempOrdner ordner;
    const std::string texte[] = {
        "",
        "1234567890123456789",        // digits only, still byte mode
        "HTTPS://ZELTA.EXAMPLE/APPS", // the alphanumeric set
        "https://zelta.example/apps",
        "Grüße aus Köln – ÄÖÜ ß € 😀", // UTF-8, several bytes a sign
        std::string(17, 'a'),         // last of version 1
        std::string(18, 'b'),         // first of version 2
        std::string(32, 'c'),
        std::string(33, 'd'),
        std::string(53, 'e'),
        std::string(54, 'f'),
        "https://192.168.178.20:3040/" + std::string(50, 'x'), // 78 bytes, the largest
    };
    for (const auto& text : texte) {
        auto bild = ordner / "qr.pgm";
        test::qr_bild_schreiben(qr::svg(text), bild);
        EXPECT_EQ(test::qr_lesen(bild), text) << text;
    }
}

TEST(Qr, VersionNachBytelaenge) {
    const struct {
        size_t bytes;
        size_t module; // 0: no symbol
    } faelle[] = {{0, 21}, {17, 21}, {18, 25}, {32, 25}, {33, 29}, {53, 29}, {54, 33}, {78, 33}, {79, 0}};
    for (const auto& f : faelle) {
        auto matrix = qr::kodieren(std::string(f.bytes, 'z'));
        if (f.module == 0) {
            EXPECT_FALSE(matrix) << f.bytes;
            EXPECT_EQ(qr::svg(std::string(f.bytes, 'z')), "");
            continue;
        }
        ASSERT_TRUE(matrix) << f.bytes;
        EXPECT_EQ(matrix->size(), f.module) << f.bytes;
        for (const auto& zeile : *matrix)
            EXPECT_EQ(zeile.size(), f.module);
    }
    // Bytes count, not characters: 20 umlauts are 40 bytes.
    EXPECT_EQ(qr::kodieren("ääääääääääääääääääää")->size(), 29u);
}

TEST(Qr, FormatImmerStufeLMaske0) {
    // Both copies of the format word read 111011111000100 whatever the content.
    for (const std::string& text :
         {std::string("a"), std::string("https://zelta.example/apps"), std::string(70, '9')}) {
        auto m = *qr::kodieren(text);
        const int n = static_cast<int>(m.size());
        std::string oben, zweite;
        for (int i = 0; i <= 5; ++i)
            oben += m[8][i] ? '1' : '0';
        oben += m[8][7] ? '1' : '0';
        oben += m[8][8] ? '1' : '0';
        oben += m[7][8] ? '1' : '0';
        for (int i = 5; i >= 0; --i)
            oben += m[i][8] ? '1' : '0';
        for (int i = n - 1; i >= n - 7; --i)
            zweite += m[i][8] ? '1' : '0';
        for (int i = n - 8; i < n; ++i)
            zweite += m[8][i] ? '1' : '0';
        EXPECT_EQ(oben, "111011111000100") << text;
        EXPECT_EQ(zweite, "111011111000100") << text;
        EXPECT_TRUE(m[n - 8][8]) << "dunkles Modul";
    }
}

TEST(Qr, SvgAufbau) {
    auto svg = qr::svg(std::string(24, 'q'));
    EXPECT_TRUE(
        svg.starts_with(R"(<svg class="qr" role="img" aria-label="QR-Code" viewBox="0 0 33 33" )"
                        R"(shape-rendering="crispEdges"><rect width="33" height="33" class="qr-grund"/>)"
                        R"(<path d="M4,4h1v1h-1zM5,4h1v1h-1z)"))
        << svg;
    EXPECT_TRUE(svg.ends_with(R"(" class="qr-modul"/></svg>)"));
}

} // namespace
