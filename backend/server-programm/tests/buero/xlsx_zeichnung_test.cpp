// Pictures and charts placed on worksheets of a peer's workbook, read back by openpyxl.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "hilfen.hpp"

using buero_test::fehler;
using buero_test::python;
using buero_test::schreiben;
using buero_test::wert;

TEST(XlsxZeichnung, BildUndDiagrammInEinerZeichnung) {
    test::TempOrdner o;
    const std::string mappe = o / "m.xlsx", bild = o / "b.png";
    auto lauf = python(R"(
import sys, openpyxl
from PIL import Image
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'Umsatz'
for r in (['Monat', 'Betrag'], ['Jan', 1], ['Feb', 2]): ws.append(r)
wb.save(sys.argv[1])
Image.new('RGB', (40, 20), 'red').save(sys.argv[2])
)",
                       {mappe, bild});
    ASSERT_EQ(lauf.code, 0) << lauf.fehler;
    auto gelesen = buero::paket_lesen(test::datei_lesen(mappe));
    auto& paket = std::get<buero::OfficePaket>(gelesen);
    const auto blatt = wert(buero::xlsx::blatt_finden(paket, std::string("Umsatz")));
    using Z = buero::einfuegen::Zeichnungsinhalt;
    ASSERT_EQ(fehler(buero::einfuegen::xlsx_zeichnung_einfuegen(paket, blatt.teilname, 4, 3, 4320000, 2160000,
                                                                Z{Z::Bild{"png", test::datei_lesen(bild)}})),
              "");
    buero::DiagrammKontext k{"'Umsatz'", 0, 2, std::string("'Umsatz'!$A$2:$A$3"), "saeule"};
    const std::string diagramm =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><c:chartSpace "
        "xmlns:c=\"http://schemas.openxmlformats.org/drawingml/2006/chart\" "
        "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><c:chart><c:plotArea><c:barChart>"
        "<c:barDir val=\"col\"/><c:grouping val=\"clustered\"/>" +
        buero::diagramm_reihen(k, {1}, 0, 10) +
        "<c:axId val=\"1\"/><c:axId val=\"2\"/></c:barChart><c:catAx><c:axId val=\"1\"/><c:crossAx "
        "val=\"2\"/></c:catAx>"
        "<c:valAx><c:axId val=\"2\"/><c:crossAx val=\"1\"/></c:valAx></c:plotArea></c:chart></c:chartSpace>";
    ASSERT_EQ(fehler(buero::einfuegen::xlsx_zeichnung_einfuegen(paket, blatt.teilname, 1, 4, 5400000, 3240000,
                                                                Z{Z::Diagramm{diagramm}})),
              "");
    const auto& xml = *paket.text(blatt.teilname);
    EXPECT_NE(xml.find("<drawing r:id=\"rIdDr1\"/></worksheet>"), std::string::npos);
    EXPECT_EQ(xml.find("<drawing", xml.find("<drawing") + 1), std::string::npos);
    const auto& zeichnung = *paket.text("xl/drawings/drawing1.xml");
    EXPECT_NE(zeichnung.find("<xdr:cNvPr id=\"2\" name=\"Bild 2\"/>"), std::string::npos);
    EXPECT_NE(zeichnung.find("<xdr:cNvPr id=\"3\" name=\"Diagramm 3\"/>"), std::string::npos);
    const auto neu = schreiben(o, "neu.xlsx", wert(paket.schreiben()));
    lauf = python(R"(
import sys, openpyxl
ws = openpyxl.load_workbook(sys.argv[1])['Umsatz']
print(len(ws._images), ws._images[0].anchor._from.col, ws._images[0].anchor._from.row)
print(len(ws._charts), type(ws._charts[0]).__name__, ws._charts[0].series[0].val.numRef.f)
)",
                  {neu});
    ASSERT_EQ(lauf.code, 0) << lauf.fehler;
    EXPECT_EQ(lauf.aus, "1 3 4\n1 BarChart 'Umsatz'!$B$2:$B$3\n");
    auto fehlt = std::get<buero::OfficePaket>(buero::paket_lesen(test::datei_lesen(mappe)));
    EXPECT_EQ(fehler(buero::einfuegen::xlsx_zeichnung_einfuegen(fehlt, "xl/worksheets/fehlt.xml", 0, 0, 1, 1,
                                                                Z{Z::Diagramm{diagramm}})),
              "Blatt-Teil fehlt");
}
