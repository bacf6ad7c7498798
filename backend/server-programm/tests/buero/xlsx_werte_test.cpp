// Cell references, the number text, the formula evaluator, dates, colours, the CSV dialect and the
// table helpers of the office tool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"

using namespace buero::xlsx;
using nlohmann::json;

TEST(XlsxWerte, ZellbezuegeUndNamen) {
    struct Fall {
        std::string text;
        std::optional<Zelle> zelle;
    };
    const Fall faelle[] = {
        {"B2", Zelle{1, 1}},    {" b2 ", Zelle{1, 1}}, {"$B$2", Zelle{1, 1}},
        {"B$2", Zelle{1, 1}},   {"A1", Zelle{0, 0}},   {"XFD1048576", Zelle{1048575, 16383}},
        {"AA10", Zelle{9, 26}}, {"B0", std::nullopt},  {"B", std::nullopt},
        {"2", std::nullopt},    {"1A", std::nullopt},  {"A1B", std::nullopt},
        {"A-1", std::nullopt},  {"Ä1", std::nullopt},  {"A4294967296", std::nullopt}};
    for (const auto& f : faelle)
        EXPECT_EQ(zellbezug_lesen(f.text), f.zelle) << f.text;
    EXPECT_EQ(zellname(0, 0), "A1");
    EXPECT_EQ(zellname(1, 25), "Z2");
    EXPECT_EQ(zellname(0, 26), "AA1");
    EXPECT_EQ(zellname(0, 701), "ZZ1");
    EXPECT_EQ(zellname(0, 702), "AAA1");
    EXPECT_EQ(zellname(1048575, 16383), "XFD1048576");
}

TEST(XlsxWerte, ZahlText) {
    const std::pair<double, std::string> faelle[] = {{5.0, "5"},
                                                     {-3.0, "-3"},
                                                     {1.0 / 3, "0.3333333333"},
                                                     {0.1 + 0.2, "0.3"},
                                                     {1e15, "1000000000000000"},
                                                     {2.5e-11, "0"},
                                                     {-2.5e-11, "-0"},
                                                     {1e20, "100000000000000000000"},
                                                     {-0.0, "0"},
                                                     {2.0 / 3, "0.6666666667"},
                                                     {12.5, "12.5"},
                                                     {1e-12, "0"}};
    for (const auto& [v, t] : faelle)
        EXPECT_EQ(zahl_text(v), t) << v;
}

TEST(XlsxWerte, FormelnUebersetzenUndAuswerten) {
    EXPECT_EQ(formel_uebersetzen(" ==summe(A1;A2)"), "SUM(A1,A2)");
    EXPECT_EQ(formel_uebersetzen("TEILSUMME(1)+Summe"), "TEILSUM(1)+Summe");
    EXPECT_EQ(formel_uebersetzen("RUNDEN(1,25;1)"), "ROUND(1,25,1)");
    Zellwerte w;
    w.setzen("Blatt1", 0, 0, 2);   // A1
    w.setzen("Blatt1", 1, 0, 3);   // A2
    w.setzen("Blatt1", 2, 0, 5);   // A3
    w.setzen("Tabelle2", 2, 1, 4); // B3
    w.setzen("Blatt1", 0, 5, 12);  // F1
    struct Fall {
        std::string formel;
        std::optional<double> wert;
    };
    const Fall faelle[] = {{"=summe(A1;A2)", 5},
                           {"1+2*3", 7},
                           {"(1+2)*3", 9},
                           {"10/4", 2.5},
                           {"7-2-1", 4},
                           {"2*-3", -6},
                           {"-2*3", -6},
                           {"--1", 1},
                           {"1/0", std::nullopt},
                           {"A1/B1", std::nullopt},
                           {"(1+2", 3},
                           {"1 2", std::nullopt},
                           {"+1", std::nullopt},
                           {"2^3", std::nullopt},
                           {"A1>0", std::nullopt},
                           {"1e5", std::nullopt},
                           {"1.2.3", std::nullopt},
                           {"SUM()", 0},
                           {"SUM(1,)", 1},
                           {"SUM(,1)", std::nullopt},
                           {"COUNT(1,2,3)", 3},
                           {"AVERAGE(A1:A3)", 10.0 / 3},
                           {"MIN()", std::nullopt},
                           {"MAX(F1:G2, 10)", 12},
                           {"ROUND(2.345, 2)", 2.35},
                           {"ROUND(2.5)", 3},
                           {"ROUND(-2.5)", -3},
                           {"ROUND(1234, -2)", 1200},
                           {"ROUND(2.5, 0.9)", 3},
                           {"round(1.25;1)", 1.3},
                           {"RUNDEN(1,25;1)", 1},
                           {"Tabelle2!B3*2", 8},
                           {"'Tabelle2'!B3", 4},
                           {"'Tabelle 2'!B3", std::nullopt},
                           {"A2:A3", 3},
                           {"C1:C9", 0},
                           {"COUNT(A1)", 1},
                           {"COUNT(C1)", 0},
                           {"COUNT(C1+0)", 1},
                           {"PI()", std::nullopt},
                           {"TRUE", std::nullopt},
                           {"sum(a1:a3)", 10},
                           {"AVERAGE(C1:C3)", std::nullopt}};
    for (const auto& f : faelle) {
        auto ist = formel_auswerten(f.formel, "Blatt1", w);
        ASSERT_EQ(ist.has_value(), f.wert.has_value()) << f.formel;
        if (ist) {
            EXPECT_NEAR(*ist, *f.wert, 1e-12) << f.formel;
        }
    }
    // Without an entry for A2 the sum counts only A1.
    Zellwerte nur_a1;
    nur_a1.setzen("Blatt1", 0, 0, 2);
    EXPECT_EQ(formel_auswerten("SUMME(A1;A2)", "Blatt1", nur_a1), 2);
    // Deep nesting ends without a value instead of exhausting the stack.
    EXPECT_FALSE(formel_auswerten(std::string(100000, '(') + "1", "Blatt1", w));
    EXPECT_FALSE(formel_auswerten(std::string(100000, '-') + "1", "Blatt1", w));
}

