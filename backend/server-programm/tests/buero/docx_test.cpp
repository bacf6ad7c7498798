#include <fmt/format.h>
#include <gtest/gtest.h>

#include "buero/docx.hpp"
#include "buero/einfuegen.hpp"
#include "buero/paket.hpp"
#include "buero_hilfen.hpp"
#include "test_hilfen.hpp"

using namespace buero;
using namespace buero_test;
namespace fs = std::filesystem;

namespace {

// A picture made by Pillow: "PNG" or "GIF" of the given size.
std::string bild(const test::TempOrdner& o, const std::string& format, int b, int h) {
    const auto ziel = o / ("bild." + format);
    auto [rc, aus] = python(fmt::format(
        "from PIL import Image\nImage.new('RGB',({},{}),(30,110,210)).save('{}','{}')", b, h, ziel, format));
    EXPECT_EQ(rc, 0) << aus;
    return lesen(ziel);
}

// Every XML part of a package passes xmllint.
void xml_pruefen(const test::TempOrdner& o, const std::string& bytes) {
    auto p = wert(paket_lesen(bytes));
    for (const auto& [name, inhalt] : p.eintraege) {
        if (!name.ends_with(".xml") && !name.ends_with(".rels"))
            continue;
        schreiben(o / "teil.xml", inhalt);
        auto [rc, aus] = sh(fmt::format("xmllint --noout '{}'", o / "teil.xml"));
        EXPECT_EQ(rc, 0) << name << ": " << aus;
    }
}

const char* MARKDOWN = "# Einleitung\n"
                       "Ein **fett** gesetztes Wort.\n"
                       "## Teil\n"
                       "- Punkt\n"
                       "1. Erstens\n"
                       "| Name | Wert |\n"
                       "|---|:-:|\n"
                       "| A & B | 12 |\n"
                       "\n"
                       "![Abbildung <1>](bilder/breit.png)\n"
                       "### Schluss\n";

} // namespace

TEST(BueroDocx, AusMarkdownIstFuerAndereProgrammeLesbar) {
    test::TempOrdner o;
    const std::string png = bild(o, "PNG", 1000, 500);
    docx::DocxOptionen opt;
    opt.titel = "Bericht";
    opt.fusszeile = "Firma";
    std::string geladen;
    opt.bild_laden = [&](std::string_view pfad) -> std::optional<std::string> {
        geladen = pfad;
        return png;
    };
    const std::string bytes = wert(docx::aus_markdown(MARKDOWN, opt));
    EXPECT_EQ(geladen, "bilder/breit.png");
    const auto datei = o.pfad() / "bericht.docx";
    schreiben(datei, bytes);

    auto [rc, aus] =
        python("import docx,sys\n"
               "d=docx.Document(sys.argv[1])\n"
               "print([p.style.name for p in d.paragraphs if p.text.strip()][:3])\n"
               "print(d.paragraphs[0].text)\n"
               "print(len(d.tables), len(d.tables[0].rows), d.tables[0].cell(1,0).text)\n"
               "print(len(d.inline_shapes), d.inline_shapes[0].width, d.inline_shapes[0].height)\n"
               "print(repr(d.sections[0].footer.paragraphs[0].text))\n"
               "print([r.text for p in d.paragraphs for r in p.runs if r.bold])\n",
               datei.string());
    ASSERT_EQ(rc, 0) << aus;
    EXPECT_EQ(aus, "['Title', 'Heading 1', 'Normal']\n"
                   "Bericht\n"
                   "1 2 A & B\n"
                   "1 5400000 2700000\n"
                   "'Firma · Seite 1'\n"
                   "['fett']\n");
    xml_pruefen(o, bytes);
    auto [zrc, zaus] = sh(fmt::format("TZ=Europe/Berlin zipinfo -T '{}'", datei.string()));
    ASSERT_EQ(zrc, 0) << zaus;
    const size_t erste = zaus.find("19800101.000000");
    ASSERT_NE(erste, std::string::npos) << zaus;
    EXPECT_EQ(zaus.substr(erste, 35), "19800101.000000 [Content_Types].xml") << zaus;
    EXPECT_EQ(zaus.find("1979"), std::string::npos) << zaus;
    const auto pdf = nach_pdf(datei);
    ASSERT_FALSE(pdf.empty());
    auto [trc, text] = sh(fmt::format("pdftotext '{}' -", pdf.string()));
    EXPECT_NE(text.find("Einleitung"), std::string::npos) << text;

    const std::string gelesen = wert(docx::lesen(bytes));
    EXPECT_EQ(gelesen, "# Bericht\n"
                       "# Einleitung\n"
                       "Ein fett gesetztes Wort.\n"
                       "## Teil\n"
                       "• Punkt\n"
                       "1. Erstens\n"
                       "| Name | Wert |\n"
                       "| A & B | 12 |\n"
                       "Abbildung <1>\n"
                       "### Schluss");
}

