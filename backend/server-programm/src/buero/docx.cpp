#include "buero/docx.hpp"

#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "buero/design.hpp"
#include "buero/docx_vorlagen.hpp"
#include "buero/listen.hpp"
#include "buero/ooxml.hpp"
#include "lib/lib.hpp"

namespace buero::docx {

namespace v = vorlage;

namespace {

constexpr std::string_view W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr uint32_t TEXTBREITE = 9638; // A4 less two margins of 2 cm, in twips
constexpr std::string_view KEIN_WORD = "word/document.xml fehlt – keine Word-Datei?";

bool nur_leer(std::string_view t) {
    return lib::trimmen_unicode(t).empty();
}

// A separator row of a Markdown table: every cell non-empty and only "-", ":" and blanks.
bool trennzeile(const std::vector<std::string>& zellen) {
    for (const auto& z : zellen) {
        if (z.empty() || z.find_first_not_of("-: ") != std::string::npos)
            return false;
    }
    return !zellen.empty();
}

std::vector<std::string> zeilen_teilen(std::string_view text) {
    std::vector<std::string> aus;
    size_t p = 0;
    for (;;) {
        const size_t n = text.find('\n', p);
        aus.push_back(lib::trimmen_unicode(text.substr(p, n == std::string_view::npos ? n : n - p)));
        if (n == std::string_view::npos)
            break;
        p = n + 1;
    }
    return aus;
}

std::string_view aeussere_striche_weg(std::string_view t) {
    while (!t.empty() && t.front() == '|')
        t.remove_prefix(1);
    while (!t.empty() && t.back() == '|')
        t.remove_suffix(1);
    return t;
}

struct Bild {
    std::string name;
    std::string bytes;
    std::string rid;
};

std::string wt_text(std::string_view xml) {
    return ooxml::lauftext(xml, "w:t");
}

} // namespace

std::string ohne_sterne(std::string_view t) {
    std::string aus;
    aus.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '*' && i + 1 < t.size() && t[i + 1] == '*') {
            ++i;
            continue;
        }
        aus.push_back(t[i]);
    }
    return aus;
}

std::string laeufe(std::string_view text) {
    std::string aus;
    size_t i = 0, p = 0;
    for (;;) {
        const size_t n = text.find("**", p);
        const std::string_view stueck = text.substr(p, n == std::string_view::npos ? n : n - p);
        if (!stueck.empty())
            aus += fmt::format(v::LAUF, i % 2 == 1 ? v::FETT : "", xml_maskieren(stueck));
        if (n == std::string_view::npos)
            break;
        p = n + 2;
        ++i;
    }
    return aus;
}

std::string absatz(const std::optional<std::string_view>& stil, std::string_view runs) {
    return fmt::format(v::ABSATZ, stil ? fmt::format(v::ABSATZ_STIL, *stil) : std::string(), runs);
}

std::string tabelle_xml(const std::vector<std::vector<std::string>>& zeilen) {
    size_t spalten = 0;
    for (const auto& z : zeilen)
        spalten = std::max(spalten, z.size());
    if (spalten == 0)
        spalten = 1;
    const uint32_t breite = spalten > TEXTBREITE ? 0 : TEXTBREITE / static_cast<uint32_t>(spalten);
    std::string aus = fmt::format(v::TABELLE_ANFANG, v::RAHMEN);
    for (size_t c = 0; c < spalten; ++c)
        aus += fmt::format(v::SPALTE, breite);
    aus += "</w:tblGrid>";
    for (size_t r = 0; r < zeilen.size(); ++r) {
        aus += "<w:tr>";
        for (size_t c = 0; c < spalten; ++c) {
            const std::string_view zelle = c < zeilen[r].size() ? std::string_view(zeilen[r][c]) : "";
            const std::string inhalt =
                r == 0 ? fmt::format(v::KOPF_LAUF, xml_maskieren(ohne_sterne(zelle))) : laeufe(zelle);
            aus += fmt::format(v::ZELLE, breite, inhalt);
        }
        aus += "</w:tr>";
    }
    aus += "</w:tbl>";
    return aus;
}

