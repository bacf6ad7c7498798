// The PDF work: the minimal writer read back by poppler's tools, merging and splitting checked by
// qpdf, form filling read back by pdftk, and the tables read from text positions.
#define POINTERHOLDER_TRANSITION 4 // the object library's handles are plain shared pointers

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "buero/buero.hpp"
#include "buero/pdf_objekte.hpp"
#include "hilfen.hpp"

using buero_test::ausfuehren;
using buero_test::fehler;
using buero_test::python;
using buero_test::schreiben;
using buero_test::wert;
using nlohmann::json;

namespace {

// A PDF with one page per content stream; `knoten` is the page tree's own entries (such as an
// inherited MediaBox), `seite` what each page holds besides its contents and parent.
std::string pdf_mit_seiten(const std::vector<std::string>& inhalte, const std::string& knoten = "",
                           const std::string& seite = "/MediaBox [0 0 200 200]") {
    QPDF q;
    q.emptyPDF();
    QPDFObjectHandle seiten = q.getRoot().getKey("/Pages");
    if (!knoten.empty())
        for (const auto& [k, v] : QPDFObjectHandle::parse("<<" + knoten + ">>").ditems())
            seiten.replaceKey(k, v);
    QPDFObjectHandle kinder = QPDFObjectHandle::newArray();
    for (const auto& inhalt : inhalte) {
        QPDFObjectHandle s = QPDFObjectHandle::parse("<< /Type /Page " + seite + " >>");
        s.replaceKey("/Contents", q.makeIndirectObject(QPDFObjectHandle::newStream(&q, inhalt)));
        s.replaceKey("/Parent", seiten);
        kinder.appendItem(q.makeIndirectObject(s));
    }
    seiten.replaceKey("/Kids", kinder);
    seiten.replaceKey("/Count", QPDFObjectHandle::newInteger(static_cast<long long>(inhalte.size())));
    return buero::pdf::dokument_schreiben(q);
}

int seitenzahl(const test::TempOrdner& o, const std::string& pdf) {
    const auto pfad = schreiben(o, "zaehlen.pdf", pdf);
    auto lauf = ausfuehren("qpdf", {"--show-npages", pfad});
    EXPECT_EQ(lauf.code, 0) << lauf.fehler;
    return std::stoi(lauf.aus);
}

std::string schaltflaechen_formular() {
    test::TempOrdner o;
    auto lauf = buero_test::formular_schreiben(o / "f.pdf", "person.name");
    EXPECT_EQ(lauf.code, 0) << lauf.fehler;
    return test::datei_lesen(o / "f.pdf");
}

} // namespace

// ---------------------------------------------------------------- minimal writer