TEST(BueroDocx, InhaltsverzeichnisKopfzeileUndBilder) {
    test::TempOrdner o;
    const std::string png = bild(o, "PNG", 400, 300);
    const std::string jpg = bild(o, "JPEG", 20, 10);
    docx::DocxOptionen opt;
    opt.titel = "T";
    opt.kopfzeile = "   ";
    opt.inhaltsverzeichnis = true;
    opt.bild_laden = [&](std::string_view pfad) -> std::optional<std::string> {
        if (pfad == "a.png")
            return png;
        if (pfad == "b.jpg")
            return jpg;
        if (pfad == "c.gif")
            return "GIF89a\x01\x00\x01\x00";
        return std::nullopt;
    };
    auto p = wert(paket_lesen(wert(docx::aus_markdown("# A\n## B\n### C\n![](a.png)\n![x](b.jpg)", opt))));
    const std::string dok = *p.text("word/document.xml");
    // Title, then the contents with three entries, then the headings with their bookmarks.
    const size_t titel = dok.find(">T</w:t>"), inhalt = dok.find(">Inhalt<"), toc3 = dok.find("TOC3"),
                 kopf1 = dok.find("_Toc1\"/>");
    EXPECT_LT(titel, inhalt);
    EXPECT_LT(inhalt, toc3);
    EXPECT_LT(toc3, kopf1);
    EXPECT_NE(dok.find("<wp:extent cx=\"3810000\" cy=\"2857500\"/>"), std::string::npos);
    EXPECT_NE(dok.find("name=\"\"/>"), std::string::npos); // an empty caption names nothing
    EXPECT_TRUE(p.hat("word/media/bild1.png"));
    EXPECT_TRUE(p.hat("word/media/bild2.jpeg"));
    const std::string typen = *p.text("[Content_Types].xml");
    EXPECT_NE(typen.find("Extension=\"png\""), std::string::npos);
    EXPECT_NE(typen.find("Extension=\"jpeg\""), std::string::npos);
    EXPECT_FALSE(p.hat("word/header1.xml")); // a blank header is none
    EXPECT_NE(p.text("word/settings.xml")->find("updateFields"), std::string::npos);

    EXPECT_EQ(fehlertext(docx::aus_markdown("![x]( fehlt.png )", opt)), "Bild „fehlt.png“ nicht gefunden.");
    EXPECT_EQ(fehlertext(docx::aus_markdown("![x](c.gif)", opt)), "Bild c.gif: nur PNG oder JPEG.");
    EXPECT_EQ(fehlertext(docx::aus_markdown("![x](a.png)", docx::DocxOptionen{})),
              "Bild „a.png“ nicht gefunden.");
    // An empty text is still a valid document.
    auto leer = wert(paket_lesen(wert(docx::aus_markdown("", {}))));
    EXPECT_NE(leer.text("word/document.xml")->find("<w:body><w:sectPr>"), std::string::npos);
}

TEST(BueroDocx, LesenErkenntUeberschriftenUndTabellen) {
    const std::string stile =
        "<w:styles><w:style w:styleId=\"Zwischen\"><w:pPr><w:outlineLvl w:val=\"1\"/></w:pPr></w:style>"
        "<w:style w:styleId=\"title\"><w:name w:val=\"t\"/></w:style></w:styles>";
    const auto a = [](std::string stil, std::string text) {
        return fmt::format("<w:p><w:pPr><w:pStyle w:val=\"{}\"/></w:pPr><w:r><w:t>{}</w:t></w:r></w:p>", stil,
                           text);
    };
    const std::string dok =
        "<w:document><w:body>" + a("Heading1", "Einleitung") + "<w:p><w:r><w:t>Normal</w:t></w:r></w:p>" +
        a("berschrift2", "Drei") + a("Zwischen", "Lvl") + a("Heading7", "Sieben") + a("Heading0", "Null") +
        a("title", "klein") + a("Title", "Gross") + "<w:p><w:r><w:t>  </w:t></w:r></w:p>" +
        "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p><w:p><w:r><w:t>y</w:t></w:r></w:p></w:tc>"
        "<w:tc><w:p><w:r><w:t>2</w:t></w:r></w:p></w:tc></w:tr><w:tr></w:tr></w:tbl>" +
        "<w:p><w:r><w:t xml:space=\"preserve\"> nach </w:t></w:r></w:p><w:sectPr/></w:body></w:document>";
    OfficePaket p;
    p.setzen("word/document.xml", dok);
    p.setzen("word/styles.xml", stile);
    EXPECT_EQ(
        wert(docx::lesen(wert(p.schreiben()))),
        "# Einleitung\nNormal\n## Drei\n## Lvl\nSieben\nNull\nklein\n# Gross\n| xy | 2 |\n|  |\n nach ");
    p.entfernen("word/styles.xml");
    EXPECT_EQ(wert(docx::lesen(wert(p.schreiben()))).find("## Lvl"), std::string::npos);
    p.entfernen("word/document.xml");
    EXPECT_EQ(fehlertext(docx::lesen(wert(p.schreiben()))), "word/document.xml fehlt – keine Word-Datei?");
    EXPECT_TRUE(fehlertext(docx::lesen("kein zip")).starts_with("Datei ist kein Office-Paket (ZIP): "));
}