Ergebnis<std::string> aus_markdown(std::string_view markdown, const DocxOptionen& o) {
    static const RE2 bild_muster(R"(^!\[([^\]]*)\]\(([^)]+)\)$)");
    static const RE2 nummer_muster(R"(^\d+\. )");
    const std::string akzent = token_farbe("--a-akzent").value_or("1D6FD1");

    std::string body;
    std::vector<std::pair<int, std::string>> ueberschriften;
    std::vector<Bild> bilder;
    std::optional<size_t> marke;
    if (o.titel && !nur_leer(*o.titel))
        body += absatz("Title", laeufe(*o.titel));

    const auto zeilen = zeilen_teilen(markdown);
    for (size_t i = 0; i < zeilen.size(); ++i) {
        const std::string& l = zeilen[i];
        std::string unter, pfad;
        if (l == "[[TOC]]" || l == "[[INHALT]]") {
            marke = body.size();
        } else if (l.empty()) {
        } else if (l.front() == '|') {
            std::vector<std::vector<std::string>> reihen;
            size_t j = i;
            for (; j < zeilen.size() && !zeilen[j].empty() && zeilen[j].front() == '|'; ++j) {
                auto zellen = tabellenzeile_zellen(aeussere_striche_weg(zeilen[j]));
                if (!trennzeile(zellen))
                    reihen.push_back(std::move(zellen));
            }
            // A block of separator lines alone has no row, and a table needs one: it adds nothing.
            if (!reihen.empty())
                body += tabelle_xml(reihen) + "<w:p/>";
            i = j - 1;
        } else if (RE2::FullMatch(l, bild_muster, &unter, &pfad)) {
            pfad = lib::trimmen_unicode(pfad);
            std::optional<std::string> bytes = o.bild_laden ? o.bild_laden(pfad) : std::nullopt;
            if (!bytes)
                return Fehler{fmt::format(v::BILD_FEHLT, pfad)};
            const auto groesse = ooxml::bild_groesse(*bytes);
            if (!groesse)
                return Fehler{fmt::format(v::BILD_FORMAT, pfad)};
            const size_t n = bilder.size() + 1;
            const std::string endung = bytes->starts_with("\x89PNG") ? "png" : "jpeg";
            const std::string rid = fmt::format(v::BILD_RID, n);
            const auto [w, h] = *groesse;
            uint64_t cx = uint64_t{w} * 9525, cy = uint64_t{h} * 9525;
            if (w > 566) {
                cx = 5400000;
                cy = uint64_t{h} * 51435000000ull / (uint64_t{w} * 9525);
            }
            const std::string name = xml_maskieren(unter);
            body += fmt::format(v::BILD_ABSATZ, cx, cy, n, name, rid);
            if (!unter.empty())
                body += fmt::format(v::ABSATZ, "", fmt::format(v::BILD_UNTERSCHRIFT, name));
            bilder.push_back({fmt::format(v::BILD_NAME, n, endung), std::move(*bytes), rid});
        } else if (l.starts_with("# ") || l.starts_with("## ") || l.starts_with("### ")) {
            const int stufe = l.starts_with("### ") ? 3 : l.starts_with("## ") ? 2 : 1;
            std::string text = ohne_sterne(std::string_view(l).substr(static_cast<size_t>(stufe) + 1));
            body += fmt::format(v::UEBERSCHRIFT, stufe, ueberschriften.size() + 1, xml_maskieren(text));
            ueberschriften.emplace_back(stufe, std::move(text));
        } else if (l.starts_with("- ") || l.starts_with("* ")) {
            body += absatz("ListBullet", fmt::format(v::PUNKT, laeufe(std::string_view(l).substr(2))));
        } else if (RE2::PartialMatch(l, nummer_muster)) {
            body += absatz("ListBullet", laeufe(l));
        } else {
            body += fmt::format(v::ABSATZ, "", laeufe(l));
        }
    }

    const bool verzeichnis = marke.has_value() || o.inhaltsverzeichnis;
    if (verzeichnis) {
        std::string inhalt(v::INHALT_KOPF);
        if (ueberschriften.empty())
            inhalt += v::INHALT_LEER;
        for (size_t j = 0; j < ueberschriften.size(); ++j)
            inhalt += fmt::format(v::INHALT_EINTRAG, ueberschriften[j].first, j == 0 ? v::INHALT_BEGINN : "",
                                  j + 1, xml_maskieren(ueberschriften[j].second),
                                  j + 1 == ueberschriften.size() ? v::INHALT_ENDE : "");
        size_t stelle = 0;
        if (marke)
            stelle = *marke;
        else if (o.titel && body.find("</w:p>") != std::string::npos)
            stelle = body.find("</w:p>") + 6;
        body.insert(stelle, inhalt);
    }

    OfficePaket p;
    std::string rels, verweise, typen, standard;
    if (o.kopfzeile && !nur_leer(*o.kopfzeile)) {
        p.setzen("word/header1.xml", fmt::format(v::KOPFZEILE, W, R, absatz("Header", laeufe(*o.kopfzeile))));
        rels += v::REL_KOPF;
        verweise += v::REF_KOPF;
        typen += v::TYP_KOPF;
    }
    if (o.fusszeile && !nur_leer(*o.fusszeile)) {
        p.setzen(
            "word/footer1.xml",
            fmt::format(v::FUSSZEILE, W, R, absatz("Footer", laeufe(*o.fusszeile) + std::string(v::SEITE))));
        rels += v::REL_FUSS;
        verweise += v::REF_FUSS;
        typen += v::TYP_FUSS;
    }
    bool png = false, jpeg = false;
    for (auto& b : bilder) {
        rels += fmt::format(v::REL_BILD, b.rid, b.name);
        png = png || b.name.ends_with(".png");
        jpeg = jpeg || b.name.ends_with(".jpeg");
        p.setzen(fmt::format(v::MEDIEN_TEIL, b.name), std::move(b.bytes));
    }
    if (png)
        standard += v::TYP_PNG;
    if (jpeg)
        standard += v::TYP_JPEG;
    p.setzen("[Content_Types].xml", fmt::format(v::INHALTSTYPEN, standard, typen));
    p.setzen("_rels/.rels", std::string(v::PAKET_RELS));
    p.setzen("word/_rels/document.xml.rels", fmt::format(v::DOKUMENT_RELS, std::string(v::REL_GRUND) + rels));
    p.setzen("word/styles.xml",
             fmt::format(v::STILE, W,
                         fmt::format(v::STIL_UEBERSCHRIFT, "Heading1", "heading 1", 0, akzent, 32),
                         fmt::format(v::STIL_UEBERSCHRIFT, "Heading2", "heading 2", 1, akzent, 28),
                         fmt::format(v::STIL_UEBERSCHRIFT, "Heading3", "heading 3", 2, akzent, 24),
                         fmt::format(v::STIL_INHALT, 1, 0), fmt::format(v::STIL_INHALT, 2, 240),
                         fmt::format(v::STIL_INHALT, 3, 480)));
    p.setzen("word/settings.xml",
             fmt::format(v::EINSTELLUNGEN, W, verzeichnis ? v::FELDER_AKTUALISIEREN : ""));
    p.setzen("word/document.xml", fmt::format(v::DOKUMENT, W, R, body, verweise));
    return p.schreiben();
}

