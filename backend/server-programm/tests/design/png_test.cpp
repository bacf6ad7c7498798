// The PNG codec and the picture text of the design module against real peers: Debian's python3 with
// PIL writes the fixtures and gives the reference pixels, pngcheck and PIL read what the encoder
// wrote.
#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "basis/basis.hpp"
#include "design/png.hpp"
#include "design/pruefer.hpp"
#include "kind_hilfen.hpp"
#include "lib/lib.hpp"
#include "test_hilfen.hpp"

namespace {

using design::Rasterbild;

// Fixtures in every layout libpng delivers differently, each with the RGBA pixels it must give,
// worked out in python from the samples written (not read back through a decoder).
constexpr const char* FIXTUREN = R"PY(
import sys, os, struct, zlib
from PIL import Image
ziel = sys.argv[1]
def hexe(px):
    return ''.join('%02x%02x%02x%02x' % p for p in px)
def melden(name, w, h, px):
    assert len(px) == w * h
    print(name, w, h, hexe(px))
def chunk(typ, daten):
    return struct.pack('>I', len(daten)) + typ + daten + struct.pack('>I', zlib.crc32(typ + daten))
def roh_png(pfad, w, h, tiefe, farbtyp, zeilen, interlace=0):
    kopf = struct.pack('>IIBBBBB', w, h, tiefe, farbtyp, 0, 0, interlace)
    with open(pfad, 'wb') as f:
        f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', kopf) + chunk(b'IDAT', zlib.compress(zeilen)) + chunk(b'IEND', b''))

# 1-bit grey: every 0 black, every 1 white.
bits = [(x * 7 + y * 3) % 2 for y in range(5) for x in range(11)]
im = Image.new('1', (11, 5)); im.putdata([b * 255 for b in bits]); im.save(os.path.join(ziel, 'grau1.png'))
melden('grau1', 11, 5, [(255, 255, 255, 255) if b else (0, 0, 0, 255) for b in bits])

# Palette with a transparency chunk shorter than the palette: indexes beyond it stay opaque.
pal = [(10, 20, 30), (200, 100, 50), (0, 255, 0), (1, 2, 3)]
idx = [(x + 2 * y) % 4 for y in range(4) for x in range(6)]
im = Image.new('P', (6, 4)); im.putpalette([c for p in pal for c in p]); im.putdata(idx)
im.save(os.path.join(ziel, 'palette.png'), transparency=bytes([0, 128]))
alpha = [0, 128]
melden('palette', 6, 4, [pal[i] + ((alpha[i] if i < len(alpha) else 255),) for i in idx])

# Grey with a transparent grey value.
grau = [(x * 40 + y) % 256 for y in range(3) for x in range(7)]
im = Image.new('L', (7, 3)); im.putdata(grau); im.save(os.path.join(ziel, 'grau_trns.png'), transparency=80)
melden('grau_trns', 7, 3, [(g, g, g, 0 if g == 80 else 255) for g in grau])

# Grey with alpha and plain RGB, RGBA.
la = [((x * 30) % 256, (y * 70 + 5) % 256) for y in range(3) for x in range(5)]
im = Image.new('LA', (5, 3)); im.putdata(la); im.save(os.path.join(ziel, 'grau_alpha.png'))
melden('grau_alpha', 5, 3, [(g, g, g, a) for g, a in la])
rgb = [((x * 50) % 256, (y * 90) % 256, (x * y * 13) % 256) for y in range(4) for x in range(5)]
im = Image.new('RGB', (5, 4)); im.putdata(rgb); im.save(os.path.join(ziel, 'rgb.png'))
melden('rgb', 5, 4, [p + (255,) for p in rgb])
rgba = [((x * 50) % 256, (y * 90) % 256, 77, (x * 60 + y) % 256) for y in range(4) for x in range(5)]
im = Image.new('RGBA', (5, 4)); im.putdata(rgba); im.save(os.path.join(ziel, 'rgba.png'))
melden('rgba', 5, 4, rgba)

# 16-bit grey and 16-bit RGB: the high byte of each sample.
g16 = [(x * 5000 + y * 300 + 77) % 65536 for y in range(3) for x in range(6)]
im = Image.new('I;16', (6, 3)); im.putdata(g16); im.save(os.path.join(ziel, 'grau16.png'))
melden('grau16', 6, 3, [(v >> 8, v >> 8, v >> 8, 255) for v in g16])
w, h = 4, 3
s16 = [((x * 9000 + 255) % 65536, (y * 20000 + 1) % 65536, (x * y * 4000 + 128) % 65536) for y in range(h) for x in range(w)]
zeilen = b''.join(b'\x00' + b''.join(struct.pack('>HHH', *s16[y * w + x]) for x in range(w)) for y in range(h))
roh_png(os.path.join(ziel, 'rgb16.png'), w, h, 16, 2, zeilen)
melden('rgb16', w, h, [(r >> 8, g >> 8, b >> 8, 255) for r, g, b in s16])

# Adam7: the same RGB picture, stored in its seven passes.
w, h = 13, 9
px = [((x * 19) % 256, (y * 29) % 256, (x + y) * 7 % 256) for y in range(h) for x in range(w)]
daten = b''
for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]:
    spalten = list(range(x0, w, dx))
    if not spalten:
        continue
    for y in range(y0, h, dy):
        daten += b'\x00' + bytes(c for x in spalten for c in px[y * w + x])
