// The presentation file of a draft, written part by part as fixed PresentationML texts with a few
// filled-in values: an overview slide of the design system, one slide per screen picture, one
// master, one blank layout and a theme whose colours and fonts are the project's tokens.
#include "design/ausgabe.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lib/lib.hpp"

namespace design {

namespace {

constexpr std::string_view KOPF = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
constexpr std::string_view NAMENSRAEUME =
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
    R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
constexpr std::string_view BEZIEHUNGSART =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view LEERER_BAUM =
    R"(<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/>)"
    R"(<p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/></p:spTree></p:cSld>)";
constexpr std::string_view OHNE_FARBWECHSEL = "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr>";
constexpr int64_t FOLIE_BREITE = 12192000;

struct Beziehung {
    std::string_view id;
    std::string_view art;
    std::string ziel;
};

std::string beziehungen(const std::vector<Beziehung>& liste) {
    std::string s(KOPF);
    s += R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    for (const auto& b : liste)
        s += fmt::format(R"(<Relationship Id="{}" Type="{}{}" Target="{}"/>)", b.id, BEZIEHUNGSART, b.art,
                         b.ziel);
    s += "</Relationships>";
    return s;
}

// The resolved design values of one call.
struct Farben {
    std::string akzent, grund, text, flaeche, gut, warn, fehler, schrift;
};

const std::string* token(const DesignTokens& werte, const std::string& name) {
    const auto it = werte.find(name);
    return it == werte.end() ? nullptr : &it->second;
}

std::string farbe(const DesignTokens& werte, const std::string& name, std::string_view vorgabe) {
    const std::string* w = token(werte, name);
    if (auto f = w ? hexfarbe(*w) : std::nullopt)
        return *f;
    return std::string(vorgabe);
}

Farben farben_lesen(const DesignTokens& werte) {
    Farben f{farbe(werte, "--a-akzent", "1D6FD1"), farbe(werte, "--a-grund", "FFFFFF"),
             farbe(werte, "--a-text", "0D0D0F"),   farbe(werte, "--a-flaeche", "F7F7F8"),
             farbe(werte, "--a-gut", "23804A"),    farbe(werte, "--a-warn", "A8661A"),
             farbe(werte, "--a-fehler", "C4352B"), "Segoe UI"};
    if (const std::string* s = token(werte, "--a-schrift")) {
        std::string_view v = *s;
        v = lib::trimmen(v.substr(0, v.find(',')));
        while (!v.empty() && v.front() == '"')
            v.remove_prefix(1);
        while (!v.empty() && v.back() == '"')
            v.remove_suffix(1);
        f.schrift = std::string(v);
    }
    return f;
}

std::string folie(const Farben& f, std::string_view formen) {
    return fmt::format("{}<p:sld{}><p:cSld><p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"{}\"/></a:solidFill>"
                       "<a:effectLst/></p:bgPr></p:bg><p:spTree><p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/>"
                       "<p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>{}</p:spTree></p:cSld>{}</p:sld>",
                       KOPF, NAMENSRAEUME, f.grund, formen, OHNE_FARBWECHSEL);
}

std::string uebersicht(std::string_view titel, const DesignTokens& werte, const Farben& f) {
    std::string formen = textfeld_xml(f.schrift, f.text, 2, 457200, 300000, 11000000, 700000,
                                      fmt::format("{} – Design-System", titel), 28, true);
    static const std::string MUSTER[] = {"--a-akzent", "--a-grund",      "--a-flaeche",
                                         "--a-text",   "--a-text-leise", "--a-linie"};
    uint32_t id = 3;
    for (int i = 0; i < 6; ++i) {
        const int64_t x = 457200 + int64_t(i) * 1850000;
        const std::string wert = farbe(werte, MUSTER[i], "CCCCCC");
        formen +=
            fmt::format("<p:sp><p:nvSpPr><p:cNvPr id=\"{}\" name=\"Farbe {}\"/><p:cNvSpPr/><p:nvPr/>"
                        "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"{}\" y=\"1300000\"/><a:ext cx=\"1600000\" "
                        "cy=\"1200000\"/></a:xfrm><a:prstGeom prst=\"roundRect\"><a:avLst/></a:prstGeom>"
                        "<a:solidFill><a:srgbClr val=\"{}\"/></a:solidFill><a:ln><a:solidFill>"
                        "<a:srgbClr val=\"{}\"/></a:solidFill></a:ln></p:spPr></p:sp>",
                        id++, MUSTER[i], x, wert, f.text);
        std::string_view kurz = MUSTER[i];
        while (kurz.starts_with("--a-"))
            kurz.remove_prefix(4);
        formen += textfeld_xml(f.schrift, f.text, id++, x, 2550000, 1700000, 600000,
                               fmt::format("{} #{}", kurz, wert), 11, false);
    }
    static const std::pair<const char*, std::string> ZEILEN[] = {
        {"Schrift", "--a-schrift"}, {"Abstand", "--a-abstand-4"}, {"Rundung", "--a-radius-m"}};
    for (int j = 0; j < 3; ++j) {
        const std::string* w = token(werte, ZEILEN[j].second);
        formen +=
            textfeld_xml(f.schrift, f.text, id++, 457200, 3500000 + int64_t(j) * 600000, 11000000, 500000,
                         fmt::format("{}: {}", ZEILEN[j].first, w ? *w : std::string()), 16, false);
    }
    return folie(f, formen);
}

// A double truncated toward zero into 64 bits; beyond the range it saturates, NaN gives 0.
int64_t emu(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= 9.2233720368547758e18)
        return std::numeric_limits<int64_t>::max();
    if (v <= -9.2233720368547758e18)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

std::string bildfolie(const BildSeite& seite, const Farben& f) {
    const auto& [name, bild] = seite;
    const double s = std::min(11277600.0 / bild.breite, 5458000.0 / bild.hoehe);
    const int64_t cx = emu(bild.breite * s), cy = emu(bild.hoehe * s);
    const int64_t x = (FOLIE_BREITE - cx) / 2;
    std::string formen = textfeld_xml(f.schrift, f.text, 2, 457200, 300000, 11000000, 700000, name, 24, true);
    formen +=
        fmt::format("<p:pic><p:nvPicPr><p:cNvPr id=\"3\" name=\"{}\"/><p:cNvPicPr><a:picLocks "
                    "noChangeAspect=\"1\"/></p:cNvPicPr><p:nvPr/></p:nvPicPr><p:blipFill><a:blip "
                    "r:embed=\"rIdBild\"/><a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr><a:xfrm>"
                    "<a:off x=\"{}\" y=\"1100000\"/><a:ext cx=\"{}\" cy=\"{}\"/></a:xfrm><a:prstGeom "
                    "prst=\"rect\"><a:avLst/></a:prstGeom><a:ln w=\"12700\"><a:solidFill><a:srgbClr "
                    "val=\"{}\"/></a:solidFill></a:ln></p:spPr></p:pic>",
                    lib::html_maskieren(name), x, cx, cy, f.akzent);
    return folie(f, formen);
}

std::string thema(const Farben& f) {
    std::string s =
        fmt::format("{}<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                    "name=\"Zelta Design-System\"><a:themeElements><a:clrScheme name=\"Projekt\">",
                    KOPF);
    const std::pair<const char*, const std::string*> SLOTS[] = {
        {"dk1", &f.text},       {"lt1", &f.grund},    {"dk2", &f.text},     {"lt2", &f.flaeche},
        {"accent1", &f.akzent}, {"accent2", &f.gut},  {"accent3", &f.warn}, {"accent4", &f.fehler},
        {"accent5", &f.akzent}, {"accent6", &f.text}, {"hlink", &f.akzent}, {"folHlink", &f.akzent}};
    for (const auto& [slot, wert] : SLOTS)
        s += fmt::format("<a:{0}><a:srgbClr val=\"{1}\"/></a:{0}>", slot, *wert);
    const std::string schrift = lib::html_maskieren(f.schrift);
    s += fmt::format(
        "</a:clrScheme><a:fontScheme name=\"Projekt\"><a:majorFont><a:latin typeface=\"{0}\"/>"
        "<a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:majorFont><a:minorFont><a:latin "
        "typeface=\"{0}\"/><a:ea typeface=\"\"/><a:cs typeface=\"\"/></a:minorFont></a:fontScheme>",
        schrift);
    constexpr std::string_view FUELLUNG = "<a:solidFill><a:schemeClr val=\"phClr\"/></a:solidFill>";
    s += "<a:fmtScheme name=\"Projekt\"><a:fillStyleLst>";
    for (int i = 0; i < 3; ++i)
        s += FUELLUNG;
    s += "</a:fillStyleLst><a:lnStyleLst>";
    for (int w : {6350, 12700, 19050})
        s += fmt::format("<a:ln w=\"{}\">{}</a:ln>", w, FUELLUNG);
    s += "</a:lnStyleLst><a:effectStyleLst>";
    for (int i = 0; i < 3; ++i)
        s += "<a:effectStyle><a:effectLst/></a:effectStyle>";
    s += "</a:effectStyleLst><a:bgFillStyleLst>";
    for (int i = 0; i < 3; ++i)
        s += FUELLUNG;
    s += "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";
    return s;
}

} // namespace

std::string textfeld_xml(std::string_view schrift, std::string_view farbe, uint32_t id, int64_t x, int64_t y,
                         int64_t cx, int64_t cy, std::string_view text, uint32_t groesse, bool fett) {
    return fmt::format(
        "<p:sp><p:nvSpPr><p:cNvPr id=\"{0}\" name=\"Text {0}\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/>"
        "</p:nvSpPr><p:spPr><a:xfrm><a:off x=\"{1}\" y=\"{2}\"/><a:ext cx=\"{3}\" cy=\"{4}\"/>"
        "</a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/>"
        "<a:lstStyle/><a:p><a:r><a:rPr lang=\"de-DE\" sz=\"{5}\" b=\"{6}\"><a:solidFill>"
        "<a:srgbClr val=\"{7}\"/></a:solidFill><a:latin typeface=\"{8}\"/></a:rPr><a:t>{9}</a:t>"
        "</a:r></a:p></p:txBody></p:sp>",
        id, x, y, cx, cy, uint64_t(groesse) * 100, fett ? 1 : 0, farbe, lib::html_maskieren(schrift),
        lib::html_maskieren(text));
}

std::optional<std::string> hexfarbe(std::string_view wert) {
    wert = lib::trimmen(wert);
    if (wert.empty() || wert.front() != '#')
        return std::nullopt;
    wert.remove_prefix(1);
    if (wert.size() != 3 && wert.size() != 6)
        return std::nullopt;
    std::string aus;
    for (char c : wert) {
        if (lib::hex_wert(c) < 0)
            return std::nullopt;
        const char gross = c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
        aus.append(wert.size() == 3 ? 2 : 1, gross);
    }
    return aus;
}

std::string folien_ids(uint32_t erste, uint32_t letzte) {
    std::string s;
    for (uint64_t n = erste; n <= letzte; ++n)
        s += fmt::format("<p:sldId id=\"{}\" r:id=\"rIdF{}\"/>", n + 255, n);
    return s;
}

std::string praesentation_bauen(std::string_view titel, const DesignTokens& werte,
                                const std::vector<BildSeite>& bilder) {
    const Farben f = farben_lesen(werte);
    const auto n = static_cast<uint32_t>(1 + bilder.size());
    std::vector<ZipEintrag> paket;
    paket.reserve(9 + 3 * n);

    std::string typen =
        fmt::format("{}<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                    "<Default Extension=\"rels\" "
                    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
                    "<Default Extension=\"png\" ContentType=\"image/png\"/>"
                    "<Override PartName=\"/ppt/presentation.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>"
                    "<Override PartName=\"/ppt/slideMasters/slideMaster1.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.presentationml.slideMaster+xml\"/>"
                    "<Override PartName=\"/ppt/slideLayouts/slideLayout1.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.presentationml.slideLayout+xml\"/>"
                    "<Override PartName=\"/ppt/theme/theme1.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.theme+xml\"/>",
                    KOPF);
    for (uint32_t i = 1; i <= n; ++i)
        typen += fmt::format("<Override PartName=\"/ppt/slides/slide{}.xml\" ContentType=\"application/"
                             "vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>",
                             i);
    typen += "</Types>";
    paket.emplace_back("[Content_Types].xml", std::move(typen));
    paket.emplace_back("_rels/.rels", beziehungen({{"rId1", "officeDocument", "ppt/presentation.xml"}}));
    paket.emplace_back(
        "ppt/presentation.xml",
        fmt::format("{}<p:presentation{}><p:sldMasterIdLst><p:sldMasterId id=\"2147483648\" r:id=\"rIdM\"/>"
                    "</p:sldMasterIdLst><p:sldIdLst>{}</p:sldIdLst><p:sldSz cx=\"12192000\" cy=\"6858000\"/>"
                    "<p:notesSz cx=\"6858000\" cy=\"9144000\"/></p:presentation>",
                    KOPF, NAMENSRAEUME, folien_ids(1, n)));
    std::vector<Beziehung> praes{{"rIdM", "slideMaster", "slideMasters/slideMaster1.xml"},
                                 {"rIdT", "theme", "theme/theme1.xml"}};
    std::vector<std::string> folien_rids;
    folien_rids.reserve(n);
    for (uint32_t i = 1; i <= n; ++i)
        folien_rids.push_back(fmt::format("rIdF{}", i));
    for (uint32_t i = 1; i <= n; ++i)
        praes.push_back({folien_rids[i - 1], "slide", fmt::format("slides/slide{}.xml", i)});
    paket.emplace_back("ppt/_rels/presentation.xml.rels", beziehungen(praes));
    paket.emplace_back(
        "ppt/slideMasters/slideMaster1.xml",
        fmt::format("{}<p:sldMaster{}>{}<p:clrMap bg1=\"lt1\" tx1=\"dk1\" bg2=\"lt2\" tx2=\"dk2\" "
                    "accent1=\"accent1\" accent2=\"accent2\" accent3=\"accent3\" accent4=\"accent4\" "
                    "accent5=\"accent5\" accent6=\"accent6\" hlink=\"hlink\" folHlink=\"folHlink\"/>"
                    "<p:sldLayoutIdLst><p:sldLayoutId id=\"2147483649\" r:id=\"rIdL\"/></p:sldLayoutIdLst>"
                    "</p:sldMaster>",
                    KOPF, NAMENSRAEUME, LEERER_BAUM));
    paket.emplace_back("ppt/slideMasters/_rels/slideMaster1.xml.rels",
                       beziehungen({{"rIdL", "slideLayout", "../slideLayouts/slideLayout1.xml"},
                                    {"rIdT", "theme", "../theme/theme1.xml"}}));
    paket.emplace_back("ppt/slideLayouts/slideLayout1.xml",
                       fmt::format("{}<p:sldLayout{} type=\"blank\">{}{}</p:sldLayout>", KOPF, NAMENSRAEUME,
                                   LEERER_BAUM, OHNE_FARBWECHSEL));
    paket.emplace_back("ppt/slideLayouts/_rels/slideLayout1.xml.rels",
                       beziehungen({{"rIdM", "slideMaster", "../slideMasters/slideMaster1.xml"}}));
    paket.emplace_back("ppt/theme/theme1.xml", thema(f));

    for (uint32_t i = 1; i <= n; ++i) {
        const BildSeite* seite = i == 1 ? nullptr : &bilder[i - 2];
        paket.emplace_back(fmt::format("ppt/slides/slide{}.xml", i),
                           seite ? bildfolie(*seite, f) : uebersicht(titel, werte, f));
        std::vector<Beziehung> rels{{"rIdL", "slideLayout", "../slideLayouts/slideLayout1.xml"}};
        if (seite) {
            const Rasterbild& b = seite->second;
            paket.emplace_back(fmt::format("ppt/media/bild{}.png", i),
                               png_schreiben(b.breite, b.hoehe, b.pixel));
            rels.push_back({"rIdBild", "image", fmt::format("../media/bild{}.png", i)});
        }
        paket.emplace_back(fmt::format("ppt/slides/_rels/slide{}.xml.rels", i), beziehungen(rels));
    }
    return zip_packen(paket);
}

} // namespace design
