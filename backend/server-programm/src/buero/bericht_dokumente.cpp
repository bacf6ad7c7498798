// The documents of a research report: HTML page, Word package and PDF, all built in memory.

#include <fmt/format.h>

#include "buero/buero.hpp"
#include "buero/docx.hpp"
#include "buero/ooxml.hpp"
#include "buero/paket.hpp"
#include "lib/lib.hpp"

namespace buero {

namespace {

std::vector<std::string> zeilen(std::string_view text) {
    std::vector<std::string> aus;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t ende = text.find('\n', pos);
        if (ende == std::string_view::npos)
            ende = text.size();
        std::string z(text.substr(pos, ende - pos));
        if (!z.empty() && z.back() == '\r')
            z.pop_back();
        aus.push_back(std::move(z));
        pos = ende + 1;
    }
    return aus;
}

using docx::ohne_sterne;

// Level of a Markdown heading ("# " to "###### "), else 0; `rest` gets its text.
int ueberschrift(std::string_view z, std::string_view& rest) {
    size_t n = 0;
    while (n < z.size() && z[n] == '#')
        ++n;
    if (n == 0 || n > 6 || n >= z.size() || z[n] != ' ')
        return 0;
    rest = lib::trimmen(z.substr(n + 1));
    return static_cast<int>(n);
}

// ---------------------------------------------------------------- PDF

// UTF-8 to WinAnsi (CP-1252); characters it lacks become "?".
std::string win_ansi(std::string_view text) {
    std::string aus;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = c;
        size_t n = 1;
        if (c >= 0xC0 && c < 0xE0 && i + 1 < text.size()) {
            cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
            n = 2;
        } else if (c >= 0xE0 && c < 0xF0 && i + 2 < text.size()) {
            cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            n = 3;
        } else if (c >= 0xF0 && i + 3 < text.size()) {
            cp = 0x10000;
            n = 4;
        } else if (c >= 0x80) {
            cp = '?';
        }
        i += n;
        if (cp == '\t')
            cp = ' ';
        if (cp < 0x20)
            continue;
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            aus.push_back(static_cast<char>(cp));
            continue;
        }
        switch (cp) {
        case 0x20AC:
            aus.push_back('\x80');
            break;
        case 0x201A:
            aus.push_back('\x82');
            break;
        case 0x201E:
            aus.push_back('\x84');
            break;
        case 0x2026:
            aus.push_back('\x85');
            break;
        case 0x2022:
            aus.push_back('\x95');
            break;
        case 0x2013:
            aus.push_back('\x96');
            break;
        case 0x2014:
            aus.push_back('\x97');
            break;
        case 0x2018:
            aus.push_back('\x91');
            break;
        case 0x2019:
            aus.push_back('\x92');
            break;
        case 0x201C:
            aus.push_back('\x93');
            break;
        case 0x201D:
            aus.push_back('\x94');
            break;
        default:
            aus.push_back('?');
        }
    }
    return aus;
}

std::string pdf_text_maskieren(std::string_view t) {
    std::string aus;
    for (char c : t) {
        if (c == '(' || c == ')' || c == '\\')
            aus.push_back('\\');
        aus.push_back(c);
    }
    return aus;
}

struct PdfZeile {
    std::string text; // WinAnsi
    bool fett = false;
    double groesse = 10;
};

// Long lines are broken at blanks so that they stay on the page (about half an em per character).
void umbrechen(std::vector<PdfZeile>& aus, const PdfZeile& z) {
    const size_t breite = static_cast<size_t>(495.0 / (z.groesse * 0.5));
    std::string_view rest = z.text;
    while (rest.size() > breite) {
        size_t schnitt = rest.rfind(' ', breite);
        if (schnitt == std::string_view::npos || schnitt == 0)
            schnitt = breite;
        aus.push_back({std::string(rest.substr(0, schnitt)), z.fett, z.groesse});
        rest.remove_prefix(schnitt);
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
    }
    aus.push_back({std::string(rest), z.fett, z.groesse});
}

} // namespace