roh_png(os.path.join(ziel, 'interlaced.png'), w, h, 8, 2, daten, interlace=1)
melden('interlaced', w, h, [p + (255,) for p in px])

# Animated: only the first frame counts.
a = Image.new('RGBA', (3, 2), (9, 8, 7, 255)); b = Image.new('RGBA', (3, 2), (200, 0, 0, 255))
a.save(os.path.join(ziel, 'animiert.png'), save_all=True, append_images=[b], duration=100, loop=0)
melden('animiert', 3, 2, [(9, 8, 7, 255)] * 6)

Image.new('RGB', (4, 4), (1, 2, 3)).save(os.path.join(ziel, 'bild.jpg'))
)PY";

std::string hex_bytes(std::string_view hex) {
    std::string aus(hex.size() / 2, '\0');
    for (size_t i = 0; i < aus.size(); ++i)
        aus[i] = static_cast<char>(basis::hex_wert(hex[2 * i]) * 16 + basis::hex_wert(hex[2 * i + 1]));
    return aus;
}

struct Fixtur {
    std::string name;
    uint32_t breite = 0;
    uint32_t hoehe = 0;
    std::string pixel;
};

class PngTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ordner_ = new test::TempOrdner;
        const auto lauf = test::python(FIXTUREN, {ordner_->pfad().string()});
        ASSERT_EQ(lauf.code, 0) << lauf.fehler;
        std::istringstream zeilen(lauf.aus);
        std::string hex;
        Fixtur f;
        while (zeilen >> f.name >> f.breite >> f.hoehe >> hex) {
            f.pixel = hex_bytes(hex);
            fixturen_->push_back(f);
        }
    }
    static void TearDownTestSuite() {
        delete ordner_;
        ordner_ = nullptr;
    }
    static std::string datei(const std::string& name) { return test::datei_lesen(ordner_->pfad() / name); }

    static inline test::TempOrdner* ordner_ = nullptr;
    static inline std::vector<Fixtur>* fixturen_ = new std::vector<Fixtur>;
};

std::string fehler_von(const std::variant<Rasterbild, std::string>& r) {
    return r.index() == 1 ? std::get<1>(r) : std::string("(gelesen)");
}

TEST_F(PngTest, JedeAnordnungKommtAlsRgba) {
    ASSERT_EQ(fixturen_->size(), 10u);
    for (const auto& f : *fixturen_) {
        SCOPED_TRACE(f.name);
        const auto r = design::png_lesen(datei(f.name + ".png"));
        ASSERT_EQ(r.index(), 0u) << fehler_von(r);
        const auto& bild = std::get<0>(r);
        EXPECT_EQ(bild.breite, f.breite);
        EXPECT_EQ(bild.hoehe, f.hoehe);
        ASSERT_EQ(bild.pixel.size(), size_t(f.breite) * f.hoehe * 4);
        EXPECT_EQ(basis::hex(bild.pixel), basis::hex(f.pixel));
    }
}

