// New workbooks read back by openpyxl and recalculated by LibreOffice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "hilfen.hpp"

using buero_test::fehler;
using buero_test::python;
using buero_test::schreiben;
using buero_test::wert;
using nlohmann::json;

TEST(XlsxSchreiben, FormelDatumUndTorteLiestOpenpyxl) {
    test::TempOrdner o;
    const json beschreibung = json::parse(R"J({"blaetter":[{"name":" Umsatz ","zeilen":[
        ["Monat","Betrag","Tag"],
        ["Jan",1,"31.01.2024"],
        ["Feb",2,{"wert":"2024-02-01","format":"zahl"}],
        ["Mär",3,{"wert":"2024-03-01","format":""}],
        ["Summe",{"formel":"=SUMME(B2:B4)","fett":true,"farbe":"#FF0000","hintergrund":"00FF00"},{"formel":"SUMME(B2:B4)"}],
        [null,{"fett":true},"=XLOOKUP(1,B2:B4,A2:A4)"]],
      "spaltenbreiten":[20,"x",10],
      "diagramm":{"art":"kreis","werte":"B2:B4","kategorien":"A2:A4","reihe":"Betrag","titel":"Anteile","zelle":"nein"}}]})J");
    auto ergebnis = buero::xlsx::tabelle_schreiben(beschreibung);
    ASSERT_EQ(fehler(ergebnis), "");
    EXPECT_EQ(wert(ergebnis).zusammenfassung, "1 Blätter, 2 Formeln");
    const auto pfad = schreiben(o, "u.xlsx", wert(ergebnis).bytes);
    auto lauf = python(R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb['Umsatz']
print(ws['B5'].value, ws['C5'].value, ws['C6'].value)
print(ws['C2'].number_format, ws['C2'].value.date(), ws['C3'].number_format, ws['C4'].number_format)
print(ws['A1'].font.b, ws['B1'].font.b, ws['A2'].font.b, ws['B5'].font.b, ws['B5'].font.color.rgb, ws['B5'].fill.fgColor.rgb)
print(ws['B6'].value, ws['A6'].value)
print(ws.column_dimensions['A'].width, ws.column_dimensions['C'].width)
print(len(ws._charts), type(ws._charts[0]).__name__, ws._charts[0].series[0].val.numRef.f, ws._charts[0].series[0].cat.strRef.f if ws._charts[0].series[0].cat.strRef else ws._charts[0].series[0].cat.numRef.f)
print(ws._charts[0].anchor._from.col, ws._charts[0].anchor._from.row)
wd = openpyxl.load_workbook(sys.argv[1], data_only=True)
print(wd['Umsatz']['B5'].value)
)",
                       {pfad});
    ASSERT_EQ(lauf.code, 0) << lauf.fehler;
    EXPECT_EQ(lauf.aus, "=SUM(B2:B4) SUMME(B2:B4) =_xlfn.XLOOKUP(1,B2:B4,A2:A4)\n"
                        "dd.mm.yyyy 2024-01-31 #,##0.00 General\n"
                        "True True False True FFFF0000 FF00FF00\n"
                        "{\"fett\":true} None\n"
                        "20.7109375 10.7109375\n"
                        "1 PieChart 'Umsatz'!$B$2:$B$4 'Umsatz'!$A$2:$A$4\n"
                        "4 1\n"
                        "6\n");
    // LibreOffice recalculates the row and writes it as CSV.
    auto csv = buero_test::ausfuehren(
        "soffice", {"-env:UserInstallation=file://" + o.pfad().string() + "/profil", "--headless",
                    "--convert-to", "csv", "--outdir", o.pfad().string(), pfad});
    ASSERT_EQ(csv.code, 0) << csv.fehler;
    const auto text = test::datei_lesen(o.pfad() / "u.csv");
    EXPECT_NE(text.find("Summe,6,SUMME(B2:B4)"), std::string::npos) << text;
    EXPECT_NE(text.find("Jan,1,01/31/2024"), std::string::npos) << text;
}