Ergebnis<std::string> lesen(std::string_view datei) {
    auto gelesen = paket_lesen(datei);
    if (auto* f = fehler_von(gelesen))
        return *f;
    const auto& p = std::get<OfficePaket>(gelesen);
    const auto dok = p.text("word/document.xml");
    if (!dok)
        return Fehler{std::string(KEIN_WORD)};
    const std::string stile = p.text("word/styles.xml").value_or("");
    const std::string_view d = *dok;
    const auto tabellen = ooxml::elemente(d, "w:tbl");
    const auto absaetze = ooxml::elemente(d, "w:p");

    // The outline level a style defines in the styles part, looked up once per style id.
    std::map<std::string, std::optional<uint64_t>, std::less<>> gliederung;
    const auto stil_ebene = [&](const std::string& stil) -> std::optional<uint64_t> {
        if (auto it = gliederung.find(stil); it != gliederung.end())
            return it->second;
        std::optional<uint64_t> ebene;
        const RE2 muster(fmt::format("(?s)(w:styleId=\"{}\".*?</w:style>)", RE2::QuoteMeta(stil)));
        re2::StringPiece treffer;
        if (muster.ok() && RE2::PartialMatch(stile, muster, &treffer)) {
            const std::string_view t(treffer.data(), treffer.size());
            if (const size_t o = t.find("<w:outlineLvl"); o != std::string_view::npos) {
                const std::string_view rest = t.substr(o + 13);
                const std::string_view stueck = rest.substr(0, rest.find("<w:outlineLvl"));
                if (auto val = ooxml::attribut(stueck, "w:val"))
                    if (auto n = lib::dezimal_lesen(*val); n && *n < UINT64_MAX)
                        ebene = *n + 1;
            }
        }
        gliederung.emplace(stil, ebene);
        return ebene;
    };

    struct Block {
        std::optional<size_t> tabelle;
        std::string text;
    };
    std::vector<Block> bloecke;
    size_t k = 0;
    for (const auto& a : absaetze) {
        while (k < tabellen.size() && a.anfang >= tabellen[k].ende)
            ++k;
        if (k < tabellen.size() && tabellen[k].anfang < a.anfang) {
            if (bloecke.empty() || bloecke.back().tabelle != k)
                bloecke.push_back({k, {}});
            continue;
        }
        const std::string_view x = d.substr(a.anfang, a.ende - a.anfang);
        std::string text = wt_text(x);
        if (nur_leer(text))
            continue;
        std::string stil;
        if (const size_t s = x.find("<w:pStyle"); s != std::string_view::npos) {
            const std::string_view rest = x.substr(s + 9);
            stil = ooxml::attribut(rest.substr(0, rest.find("<w:pStyle")), "w:val").value_or("");
        }
        std::optional<uint64_t> ebene;
        const std::string klein = lib::klein_unicode(stil);
        bool praefix = false;
        for (std::string_view vor : {"heading", "berschrift", "überschrift"}) {
            if (klein.starts_with(vor)) {
                praefix = true;
                ebene = lib::dezimal_lesen(lib::trimmen_unicode(std::string_view(klein).substr(vor.size())));
                break;
            }
        }
        if (!praefix && !stil.empty())
            ebene = stil_ebene(stil);
        if (ebene && *ebene >= 1 && *ebene <= 6)
            text = fmt::format("{} {}", std::string(*ebene, '#'), text);
        else if (stil == "Title")
            text = fmt::format("# {}", text);
        bloecke.push_back({std::nullopt, std::move(text)});
    }

    std::string aus;
    bool erste = true;
    const auto zeile = [&](std::string_view z) {
        if (!erste)
            aus.push_back('\n');
        erste = false;
        aus += z;
    };
    for (const auto& b : bloecke) {
        if (!b.tabelle) {
            zeile(b.text);
            continue;
        }
        const auto& t = tabellen[*b.tabelle];
        const std::string_view tx = d.substr(t.anfang, t.ende - t.anfang);
        for (const auto& r : ooxml::elemente(tx, "w:tr")) {
            const std::string_view rx = tx.substr(r.anfang, r.ende - r.anfang);
            std::string z = "| ";
            bool erste_zelle = true;
            for (const auto& c : ooxml::elemente(rx, "w:tc")) {
                if (!erste_zelle)
                    z += " | ";
                erste_zelle = false;
                z += wt_text(rx.substr(c.anfang, c.ende - c.anfang));
            }
            z += " |";
            zeile(z);
        }
    }
    return aus;
}