// A document LibreOffice wrote, with "Gesamt" and "summe" in two runs of different formatting.
TEST(BueroDocx, ErsetzenUeberLaeufeInLibreOfficeDateiUndAnhaengen) {
    test::TempOrdner o;
    schreiben(o / "quelle.html",
              "<html><body><p>Kopf</p><p><b>Gesamt</b>summe: 12</p><p>Ende</p></body></html>");
    auto [rc, aus] =
        sh(fmt::format("cd '{0}' && timeout 180 soffice -env:UserInstallation=file://{0}/lo-profil "
                       "--headless --convert-to 'docx:MS Word 2007 XML' quelle.html",
                       o.pfad().string()));
    ASSERT_EQ(rc, 0) << aus;
    const std::string quelle = lesen(o / "quelle.docx");
    ASSERT_FALSE(quelle.empty()) << aus;
    ASSERT_EQ(wert(paket_lesen(quelle)).text("word/document.xml")->find("Gesamtsumme"), std::string::npos)
        << "the fixture must split the word over two runs";

    auto [bytes, anzahl] = wert(docx::text_anhaengen(quelle, {{"fehlt", "x"}, {"Gesamtsumme", "Endsumme"}},
                                                     {{"**Fazit** gut", "Heading1"}, {"Schlusswort", ""}}));
    EXPECT_EQ(anzahl, 1u);
    const auto datei = o.pfad() / "neu.docx";
    schreiben(datei, bytes);
    auto [prc, paus] = python("import docx,sys\nd=docx.Document(sys.argv[1])\n"
                              "ps=[p for p in d.paragraphs if p.text.strip()]\n"
                              "print([p.text for p in ps])\n"
                              "print([(r.text, r.bold) for r in ps[-2].runs], ps[-2].style.style_id)\n",
                              datei.string());
    ASSERT_EQ(prc, 0) << paus;
    EXPECT_EQ(paus, "['Kopf', 'Endsumme: 12', 'Ende', 'Fazit gut', 'Schlusswort']\n"
                    "[('Fazit', True), (' gut', None)] Heading1\n");
    const auto pdf = nach_pdf(datei);
    ASSERT_FALSE(pdf.empty());
    auto [trc, text] = sh(fmt::format("pdftotext '{}' -", pdf.string()));
    EXPECT_NE(text.find("Endsumme: 12"), std::string::npos) << text;
    EXPECT_NE(text.find("Fazit"), std::string::npos) << text;

    EXPECT_EQ(fehlertext(docx::text_anhaengen(quelle, {{"fehlt", "x"}, {"auch nicht", "y"}}, {})),
              "Text „fehlt“ kommt im Dokument nicht vor.");
    EXPECT_EQ(fehlertext(docx::text_anhaengen(quelle, {{"", "x"}}, {})),
              "Text „“ kommt im Dokument nicht vor.");
    // No change at all: the same parts written again.
    auto [gleich, null] = wert(docx::text_anhaengen(quelle, {}, {}));
    EXPECT_EQ(null, 0u);
    EXPECT_EQ(wert(paket_lesen(gleich)).eintraege.size(), wert(paket_lesen(quelle)).eintraege.size());

    // A GIF is refused before the file is opened; the input stays as it was.
    const std::string gif = bild(o, "GIF", 10, 10);
    const std::string vorher = quelle;
    EXPECT_EQ(fehlertext(einfuegen::bild_einfuegen(quelle, gif, std::nullopt, std::nullopt)),
              "Bild: nur PNG oder JPEG (Groesse nicht lesbar).");
    EXPECT_EQ(quelle, vorher);
}

