// Decoding two 1920 × 1080 screen pictures (a draft and its built page, as the hand-over comparison
// gets them) with the design module's PNG decoder, against python3-pil decoding the same pair in the
// same run, and the whole comparison (both decoded, compared, the three-panel picture encoded)
// against the same figure of PIL. Both sides decode from bytes in memory; the median of the rounds
// counts.
// Run: design_bild_bench [runden]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "design/inhalt.hpp"
#include "design/png.hpp"
#include "kind_hilfen.hpp"
#include "test_hilfen.hpp"

namespace {

using Uhr = std::chrono::steady_clock;

// Two screen-like pictures: bars, cards, text lines and a photo-like area; the second moves a card
// and changes a colour, as a built page differs from its draft. PIL writes them at its standard
// compression.
constexpr const char* BILDER = R"PY(
import sys, random
from PIL import Image, ImageDraw
def bild(pfad, verschiebung, akzent):
    random.seed(7)
    im = Image.new('RGB', (1920, 1080), (247, 247, 248))
    d = ImageDraw.Draw(im)
    d.rectangle([0, 0, 1920, 64], fill=akzent)
    for zeile in range(4):
        for spalte in range(5):
            x = 40 + spalte * 372 + (verschiebung if zeile == 1 else 0)
            y = 100 + zeile * 240
            d.rounded_rectangle([x, y, x + 340, y + 210], radius=12, fill=(255, 255, 255), outline=(226, 226, 230))
            for t in range(6):
                d.text((x + 16, y + 16 + t * 28), 'Zeile %d mit etwas Text %d' % (t, random.randint(0, 99999)), fill=(13, 13, 15))
    for y in range(1040, 1080):
        for x in range(0, 1920, 2):
            im.putpixel((x, y), (random.randint(0, 255), random.randint(0, 255), random.randint(0, 255)))
    im.save(pfad)
bild(sys.argv[1], 0, (29, 111, 209))
bild(sys.argv[2], 24, (35, 128, 74))
)PY";

constexpr const char* PIL_ZEIT = R"PY(
import sys, io, time
from PIL import Image
a = open(sys.argv[1], 'rb').read(); b = open(sys.argv[2], 'rb').read(); runden = int(sys.argv[3])
def median(f):
    z = []
    for _ in range(runden):
        t = time.perf_counter(); f(); z.append(time.perf_counter() - t)
    z.sort(); return z[len(z) // 2] * 1000
def laden():
    for d in (a, b):
        im = Image.open(io.BytesIO(d)); im.load()
def rgba():
    for d in (a, b):
        Image.open(io.BytesIO(d)).convert('RGBA')
laden(); rgba()
print('%.3f %.3f' % (median(laden), median(rgba)))
)PY";

} // namespace

int main(int argc, char** argv) {
    const int runden = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    test::TempOrdner ordner;
    const std::string a = ordner / "entwurf.png", b = ordner / "gebaut.png";
    const auto erzeugt = test::python(BILDER, {a, b});
    if (erzeugt.code != 0) {
        std::fprintf(stderr, "Bilder: %s\n", erzeugt.fehler.c_str());
        return 1;
    }
    const std::string da = test::datei_lesen(a), db = test::datei_lesen(b);

    // The median of the rounds in milliseconds, two rounds to warm up; false when a picture was not read.
    const auto median = [&](bool vergleichen, double& ms) {
        std::vector<double> zeiten;
        for (int r = 0; r < runden + 2; ++r) {
            const auto t = Uhr::now();
            const auto ra = design::png_lesen(da);
            const auto rb = design::png_lesen(db);
            if (ra.index() != 0 || rb.index() != 0)
                return false;
            size_t bild = 0;
            if (vergleichen)
                bild = design::bilder_vergleichen(std::get<0>(ra), std::get<0>(rb)).bild.size();
            const double dauer = std::chrono::duration<double, std::milli>(Uhr::now() - t).count();
            if (vergleichen && bild == 0)
                return false;
            if (r >= 2)
                zeiten.push_back(dauer);
        }
        std::sort(zeiten.begin(), zeiten.end());
        ms = zeiten[zeiten.size() / 2];
        return true;
    };
    double eigen = 0, vergleich = 0;
    if (!median(false, eigen) || !median(true, vergleich)) {
        std::fprintf(stderr, "nicht gelesen\n");
        return 1;
    }

    const auto pil = test::python(PIL_ZEIT, {a, b, std::to_string(runden)});
    double pil_laden = 0, pil_rgba = 0;
    if (pil.code != 0 || std::sscanf(pil.aus.c_str(), "%lf %lf", &pil_laden, &pil_rgba) != 2) {
        std::fprintf(stderr, "PIL: %s\n", pil.fehler.c_str());
        return 1;
    }
    fmt::print("zwei 1920x1080-PNGs ({} + {} Bytes), Median aus {} Runden\n", da.size(), db.size(), runden);
    fmt::print("  design::png_lesen (RGBA):        {:8.3f} ms\n", eigen);
    fmt::print("  PIL Image.load (RGB):            {:8.3f} ms   Verhältnis {:.2f}\n", pil_laden,
               eigen / pil_laden);
    fmt::print("  PIL convert('RGBA'):             {:8.3f} ms   Verhältnis {:.2f}\n", pil_rgba,
               eigen / pil_rgba);
    fmt::print("  gelesen + verglichen + kodiert:  {:8.3f} ms   Verhältnis {:.2f} zu PIL Image.load\n",
               vergleich, vergleich / pil_laden);
    return 0;
}