std::string pdf_aus_text(const std::string& titel, const std::string& text,
                         const std::vector<ExportQuelle>& quellen) {
    std::vector<PdfZeile> alle;
    umbrechen(alle, {win_ansi(titel), true, 16});
    alle.push_back({"", false, 10});
    for (const auto& z : zeilen(text)) {
        std::string_view rest;
        if (ueberschrift(z, rest))
            umbrechen(alle, {win_ansi(ohne_sterne(rest)), true, 12});
        else
            umbrechen(alle, {win_ansi(ohne_sterne(z)), false, 10});
    }
    if (!quellen.empty()) {
        umbrechen(alle, {"Quellen", true, 12});
        for (const auto& q : quellen)
            umbrechen(alle, {win_ansi(fmt::format("[{}] {} – {}", q.nr, q.titel, q.url)), false, 10});
    }
    // Pages of content streams, top margin 50, bottom margin 50.
    std::vector<std::string> seiten;
    std::string strom;
    double y = 792;
    for (const auto& z : alle) {
        const double hoehe = z.groesse * 1.4;
        if (y - hoehe < 50 && !strom.empty()) {
            seiten.push_back(std::move(strom));
            strom.clear();
            y = 792;
        }
        y -= hoehe;
        if (!z.text.empty())
            strom += fmt::format("BT /{} {} Tf 50 {:.1f} Td ({}) Tj ET\n", z.fett ? "F2" : "F1", z.groesse, y,
                                 pdf_text_maskieren(z.text));
    }
    seiten.push_back(std::move(strom));

    // Objects: 1 catalog, 2 pages, 3 and 4 fonts, then per page its page and content object.
    std::vector<std::string> objekte;
    objekte.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kinder;
    for (size_t i = 0; i < seiten.size(); ++i)
        kinder += fmt::format("{}{} 0 R", i ? " " : "", 5 + 2 * i);
    objekte.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kinder, seiten.size()));
    objekte.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    objekte.push_back(
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
    for (size_t i = 0; i < seiten.size(); ++i) {
        objekte.push_back(
            fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font "
                        "<< /F1 3 0 R /F2 4 0 R >> >> /Contents {} 0 R >>",
                        6 + 2 * i));
        objekte.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", seiten[i].size(), seiten[i]));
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

namespace exportieren {

bool web_adresse(std::string_view url) {
    auto beginnt = [&](std::string_view p) {
        if (url.size() < p.size())
            return false;
        for (size_t i = 0; i < p.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != p[i])
                return false;
        }
        return true;
    };
    return beginnt("http://") || beginnt("https://");
}

namespace {

// Escaped inline text: "**" pairs to strong, citation markers "[n]" (1 to 3 digits) to links.
std::string inline_html(std::string_view z) {
    std::string aus;
    bool fett = false;
    size_t i = 0;
    auto offen_sterne = [&](size_t ab) { return z.find("**", ab) != std::string_view::npos; };
    while (i < z.size()) {
        if (z.compare(i, 2, "**") == 0 && (fett || offen_sterne(i + 2))) {
            aus += fett ? "</strong>" : "<strong>";
            fett = !fett;
            i += 2;
            continue;
        }
        if (z[i] == '[') {
            size_t j = i + 1;
            while (j < z.size() && j - i <= 3 && z[j] >= '0' && z[j] <= '9')
                ++j;
            if (j > i + 1 && j - i - 1 <= 3 && j < z.size() && z[j] == ']') {
                std::string n(z.substr(i + 1, j - i - 1));
                aus += fmt::format("<a class=\"beleg\" href=\"#q-{0}\">[{0}]</a>", n);
                i = j + 1;
                continue;
            }
        }
        size_t naechst = i + 1;
        while (naechst < z.size() && z[naechst] != '[' && z[naechst] != '*')
            ++naechst;
        aus += lib::html_maskieren(z.substr(i, naechst - i));
        i = naechst;
    }
    if (fett)
        aus += "</strong>";
    return aus;
}

bool tabellen_zeile(std::string_view z) {
    auto t = lib::trimmen(z);
    return t.size() >= 2 && t.front() == '|' && t.back() == '|';
}

std::vector<std::string> zellen(std::string_view z) {
    auto t = lib::trimmen(z);
    t = t.substr(1, t.size() - 2);
    std::vector<std::string> aus;
    size_t pos = 0;
    while (true) {
        size_t e = t.find('|', pos);
        aus.emplace_back(lib::trimmen(t.substr(pos, e == std::string_view::npos ? e : e - pos)));
        if (e == std::string_view::npos)
            break;
        pos = e + 1;
    }
    return aus;
}

bool trennzeile(std::string_view z) {
    for (char c : z)
        if (c != '|' && c != '-' && c != ':' && c != ' ')
            return false;
    return true;
}

std::string markdown_html(std::string_view text) {
    std::string aus;
    const auto alle = zeilen(text);
    bool liste = false;
    std::string absatz;
    auto absatz_ende = [&] {
        if (!absatz.empty())
            aus += "<p>" + absatz + "</p>\n";
        absatz.clear();
    };
    auto liste_ende = [&] {
        if (liste)
            aus += "</ul>\n";
        liste = false;
    };
    for (size_t i = 0; i < alle.size(); ++i) {
        const std::string& z = alle[i];
        std::string_view t = lib::trimmen(z);
        std::string_view rest;
        if (t.empty()) {
            absatz_ende();
            liste_ende();
        } else if (int stufe = ueberschrift(t, rest)) {
            absatz_ende();
            liste_ende();
            stufe = std::min(stufe + 1, 6); // h1 is the page title
            aus += fmt::format("<h{0}>{1}</h{0}>\n", stufe, inline_html(rest));
        } else if (t.starts_with("- ") || t.starts_with("* ")) {
            absatz_ende();
            if (!liste)
                aus += "<ul>\n";
            liste = true;
            aus += "<li>" + inline_html(lib::trimmen(t.substr(2))) + "</li>\n";
        } else if (tabellen_zeile(t)) {
            absatz_ende();
            liste_ende();
            aus += "<table>\n";
            bool kopf =
                i + 1 < alle.size() && tabellen_zeile(alle[i + 1]) && trennzeile(lib::trimmen(alle[i + 1]));
            for (; i < alle.size() && tabellen_zeile(alle[i]); ++i) {
                if (trennzeile(lib::trimmen(alle[i])))
                    continue;
                aus += "<tr>";
                for (const auto& c : zellen(alle[i]))
                    aus += fmt::format("<{0}>{1}</{0}>", kopf ? "th" : "td", inline_html(c));
                aus += "</tr>\n";
                kopf = false;
            }
            --i;
            aus += "</table>\n";
        } else {
            liste_ende();
            if (!absatz.empty())
                absatz += "<br>\n";
            absatz += inline_html(t);
        }
    }
    absatz_ende();
    liste_ende();
    return aus;
}

constexpr const char* STIL =
    ":root{--hintergrund:#f7f7f5;--text:#1d1d1b;--akzent:#2f5d8a;--linie:#d9d9d4;--schrift:system-ui,sans-"
    "serif}"
    "body{margin:0;background:var(--hintergrund);color:var(--text);font-family:var(--schrift);line-height:1."
    "55}"
    "main{max-width:46rem;margin:0 auto;padding:2rem 1.25rem}"
    "h1,h2,h3,h4{line-height:1.25}h1{margin-bottom:.25rem}.unter{color:#6b6b66;margin-top:0}"
    "table{border-collapse:collapse;margin:1rem 0}th,td{border:1px solid var(--linie);padding:.3rem .6rem}"
    "a.beleg{color:var(--akzent);text-decoration:none;font-size:.85em;vertical-align:super}"
    "ol.quellen{padding-left:0;list-style:none}ol.quellen li{margin:.6rem 0}"
    "ol.quellen .nr{color:var(--akzent);margin-right:.4rem}ol.quellen .url{color:#6b6b66;font-size:.85em;"
    "word-break:break-all}";

std::string docx_absatz(std::string_view text, bool fett) {
    return fmt::format("<w:p><w:r>{}<w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>",
                       fett ? "<w:rPr><w:b/></w:rPr>" : "", xml_maskieren(text));
}

} // namespace

std::string html_erstellen(const std::string& titel, const std::string& text,
                           const std::vector<ExportQuelle>& quellen) {
    const std::string t = lib::html_maskieren(titel);
    std::string aus =
        fmt::format("<!doctype html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                    "<title>{0}</title>\n<style>{1}</style>\n</head>\n<body>\n<main>\n<h1>{0}</h1>\n"
                    "<p class=\"unter\">Recherche · Zelta OS</p>\n",
                    t, STIL);
    aus += markdown_html(text);
    aus += "<h2>Quellen</h2>\n<ol class=\"quellen\">\n";
    for (const auto& q : quellen) {
        const std::string anzeige = lib::html_maskieren(q.titel.empty() ? q.url : q.titel);
        const std::string url = lib::html_maskieren(q.url);
        // Only web addresses become links: a "javascript:" or "data:" source stays plain text.
        const std::string verweis =
            web_adresse(q.url)
                ? fmt::format("<a href=\"{}\" target=\"_blank\" rel=\"noopener\">{}</a>", url, anzeige)
                : fmt::format("<span class=\"titel\">{}</span>", anzeige);
        aus += fmt::format("<li id=\"q-{0}\" data-quelle=\"{0}\"><span class=\"nr\">[{0}]</span> {1}"
                           "<div class=\"url\">{2}</div></li>\n",
                           q.nr, verweis, url);
    }
    aus += "</ol>\n</main>\n</body>\n</html>\n";
    return aus;
}

std::string docx_erstellen(const std::string& titel, const std::string& text,
                           const std::vector<ExportQuelle>& quellen) {
    std::string body = docx_absatz(titel, true);
    for (const auto& z : zeilen(text)) {
        std::string_view t = z;
        std::string_view rest;
        if (ueberschrift(t, rest) && t[0] == '#' &&
            (t.starts_with("# ") || t.starts_with("## ") || t.starts_with("### ")))
            body += docx_absatz(ohne_sterne(rest), true);
        else if (auto l = lib::trimmen(t); l.starts_with("- ") || l.starts_with("* "))
            body += docx_absatz("• " + ohne_sterne(l.substr(2)), false);
        else
            body += docx_absatz(ohne_sterne(t), false);
    }
    body += docx_absatz("Quellen", true);
    for (const auto& q : quellen)
        body += docx_absatz(fmt::format("[{}] {} – {}", q.nr, q.titel, q.url), false);
    const std::string dokument =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
        body +
        "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" "
        "w:bottom=\"1134\" w:left=\"1134\" w:header=\"0\" w:footer=\"0\" "
        "w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    const std::string typen =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></"
        "Types>";
    const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"word/document.xml\"/></Relationships>";
    OfficePaket paket;
    paket.setzen("[Content_Types].xml", typen);
    paket.setzen("_rels/.rels", rels);
    paket.setzen("word/document.xml", dokument);
    auto zip = paket.schreiben();
    // Three small text parts cannot exceed the archive's bounds.
    return std::get<std::string>(std::move(zip));
}

} // namespace exportieren

} // namespace buero
