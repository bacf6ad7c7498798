#include "buero/einfuegen.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "buero/docx.hpp"
#include "buero/ooxml.hpp"
#include "lib/lib.hpp"

namespace buero::einfuegen {

namespace {

constexpr std::string_view KEIN_WORD = "word/document.xml fehlt – keine Word-Datei?";
constexpr std::string_view R = ooxml::NS_BEZIEHUNGEN;
constexpr std::string_view WP = "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr std::string_view A = ooxml::NS_ZEICHNUNG;
constexpr std::string_view PIC = "http://schemas.openxmlformats.org/drawingml/2006/picture";
constexpr std::string_view T_BILD = ooxml::TYP_BILD;

constexpr std::string_view BILD_ABSATZ =
    R"~(<w:p xmlns:r="{0}"><w:r><w:drawing><wp:inline xmlns:wp="{1}" distT="0" distB="0" distL="0" distR="0"><wp:extent cx="{2}" cy="{3}"/><wp:docPr id="{4}" name="Bild {5}"/><wp:cNvGraphicFramePr><a:graphicFrameLocks xmlns:a="{6}" noChangeAspect="1"/></wp:cNvGraphicFramePr><a:graphic xmlns:a="{6}"><a:graphicData uri="{7}"><pic:pic xmlns:pic="{7}"><pic:nvPicPr><pic:cNvPr id="{4}" name="Bild {5}"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed="{8}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="{2}" cy="{3}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>)~";

using ooxml::alle_ersetzen;

// The package of a Word file and the text of its body part.
struct WordPaket {
    OfficePaket paket;
    std::string dokument;
};
Ergebnis<WordPaket> word_oeffnen(std::string_view datei) {
    auto gelesen = paket_lesen(datei);
    if (auto* f = fehler_von(gelesen))
        return *f;
    WordPaket w{std::get<OfficePaket>(std::move(gelesen)), {}};
    auto dok = w.paket.text("word/document.xml");
    if (!dok)
        return Fehler{std::string(KEIN_WORD)};
    w.dokument = std::move(*dok);
    return w;
}

void typ_sichern(OfficePaket& paket, const std::string& probe, const std::string& eintrag) {
    std::string t = paket.text("[Content_Types].xml").value_or("");
    if (t.find(probe) != std::string::npos)
        return;
    alle_ersetzen(t, "</Types>", eintrag + "</Types>");
    paket.setzen("[Content_Types].xml", std::move(t));
}

} // namespace

void standardtyp_sichern(OfficePaket& paket, std::string_view endung) {
    typ_sichern(paket, fmt::format("Extension=\"{}\"", endung),
                fmt::format("<Default Extension=\"{}\" ContentType=\"{}\"/>", endung,
                            endung == "png" ? "image/png" : "image/jpeg"));
}

void teiltyp_sichern(OfficePaket& paket, std::string_view teilname, std::string_view inhaltstyp) {
    typ_sichern(paket, fmt::format("PartName=\"{}\"", teilname),
                fmt::format("<Override PartName=\"{}\" ContentType=\"{}\"/>", teilname, inhaltstyp));
}

Ergebnis<size_t> einfuegestelle(std::string_view dokument, const std::optional<std::string>& nach_text) {
    const std::string anker = nach_text ? lib::trimmen_unicode(*nach_text) : std::string();
    if (!anker.empty()) {
        for (const auto& a : ooxml::elemente(dokument, "w:p")) {
            if (ooxml::lauftext(dokument.substr(a.anfang, a.ende - a.anfang), "w:t").find(anker) !=
                std::string::npos)
                return a.ende;
        }
        return Fehler{fmt::format("Text „{}“ kommt im Dokument nicht vor.", anker)};
    }
    if (const size_t s = dokument.rfind("<w:sectPr"); s != std::string_view::npos)
        return s;
    if (const size_t b = dokument.rfind("</w:body>"); b != std::string_view::npos)
        return b;
    return Fehler{"w:body fehlt"};
}

Ergebnis<std::pair<std::string, std::string>>
tabelle_einfuegen(std::string_view datei, const std::vector<std::vector<std::string>>& zeilen,
                  const std::optional<std::string>& nach_text) {
    if (zeilen.empty())
        return Fehler{
            "Feld „zeilen“ ist leer (Liste von Zeilen, z. B. [[\"Name\",\"Wert\"],[\"a\",\"1\"]])."};
    auto geoeffnet = word_oeffnen(datei);
    if (auto* f = fehler_von(geoeffnet))
        return *f;
    auto& [p, dok] = std::get<WordPaket>(geoeffnet);
    const auto stelle = einfuegestelle(dok, nach_text);
    if (auto* f = fehler_von(stelle))
        return *f;
    dok.insert(std::get<size_t>(stelle), docx::tabelle_xml(zeilen) + "<w:p/>");
    p.setzen("word/document.xml", std::move(dok));
    auto bytes = p.schreiben();
    if (auto* f = fehler_von(bytes))
        return *f;
    return std::pair{std::get<std::string>(std::move(bytes)),
                     fmt::format("Tabelle mit {} Zeile(n) eingefügt", zeilen.size())};
}

Ergebnis<std::pair<std::string, std::string>> bild_einfuegen(std::string_view datei, std::string_view bild,
                                                             const std::optional<std::string>& nach_text,
                                                             std::optional<double> breite_cm) {
    const auto groesse = ooxml::bild_groesse(bild);
    if (!groesse)
        return Fehler{"Bild: nur PNG oder JPEG (Groesse nicht lesbar)."};
    const std::string endung = bild.size() > 3 && bild.starts_with("\x89PNG") ? "png" : "jpeg";
    auto geoeffnet = word_oeffnen(datei);
    if (auto* f = fehler_von(geoeffnet))
        return *f;
    auto& [p, dok] = std::get<WordPaket>(geoeffnet);
    auto rels = p.text("word/_rels/document.xml.rels");
    if (!rels)
        return Fehler{"word/_rels/document.xml.rels fehlt."};
    size_t n = 1;
    while (p.hat(fmt::format("word/media/bild{}.{}", n, endung)) ||
           rels->find(fmt::format("Id=\"rIdBild{}\"", n)) != std::string::npos)
        ++n;
    const std::string rid = fmt::format("rIdBild{}", n);

    static const RE2 docpr(R"~(docPr id="(\d+)")~");
    const auto groesste = ooxml::groesste_zahl(dok, docpr, UINT64_MAX - 1);
    const uint64_t id = groesste ? std::max<uint64_t>(*groesste + 1, 1001) : 1001;

    const double cm = std::clamp(breite_cm.value_or(12.0), 1.0, 18.0);
    const auto cx = static_cast<uint64_t>(cm * 360000.0);
    const uint64_t px_breite = groesse->first == 0 ? 1 : groesse->first;
    const uint64_t cy = cx * groesse->second / px_breite;

    const auto stelle = einfuegestelle(dok, nach_text);
    if (auto* f = fehler_von(stelle))
        return *f;
    dok.insert(std::get<size_t>(stelle), fmt::format(BILD_ABSATZ, R, WP, cx, cy, id, n, A, PIC, rid));
    alle_ersetzen(
        *rels, "</Relationships>",
        fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"media/bild{}.{}\"/></Relationships>", rid,
                    T_BILD, n, endung));
    p.setzen(fmt::format("word/media/bild{}.{}", n, endung), std::string(bild));
    p.setzen("word/_rels/document.xml.rels", std::move(*rels));
    p.setzen("word/document.xml", std::move(dok));
    standardtyp_sichern(p, endung);
    auto bytes = p.schreiben();
    if (auto* f = fehler_von(bytes))
        return *f;
    const std::string anker = nach_text ? lib::trimmen_unicode(*nach_text) : std::string();
    const std::string stelle_text = anker.empty() ? " am Ende" : fmt::format(" hinter „{}“", anker);
    return std::pair{
        std::get<std::string>(std::move(bytes)),
        fmt::format("Bild eingefügt ({:.1f} cm breit){}", static_cast<double>(cx) / 360000.0, stelle_text)};
}

} // namespace buero::einfuegen