// Where a file ends or breaks decides the text: before the image data it is no PNG, inside it the
// PNG is damaged.
TEST_F(PngTest, FehlerTexte) {
    const std::string rgb = datei("rgb.png");
    const size_t idat = rgb.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    std::string crc_falsch = rgb;
    crc_falsch[idat + 6] = static_cast<char>(crc_falsch[idat + 6] ^ 0x55);
    struct Fall {
        const char* name;
        std::string bytes;
        const char* anfang;
    } faelle[] = {
        {"leer", "", "kein PNG: "},
        {"text", "Hallo, ich bin kein Bild.", "kein PNG: "},
        {"jpeg", datei("bild.jpg"), "kein PNG: "},
        {"nur Signatur", rgb.substr(0, 8), "kein PNG: "},
        {"im Kopf abgeschnitten", rgb.substr(0, 20), "kein PNG: "},
        {"vor den Bilddaten abgeschnitten", rgb.substr(0, idat), "kein PNG: "},
        {"in den Bilddaten abgeschnitten", rgb.substr(0, idat + 12), "PNG kaputt: "},
        {"Bilddaten verfälscht", crc_falsch, "PNG kaputt: "},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        const std::string text = fehler_von(design::png_lesen(f.bytes));
        EXPECT_EQ(text.rfind(f.anfang, 0), 0u) << text;
        EXPECT_GT(text.size(), std::string_view(f.anfang).size()) << "ohne Beschreibung";
    }
}

// A header of a few bytes decides the size, before a buffer exists: one byte beyond 64 MiB of RGBA
// is refused, the long thin pictures of a comparison are read whole.
TEST_F(PngTest, GroesseAusDemKopf) {
    const auto kopf = design_test::png_nur_kopf;
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{8192, 2049}, {2049, 8192}, {1000000, 1000000}}) {
        const std::string text = fehler_von(design::png_lesen(kopf(w, h)));
        EXPECT_TRUE(text.rfind("PNG zu groß: ", 0) == 0 || text.rfind("kein PNG: ", 0) == 0) << text;
        EXPECT_EQ(text.find("kaputt"), std::string::npos) << text;
    }
    EXPECT_EQ(fehler_von(design::png_lesen(kopf(8192, 2049))),
              "PNG zu groß: 8192 × 2049 Pixel, höchstens 64 MiB RGBA");
    using Masse = std::optional<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(design::png_masse(kopf(65535, 1)), Masse({65535, 1}));
    EXPECT_EQ(design::png_masse(datei("palette.png")), Masse({6, 4}));
    EXPECT_EQ(design::png_masse(datei("bild.jpg")), std::nullopt);
    EXPECT_EQ(design::png_masse(kopf(3, 3).substr(0, 23)), std::nullopt);

    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{65535, 1}, {1, 65535}, {8192, 2048}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        std::string pixel(size_t(w) * h * 4, '\0');
        pixel[pixel.size() - 4] = '\x7f';
        const std::string png = design::png_schreiben(w, h, pixel);
        if (w * h <= 65535) {
            EXPECT_LT(png.size(), 4096u);
        }
        const auto r = design::png_lesen(png);
        ASSERT_EQ(r.index(), 0u) << fehler_von(r);
        EXPECT_EQ(std::get<0>(r).breite, w);
        EXPECT_EQ(std::get<0>(r).hoehe, h);
        EXPECT_TRUE(std::get<0>(r).pixel == pixel);
    }
}

// The file as PIL reads it, and its IDAT chunks unpacked by python's zlib in one piece (which checks
// the stream's end and its Adler-32 sum, beyond the rows PIL needs): mode, size, chunks, unpacked
// bytes, SHA-256 of the pixels.
constexpr const char* LESEN = R"PY(
import sys, hashlib, struct, zlib
from PIL import Image
d = open(sys.argv[1], 'rb').read()
p, idat = 8, []
while p < len(d):
    n, typ = struct.unpack('>I4s', d[p:p + 8])
    if typ == b'IDAT':
        idat.append(d[p + 8:p + 8 + n])
    p += 12 + n
roh = zlib.decompress(b''.join(idat))
im = Image.open(sys.argv[1])
print(im.mode, im.size[0], im.size[1], len(idat), len(roh), hashlib.sha256(im.tobytes()).hexdigest())
)PY";

