// Workbooks made by the peers (openpyxl, gnumeric's ssconvert) read into the same grid of texts.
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

// The peers' workbook: texts, numbers, a truth value, a date, a division by zero and formulas.
std::string mappe_von_openpyxl(const test::TempOrdner& o) {
    const std::string pfad = o / "peer.xlsx";
    auto lauf = python(R"(
import sys, datetime, openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Daten & Co'
ws['A1'] = 'Name'; ws['B1'] = 'Wert'; ws['C1'] = 'Tag'
ws['A2'] = 'x<y'; ws['B2'] = 0.1 + 0.2; ws['C2'] = datetime.date(2024, 1, 1)
ws['A3'] = True; ws['B3'] = 2.0/3; ws['C3'] = 45292
ws['A4'] = 'Summe'; ws['B4'] = '=SUM(B2:B3)'
ws['E6'] = 'ende'
leer = wb.create_sheet('Leer')
zwei = wb.create_sheet('Zwei')
zwei['C3'] = 'x'
zwei['AA10'] = '=1/0'
wb.save(sys.argv[1])
)",
                       {pfad});
    EXPECT_EQ(lauf.code, 0) << lauf.fehler;
    return pfad;
}

} // namespace

TEST(XlsxLesen, MappeDerGegenstelleUndIhreXlsFassungGebenDasselbeRaster) {
    test::TempOrdner o;
    const auto pfad = mappe_von_openpyxl(o);
    auto gelesen = buero::xlsx::lesen(test::datei_lesen(pfad));
    ASSERT_EQ(fehler(gelesen), "");
    const json& blaetter = wert(gelesen);
    ASSERT_EQ(blaetter.size(), 3u);
    EXPECT_EQ(blaetter[0]["name"], "Daten & Co");
    EXPECT_EQ(blaetter[0]["zeilen"][0], json({"Name", "Wert", "Tag", "", ""}));
    EXPECT_EQ(blaetter[0]["zeilen"][1], json({"x<y", "0.3", "01.01.2024", "", ""}));
    EXPECT_EQ(blaetter[0]["zeilen"][2], json({"WAHR", "0.6666666667", "45292", "", ""}));
    EXPECT_EQ(blaetter[0]["zeilen"][5], json({"", "", "", "", "ende"}));
    EXPECT_EQ(blaetter[0]["formeln"], json({{"B4", "SUM(B2:B3)"}}));
    EXPECT_EQ(blaetter[1], json({{"name", "Leer"}, {"zeilen", json::array()}, {"formeln", json::object()}}));
    EXPECT_EQ(blaetter[2]["zeilen"][0], json::array());
    EXPECT_EQ(blaetter[2]["zeilen"][2], json({"", "", "x"}));
    EXPECT_EQ(blaetter[2]["formeln"], json({{"AA10", "1/0"}}));

    // LibreOffice calculates the formulas (openpyxl stores none) and writes them as xlsm; gnumeric
    // turns that into xls: all three read the same cells.
    auto lo = buero_test::ausfuehren(
        "soffice", {"-env:UserInstallation=file://" + o.pfad().string() + "/profil", "--headless",
                    "--convert-to", "xlsm:Calc MS Excel 2007 VBA XML", "--outdir", o.pfad().string(), pfad});
    ASSERT_EQ(lo.code, 0) << lo.fehler;
    auto xlsm = buero::xlsx::lesen(test::datei_lesen(o / "peer.xlsm"));
    ASSERT_EQ(fehler(xlsm), "");
    EXPECT_EQ(wert(xlsm)[0]["zeilen"][3], json({"Summe", "0.9666666667", "", "", ""}));
    EXPECT_EQ(wert(xlsm)[2]["zeilen"][9][26], "#Div0");
    auto ss = buero_test::ausfuehren("ssconvert", {o / "peer.xlsm", o / "peer.xls"});
    ASSERT_EQ(ss.code, 0) << ss.fehler;
    auto xls = buero::xlsx::lesen(test::datei_lesen(o / "peer.xls"));
    ASSERT_EQ(fehler(xls), "");
    ASSERT_EQ(wert(xls).size(), 3u);
    for (size_t b = 0; b < 3; ++b)
        EXPECT_EQ(wert(xls)[b]["name"], wert(xlsm)[b]["name"]);
    // FreeXL reads neither truth values nor the stored results of formulas: those cells are empty.
    json erwartet = wert(xlsm)[0]["zeilen"];
    erwartet[2][0] = "";
    erwartet[3][1] = "";
    EXPECT_EQ(wert(xls)[0]["zeilen"], erwartet);
    EXPECT_EQ(wert(xls)[2]["zeilen"][2], json({"", "", "x"}));

    // The OpenDocument form of the same workbook, written by gnumeric.
    auto ods_lauf = buero_test::ausfuehren("ssconvert", {o / "peer.xlsm", o / "peer.ods"});
    ASSERT_EQ(ods_lauf.code, 0) << ods_lauf.fehler;
    auto ods = buero::xlsx::lesen(test::datei_lesen(o / "peer.ods"));
    ASSERT_EQ(fehler(ods), "");
    ASSERT_EQ(wert(ods).size(), 3u);
    for (size_t b = 0; b < 3; ++b)
        EXPECT_EQ(wert(ods)[b]["name"], wert(xlsm)[b]["name"]);
    EXPECT_EQ(wert(ods)[0]["zeilen"], wert(xlsm)[0]["zeilen"]);
    EXPECT_EQ(wert(ods)[2]["zeilen"], wert(xlsm)[2]["zeilen"]);
    EXPECT_EQ(wert(ods)[0]["formeln"]["B4"], "SUM([.B2:.B3])");
}