TEST(XlsxWerte, BereicheLaufenNurUeberBekannteZellen) {
    // A whole-sheet range over two known cells answers at once and keeps row order.
    Zellwerte w;
    w.setzen("S", 1048575, 16383, 1);
    w.setzen("S", 0, 3, 2);
    w.setzen("S", 5, 0, 7);
    w.setzen("T", 0, 0, 100);
    EXPECT_EQ(formel_auswerten("SUM(A1:XFD1048576)", "S", w), 10);
    EXPECT_EQ(formel_auswerten("COUNT(B1:XFD1048576)", "S", w), 2);
    EXPECT_EQ(formel_auswerten("XFD1048576:A1", "S", w), 2);
}

TEST(XlsxWerte, DatumUndFarbe) {
    const std::pair<double, std::string> texte[] = {
        {1, "31.12.1899"},  {60, "28.02.1900"},    {61, "01.03.1900"}, {45658, "01.01.2025"},
        {-1, "29.12.1899"}, {45292, "01.01.2024"}, {0.5, "30.12.1899"}};
    for (const auto& [s, t] : texte)
        EXPECT_EQ(datum_text(s), t) << s;
    struct Fall {
        std::string text;
        bool gut;
        int j = 0, m = 0, d = 0;
    };
    const Fall faelle[] = {{"2024-03-05", true, 2024, 3, 5},
                           {"5.3.2024", true, 2024, 3, 5},
                           {" 05.03.2024 ", true, 2024, 3, 5},
                           {"29.02.1900", true, 1900, 2, 29},
                           {"31.12.1899", true, 1899, 12, 31},
                           {"2024-3-5", false},
                           {"05.03.24", false},
                           {"31.04.2024", false},
                           {"1899-12-30", false},
                           {"10.10.10000", false},
                           {"29.02.2023", false}};
    for (const auto& f : faelle) {
        auto d = datum_lesen(f.text);
        ASSERT_EQ(d.has_value(), f.gut) << f.text;
        if (d) { // NOLINT
            EXPECT_EQ(d->jahr, f.j);
            EXPECT_EQ(d->monat, f.m);
            EXPECT_EQ(d->tag, f.d);
        }
    }
    EXPECT_EQ(datum_serial(*datum_lesen("31.01.2024")), 45322);
    EXPECT_EQ(datum_text(datum_serial(*datum_lesen("2024-01-31"))), "31.01.2024");
    EXPECT_EQ(farbe_lesen("#FF8800"), 0xFF8800u);
    EXPECT_EQ(farbe_lesen("##ff8800"), 0xFF8800u);
    EXPECT_EQ(farbe_lesen(" #1F4E79 "), 0x1F4E79u);
    for (const char* t : {"F80", "#FF880000", "red", "", "GG0000"})
        EXPECT_FALSE(farbe_lesen(t)) << t;
}