// What the encoder writes passes pngcheck and reads back the same in PIL and in the decoder: a
// small picture, one of noise whose rows go to zlib in several calls, and one of 16 MiB packed in
// three bands at once.
TEST_F(PngTest, SchreibenLiestSichGleich) {
    struct Fall {
        uint32_t w, h;
        bool rauschen;
        size_t idat;
    } faelle[] = {{37, 23, false, 1}, {300, 400, true, 1}, {2048, 2047, true, 3}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::to_string(f.w) + "x" + std::to_string(f.h));
        std::string pixel(size_t(f.w) * f.h * 4, '\0');
        uint32_t x = 2463534242u;
        for (size_t i = 0; i < pixel.size(); ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            pixel[i] = static_cast<char>(f.rauschen ? x >> 24 : (i * 131 + i / 97) % 256);
        }
        const std::string png = design::png_schreiben(f.w, f.h, pixel);
        const std::string pfad = ordner_->pfad() / "geschrieben.png";
        test::datei_schreiben(pfad, png);

        const auto check = test::ausfuehren("pngcheck", {pfad});
        EXPECT_EQ(check.code, 0) << check.aus << check.fehler;
        EXPECT_NE(check.aus.find(fmt::format("({}x{}, 32-bit RGB+alpha, non-interlaced", f.w, f.h)),
                  std::string::npos)
            << check.aus;

        const auto pil = test::python(LESEN, {pfad});
        ASSERT_EQ(pil.code, 0) << pil.fehler;
        EXPECT_EQ(pil.aus, fmt::format("RGBA {} {} {} {} {}\n", f.w, f.h, f.idat, size_t{f.h} * (f.w * 4 + 1),
                                       lib::sha256_hex(pixel)));

        const auto r = design::png_lesen(png);
        ASSERT_EQ(r.index(), 0u) << fehler_von(r);
        EXPECT_TRUE(std::get<0>(r).pixel == pixel);
    }
}

TEST(PngSchreiben, UnpassendeMasseGebenNichts) {
    EXPECT_EQ(design::png_schreiben(0, 5, ""), "");
    EXPECT_EQ(design::png_schreiben(5, 0, ""), "");
    EXPECT_EQ(design::png_schreiben(2, 2, std::string(15, 'a')), "");
    EXPECT_EQ(design::png_schreiben(2, 2, std::string(17, 'a')), "");
    EXPECT_NE(design::png_schreiben(2, 2, std::string(16, 'a')), "");
}

TEST(BildPruefen, Base64Streng) {
    const std::string png("\x89PNG\r\n\x1a\n\x00\x01", 10);
    const std::string b64 = basis::base64(png);
    ASSERT_EQ(b64, "iVBORw0KGgoAAQ==");
    for (const std::string& text : {b64, "data:image/png;base64," + b64, " \n" + b64 + "\t ",
                                    "\u2003" + b64 + "\u3000", "data:x;base64," + b64 + "\r\n"}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(design::bild_pruefen(text) == png);
    }
    const std::string schlechte[] = {
        "iVBORw0KGgoAAQ",       // no padding
        "iVBORw0KGgoAAQ=",      // wrong padding
        "iVBORw0K\nGgoAAQ==",   // line break inside
        "iVBORw0K GgoAAQ==",    // blank inside
        "iVBORw0KGgoAAR==",     // leftover bits set
        "iVBORw0KGgoAA-==",     // URL alphabet
        "iVBORw0KGgoAAQ==iVBO", // data after the padding
        "data:image/png;base64,iVBORw0KGgoAAQ=\n=",
        "base64,base64," + b64, // only the first marker is cut off
    };
    for (const auto& s : schlechte) {
        SCOPED_TRACE(s);
        try {
            design::bild_pruefen(s);
            ADD_FAILURE() << "angenommen";
        } catch (const lib::Fehler& f) {
            EXPECT_EQ(f.status, 400);
            EXPECT_STREQ(f.kennung, "bild_ungueltig");
            EXPECT_EQ(f.meldung, "Bild ist kein gültiges Base64.");
        }
    }
}

} // namespace
