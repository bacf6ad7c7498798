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

} // namespace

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
