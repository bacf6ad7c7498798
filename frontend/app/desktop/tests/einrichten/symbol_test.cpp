// The app icon: pixels of the rendering at the sizes the app uses, the path reader's rules, and the
// icon file read back by an independent reader (Pillow).
#include "einrichten/einrichten.hpp"
#include "symbol/symbol.hpp"

#include "einrichten_hilfen.hpp"

#include <array>

namespace {

using namespace desktop;

std::array<int, 4> pixel(const std::vector<uint8_t>& bild, uint32_t n, uint32_t x, uint32_t y) {
    const uint8_t* p = &bild[(static_cast<size_t>(y) * n + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(Symbol, PixelDerGroessen) {
    struct Fall {
        uint32_t n, x, y;
        std::array<int, 4> farbe;
    } faelle[] = {
        {32, 0, 0, {0, 0, 0, 0}},         // outside the rounded corner
        {32, 16, 2, {21, 24, 27, 255}},   // the square
        {16, 8, 5, {140, 196, 236, 255}}, // the glyph
        {64, 32, 20, {140, 196, 236, 255}},
    };
    for (const auto& f : faelle) {
        auto bild = symbol::rastern(f.n);
        ASSERT_EQ(bild.size(), static_cast<size_t>(f.n) * f.n * 4);
        EXPECT_EQ(pixel(bild, f.n, f.x, f.y), f.farbe) << f.n << " " << f.x << "," << f.y;
    }
    EXPECT_TRUE(symbol::rastern(0).empty());
    EXPECT_EQ(symbol::rastern(256).size(), 262144u);
}

TEST(Symbol, PfadRegeln) {
    // Fewer than three points draw nothing; a curve's numbers are skipped, its straight parts stay.
    EXPECT_TRUE(symbol::pfad_lesen("M1 1L5 5Z").empty());
    auto mit_kurve = symbol::pfad_lesen("M0 0 C 1 2 3 4 5 6 L10 0 L10 10Z");
    ASSERT_EQ(mit_kurve.size(), 1u);
    ASSERT_EQ(mit_kurve[0].size(), 3u);
    EXPECT_FLOAT_EQ(mit_kurve[0][1].x, 10);
    // Numbers after M count as L; a minus and a second point begin new numbers.
    auto dicht = symbol::pfad_lesen("M1-2.5.5 3 4");
    ASSERT_EQ(dicht.size(), 1u);
    EXPECT_FLOAT_EQ(dicht[0][0].y, -2.5f);
    EXPECT_FLOAT_EQ(dicht[0][1].x, 0.5f);
    EXPECT_FLOAT_EQ(dicht[0][1].y, 3);
    EXPECT_FLOAT_EQ(dicht[0][2].x, 4);
    EXPECT_FLOAT_EQ(dicht[0][2].y, 0); // the missing last number counts as 0
    EXPECT_EQ(symbol::farbe_lesen("#fff"), (std::array<uint8_t, 3>{255, 255, 255}));
    EXPECT_EQ(symbol::farbe_lesen("##8cc4ec"), (std::array<uint8_t, 3>{140, 196, 236}));
    EXPECT_EQ(symbol::farbe_lesen("#12zz"), (std::array<uint8_t, 3>{0x12, 0, 0}));
}

TEST(Symbol, LeinwandOhneViewBox) {
    // Without a viewBox, or with only two numbers, the canvas is 32 units wide: a square path over
    // the left half covers exactly the left half of the pixels.
    for (const char* svg : {"<svg x=\"1\"><path d=\"M0 0H16V32H0Z\" fill=\"#f00\"/></svg>",
                            "<svg viewBox=\"0 0\"><path d=\"M0 0H16V32H0Z\" fill=\"#f00\"/></svg>"}) {
        auto bild = symbol::rastern_text(svg, 8);
        EXPECT_EQ(pixel(bild, 8, 3, 4), (std::array<int, 4>{255, 0, 0, 255})) << svg;
        EXPECT_EQ(pixel(bild, 8, 4, 4), (std::array<int, 4>{0, 0, 0, 0})) << svg;
    }
}

TEST(Symbol, IcoDateiMitPillowGelesen) {
    std::string ico = einrichten::ico_datei();
    ASSERT_EQ(ico.size(), 285478u);
    EXPECT_EQ(einrichten::ico_bild(16).size(), 40u + 1024 + 64);
    EXPECT_EQ(einrichten::ico_bild(256).size(), 40u + 262144 + 8192);
    testhilfe::TempOrdner t;
    testhilfe::schreiben(t.pfad() / "zelta-os.ico", ico);
    auto r = testhilfe::ausfuehren(
        "/usr/bin/python3",
        {"-c",
         "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nprint(sorted(im.info['sizes']))\n"
         "im.size = (32, 32)\nim = im.convert('RGBA')\nprint(im.getpixel((16, 2)), im.getpixel((0, 0)))",
         (t.pfad() / "zelta-os.ico").string()});
    ASSERT_EQ(r.code, 0) << r.fehler;
    EXPECT_EQ(r.aus, "[(16, 16), (32, 32), (48, 48), (256, 256)]\n(21, 24, 27, 255) (0, 0, 0, 0)\n");
}

} // namespace
