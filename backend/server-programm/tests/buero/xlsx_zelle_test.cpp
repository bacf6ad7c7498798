// One cell changed in place in workbooks of the peers, read back by openpyxl.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "hilfen.hpp"

using buero_test::fehler;
using buero_test::python;
using buero_test::schreiben;
using buero_test::wert;
using nlohmann::json;

namespace {

// xlsxwriter's workbook with a formula chain from A1, a calculation chain added as office
// programs keep one.
std::string kette(const test::TempOrdner& o) {
    const std::string pfad = o / "kette.xlsx";
    auto lauf = python(R"(
import sys, zipfile, shutil, xlsxwriter
wb = xlsxwriter.Workbook(sys.argv[1] + '.roh')
ws = wb.add_worksheet('X')
ws.write_number('A1', 1, wb.add_format({'num_format': '0.00'}))
ws.write_formula('B1', '=A1*2', None, 2)
ws.write_formula('C1', '=B1+1', None, 3)
ws.write_formula('D1', '=C1*10', None, 30)
ws.write_formula('E1', '=D1+1', None, 31)
ws.write_string('A5', 'a'); ws.write_string('D5', 'd')
wb.close()
ein = zipfile.ZipFile(sys.argv[1] + '.roh')
aus = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
for i in ein.infolist():
    aus.writestr(i, ein.read(i.filename))
aus.writestr('xl/calcChain.xml', '<?xml version="1.0"?><calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="B1" i="1"/></calcChain>')
aus.close()
)",
                       {pfad});
    EXPECT_EQ(lauf.code, 0) << lauf.fehler;
    return pfad;
}

} // namespace

TEST(XlsxZelle, KommazahlRechnetDieKetteNeuUndBehaeltDasFormat) {
    test::TempOrdner o;
    const auto pfad = kette(o);
    auto r = buero::xlsx::zelle_setzen(test::datei_lesen(pfad), std::nullopt, " $a$1 ", "12,5");
    ASSERT_EQ(fehler(r), "");
    EXPECT_EQ(wert(r).blatt, "X");
    const auto neu = schreiben(o, "neu.xlsx", wert(r).bytes);
    auto lauf = python(R"(
import sys, zipfile, openpyxl
z = zipfile.ZipFile(sys.argv[1])
print(z.namelist()[0], 'xl/calcChain.xml' in z.namelist(), 'fullCalcOnLoad="1"' in z.read('xl/workbook.xml').decode())
ws = openpyxl.load_workbook(sys.argv[1], data_only=True)['X']
print([ws[c].value for c in ('A1', 'B1', 'C1', 'D1')], ws['A1'].number_format)
)",
                       {neu});
    ASSERT_EQ(lauf.code, 0) << lauf.fehler;
    EXPECT_EQ(lauf.aus, "[Content_Types].xml False True\n[12.5, 25, 26, 260] 0.00\n");
    // Inserting into a row keeps the cells in column order; the reader sees the new cells.
    auto c5 = buero::xlsx::zelle_setzen(wert(r).bytes, std::string("X"), "C5", "mitte");
    ASSERT_EQ(fehler(c5), "");
    auto b9 = buero::xlsx::zelle_setzen(wert(c5).bytes, std::string("X"), "B9", json(true));
    ASSERT_EQ(fehler(b9), "");
    auto gelesen = buero::xlsx::lesen(wert(b9).bytes);
    ASSERT_EQ(fehler(gelesen), "");
    EXPECT_EQ(wert(gelesen)[0]["zeilen"][4], json({"a", "", "mitte", "d", ""}));
    EXPECT_EQ(wert(gelesen)[0]["zeilen"][8], json({"", "true", "", "", ""}));
    EXPECT_EQ(wert(gelesen)[0]["zeilen"][0][0], "12.5");
}

TEST(XlsxZelle, FehlerUndZellelemente) {
    test::TempOrdner o;
    const auto datei = test::datei_lesen(kette(o));
    EXPECT_EQ(fehler(buero::xlsx::zelle_setzen(datei, std::string("Y"), "A1", 1)),
              "Blatt „Y“ gibt es nicht.");
    for (const char* z : {"B0", "2", "B"})
        EXPECT_EQ(fehler(buero::xlsx::zelle_setzen(datei, std::nullopt, z, 1)),
                  std::string("Zelle „") + z + "“ ungültig (z. B. B2).");
    EXPECT_NE(fehler(buero::xlsx::zelle_setzen("kein zip", std::nullopt, "A1", 1)), "");
    using buero::xlsx::zelle_xml;
    EXPECT_EQ(zelle_xml(1, 1, " s=\"3\"", 5), "<c r=\"B2\" s=\"3\"><v>5</v></c>");
    EXPECT_EQ(zelle_xml(1, 1, " s=\"3\"", nullptr), "<c r=\"B2\" s=\"3\"/>");
    EXPECT_EQ(zelle_xml(0, 0, "", "1e3"), "<c r=\"A1\"><v>1000</v></c>");
    EXPECT_EQ(zelle_xml(0, 0, "", " 7 "), "<c r=\"A1\"><v>7</v></c>");
    EXPECT_EQ(zelle_xml(0, 0, "", "1.234,5"),
              "<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">1.234,5</t></is></c>");
    EXPECT_EQ(zelle_xml(0, 0, "", " =1+2"),
              "<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> =1+2</t></is></c>");
    EXPECT_EQ(zelle_xml(0, 0, "", "=summe(A1;A2)"), "<c r=\"A1\"><f>SUM(A1,A2)</f></c>");
    EXPECT_EQ(zelle_xml(0, 0, "", json::parse(R"([1,"x"])")),
              "<c r=\"A1\" t=\"inlineStr\"><is><t>[1,&quot;x&quot;]</t></is></c>");
    EXPECT_EQ(
        buero::xlsx::rechnung_erzwingen("<workbook><calcPr calcId=\"1\" fullCalcOnLoad=\"0\"/></workbook>"),
        "<workbook><calcPr calcId=\"1\" fullCalcOnLoad=\"1\"/></workbook>");
}

TEST(XlsxZelle, BlattOhneZelladressenWirdNichtGeaendert) {
    test::TempOrdner o;
    const std::string pfad = o / "ohne.xlsx";
    auto lauf = python(R"(
import sys, zipfile, openpyxl
wb = openpyxl.Workbook(); ws = wb.active; ws.title = 'S'; ws['A1'] = 1; ws['B1'] = 2
wb.save(sys.argv[1] + '.roh')
ein = zipfile.ZipFile(sys.argv[1] + '.roh'); aus = zipfile.ZipFile(sys.argv[1], 'w')
for i in ein.infolist():
    d = ein.read(i.filename)
    if i.filename == 'xl/worksheets/sheet1.xml':
        d = d.replace(b' r="B1"', b'')
    aus.writestr(i, d)
aus.close()
)",
                       {pfad});
    ASSERT_EQ(lauf.code, 0) << lauf.fehler;
    EXPECT_EQ(fehler(buero::xlsx::zelle_setzen(test::datei_lesen(pfad), std::nullopt, "C1", 3)),
              "Blatt „S“ hat Zellen ohne Adresse – Ändern nicht möglich.");
}
