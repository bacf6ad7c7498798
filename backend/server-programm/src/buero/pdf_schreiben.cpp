// The minimal PDF writer: A4 pages in Helvetica and Helvetica-Bold (WinAnsiEncoding), lines
// wrapped by counting characters, one uncompressed content stream per page, objects, the
// cross-reference table and the trailer assembled by hand. It needs no PDF library.
#include <fmt/format.h>

#include "buero/buero.hpp"
#include "buero/listen.hpp"
#include "buero/unicode.hpp"
#include "lib/lib.hpp"

namespace buero {

namespace {

// Joins the cells of a table row inside one line and splits them again when it is drawn.
constexpr std::string_view zellmarke = " \x01 ";

std::string ohne_sterne(std::string_view z) {
    std::string aus;
    for (size_t i = 0; i < z.size(); ++i) {
        if (z.compare(i, 2, "**") == 0) {
            ++i;
            continue;
        }
        aus.push_back(z[i]);
    }
    return aus;
}

// One character in WinAnsiEncoding; characters it lacks become "?".
void win_ansi_anhaengen(std::string& aus, char32_t c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
        if (c == '(' || c == ')' || c == '\\')
            aus.push_back('\\');
        aus.push_back(static_cast<char>(c));
        return;
    }
    static constexpr std::pair<char32_t, char> tabelle[] = {
        {0x20AC, '\x80'}, {0x201A, '\x82'}, {0x201E, '\x84'}, {0x2026, '\x85'},
        {0x2018, '\x91'}, {0x2019, '\x92'}, {0x201C, '\x93'}, {0x201D, '\x94'},
        {0x2022, '\x95'}, {0x2013, '\x96'}, {0x2014, '\x97'}};
    for (const auto& [zeichen, byte] : tabelle)
        if (zeichen == c) {
            aus.push_back(byte);
            return;
        }
    aus.push_back('?');
}

bool nur_trennstriche(std::string_view s) {
    return s.find_first_not_of("-:") == std::string_view::npos;
}

} // namespace

void pdf_absatz(std::vector<PdfZeile>& zeilen, bool fett, int groesse, std::string_view text) {
    const size_t grenze = groesse < 11 ? 95 : 70;
    std::string zeile;
    size_t laenge = 0;
    for (auto& wort : woerter(text)) {
        const size_t n = code_punkte(wort).size();
        if (laenge > 0 && laenge + 1 + n > grenze) {
            zeilen.push_back({groesse, fett, std::move(zeile)});
            zeile.clear();
            laenge = 0;
        }
        if (laenge > 0) {
            zeile.push_back(' ');
            ++laenge;
        }
        zeile += wort;
        laenge += n;
    }
    if (laenge > 0)
        zeilen.push_back({groesse, fett, std::move(zeile)});
}

std::string pdf_aus_text(const std::string& titel, const std::string& text,
                         const std::vector<ExportQuelle>& quellen) {
    std::vector<PdfZeile> liste;
    liste.push_back({16, true, titel});
    liste.push_back({10, false, ""});
    for (std::string_view roh : textzeilen(text)) {
        const std::string z = ohne_sterne(lib::trimmen_unicode(roh));
        if (z.empty())
            continue;
        const std::string_view s = z;
        if (s.starts_with("### "))
            pdf_absatz(liste, true, 12, s.substr(4));
        else if (s.starts_with("## "))
            pdf_absatz(liste, true, 12, s.substr(3));
        else if (s.starts_with("# "))
            pdf_absatz(liste, true, 12, s.substr(2));
        else if (s.starts_with("- ") || s.starts_with("* "))
            pdf_absatz(liste, false, 10, fmt::format("• {}", s.substr(2)));
        else if (s.starts_with("|")) {
            std::vector<std::string> teile;
            size_t pos = 0;
            while (pos <= s.size()) {
                size_t ende = s.find('|', pos);
                if (ende == std::string_view::npos)
                    ende = s.size();
                std::string teil = lib::trimmen_unicode(s.substr(pos, ende - pos));
                if (!teil.empty())
                    teile.push_back(std::move(teil));
                pos = ende + 1;
            }
            bool trenner = true;
            for (const auto& t : teile)
                trenner = trenner && nur_trennstriche(t);
            if (trenner)
                continue;
            std::string zeile;
            for (size_t i = 0; i < teile.size(); ++i) {
                if (i)
                    zeile += zellmarke;
                zeile += teile[i];
            }
            pdf_absatz(liste, false, 10, zeile);
        } else
            pdf_absatz(liste, false, 10, s);
    }
    if (!quellen.empty()) {
        pdf_absatz(liste, true, 12, "Quellen");
        for (const auto& q : quellen)
            pdf_absatz(liste, false, 10, fmt::format("[{}] {} – {}", q.nr, q.titel, q.url));
    }

    // Page layout: A4, left edge 56, the cursor from 786 down to the lowest baseline 56.
    std::vector<std::string> seiten;
    std::string strom;
    int y = 786;
    for (const auto& z : liste) {
        if (y - (z.groesse + 5) < 56) {
            seiten.push_back(std::move(strom));
            strom.clear();
            y = 786;
        }
        y -= z.groesse + 5;
        std::string_view rest = z.text;
        for (int i = 0;; ++i) {
            const size_t marke = rest.find(zellmarke);
            const std::string_view stueck = rest.substr(0, marke);
            strom += fmt::format("BT /{} {} Tf {} {} Td (", z.fett ? "F2" : "F1", z.groesse, 56 + 130 * i, y);
            for (char32_t c : code_punkte(stueck))
                win_ansi_anhaengen(strom, c);
            strom += ") Tj ET\n";
            if (marke == std::string_view::npos)
                break;
            rest.remove_prefix(marke + zellmarke.size());
        }
    }
    seiten.push_back(std::move(strom));

    // Objects: 1 catalog, 2 page tree, 3 and 4 fonts, then per page its page and its content.
    std::vector<std::string> objekte;
    objekte.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kinder;
    for (const auto& v : pdf_seitenverweise(0, static_cast<int64_t>(seiten.size()))) {
        if (!kinder.empty())
            kinder.push_back(' ');
        kinder += v;
    }
    objekte.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kinder, seiten.size()));
    objekte.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    objekte.push_back(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
    for (size_t k = 0; k < seiten.size(); ++k) {
        objekte.push_back(
            fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font "
                        "<< /F1 3 0 R /F2 4 0 R >> >> /Contents {} 0 R >>",
                        6 + 2 * k));
        objekte.push_back(
            fmt::format("<< /Length {} >>\nstream\n{}\nendstream", seiten[k].size(), seiten[k]));
    }
    std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<size_t> stellen;
    for (size_t i = 0; i < objekte.size(); ++i) {
        stellen.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objekte[i]);
    }
    const size_t xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objekte.size() + 1);
    for (size_t s : stellen)
        pdf += fmt::format("{:010} 00000 n \n", s);
    pdf +=
        fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objekte.size() + 1, xref);
    return pdf;
}

} // namespace buero
