// The documents of a research report: HTML page, Word package and PDF, all built in memory.

#include <fmt/format.h>

#include "buero/buero.hpp"
#include "buero/design.hpp"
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

bool ziffer(char c) {
    return c >= '0' && c <= '9';
}

// Escaped text, citations "[n]" (one to three digits) as links to their source, "**…**" as strong.
std::string inline_formatieren(std::string_view zeile) {
    const std::string maskiert = lib::html_maskieren(zeile);
    std::string belegt;
    for (size_t i = 0; i < maskiert.size();) {
        if (maskiert[i] == '[') {
            size_t j = i + 1;
            while (j < maskiert.size() && ziffer(maskiert[j]) && j - i <= 3)
                ++j;
            if (j > i + 1 && j - i - 1 <= 3 && j < maskiert.size() && maskiert[j] == ']') {
                const std::string n = maskiert.substr(i + 1, j - i - 1);
                belegt += fmt::format("<a class=\"beleg\" href=\"#q-{0}\">[{0}]</a>", n);
                i = j + 1;
                continue;
            }
        }
        belegt += maskiert[i++];
    }
    std::string aus;
    for (size_t i = 0; i < belegt.size();) {
        if (belegt.compare(i, 2, "**") == 0) {
            const size_t ende = belegt.find("**", i + 3);
            if (ende != std::string::npos) {
                aus += "<strong>" + belegt.substr(i + 2, ende - i - 2) + "</strong>";
                i = ende + 2;
                continue;
            }
        }
        aus += belegt[i++];
    }
    return aus;
}

std::vector<std::string> zellen(std::string_view z) {
    while (!z.empty() && z.front() == '|')
        z.remove_prefix(1);
    while (!z.empty() && z.back() == '|')
        z.remove_suffix(1);
    std::vector<std::string> aus;
    size_t pos = 0;
    while (true) {
        const size_t e = z.find('|', pos);
        aus.emplace_back(lib::trimmen_unicode(z.substr(pos, e == std::string_view::npos ? e : e - pos)));
        if (e == std::string_view::npos)
            break;
        pos = e + 1;
    }
    return aus;
}

bool trennzeile(const std::vector<std::string>& zellen) {
    for (const auto& c : zellen) {
        if (c.empty())
            return false;
        for (char ch : c)
            if (ch != '-' && ch != ':')
                return false;
    }
    return !zellen.empty();
}

std::string koerper_html(std::string_view text) {
    std::string aus;
    bool tabelle = false, liste = false;
    for (const auto& roh : zeilen(text)) {
        const std::string z = lib::trimmen_unicode(roh);
        if (z.starts_with("|")) {
            const auto c = zellen(z);
            if (trennzeile(c))
                continue;
            if (liste)
                aus += "</ul>";
            liste = false;
            const bool kopf = !tabelle;
            if (kopf)
                aus += "<table>";
            tabelle = true;
            aus += "<tr>";
            for (const auto& zelle : c)
                aus += fmt::format("<{0}>{1}</{0}>", kopf ? "th" : "td", inline_formatieren(zelle));
            aus += "</tr>";
            continue;
        }
        if (tabelle)
            aus += "</table>";
        tabelle = false;
        if (z.size() >= 2 && (z.starts_with("- ") || z.starts_with("* "))) {
            if (!liste)
                aus += "<ul>";
            liste = true;
            aus += "<li>" + inline_formatieren(std::string_view(z).substr(2)) + "</li>";
            continue;
        }
        if (liste)
            aus += "</ul>";
        liste = false;
        if (z.empty())
            continue;
        if (z.starts_with("### "))
            aus += "<h3>" + inline_formatieren(std::string_view(z).substr(4)) + "</h3>";
        else if (z.starts_with("## "))
            aus += "<h2>" + inline_formatieren(std::string_view(z).substr(3)) + "</h2>";
        else if (z.starts_with("# "))
            aus += "<h2>" + inline_formatieren(std::string_view(z).substr(2)) + "</h2>";
        else
            aus += "<p>" + inline_formatieren(z) + "</p>";
    }
    if (liste)
        aus += "</ul>";
    if (tabelle)
        aus += "</table>";
    return aus;
}