std::string absaetze_xml(const std::vector<AbsatzNeu>& absaetze) {
    std::string aus;
    for (const auto& a : absaetze)
        aus +=
            absatz(a.stil.empty() ? std::nullopt : std::optional<std::string_view>(a.stil), laeufe(a.text));
    return aus;
}

Ergebnis<std::pair<std::string, size_t>>
text_anhaengen(std::string_view datei, const std::vector<std::pair<std::string, std::string>>& ersetzungen,
               const std::vector<AbsatzNeu>& anhaengen) {
    auto gelesen = paket_lesen(datei);
    if (auto* f = fehler_von(gelesen))
        return *f;
    auto& p = std::get<OfficePaket>(gelesen);
    if (!anhaengen.empty() && !p.hat("word/document.xml"))
        return Fehler{std::string(KEIN_WORD)};
    std::vector<std::string> namen;
    for (const auto& e : p.eintraege)
        namen.push_back(e.first);
    size_t anzahl = 0;
    for (const auto& name : namen) {
        const std::string vorher = p.text(name).value_or("");
        std::string text = vorher;
        // Only XML text can hold paragraphs; pictures are not searched at all.
        if (text.find("<w:p") != std::string::npos)
            for (const auto& [alt, neu] : ersetzungen)
                anzahl += ooxml::text_ersetzen(text, "w:p", "w:t", alt, neu);
        if (name == "word/document.xml" && !anhaengen.empty()) {
            size_t stelle = text.rfind("<w:sectPr");
            if (stelle == std::string::npos)
                stelle = text.rfind("</w:body>");
            if (stelle == std::string::npos)
                return Fehler{"w:body fehlt"};
            text.insert(stelle, absaetze_xml(anhaengen));
        }
        if (text != vorher)
            p.setzen(name, std::move(text));
    }
    if (!ersetzungen.empty() && anzahl == 0)
        return Fehler{fmt::format("Text „{}“ kommt im Dokument nicht vor.", ersetzungen.front().first)};
    auto bytes = p.schreiben();
    if (auto* f = fehler_von(bytes))
        return *f;
    return std::pair{std::get<std::string>(std::move(bytes)), anzahl};
}

} // namespace buero::docx