TEST(XlsxSchreiben, FehlerTexteDesSchreibers) {
    auto fall = [](const std::string& beschreibung) {
        return fehler(buero::xlsx::tabelle_schreiben(json::parse(beschreibung)));
    };
    EXPECT_EQ(fall(R"({"blaetter":[]})"), "Feld „blaetter“ fehlt (mindestens ein Blatt).");
    EXPECT_EQ(fall(R"({"pfad":"x"})"), "Feld „blaetter“ fehlt (mindestens ein Blatt).");
    EXPECT_EQ(
        fall(R"({"blaetter":[{"name":"1234567890123456789012345678901234"}]})"),
        "Blattname „1234567890123456789012345678901234“: Worksheet name '1234567890123456789012345678901234' "
        "exceeds Excel's limit of 31 characters.");
    EXPECT_EQ(fall(R"({"blaetter":[{"name":"a/b"}]})"),
              "Blattname „a/b“: Worksheet name 'a/b' cannot contain invalid characters: '[ ] : * ? / \\'.");
    EXPECT_EQ(fall(R"({"blaetter":[{"name":"'x"}]})"),
              "Blattname „'x“: Worksheet name ''x' cannot start or end with an apostrophe.");
    EXPECT_EQ(fall(R"({"blaetter":[{"name":"Daten"},{"name":"DATEN"}]})"),
              "Worksheet name 'daten' has already been used in this workbook.");
    EXPECT_EQ(fall(R"({"blaetter":[{"zeilen":[[")" + std::string(32768, 'x') + R"("]]}]})"),
              "Zelle A1: String exceeds Excel's limit of 32,767 characters.");
    json breit = json::array();
    for (int i = 0; i < 16385; ++i)
        breit.push_back(nullptr);
    breit.back() = 1;
    EXPECT_EQ(fehler(buero::xlsx::tabelle_schreiben(json{{"blaetter", {{{"zeilen", {breit}}}}}})),
              "Zelle XFE1: Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
    EXPECT_EQ(fall(R"({"blaetter":[{"diagramm":{"art":"linie"}}]})"),
              "Diagramm: „werte“ fehlt (z. B. B2:B4)");
    EXPECT_EQ(fall(R"({"blaetter":[{"diagramm":{"werte":"B2:XYZ"}}]})"), "Diagramm: Bereich ungültig");
    auto zwei = buero::xlsx::tabelle_schreiben(json::parse(R"({"blaetter":[{"name":"  "},5]})"));
    ASSERT_EQ(fehler(zwei), "");
    EXPECT_EQ(wert(zwei).zusammenfassung, "2 Blätter, 0 Formeln");
    EXPECT_EQ(buero::xlsx::diagramm_bereich("O'Brien", "B2"), "='O''Brien'!$B$2:$B$2");
    EXPECT_EQ(buero::xlsx::diagramm_bereich("Umsatz", "Tabelle2!B2:B4"), std::nullopt);
}

TEST(XlsxSchreiben, FormelkettenBekommenErgebnisseInVierRunden) {
    auto ergebnisse = [](const json& zeilen) {
        test::TempOrdner o;
        auto e = buero::xlsx::tabelle_schreiben(json{{"blaetter", {{{"zeilen", zeilen}}}}});
        const auto pfad = schreiben(o, "k.xlsx", wert(e).bytes);
        auto lauf =
            python("import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1], data_only=True).active\n"
                   "print([c.value for c in ws['A']])\n",
                   {pfad});
        EXPECT_EQ(lauf.code, 0) << lauf.fehler;
        return lauf.aus;
    };
    EXPECT_EQ(ergebnisse(json::parse(R"J([["=A2+1"],["=A3+1"],["=A4+1"],["=A5+1"],[1]])J")),
              "[5, 4, 3, 2, 1]\n");
    EXPECT_EQ(ergebnisse(json::parse(R"J([["=A2+1"],["=A3+1"],["=A4+1"],["=A5+1"],["=A6+1"],[1]])J")),
              "[None, 5, 4, 3, 2, 1]\n");
}