constexpr std::string_view REGELN =
    "body{margin:0;background:var(--a-grund);color:var(--a-text);font-family:var(--a-schrift);font-size:var(-"
    "-a-"
    "groesse-3);line-height:var(--a-zeile)}\n"
    "main{max-width:var(--a-chat-breite);margin:0 auto;padding:var(--a-abstand-6) var(--a-abstand-4)}\n"
    "h1{font-size:var(--a-groesse-6);margin:0 0 var(--a-abstand-2)} "
    "h2{font-size:var(--a-groesse-5);margin:var(--a-"
    "abstand-5) 0 var(--a-abstand-2)}\n"
    ".unter{color:var(--a-text-leise)} a{color:var(--a-akzent)} "
    "a.beleg{text-decoration:none;font-size:var(--a-"
    "groesse-2)}\n"
    "table{border-collapse:collapse;margin:var(--a-abstand-3) 0} th,td{border:var(--a-linie-dicke) solid "
    "var(--a-"
    "linie);padding:var(--a-abstand-1) var(--a-abstand-3);text-align:left} "
    "th{background:var(--a-flaeche-2)}\n"
    "ol.quellen{list-style:none;padding:0} ol.quellen li{padding:var(--a-abstand-2) "
    "0;border-top:var(--a-linie-"
    "dicke) solid var(--a-linie)} .nr{color:var(--a-text-leise)} "
    ".url{color:var(--a-text-leise);font-size:var(--a-"
    "groesse-2);word-break:break-all}\n";

std::string quelle_als_eintrag(const ExportQuelle& q) {
    const std::string url = lib::html_maskieren(q.url);
    const std::string anzeige = q.titel.empty() ? url : lib::html_maskieren(q.titel);
    // Only web addresses become links: a "javascript:" or "data:" source stays plain text.
    const std::string verweis =
        web_adresse(q.url)
            ? fmt::format("<a href=\"{}\" target=\"_blank\" rel=\"noopener\">{}</a>", url, anzeige)
            : fmt::format("<span class=\"titel\">{}</span>", anzeige);
    return fmt::format("<li id=\"q-{0}\" data-quelle=\"{0}\"><span class=\"nr\">[{0}]</span> {1}<div "
                       "class=\"url\">{2}</div></li>",
                       q.nr, verweis, url);
}

// One paragraph; with a size its run is bold at that many half-points.
std::string docx_absatz(std::string_view text, std::optional<unsigned> groesse) {
    return fmt::format("<w:p><w:r>{}<w:t xml:space=\"preserve\">{}</w:t></w:r></w:p>",
                       groesse ? fmt::format("<w:rPr><w:b/><w:sz w:val=\"{}\"/></w:rPr>", *groesse)
                               : std::string(),
                       xml_maskieren(text));
}

} // namespace

std::string html_erstellen(const std::string& titel, const std::string& text,
                           const std::vector<ExportQuelle>& quellen) {
    const std::string t = lib::html_maskieren(titel);
    std::string aus =
        fmt::format("<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><meta "
                    "name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>{}</"
                    "title><style>{}\n",
                    t, token_stilblatt());
    aus += REGELN;
    aus +=
        fmt::format("</style></head><body><main><h1>{}</h1><p class=\"unter\">Recherche · Zelta OS</p>", t);
    aus += koerper_html(text);
    aus += "<h2>Quellen</h2><ol class=\"quellen\">";
    for (const auto& q : quellen)
        aus += quelle_als_eintrag(q);
    aus += "</ol></main></body></html>";
    return aus;
}

std::string docx_erstellen(const std::string& titel, const std::string& text,
                           const std::vector<ExportQuelle>& quellen) {
    std::string body = docx_absatz(titel, 36u);
    for (const auto& z : zeilen(text)) {
        const std::string t = lib::trimmen_unicode(z);
        if (t.empty())
            continue;
        const std::string l = ohne_sterne(t);
        if (l.starts_with("### "))
            body += docx_absatz(std::string_view(l).substr(4), 24u);
        else if (l.starts_with("## "))
            body += docx_absatz(std::string_view(l).substr(3), 28u);
        else if (l.starts_with("# "))
            body += docx_absatz(std::string_view(l).substr(2), 28u);
        else if (l.starts_with("- ") || l.starts_with("* "))
            body += docx_absatz("• " + l.substr(2), std::nullopt);
        else
            body += docx_absatz(l, std::nullopt);
    }
    body += docx_absatz("Quellen", 28u);
    for (const auto& q : quellen)
        body += docx_absatz(fmt::format("[{}] {} – {}", q.nr, q.titel, q.url), std::nullopt);
    const std::string dokument =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
        body +
        "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1134\" w:right=\"1134\" "
        "w:bottom=\"1134\" w:left=\"1134\" w:header=\"0\" w:footer=\"0\" "
        "w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
    const std::string typen =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/word/document.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></"
        "Types>";
    const std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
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
