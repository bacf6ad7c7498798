// The two drawing steps of the office tool on workbooks: a chart from a cell range and a PNG or
// JPEG picture at a cell. Both work on the bytes in memory; the caller reads and writes the file.
#include <fmt/format.h>

#include "buero/buero.hpp"
#include "buero/ooxml.hpp"
#include "lib/lib.hpp"

namespace buero::einfuegen {

namespace {

constexpr uint64_t BILD_BREITE = 4'320'000;
constexpr uint64_t DIAGRAMM_BREITE = 5'400'000;
constexpr uint64_t DIAGRAMM_HOEHE = 3'240'000;

constexpr std::string_view ACHSEN =
    "<c:catAx><c:axId val=\"1001\"/><c:scaling><c:orientation val=\"minMax\"/></c:scaling><c:delete "
    "val=\"0\"/><c:axPos val=\"{}\"/><c:numFmt formatCode=\"General\" sourceLinked=\"1\"/><c:tickLblPos "
    "val=\"nextTo\"/><c:crossAx val=\"1002\"/><c:crosses val=\"autoZero\"/><c:auto val=\"1\"/><c:lblAlgn "
    "val=\"ctr\"/><c:lblOffset val=\"100\"/></c:catAx><c:valAx><c:axId "
    "val=\"1002\"/><c:scaling><c:orientation "
    "val=\"minMax\"/></c:scaling><c:delete val=\"0\"/><c:axPos val=\"{}\"/><c:majorGridlines/><c:numFmt "
    "formatCode=\"General\" sourceLinked=\"1\"/><c:tickLblPos val=\"nextTo\"/><c:crossAx "
    "val=\"1001\"/><c:crosses "
    "val=\"autoZero\"/><c:crossBetween val=\"between\"/></c:valAx>";

constexpr std::string_view BALKEN =
    "<c:barChart><c:barDir val=\"{}\"/><c:grouping val=\"clustered\"/><c:varyColors "
    "val=\"0\"/>{}<c:gapWidth val=\"150\"/><c:axId val=\"1001\"/><c:axId val=\"1002\"/></c:barChart>{}";
constexpr std::string_view LINIE =
    "<c:lineChart><c:grouping val=\"standard\"/><c:varyColors val=\"0\"/>{}<c:marker val=\"1\"/><c:axId "
    "val=\"1001\"/><c:axId val=\"1002\"/></c:lineChart>{}";
constexpr std::string_view KREIS =
    "<c:pieChart><c:varyColors val=\"1\"/>{}<c:firstSliceAng val=\"0\"/></c:pieChart>";

constexpr std::string_view DIAGRAMM =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><c:chartSpace xmlns:c=\"{}\" "
    "xmlns:a=\"{}\" "
    "xmlns:r=\"{}\"><c:roundedCorners val=\"0\"/><c:chart>{}<c:plotArea><c:layout/>{}</c:plotArea><c:legend>"
    "<c:legendPos val=\"b\"/><c:overlay val=\"0\"/></c:legend><c:plotVisOnly val=\"1\"/><c:dispBlanksAs "
    "val=\"gap\"/></c:chart></c:chartSpace>";

std::string achsen(std::string_view kategorie, std::string_view wert) {
    return fmt::format(fmt::runtime(ACHSEN), kategorie, wert);
}

// The sheet as formulas name it: quoted, every apostrophe doubled.
std::string blatt_bezug(std::string_view name) {
    std::string aus = "'";
    for (char c : name) {
        aus.push_back(c);
        if (c == '\'')
            aus.push_back('\'');
    }
    aus.push_back('\'');
    return aus;
}

Ergebnis<std::string> zeichnung_packen(OfficePaket& paket, const xlsx::BlattEintrag& blatt, xlsx::Zelle ziel,
                                       uint64_t breite, uint64_t hoehe, const Zeichnungsinhalt& inhalt) {
    auto e = xlsx_zeichnung_einfuegen(paket, blatt.teilname, ziel.zeile, ziel.spalte, breite, hoehe, inhalt);
    if (auto* f = fehler_von(e))
        return *f;
    return paket.schreiben();
}

} // namespace

Ergebnis<std::pair<std::string, std::string>> xlsx_bild(std::string_view datei,
                                                        const std::optional<std::string>& blatt,
                                                        std::string_view bild, const std::string& zelle) {
    const auto groesse = ooxml::bild_groesse(bild);
    if (!groesse)
        return Fehler{"Bild: nur PNG oder JPEG (Groesse nicht lesbar)."};
    const std::string art = bild.size() >= 4 && bild.starts_with("\x89PNG") ? "png" : "jpeg";
    const auto ziel = xlsx::zellbezug_lesen(zelle);
    if (!ziel)
        return Fehler{fmt::format("Zelle „{}“ ungültig (z. B. B5).", zelle)};
    auto p = paket_lesen(datei);
    if (auto* f = fehler_von(p))
        return *f;
    OfficePaket& paket = std::get<OfficePaket>(p);
    auto b = xlsx::blatt_finden(paket, blatt);
    if (auto* f = fehler_von(b))
        return *f;
    const xlsx::BlattEintrag& eintrag = std::get<xlsx::BlattEintrag>(b);
    const uint64_t pixel_breite = groesse->first == 0 ? 1 : groesse->first;
    const uint64_t hoehe = static_cast<uint64_t>(groesse->second) * BILD_BREITE / pixel_breite;
    auto bytes = zeichnung_packen(paket, eintrag, *ziel, BILD_BREITE, hoehe,
                                  Zeichnungsinhalt{Zeichnungsinhalt::Bild{art, std::string(bild)}});
    if (auto* f = fehler_von(bytes))
        return *f;
    return std::pair{std::move(std::get<std::string>(bytes)),
                     fmt::format("Bild in Blatt {}, Zelle {}", eintrag.name, zelle)};
}

Ergebnis<std::pair<std::string, std::string>>
xlsx_diagramm(std::string_view datei, const std::optional<std::string>& blatt, const std::string& bereich,
              const std::string& art, const std::string& titel, const std::string& zelle) {
    const std::string rein = lib::trimmen_unicode(bereich);
    const size_t doppelpunkt = rein.find(':');
    const auto a =
        xlsx::zellbezug_lesen(doppelpunkt == std::string::npos ? rein : rein.substr(0, doppelpunkt));
    const auto b =
        xlsx::zellbezug_lesen(doppelpunkt == std::string::npos ? rein : rein.substr(doppelpunkt + 1));
    if (!a || !b)
        return Fehler{fmt::format("Bereich „{}“ ungültig (z. B. A1:B10).", bereich)};
    if (b->zeile <= a->zeile)
        return Fehler{"Bereich braucht eine Kopfzeile und mindestens eine Datenzeile (z. B. A1:B10)."};
    const uint32_t erste = std::min(a->spalte, b->spalte), letzte = std::max(a->spalte, b->spalte);
    const auto ziel = xlsx::zellbezug_lesen(zelle);
    if (!ziel)
        return Fehler{fmt::format("Zelle „{}“ ungültig (z. B. E2).", zelle)};
    auto p = paket_lesen(datei);
    if (auto* f = fehler_von(p))
        return *f;
    OfficePaket& paket = std::get<OfficePaket>(p);
    auto be = xlsx::blatt_finden(paket, blatt);
    if (auto* f = fehler_von(be))
        return *f;
    const xlsx::BlattEintrag& eintrag = std::get<xlsx::BlattEintrag>(be);

    DiagrammKontext k;
    k.blatt = blatt_bezug(eintrag.name);
    k.kopfzeile = a->zeile;
    k.letzte_zeile = b->zeile;
    k.art = art;
    std::vector<uint32_t> spalten;
    if (erste < letzte) {
        const std::string l = xlsx::spalten_buchstaben(erste);
        k.kategorien = fmt::format("{}!${}${}:${}${}", k.blatt, l, a->zeile + 2, l, b->zeile + 1);
        for (uint32_t s = erste + 1; s <= letzte; ++s)
            spalten.push_back(s);
    } else {
        spalten.push_back(erste);
    }
    std::string plot;
    if (art == "saeule")
        plot = fmt::format(fmt::runtime(BALKEN), "col", diagramm_reihen(k, spalten, 0, spalten.size()),
                           achsen("b", "l"));
    else if (art == "balken")
        plot = fmt::format(fmt::runtime(BALKEN), "bar", diagramm_reihen(k, spalten, 0, spalten.size()),
                           achsen("l", "b"));
    else if (art == "linie")
        plot = fmt::format(fmt::runtime(LINIE), diagramm_reihen(k, spalten, 0, spalten.size()),
                           achsen("b", "l"));
    else if (art == "kreis" || art == "torte")
        plot = fmt::format(fmt::runtime(KREIS), diagramm_reihen(k, spalten, 0, 1));
    else
        return Fehler{fmt::format("art „{}“ unbekannt (saeule, balken, linie, kreis).", art)};
    const std::string t = lib::trimmen_unicode(titel);
    const std::string titel_xml =
        t.empty()
            ? std::string("<c:autoTitleDeleted val=\"1\"/>")
            : fmt::format("<c:title><c:tx><c:rich><a:bodyPr/><a:lstStyle/><a:p><a:r><a:t>{}</a:t></a:r></a:p>"
                          "</c:rich></c:tx><c:overlay val=\"0\"/></c:title><c:autoTitleDeleted val=\"0\"/>",
                          xml_maskieren(t));
    std::string xml =
        fmt::format(fmt::runtime(DIAGRAMM), "http://schemas.openxmlformats.org/drawingml/2006/chart",
                    "http://schemas.openxmlformats.org/drawingml/2006/main",
                    "http://schemas.openxmlformats.org/officeDocument/2006/relationships", titel_xml, plot);
    auto bytes = zeichnung_packen(paket, eintrag, *ziel, DIAGRAMM_BREITE, DIAGRAMM_HOEHE,
                                  Zeichnungsinhalt{Zeichnungsinhalt::Diagramm{std::move(xml)}});
    if (auto* f = fehler_von(bytes))
        return *f;
    return std::pair{
        std::move(std::get<std::string>(bytes)),
        fmt::format("Diagramm ({}) aus {} in Blatt {}, Zelle {}", art, bereich, eintrag.name, zelle)};
}

} // namespace buero::einfuegen
