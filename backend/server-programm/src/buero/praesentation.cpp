// New presentations: every part written as text in the office colours, one master, one layout
// ("Titel und Inhalt") and one theme for all slides.
#include <array>

#include <fmt/format.h>

#include "buero/design.hpp"
#include "buero/ooxml.hpp"
#include "buero/pptx.hpp"

namespace buero {

namespace {

constexpr std::string_view KOPF = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view NS =
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
constexpr std::string_view REL_TYP = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view GRUPPE =
    R"(<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>)";

std::string hintergrund(std::string_view farbe) {
    return fmt::format(
        R"(<p:bg><p:bgPr><a:solidFill><a:srgbClr val="{}"/></a:solidFill><a:effectLst/></p:bgPr></p:bg>)",
        farbe);
}

// A relationships part from (id, type's last word, target) triples.
std::string beziehungen(std::initializer_list<std::array<std::string_view, 3>> liste) {
    std::string aus = fmt::format(
        "{}<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">", KOPF);
    for (const auto& [id, typ, ziel] : liste)
        aus += fmt::format(R"(<Relationship Id="{}" Type="{}{}" Target="{}"/>)", id, REL_TYP, typ, ziel);
    return aus + "</Relationships>";
}

std::string override_eintrag(std::string_view teil, std::string_view typ) {
    return fmt::format(R"(<Override PartName="{}" ContentType="{}"/>)", teil, typ);
}

std::string thema(const DesignFarben& f) {
    std::string farben;
    const std::pair<const char*, const std::string*> plaetze[] = {
        {"dk1", &f.text},       {"lt1", &f.grund},      {"dk2", &f.text},       {"lt2", &f.grund},
        {"accent1", &f.akzent}, {"accent2", &f.akzent}, {"accent3", &f.akzent}, {"accent4", &f.akzent},
        {"accent5", &f.akzent}, {"accent6", &f.akzent}, {"hlink", &f.akzent},   {"folHlink", &f.akzent}};
    for (const auto& [platz, farbe] : plaetze)
        farben += fmt::format(R"(<a:{0}><a:srgbClr val="{1}"/></a:{0}>)", platz, *farbe);
    const std::string schrift = R"(<a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/>)";
    const std::string fuellung = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
    std::string linien;
    for (int w : {6350, 12700, 19050})
        linien += fmt::format(R"(<a:ln w="{}">{}</a:ln>)", w, fuellung);
    const std::string effekt = "<a:effectStyle><a:effectLst/></a:effectStyle>";
    return fmt::format(
        R"({}<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="ZELTA"><a:themeElements><a:clrScheme name="ZELTA">{}</a:clrScheme><a:fontScheme name="ZELTA"><a:majorFont>{}</a:majorFont><a:minorFont>{}</a:minorFont></a:fontScheme><a:fmtScheme name="ZELTA"><a:fillStyleLst>{}{}{}</a:fillStyleLst><a:lnStyleLst>{}</a:lnStyleLst><a:effectStyleLst>{}{}{}</a:effectStyleLst><a:bgFillStyleLst>{}{}{}</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>)",
        KOPF, farben, schrift, schrift, fuellung, fuellung, fuellung, linien, effekt, effekt, effekt,
        fuellung, fuellung, fuellung);
}

} // namespace

std::string pptx_folie(std::string_view titel, const std::vector<std::string>& punkte) {
    const DesignFarben f = design_farben();
    std::string absaetze;
    for (const auto& p : punkte)
        absaetze += fmt::format(
            R"(<a:p><a:pPr marL="285750" indent="-285750"><a:buFont typeface="Arial"/><a:buChar char="•"/></a:pPr><a:r><a:rPr lang="de-DE" sz="2200"><a:solidFill><a:srgbClr val="{}"/></a:solidFill></a:rPr><a:t>{}</a:t></a:r></a:p>)",
            f.text, xml_maskieren(p));
    if (punkte.empty())
        absaetze = R"(<a:p><a:endParaRPr lang="de-DE"/></a:p>)";
    return fmt::format(
        R"({0}<p:sld {1}><p:cSld>{2}<p:spTree>{3}<p:sp><p:nvSpPr><p:cNvPr id="2" name="Titel"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph type="title"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x="609600" y="457200"/><a:ext cx="10972800" cy="1143000"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr anchor="b"/><a:lstStyle/><a:p><a:r><a:rPr lang="de-DE" sz="3600" b="1"><a:solidFill><a:srgbClr val="{4}"/></a:solidFill></a:rPr><a:t>{5}</a:t></a:r></a:p></p:txBody></p:sp><p:sp><p:nvSpPr><p:cNvPr id="3" name="Linie"/><p:cNvSpPr/><p:nvPr/></p:nvSpPr><p:spPr><a:xfrm><a:off x="609600" y="1676400"/><a:ext cx="1219200" cy="54864"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:solidFill><a:srgbClr val="{6}"/></a:solidFill><a:ln><a:noFill/></a:ln></p:spPr></p:sp><p:sp><p:nvSpPr><p:cNvPr id="4" name="Inhalt"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr><p:nvPr><p:ph idx="1"/></p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x="609600" y="1905000"/><a:ext cx="10972800" cy="4419600"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/>{7}</p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)",
        KOPF, NS, hintergrund(f.grund), GRUPPE, f.text, xml_maskieren(titel), f.akzent, absaetze);
}

Ergebnis<std::string> pptx_erstellen(const std::vector<FolieNeu>& folien) {
    if (folien.empty())
        return Fehler{"Mindestens eine Folie angeben (folien: [{titel, punkte}])."};
    const DesignFarben f = design_farben();
    OfficePaket p;
    std::string typen =
        override_eintrag(
            "/ppt/presentation.xml",
            "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml") +
        override_eintrag("/ppt/slideMasters/slideMaster1.xml",
                         "application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml") +
        override_eintrag("/ppt/slideLayouts/slideLayout1.xml",
                         "application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml") +
        override_eintrag("/ppt/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml");
    std::string rels = fmt::format(
        R"(<Relationship Id="rId1" Type="{0}slideMaster" Target="slideMasters/slideMaster1.xml"/><Relationship Id="rId2" Type="{0}theme" Target="theme/theme1.xml"/>)",
        REL_TYP);
    std::string ids;
    for (size_t i = 0; i < folien.size(); ++i) {
        const size_t n = i + 1;
        p.setzen(fmt::format("ppt/slides/slide{}.xml", n), pptx_folie(folien[i].titel, folien[i].punkte));
        p.setzen(fmt::format("ppt/slides/_rels/slide{}.xml.rels", n),
                 beziehungen({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}}));
        typen += override_eintrag(fmt::format("/ppt/slides/slide{}.xml", n),
                                  "application/vnd.openxmlformats-officedocument.presentationml.slide+xml");
        rels += fmt::format(R"(<Relationship Id="rId{}" Type="{}slide" Target="slides/slide{}.xml"/>)", n + 2,
                            REL_TYP, n);
        ids += fmt::format(R"(<p:sldId id="{}" r:id="rId{}"/>)", 255 + n, n + 2);
    }
    p.setzen(
        "[Content_Types].xml",
        fmt::format(
            R"({}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>{}</Types>)",
            KOPF, typen));
    p.setzen("_rels/.rels", beziehungen({{"rId1", "officeDocument", "ppt/presentation.xml"}}));
    p.setzen(
        "ppt/presentation.xml",
        fmt::format(
            R"({}<p:presentation {} saveSubsetFonts="1"><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst><p:sldIdLst>{}</p:sldIdLst><p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>)",
            KOPF, NS, ids));
    p.setzen("ppt/_rels/presentation.xml.rels",
             fmt::format(
                 "{}<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">{}"
                 "</Relationships>",
                 KOPF, rels));
    p.setzen(
        "ppt/slideMasters/slideMaster1.xml",
        fmt::format(
            R"({}<p:sldMaster {}><p:cSld>{}<p:spTree>{}</p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/><p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst><p:txStyles><p:titleStyle><a:lvl1pPr><a:defRPr sz="3600"/></a:lvl1pPr></p:titleStyle><p:bodyStyle><a:lvl1pPr><a:defRPr sz="2200"/></a:lvl1pPr></p:bodyStyle><p:otherStyle><a:lvl1pPr><a:defRPr sz="1800"/></a:lvl1pPr></p:otherStyle></p:txStyles></p:sldMaster>)",
            KOPF, NS, hintergrund(f.grund), GRUPPE));
    p.setzen("ppt/slideMasters/_rels/slideMaster1.xml.rels",
             beziehungen({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                          {"rId2", "theme", "../theme/theme1.xml"}}));
    p.setzen(
        "ppt/slideLayouts/slideLayout1.xml",
        fmt::format(
            R"({}<p:sldLayout {} type="obj" preserve="1"><p:cSld name="Titel und Inhalt"><p:spTree>{}</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>)",
            KOPF, NS, GRUPPE));
    p.setzen("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
             beziehungen({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}}));
    p.setzen("ppt/theme/theme1.xml", thema(f));
    return p.schreiben();
}

} // namespace buero
