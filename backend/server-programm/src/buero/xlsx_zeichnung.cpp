// A picture or a chart placed on a worksheet: the sheet's drawing part is created or gets one
// more anchor, with the relationships and content types the new parts need.
#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

#include "buero/einfuegen.hpp"
#include "buero/ooxml.hpp"
#include "buero/xlsx.hpp"

namespace buero::einfuegen {

namespace {

constexpr std::string_view R = ooxml::NS_BEZIEHUNGEN;
constexpr std::string_view A = ooxml::NS_ZEICHNUNG;
constexpr std::string_view C = "http://schemas.openxmlformats.org/drawingml/2006/chart";
constexpr std::string_view XDR = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
constexpr std::string_view T_BILD = ooxml::TYP_BILD;
constexpr std::string_view T_DIAGRAMM =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart";
constexpr std::string_view T_ZEICHNUNG =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing";
constexpr std::string_view LEERE_RELS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"></Relationships>";

std::string rels_name(const std::string& teil) {
    const size_t s = teil.rfind('/');
    const std::string ordner = s == std::string::npos ? "" : teil.substr(0, s);
    const std::string datei = s == std::string::npos ? teil : teil.substr(s + 1);
    return fmt::format("{}/_rels/{}.rels", ordner, datei);
}

std::string letztes_glied(const std::string& t) {
    const size_t s = t.rfind('/');
    return s == std::string::npos ? t : t.substr(s + 1);
}

} // namespace

Ergebnis<std::monostate> xlsx_zeichnung_einfuegen(OfficePaket& paket, const std::string& blatt_pfad,
                                                  uint32_t zeile, uint32_t spalte, uint64_t breite,
                                                  uint64_t hoehe, const Zeichnungsinhalt& inhalt) {
    const std::string blatt_rels_name = rels_name(blatt_pfad);
    std::string blatt_rels = paket.text(blatt_rels_name).value_or(std::string(LEERE_RELS));
    std::optional<ooxml::Beziehung> vorhanden;
    for (const auto& b : ooxml::beziehungen(blatt_rels))
        if (b.typ == T_ZEICHNUNG) {
            vorhanden = b;
            break;
        }
    std::string zeichnung_name;
    if (vorhanden) {
        zeichnung_name = "xl/drawings/" + letztes_glied(vorhanden->ziel);
    } else {
        for (int k = 1;; ++k)
            if (!paket.hat(fmt::format("xl/drawings/drawing{}.xml", k))) {
                zeichnung_name = fmt::format("xl/drawings/drawing{}.xml", k);
                break;
            }
    }
    std::string zeichnung =
        paket.text(zeichnung_name)
            .value_or(fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                                  "<xdr:wsDr xmlns:xdr=\"{}\" xmlns:a=\"{}\" xmlns:r=\"{}\"></xdr:wsDr>",
                                  XDR, A, R));
    const std::string zeichnung_rels_name = rels_name(zeichnung_name);
    std::string zeichnung_rels = paket.text(zeichnung_rels_name).value_or(std::string(LEERE_RELS));
    int i = 1;
    while (zeichnung_rels.find(fmt::format("Id=\"rId{}\"", i)) != std::string::npos)
        ++i;
    const std::string rid = fmt::format("rId{}", i);
    static const RE2 kennungen("<xdr:cNvPr id=\"(\\d+)\"");
    std::optional<uint64_t> form;
    {
        re2::StringPiece rest(zeichnung), zahl;
        while (RE2::FindAndConsume(&rest, kennungen, &zahl)) {
            uint64_t n = 0;
            if (std::from_chars(zahl.data(), zahl.data() + zahl.size(), n).ec == std::errc())
                form = std::max(form.value_or(0), n);
        }
    }
    const uint64_t form_id = form ? *form + 1 : 2;
    const std::string anker = fmt::format(
        "<xdr:oneCellAnchor><xdr:from><xdr:col>{}</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>{}</xdr:row>"
        "<xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:ext cx=\"{}\" cy=\"{}\"/>",
        spalte, zeile, breite, hoehe);
    std::string element, typ, ziel;
    if (const auto* bild = std::get_if<Zeichnungsinhalt::Bild>(&inhalt.wert)) {
        int m = 1;
        while (paket.hat(fmt::format("xl/media/bild{}.{}", m, bild->endung)))
            ++m;
        const std::string datei = fmt::format("bild{}.{}", m, bild->endung);
        paket.setzen("xl/media/" + datei, bild->bytes);
        standardtyp_sichern(paket, bild->endung);
        element = fmt::format(
            "<xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"{0}\" name=\"Bild {0}\"/><xdr:cNvPicPr><a:picLocks "
            "noChangeAspect=\"1\"/></xdr:cNvPicPr></xdr:nvPicPr><xdr:blipFill><a:blip "
            "r:embed=\"{1}\"/><a:stretch>"
            "<a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext "
            "cx=\"{2}\" "
            "cy=\"{3}\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic>",
            form_id, rid, breite, hoehe);
        typ = T_BILD;
        ziel = "../media/" + datei;
    } else {
        const auto& d = std::get<Zeichnungsinhalt::Diagramm>(inhalt.wert);
        int c = 1;
        while (paket.hat(fmt::format("xl/charts/chart{}.xml", c)))
            ++c;
        paket.setzen(fmt::format("xl/charts/chart{}.xml", c), d.xml);
        teiltyp_sichern(paket, fmt::format("/xl/charts/chart{}.xml", c),
                        "application/vnd.openxmlformats-officedocument.drawingml.chart+xml");
        element = fmt::format(
            "<xdr:graphicFrame macro=\"\"><xdr:nvGraphicFramePr><xdr:cNvPr id=\"{0}\" name=\"Diagramm "
            "{0}\"/><xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr><xdr:xfrm><a:off x=\"0\" y=\"0\"/>"
            "<a:ext cx=\"0\" cy=\"0\"/></xdr:xfrm><a:graphic><a:graphicData uri=\"{1}\"><c:chart "
            "xmlns:c=\"{1}\" r:id=\"{2}\"/></a:graphicData></a:graphic></xdr:graphicFrame>",
            form_id, C, rid);
        typ = T_DIAGRAMM;
        ziel = fmt::format("../charts/chart{}.xml", c);
    }
    ooxml::alle_ersetzen(
        zeichnung_rels, "</Relationships>",
        fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"{}\"/></Relationships>", rid, typ, ziel));
    ooxml::alle_ersetzen(zeichnung, "</xdr:wsDr>",
                         anker + element + "<xdr:clientData/></xdr:oneCellAnchor></xdr:wsDr>");
    paket.setzen(zeichnung_name, std::move(zeichnung));
    paket.setzen(zeichnung_rels_name, std::move(zeichnung_rels));
    if (vorhanden)
        return std::monostate{};

    teiltyp_sichern(paket, "/" + zeichnung_name, "application/vnd.openxmlformats-officedocument.drawing+xml");
    int q = 1;
    while (blatt_rels.find(fmt::format("Id=\"rIdDr{}\"", q)) != std::string::npos)
        ++q;
    const std::string blatt_rid = fmt::format("rIdDr{}", q);
    ooxml::alle_ersetzen(
        blatt_rels, "</Relationships>",
        fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"../drawings/{}\"/></Relationships>",
                    blatt_rid, T_ZEICHNUNG, letztes_glied(zeichnung_name)));
    paket.setzen(blatt_rels_name, std::move(blatt_rels));
    auto blatt = paket.text(blatt_pfad);
    if (!blatt)
        return Fehler{"Blatt-Teil fehlt"};
    if (blatt->find("xmlns:r=") == std::string::npos)
        if (size_t w = blatt->find("<worksheet "); w != std::string::npos)
            blatt->replace(w, 11, fmt::format("<worksheet xmlns:r=\"{}\" ", R));
    size_t stelle = std::string::npos;
    for (std::string_view marke : {"<legacyDrawing", "<legacyDrawingHF", "<picture", "<oleObjects",
                                   "<controls", "<webPublishItems", "<tableParts", "<extLst", "</worksheet>"})
        stelle = std::min(stelle, blatt->find(marke));
    if (stelle == std::string::npos)
        return Fehler{"Blatt: Ende fehlt"};
    blatt->insert(stelle, fmt::format("<drawing r:id=\"{}\"/>", blatt_rid));
    paket.setzen(blatt_pfad, std::move(*blatt));
    return std::monostate{};
}

} // namespace buero::einfuegen
