// The PDF of screen pictures: every object a byte block in a list, the file assembled in one pass
// that records the offsets for the cross-reference table. Helvetica is a standard font, so nothing
// is embedded.
#include "design/ausgabe.hpp"

#include <unicode/utf8.h>
#include <zlib.h>

#include <fmt/format.h>

namespace design {

namespace {

// The caption as the bytes of a PDF literal string in WinAnsi.
std::string winansi(std::string_view text) {
    std::string aus;
    aus.reserve(text.size());
    int32_t i = 0;
    const auto laenge = static_cast<int32_t>(text.size());
    while (i < laenge) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, laenge, c);
        switch (c) {
        case 0x2013:
            aus += '\x96';
            break;
        case 0x2014:
            aus += '\x97';
            break;
        case 0x201C:
            aus += '\x93';
            break;
        case 0x201D:
            aus += '\x94';
            break;
        case 0x201E:
            aus += '\x84';
            break;
        case 0x2022:
            aus += '\x95';
            break;
        case 0x20AC:
            aus += '\x80';
            break;
        case '(':
        case ')':
        case '\\':
            aus += '\\';
            aus += static_cast<char>(c);
            break;
        default:
            aus += c >= 0 && c <= 0xFF ? static_cast<char>(c) : '?';
        }
    }
    return aus;
}

// One zlib stream at level 6; empty when the compressor fails.
std::string packen(const std::string& roh) {
    uLongf laenge = compressBound(static_cast<uLong>(roh.size()));
    std::string aus(laenge, '\0');
    if (compress2(reinterpret_cast<Bytef*>(aus.data()), &laenge, reinterpret_cast<const Bytef*>(roh.data()),
                  static_cast<uLong>(roh.size()), 6) != Z_OK)
        return {};
    aus.resize(laenge);
    return aus;
}

std::string strom(std::string_view kopf, std::string_view daten) {
    std::string s;
    s.reserve(kopf.size() + daten.size() + 20);
    s += kopf;
    s += "\nstream\n";
    s += daten;
    s += "\nendstream";
    return s;
}

} // namespace

std::string rgb_auf_weiss(std::string_view pixel) {
    std::string aus(pixel.size() / 4 * 3, '\0');
    const auto* p = reinterpret_cast<const uint8_t*>(pixel.data());
    auto* z = reinterpret_cast<uint8_t*>(aus.data());
    for (size_t i = 0; i + 4 <= pixel.size(); i += 4, p += 4, z += 3) {
        const uint32_t a = p[3];
        for (int k = 0; k < 3; ++k)
            z[k] = static_cast<uint8_t>((p[k] * a + (255 - a) * 255) / 255);
    }
    return aus;
}

std::string bilder_pdf(std::string_view titel, const std::vector<BildSeite>& bilder) {
    std::vector<std::string> objekte(3);
    objekte[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
    std::string kinder;
    for (const auto& [name, bild] : bilder) {
        const std::string daten = packen(rgb_auf_weiss(bild.pixel));
        objekte.push_back(
            strom(fmt::format("<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace "
                              "/DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length {} >>",
                              bild.breite, bild.hoehe, daten.size()),
                  daten));
        const double w = bild.breite * 0.75, h = bild.hoehe * 0.75;
        const std::string inhalt =
            fmt::format("q {:.2f} 0 0 {:.2f} 0 0 cm /Im1 Do Q\nBT /F1 14 Tf 16 {:.2f} Td (", w, h, h + 12) +
            winansi(fmt::format("{} – {}", titel, name)) + ") Tj ET";
        objekte.push_back(strom(fmt::format("<< /Length {} >>", inhalt.size()), inhalt));
        const size_t bild_nr = objekte.size() - 1, inhalt_nr = objekte.size();
        objekte.push_back(
            fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] /Resources << "
                        "/Font << /F1 3 0 R >> /XObject << /Im1 {} 0 R >> >> /Contents {} 0 R >>",
                        w, h + 36, bild_nr, inhalt_nr));
        if (!kinder.empty())
            kinder += ' ';
        kinder += fmt::format("{} 0 R", objekte.size());
    }
    objekte[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objekte[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kinder, bilder.size());

    size_t summe = 64 + objekte.size() * 40;
    for (const auto& o : objekte)
        summe += o.size();
    std::string aus;
    aus.reserve(summe);
    aus += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> offsets;
    offsets.reserve(objekte.size());
    for (size_t i = 0; i < objekte.size(); ++i) {
        offsets.push_back(aus.size());
        aus += fmt::format("{} 0 obj\n", i + 1);
        aus += objekte[i];
        aus += "\nendobj\n";
    }
    const size_t xref = aus.size();
    aus += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objekte.size() + 1);
    for (size_t o : offsets)
        aus += fmt::format("{:010} 00000 n \n", o);
    aus +=
        fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objekte.size() + 1, xref);
    return aus;
}

} // namespace design