TEST(BueroDocx, TabelleUndBildEinfuegen) {
    test::TempOrdner o;
    const std::string png = bild(o, "PNG", 1000, 500);
    const std::string jpg = bild(o, "JPEG", 100, 100);
    OfficePaket p;
    p.setzen("[Content_Types].xml",
             std::string("<Types><Default Extension=\"xml\" ContentType=\"application/xml\"/></Types>"));
    p.setzen(
        "word/document.xml",
        std::string("<w:document><w:body><w:p><w:r><w:t>Gesamt</w:t></w:r><w:r><w:t>summe</w:t></w:r></w:p>"
                    "<w:p><w:pPr><w:sectPr/></w:pPr></w:p><w:p><wp:docPr id=\"1500\" name=\"x\"/></w:p>"
                    "<w:sectPr/></w:body></w:document>"));
    p.setzen("word/_rels/document.xml.rels", std::string("<Relationships><Relationship Id=\"rIdBild1\" "
                                                         "Target=\"x\"/></Relationships>"));
    const std::string datei = wert(p.schreiben());

    auto [t, meldung] = wert(einfuegen::tabelle_einfuegen(datei, {{"Name", "Wert"}, {"a"}}, "Gesamtsumme"));
    EXPECT_EQ(meldung, "Tabelle mit 2 Zeile(n) eingefügt");
    const std::string dok = *wert(paket_lesen(t)).text("word/document.xml");
    EXPECT_LT(dok.find("summe</w:t>"), dok.find("<w:tbl>"));
    EXPECT_LT(dok.find("<w:tbl>"), dok.find("<w:pPr><w:sectPr/>"));

    auto [b, bmeldung] = wert(einfuegen::bild_einfuegen(datei, png, "  ", 25.0));
    EXPECT_EQ(bmeldung, "Bild eingefügt (18.0 cm breit) am Ende");
    auto bp = wert(paket_lesen(b));
    const std::string bdok = *bp.text("word/document.xml");
    EXPECT_NE(bdok.find("<wp:extent cx=\"6480000\" cy=\"3240000\"/><wp:docPr id=\"1501\" name=\"Bild 2\"/>"),
              std::string::npos);
    EXPECT_LT(bdok.find("<w:drawing>"), bdok.rfind("<w:sectPr/>"));
    EXPECT_GT(bdok.find("<w:drawing>"), bdok.find("<w:pPr><w:sectPr/>")); // behind the earlier section break
    EXPECT_TRUE(bp.hat("word/media/bild2.png"));
    EXPECT_NE(bp.text("[Content_Types].xml")
                  ->find("<Default Extension=\"png\" ContentType=\"image/png\"/></Types>"),
              std::string::npos);
    EXPECT_NE(bp.text("word/_rels/document.xml.rels")->find("Id=\"rIdBild2\""), std::string::npos);

    auto [j, jmeldung] = wert(einfuegen::bild_einfuegen(b, jpg, "Gesamtsumme", std::nullopt));
    EXPECT_EQ(jmeldung, "Bild eingefügt (12.0 cm breit) hinter „Gesamtsumme“");
    auto jp = wert(paket_lesen(j));
    EXPECT_TRUE(jp.hat("word/media/bild3.jpeg")); // rIdBild1 and rIdBild2 are taken
    EXPECT_NE(jp.text("word/document.xml")->find("cx=\"4320000\" cy=\"4320000\"/><wp:docPr id=\"1502\""),
              std::string::npos);

    EXPECT_EQ(fehlertext(einfuegen::tabelle_einfuegen(datei, {}, std::nullopt)),
              "Feld „zeilen“ ist leer (Liste von Zeilen, z. B. [[\"Name\",\"Wert\"],[\"a\",\"1\"]]).");
    EXPECT_EQ(fehlertext(einfuegen::tabelle_einfuegen(datei, {{"a"}}, "Gesamt summe")),
              "Text „Gesamt summe“ kommt im Dokument nicht vor.");
    p.setzen("word/document.xml", std::string("<w:document/>"));
    EXPECT_EQ(fehlertext(einfuegen::tabelle_einfuegen(wert(p.schreiben()), {{"a"}}, std::nullopt)),
              "w:body fehlt");
    p.entfernen("word/_rels/document.xml.rels");
    EXPECT_EQ(fehlertext(einfuegen::bild_einfuegen(wert(p.schreiben()), png, std::nullopt, std::nullopt)),
              "word/_rels/document.xml.rels fehlt.");
}

// Control characters from a model's text never make a document that office programs refuse.
TEST(BueroDocx, VerboteneZeichenErgebenGueltigesXml) {
    test::TempOrdner o;
    docx::DocxOptionen opt;
    opt.titel = "Titel\x02";
    opt.fusszeile = "Fuß\x1B";
    const std::string bytes =
        wert(docx::aus_markdown("# Kopf\x01\n| a\x0B | b |\n- Punkt\x7F\nText \xEF\xBF\xBE ende \xFF", opt));
    xml_pruefen(o, bytes);
    schreiben(o / "z.docx", bytes);
    auto [rc, aus] = python(
        "import docx,sys\nd=docx.Document(sys.argv[1])\nprint([p.text for p in d.paragraphs])", o / "z.docx");
    EXPECT_EQ(rc, 0) << aus;
    EXPECT_EQ(aus, "['Titel', 'Kopf', '', '• Punkt\\x7f', 'Text  ende \ufffd']\n");
}