TEST(PdfSchreiben, HundertZeilenMitEuroGebenDreiSeitenInBeidenSchriften) {
    test::TempOrdner o;
    std::string text = "# Überschrift\n";
    for (int i = 1; i <= 100; ++i)
        text += "Zeile " + std::to_string(i) + " kostet 5 €\n";
    const auto pdf = buero::pdf_aus_text("Bericht", text, {{1, "Quelle A", "https://a.example"}});
    ASSERT_TRUE(pdf.starts_with("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
    const auto pfad = schreiben(o, "b.pdf", pdf);
    auto info = ausfuehren("pdfinfo", {pfad});
    EXPECT_NE(info.aus.find("Pages:           3\n"), std::string::npos) << info.aus;
    EXPECT_NE(info.aus.find("PDF version:     1.4\n"), std::string::npos) << info.aus;
    auto schriften = ausfuehren("pdffonts", {pfad});
    EXPECT_NE(schriften.aus.find("Helvetica-Bold "), std::string::npos) << schriften.aus;
    EXPECT_NE(schriften.aus.find("Helvetica "), std::string::npos) << schriften.aus;
    auto text_aus = ausfuehren("pdftotext", {"-enc", "UTF-8", pfad, "-"});
    EXPECT_NE(text_aus.aus.find("Zeile 100 kostet 5 €"), std::string::npos);
    EXPECT_NE(text_aus.aus.find("Überschrift"), std::string::npos);
    EXPECT_NE(text_aus.aus.find("[1] Quelle A – https://a.example"), std::string::npos);
    auto pruefung = ausfuehren("qpdf", {"--check", pfad});
    EXPECT_EQ(pruefung.code, 0) << pruefung.aus;
}

TEST(PdfSchreiben, LeeresDokumentHatSechsObjekteUndRichtigeVerweise) {
    const auto pdf = buero::pdf_aus_text("", "", {});
    EXPECT_NE(pdf.find("BT /F2 16 Tf 56 765 Td () Tj ET\nBT /F1 10 Tf 56 750 Td () Tj ET\n"),
              std::string::npos);
    EXPECT_NE(pdf.find("<< /Size 7 /Root 1 0 R >>"), std::string::npos);
    // Every entry of the cross-reference table points at its object's opening line.
    const size_t xref = pdf.find("xref\n");
    ASSERT_EQ(pdf.substr(xref + 5, 4), "0 7\n");
    for (int n = 1; n <= 6; ++n) {
        const size_t stelle = std::stoul(pdf.substr(xref + 9 + 20 * static_cast<size_t>(n), 10));
        EXPECT_EQ(pdf.substr(stelle, std::to_string(n).size() + 6), std::to_string(n) + " 0 obj") << n;
    }
    EXPECT_EQ(pdf.find("1 0 obj"), 15u);
    const size_t start = pdf.find("startxref\n");
    EXPECT_EQ(std::stoul(pdf.substr(start + 10)), xref);
}

TEST(PdfSchreiben, ZeilenarbeitTabelleUmbruchUndKodierung) {
    struct Fall {
        std::string text, erwartet;
    };
    const std::string langes_wort(120, 'w');
    const Fall faelle[] = {
        {"| Name | Wert |\n|---|:-:|\n| A | 12 |",
         "BT /F1 10 Tf 56 735 Td (Name) Tj ET\nBT /F1 10 Tf 186 735 Td (Wert) Tj ET\n"
         "BT /F1 10 Tf 56 720 Td (A) Tj ET\nBT /F1 10 Tf 186 720 Td (12) Tj ET\n"},
        {"**fett** und (klar) \\ ü € → ♥", "(fett und \\(klar\\) \\\\ \xFC \x80 ? ?)"},
        {"### Drei\n# Eins", "BT /F2 12 Tf 56 733 Td (Drei) Tj ET\nBT /F2 12 Tf 56 716 Td (Eins) Tj ET"},
        {"- Punkt\n1. Nummer", "(\x95 Punkt) Tj ET\nBT /F1 10 Tf 56 720 Td (1. Nummer)"},
        {"a " + langes_wort + " b",
         "(a) Tj ET\nBT /F1 10 Tf 56 720 Td (" + langes_wort + ") Tj ET\nBT /F1 10 Tf 56 705 Td (b)"},
    };
    for (const auto& f : faelle) {
        const auto pdf = buero::pdf_aus_text("T", f.text, {});
        EXPECT_NE(pdf.find(f.erwartet), std::string::npos) << f.text;
    }
    // The 47th body line after the title opens page 2 at the top.
    std::string text;
    for (int i = 1; i <= 47; ++i)
        text += "z" + std::to_string(i) + "\n";
    const auto pdf = buero::pdf_aus_text("T", text, {});
    EXPECT_NE(pdf.find("/Count 2"), std::string::npos);
    EXPECT_NE(pdf.find("stream\nBT /F1 10 Tf 56 771 Td (z47) Tj ET\n\nendstream"), std::string::npos);
}

// ---------------------------------------------------------------- merging

TEST(PdfZusammen, EinsUndZweiSeitenGebenDreiInVersion15) {
    test::TempOrdner o;
    const auto a = buero::pdf_aus_text("Erste", "eins", {});
    std::string lang;
    for (int i = 0; i < 60; ++i)
        lang += "zwei\n";
    const auto b = buero::pdf_aus_text("Zweite", lang, {});
    auto ergebnis = buero::pdf::seiten_uebernehmen({a, b});
    ASSERT_EQ(fehler(ergebnis), "");
    const auto& pdf = wert(ergebnis);
    EXPECT_TRUE(pdf.starts_with("%PDF-1.5")) << pdf.substr(0, 10);
    const auto pfad = schreiben(o, "zusammen.pdf", pdf);
    auto pruefung = ausfuehren("qpdf", {"--check", pfad});
    EXPECT_EQ(pruefung.code, 0) << pruefung.aus << pruefung.fehler;
    EXPECT_NE(pruefung.aus.find("No syntax or stream encoding errors found"), std::string::npos)
        << pruefung.aus;
    EXPECT_EQ(seitenzahl(o, pdf), 3);
    auto text = ausfuehren("pdftotext", {pfad, "-"});
    EXPECT_LT(text.aus.find("Erste"), text.aus.find("Zweite"));
    QPDF q;
    buero::pdf::dokument_laden(q, pdf);
    auto katalog = q.getRoot();
    EXPECT_EQ(katalog.getKeys(), (std::set<std::string>{"/Pages", "/Type"}));
    EXPECT_EQ(katalog.getKey("/Pages").getKey("/Count").getIntValue(), 3);
}

TEST(PdfZusammen, SeitenNehmenGeerbteWerteMitUndBehaltenEigene) {
    // MediaBox and Rotate on the page tree; the second input's page has its own Rotate.
    const auto erbe =
        pdf_mit_seiten({"BT ET"}, "/MediaBox [0 0 300 400] /Rotate 90 /Resources << /Font << >> >>", "");
    const auto eigen = pdf_mit_seiten({"BT ET"}, "/Rotate 90", "/MediaBox [0 0 100 100] /Rotate 180");
    auto ergebnis = buero::pdf::seiten_uebernehmen({erbe, eigen});
    ASSERT_EQ(fehler(ergebnis), "");
    QPDF q;
    buero::pdf::dokument_laden(q, wert(ergebnis));
    auto seiten = QPDFPageDocumentHelper(q).getAllPages();
    ASSERT_EQ(seiten.size(), 2u);
    auto s1 = seiten[0].getObjectHandle();
    EXPECT_EQ(s1.getKey("/MediaBox").unparse(), "[ 0 0 300 400 ]");
    EXPECT_EQ(s1.getKey("/Rotate").getIntValue(), 90);
    EXPECT_TRUE(s1.getKey("/Resources").isDictionary());
    EXPECT_EQ(seiten[1].getObjectHandle().getKey("/Rotate").getIntValue(), 180);
}

TEST(PdfZusammen, SchleifenImSeitenbaumEnden) {
    // A page whose parent chain ends in a node that is its own parent, and a page tree that lists
    // itself as a kid.
    auto bauen = [](bool kind_schleife) {
        QPDF q;
        q.emptyPDF();
        auto seiten = q.getRoot().getKey("/Pages");
        auto seite = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 50 50] >>"));
        auto knoten = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Pages /Rotate 90 >>"));
        knoten.replaceKey("/Parent", knoten);
        seite.replaceKey("/Parent", knoten);
        seiten.replaceKey("/Kids", kind_schleife ? QPDFObjectHandle::newArray({seite, seiten})
                                                 : QPDFObjectHandle::newArray({seite}));
        seiten.replaceKey("/Count", QPDFObjectHandle::newInteger(1));
        QPDFWriter w(q);
        w.setOutputMemory();
        w.write();
        auto puffer = w.getBufferSharedPointer();
        return std::string(reinterpret_cast<const char*>(puffer->getBuffer()), puffer->getSize());
    };
    const auto zweite = buero::pdf_aus_text("B", "", {});
    auto eltern = buero::pdf::seiten_uebernehmen({bauen(false), zweite});
    ASSERT_EQ(fehler(eltern), "");
    QPDF d;
    buero::pdf::dokument_laden(d, wert(eltern));
    auto liste = QPDFPageDocumentHelper(d).getAllPages();
    ASSERT_EQ(liste.size(), 2u);
    EXPECT_EQ(liste[0].getObjectHandle().getKey("/Rotate").getIntValue(), 90);
    const auto kinder = bauen(true);
    EXPECT_NE(fehler(buero::pdf::seiten_uebernehmen({kinder, zweite})).find("Loop detected in /Pages"),
              std::string::npos);
    EXPECT_TRUE(buero::pdf::text_lesen(kinder).empty());
}

TEST(PdfZusammen, FehlerNennenDieEingabe) {
    const auto a = buero::pdf_aus_text("A", "", {});
    EXPECT_EQ(fehler(buero::pdf::seiten_uebernehmen({a})), "Zum Zusammenfügen mindestens 2 PDFs angeben.");
    auto kaputt = buero::pdf::seiten_uebernehmen({a, "kein pdf"});
    ASSERT_NE(fehler(kaputt), "");
    EXPECT_TRUE(fehler(kaputt).starts_with("PDF 2 nicht lesbar: ")) << fehler(kaputt);
}

// ---------------------------------------------------------------- splitting

TEST(PdfTeilen, BereicheGebenTeileUndFehler) {
    test::TempOrdner o;
    const auto pdf = pdf_mit_seiten({"BT /F1 9 Tf (1) Tj ET", "BT ET", "BT ET"});
    auto teile = buero::pdf_teilen(pdf, "1-2,3");
    ASSERT_EQ(fehler(teile), "");
    ASSERT_EQ(wert(teile).size(), 2u);
    EXPECT_EQ(seitenzahl(o, wert(teile)[0]), 2);
    EXPECT_EQ(seitenzahl(o, wert(teile)[1]), 1);
    EXPECT_EQ(fehler(buero::pdf_teilen(pdf, "0")), "Bereich „0“ passt nicht zu 3 Seiten.");
    EXPECT_TRUE(fehler(buero::pdf_teilen("nein", "1")).starts_with("PDF nicht lesbar: "));

    struct Fall {
        std::string text;
        std::string erwartet; // "von-bis;..." or the error
    };
    const Fall faelle[] = {
        {"4-", "4-5;"},
        {" 1 - 2 , 3 ", "1-2;3-3;"},
        {"2-2,2", "2-2;2-2;"},
        {"+2", "2-2;"},
        {"3-1", "Bereich „3-1“ passt nicht zu 5 Seiten."},
        {"6", "Bereich „6“ passt nicht zu 5 Seiten."},
        {"a", "Bereich „a“ ungültig"},
        {"-3", "Bereich „-3“ ungültig"},
        {"1-2-3", "Bereich „1-2-3“ ungültig"},
        {"1–2", "Bereich „1–2“ ungültig"},
        {"99999999999", "Bereich „99999999999“ ungültig"},
        {" , ,", "„bereiche“ fehlt, z. B. \"1-2,3\"."},
    };
    for (const auto& f : faelle) {
        auto r = buero::pdf::bereiche_lesen(f.text, 5);
        std::string ist;
        if (fehler(r).empty())
            for (const auto& b : wert(r))
                ist += std::to_string(b.von) + "-" + std::to_string(b.bis) + ";";
        else
            ist = fehler(r);
        EXPECT_EQ(ist, f.erwartet) << f.text;
    }
    EXPECT_EQ(fehler(buero::pdf::bereiche_lesen("1", 0)), "Bereich „1“ passt nicht zu 0 Seiten.");
}

// ---------------------------------------------------------------- tables

TEST(PdfTabellen, TextpositionenGebenZeilenVonUntenNachOben) {
    const auto pdf = pdf_mit_seiten({"BT /F1 9 Tf 1 0 0 1 50 700 Tm (Name) Tj 1 0 0 1 200 700 Tm (Betrag) Tj "
                                     "1 0 0 1 50 680 Tm (A) Tj 1 0 0 1 200 680 Tm (12) Tj ET",
                                     "BT 10 99.6 Td [(a) -250 (b) -150 (c)] TJ 100 0.8 Td (x) Tj ET "
                                     "BT 10 50 Td (einzeln) Tj ET",
                                     "kaputt ( <<"});
    auto seiten = buero::pdf::text_lesen(pdf);
    ASSERT_EQ(seiten.size(), 3u);
    using T = buero::pdf::Tabelle;
    ASSERT_EQ(seiten[0].size(), 1u);
    EXPECT_EQ(seiten[0][0], (T{{"A", "12"}, {"Name", "Betrag"}}));
    // 99.6 and 100.4 share a row; the -250 gap is a blank, the -150 gap none; a lone row is no table.
    ASSERT_EQ(seiten[1].size(), 0u);
    const auto zwei = pdf_mit_seiten({"BT 10 99.6 Td [(a) -250 (b) -150 (c)] TJ 100 0.8 Td (x) Tj ET "
                                      "BT 10 50 Td (u) Tj 50 0 Td (v) Tj ET"});
    EXPECT_EQ(buero::pdf::text_lesen(zwei)[0], (std::vector<T>{T{{"u", "v"}, {"a bc", "x"}}}));
    EXPECT_TRUE(buero::pdf::text_lesen("kein pdf").empty());
}

TEST(PdfTabellen, KlartextMitTabsOderZweiLeerzeichen) {
    using T = buero::pdf::Tabelle;
    EXPECT_EQ(buero::pdf::text_glaetten("Name  Betrag\nA\t12\n"),
              (std::vector<T>{T{{"Name", "Betrag"}, {"A", "12"}}}));
    EXPECT_TRUE(buero::pdf::text_glaetten("Name Betrag\nA 12\n").empty());
    EXPECT_EQ(buero::pdf::text_glaetten("a  b\nc  d\nallein\ne  f  g\nh  i  j\r\n").size(), 2u);
}

// ---------------------------------------------------------------- form filling

TEST(PdfFormular, FuellenZeigtSichInPdftk) {
    test::TempOrdner o;
    const auto formular = schaltflaechen_formular();
    ASSERT_TRUE(formular.starts_with("%PDF"));
    auto ergebnis = buero::pdf_formular_fuellen(formular, json{{"person.name", "Müller"}, {"ok", true}});
    ASSERT_EQ(fehler(ergebnis), "");
    EXPECT_EQ(wert(ergebnis).anzahl, 2u);
    const auto pfad = schreiben(o, "gefuellt.pdf", wert(ergebnis).bytes);
    auto felder = ausfuehren("pdftk", {pfad, "dump_data_fields_utf8"});
    ASSERT_EQ(felder.code, 0) << felder.fehler;
    EXPECT_NE(felder.aus.find("FieldName: person.name\nFieldFlags: 0\nFieldValue: Müller\n"),
              std::string::npos)
        << felder.aus;
    const size_t ok = felder.aus.find("FieldName: ok\n");
    ASSERT_NE(ok, std::string::npos) << felder.aus;
    EXPECT_NE(felder.aus.find("FieldValue: Yes", ok), std::string::npos) << felder.aus;
    QPDF q;
    buero::pdf::dokument_laden(q, wert(ergebnis).bytes);
    EXPECT_TRUE(q.getRoot().getKey("/AcroForm").getKey("/NeedAppearances").getBoolValue());
    auto feld = buero::pdf::felder_sammeln(q);
    ASSERT_EQ(feld.size(), 2u);
    auto name = q.getObject(static_cast<int>(feld[0].nummer), feld[0].generation);
    EXPECT_EQ(name.getKey("/V").unparse().substr(0, 5), "<feff");
    EXPECT_FALSE(name.hasKey("/AP"));
}

TEST(PdfFormular, SchluesselUndWerteRegeln) {
    const auto formular = schaltflaechen_formular();
    auto unbekannt = buero::pdf_formular_fuellen(formular, json{{"wer", "x"}});
    EXPECT_EQ(fehler(unbekannt), "Feld „wer“ gibt es nicht. Felder: person.name, ok");
    EXPECT_TRUE(std::holds_alternative<buero::Fehler>(unbekannt));
    auto leer = buero::pdf_formular_fuellen(formular, json::object());
    ASSERT_EQ(fehler(leer), "");
    EXPECT_EQ(wert(leer).anzahl, 0u);
    EXPECT_EQ(fehler(buero::pdf_formular_fuellen(buero::pdf_aus_text("x", "", {}), json::object())),
              "Das PDF hat keine Formularfelder.");
    // The last name part reaches the field; the key that sorts later gives the final value.
    auto beide = buero::pdf_formular_fuellen(formular, json{{"name", "A"}, {"person.name", "Mueller"}});
    ASSERT_EQ(fehler(beide), "");
    EXPECT_EQ(wert(beide).anzahl, 2u);
    QPDF q;
    buero::pdf::dokument_laden(q, wert(beide).bytes);
    EXPECT_EQ(buero::pdf::felder_sammeln(q)[0].name, "person.name");
    const auto f = buero::pdf::felder_sammeln(q);
    EXPECT_EQ(q.getObject(static_cast<int>(f[0].nummer), 0).getKey("/V").unparse(), "(Mueller)");
    struct Fall {
        json wert;
        std::string zustand;
    };
    const Fall kaesten[] = {{true, "/Yes"},   {"Ja", "/Yes"}, {"X", "/Yes"},   {false, "/Off"},
                            {"nein", "/Off"}, {"", "/Off"},   {" ja", "/Off"}, {nullptr, "/Off"}};
    for (const auto& k : kaesten) {
        auto r = buero::pdf_formular_fuellen(formular, json{{"ok", k.wert}});
        ASSERT_EQ(fehler(r), "");
        QPDF d;
        buero::pdf::dokument_laden(d, wert(r).bytes);
        auto kasten = d.getObject(static_cast<int>(buero::pdf::felder_sammeln(d)[1].nummer), 0);
        EXPECT_EQ(kasten.getKey("/V").getName(), k.zustand) << k.wert.dump();
        EXPECT_EQ(kasten.getKey("/AS").getName(), k.zustand) << k.wert.dump();
    }
}

TEST(PdfFormular, FeldbaumMitSchleifeEndet) {
    // Field "a" with kid "name" whose kids lead back to "a": the walk ends and lists a.name once.
    QPDF q;
    q.emptyPDF();
    auto a = q.makeIndirectObject(QPDFObjectHandle::parse("<< /T (a) >>"));
    auto kind = q.makeIndirectObject(QPDFObjectHandle::parse("<< /T (name) /FT /Tx >>"));
    auto widget = q.makeIndirectObject(QPDFObjectHandle::parse("<< /Subtype /Widget >>"));
    a.replaceKey("/Kids", QPDFObjectHandle::newArray({kind}));
    kind.replaceKey("/Kids", QPDFObjectHandle::newArray({a, widget}));
    auto zweites = q.makeIndirectObject(QPDFObjectHandle::parse("<< /T (name) /FT /Tx >>"));
    q.getRoot().replaceKey("/AcroForm", QPDFObjectHandle::parse("<< >>"));
    q.getRoot().getKey("/AcroForm").replaceKey("/Fields", QPDFObjectHandle::newArray({a, zweites}));
    const auto pdf = buero::pdf::dokument_schreiben(q);
    QPDF d;
    buero::pdf::dokument_laden(d, pdf);
    auto felder = buero::pdf::felder_sammeln(d);
    std::vector<std::string> namen;
    for (const auto& f : felder)
        namen.push_back(f.name);
    EXPECT_EQ(namen, (std::vector<std::string>{"a.name", "name"}));
    // The key "name" fills the first field whose last part it is.
    auto r = buero::pdf_formular_fuellen(pdf, json{{"name", "x"}});
    ASSERT_EQ(fehler(r), "");
}