TEST(XlsxLesen, FremdeBytesUndZuGrosseBlaetter) {
    test::TempOrdner o;
    EXPECT_EQ(fehler(buero::xlsx::lesen("nur ein Text")),
              "Excel-Datei nicht lesbar: Cannot detect file format");
    const std::string weit = o / "weit.xlsx";
    auto lauf = python("import sys, openpyxl\nwb = openpyxl.Workbook()\nws = wb.active\nws.title='S'\n"
                       "ws['A1'] = 1\nws['XFD1048576'] = 2\nwb.save(sys.argv[1])\n",
                       {weit});
    ASSERT_EQ(lauf.code, 0) << lauf.fehler;
    EXPECT_EQ(fehler(buero::xlsx::lesen(test::datei_lesen(weit))),
              "Blatt „S“ ist zu groß zum Lesen (1048576 Zeilen × 16384 Spalten).");
    // 300 MiB of zeros packed into a few hundred kilobytes are refused before they are held.
    const std::string bombe = o / "bombe.xlsx";
    lauf = python("import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                  "z.writestr('xl/workbook.xml', '<workbook/>')\n"
                  "with z.open('xl/worksheets/sheet1.xml', 'w') as f:\n"
                  "    for i in range(300):\n        f.write(bytes(1 << 20))\nz.close()\n",
                  {bombe});
    ASSERT_EQ(lauf.code, 0) << lauf.fehler;
    EXPECT_EQ(fehler(buero::xlsx::lesen(test::datei_lesen(bombe))),
              "Datei ist zu groß (entpackt mehr als 256 MB).");
}

TEST(XlsxLesen, XlsbGibtDasRasterDasLibreOfficeLiest) {
    // A binary workbook built record by record, as the format describes it: shared, inline and
    // formula texts, an RK and a real number, a truth value and an error.
    test::TempOrdner o;
    const std::string pfad = o / "b.xlsb";
    auto lauf = python(R"(
import sys, struct, zipfile
def zahl(n, most):
    out = b''
    for i in range(most):
        b = n & 0x7F; n >>= 7
        out += bytes([b | (0x80 if n else 0)])
        if not n: break
    return out
def rec(t, d=b''): return zahl(t, 2) + zahl(len(d), 4) + d
def ws(s): return struct.pack('<I', len(s)) + s.encode('utf-16-le')
def zelle(c): return struct.pack('<II', c, 0)
buch = rec(0x83) + rec(0x8F) + rec(0x9C, struct.pack('<II', 0, 1) + ws('rId1') + ws('Daten')) + rec(0x90) + rec(0x84)
sst = rec(0x9F, struct.pack('<II', 1, 1)) + rec(0x13, b'\x00' + ws('geteilt äö')) + rec(0xA0)
blatt = rec(0x81) + rec(0x91)
blatt += rec(0x00, struct.pack('<IIHHBBB', 0, 0, 0, 0, 0, 0, 0) + b'\x00\x00\x00\x00')
blatt += rec(0x07, zelle(0) + struct.pack('<I', 0)) + rec(0x05, zelle(1) + struct.pack('<d', 2.5))
blatt += rec(0x00, struct.pack('<IIHHBBB', 2, 0, 0, 0, 0, 0, 0) + b'\x00\x00\x00\x00')
blatt += rec(0x06, zelle(0) + ws('inline')) + rec(0x02, zelle(1) + struct.pack('<I', (42 << 2) | 2))
blatt += rec(0x04, zelle(2) + b'\x01') + rec(0x03, zelle(3) + b'\x07')
blatt += rec(0x92) + rec(0x82)
ct = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      '<Default Extension="bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
      '<Override PartName="/xl/worksheets/sheet1.bin" ContentType="application/vnd.ms-excel.worksheet"/>'
      '<Override PartName="/xl/sharedStrings.bin" ContentType="application/vnd.ms-excel.sharedStrings"/></Types>')
rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.bin"/></Relationships>')
brels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
         '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.bin"/>'
         '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.bin"/></Relationships>')
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
z.writestr('[Content_Types].xml', ct); z.writestr('_rels/.rels', rels); z.writestr('xl/workbook.bin', buch)
z.writestr('xl/_rels/workbook.bin.rels', brels); z.writestr('xl/worksheets/sheet1.bin', blatt); z.writestr('xl/sharedStrings.bin', sst)
z.close()
)",
                       {pfad});
    ASSERT_EQ(lauf.code, 0) << lauf.fehler;
    auto gelesen = buero::xlsx::lesen(test::datei_lesen(pfad));
    ASSERT_EQ(fehler(gelesen), "");
    EXPECT_EQ(wert(gelesen)[0]["name"], "Daten");
    EXPECT_EQ(wert(gelesen)[0]["zeilen"],
              json::parse(R"([["geteilt äö","2.5","",""],["","","",""],["inline","42","WAHR","#Div0"]])"));
    auto lo = buero_test::ausfuehren(
        "soffice",
        {"-env:UserInstallation=file://" + o.pfad().string() + "/profil", "--headless", "--convert-to",
         "csv:Text - txt - csv (StarCalc):44,34,76", "--outdir", o.pfad().string(), pfad});
    ASSERT_EQ(lo.code, 0) << lo.fehler;
    EXPECT_EQ(test::datei_lesen(o / "b.csv"), "geteilt äö,2.5,,\n,,,\ninline,42,TRUE,#DIV/0!\n");
}