TEST(Csv, LesenUndSchreibenMitEinerTrennregel) {
    using Z = std::vector<std::vector<std::string>>;
    EXPECT_EQ(buero::csv_lesen("a;b,c;d\n"), (Z{{"a", "b,c", "d"}}));
    EXPECT_EQ(buero::csv_lesen("a;b,c,d"), (Z{{"a;b", "c", "d"}}));
    EXPECT_EQ(buero::csv_lesen("a;b\nc,d;e"), (Z{{"a", "b"}, {"c,d", "e"}}));
    EXPECT_EQ(buero::csv_lesen("x;y\r\n"), (Z{{"x", "y"}}));
    EXPECT_EQ(buero::csv_lesen("\n"), (Z{{""}}));
    EXPECT_TRUE(buero::csv_lesen("").empty());
    EXPECT_EQ(buero::csv_lesen("ab\"c;d\"e;f"), (Z{{"abc;de", "f"}}));
    EXPECT_EQ(buero::csv_lesen("\"a\"\"b\";\"offen"), (Z{{"a\"b", "offen"}}));
    EXPECT_EQ(buero::csv_lesen("\"a\nb\";c"), (Z{{"a"}, {"b;c"}}));
    EXPECT_EQ(buero::csv_schreiben({{"1,5", "x"}}, ';'), "1,5;x\n");
    EXPECT_EQ(buero::csv_schreiben({{"1,5", "x"}}, ','), "\"1,5\",x\n");
    EXPECT_EQ(buero::csv_schreiben({{"a\"b", "c\rd"}, {}}, ';'), "\"a\"\"b\";c\rd\n\n");
    EXPECT_EQ(buero::csv_schreiben({}, ';'), "\n");
    const Z zeilen{{"Name", "Wert"}, {"a;b", "\"q\""}, {"", "ü"}};
    for (char t : {';', ','})
        EXPECT_EQ(buero::csv_lesen(buero::csv_schreiben(zeilen, t)), zeilen) << t;
    EXPECT_EQ(buero::csv_trenner("a;b\n1,2,3"), ';');
}

TEST(TabellenZeilen, ZeilenBlattzeilenUndDiagrammreihen) {
    using Z = std::vector<std::vector<std::string>>;
    EXPECT_EQ(buero::tabellen_zeilen(json::parse(R"([["a",1,null],"x",[true,{"k":2}]])")),
              (Z{{"a", "1", ""}, {}, {"true", "{\"k\":2}"}}));
    EXPECT_EQ(buero::blattzeilen_text({{"a"}, {"b", "c"}, {}}, 1, 5), "Zeile 2: | b | c |\nZeile 3: |  |");
    EXPECT_EQ(buero::blattzeilen_text({{"a"}}, 4, 5), "");
    buero::DiagrammKontext k{"'Umsatz'", 0, 12, std::nullopt, "saeule"};
    EXPECT_EQ(
        buero::diagramm_reihe(k, 0, 1),
        "<c:ser><c:idx val=\"0\"/><c:order val=\"0\"/><c:tx><c:strRef><c:f>'Umsatz'!$B$1</c:f></c:strRef>"
        "</c:tx><c:val><c:numRef><c:f>'Umsatz'!$B$2:$B$13</c:f></c:numRef></c:val></c:ser>");
    buero::DiagrammKontext linie{"'A&B'", 0, 3, "'A&B'!$A$2:$A$4", "linie"};
    const auto reihen = buero::diagramm_reihen(linie, {27, 702}, 0, 10);
    EXPECT_NE(reihen.find("<c:idx val=\"1\"/><c:order val=\"1\"/><c:tx><c:strRef><c:f>'A&amp;B'!$AAA$1"),
              std::string::npos);
    EXPECT_NE(reihen.find("'A&amp;B'!$AB$2:$AB$4"), std::string::npos);
    EXPECT_NE(reihen.find("<c:cat><c:strRef><c:f>'A&amp;B'!$A$2:$A$4</c:f></c:strRef></c:cat>"),
              std::string::npos);
    EXPECT_EQ(reihen.find("smooth val=\"0\"/></c:ser><c:ser>") != std::string::npos, true);
    EXPECT_EQ(buero::diagramm_reihen(linie, {1, 2}, 0, 1).find("<c:idx val=\"1\""), std::string::npos);
    EXPECT_EQ(buero::diagramm_reihen(linie, {1}, 0, 0), "");
}
