#include <gtest/gtest.h>

#include "buero/ooxml.hpp"

using namespace buero;
using namespace buero::ooxml;

namespace {
std::string stueck(std::string_view t, Bereich b) {
    return std::string(t.substr(b.anfang, b.ende - b.anfang));
}
} // namespace

TEST(BueroOoxml, ElementeUeberspringenLaengereNamenUndLeere) {
    const std::string x =
        "<w:body><w:p><w:pPr><w:pStyle w:val=\"A\"/></w:pPr><w:r><w:t>eins</w:t></w:r></w:p>"
        "<w:p/><w:p w:rsidR=\"1\"><w:r><w:t xml:space=\"preserve\"> A &amp; B</w:t></w:r></w:p>"
        "<w:p\n w:x=\"1\"><w:t>nicht</w:t></w:p></w:body>";
    const auto p = elemente(x, "w:p");
    ASSERT_EQ(p.size(), 2u);
    EXPECT_TRUE(stueck(x, p[0]).starts_with("<w:p><w:pPr>"));
    EXPECT_TRUE(stueck(x, p[0]).ends_with("eins</w:t></w:r></w:p>"));
    EXPECT_TRUE(stueck(x, p[1]).starts_with("<w:p w:rsidR"));
    const auto t = elemente_innen(x, "w:t");
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[1].text, " A & B");
    EXPECT_EQ(x.substr(t[1].anfang, t[1].ende - t[1].anfang), " A &amp; B");
    // A nested table ends the outer range at the inner closing tag.
    const std::string n = "<w:tbl><w:tc><w:tbl>i</w:tbl>rest</w:tbl>";
    ASSERT_EQ(elemente(n, "w:tbl").size(), 1u);
    EXPECT_EQ(stueck(n, elemente(n, "w:tbl")[0]), "<w:tbl><w:tc><w:tbl>i</w:tbl>");
}

TEST(BueroOoxml, AttributeUndBeziehungen) {
    const std::string s = "name=\"A&amp;B\" sheetId=\"1\" r:id=\"rId3\"";
    EXPECT_EQ(attribut(s, "r:id"), "rId3");
    EXPECT_EQ(attribut(s, "name"), "A&amp;B");
    EXPECT_EQ(attribut(s, "id"), "rId3"); // the colon is no word character
    EXPECT_EQ(attribut("sheetId=\"1\"", "Id"), std::nullopt);
    EXPECT_EQ(attribut(s, "fehlt"), std::nullopt);
    const std::string rels = "<Relationships xmlns=\"x\"><Relationship Id=\"rId1\" Type=\"t/ws\" "
                             "Target=\"worksheets/sheet1.xml\"/>"
                             "<Relationship Target=\"/xl/worksheets/sheet2.xml\" Id=\"rId2\"/><RelationshipX "
                             "Id=\"no\"/></Relationships>";
    const auto r = beziehungen(rels);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].id, "rId1");
    EXPECT_EQ(r[0].typ, "t/ws");
    EXPECT_EQ(r[1].typ, "");
    // A target from the root and one relative to xl/ name the same sheet; an unknown id gives "xl/".
    EXPECT_EQ(xlsx::blatt_eintrag(" name=\"B\" r:id=\"rId2\"", r).teilname, "xl/worksheets/sheet2.xml");
    EXPECT_EQ(xlsx::blatt_eintrag(" name=\"A&amp;B\" r:id=\"rId1\"", r).name, "A&B");
    EXPECT_EQ(xlsx::blatt_eintrag(" name=\"A\" r:id=\"rId1\"", r).teilname, "xl/worksheets/sheet1.xml");
    EXPECT_EQ(xlsx::blatt_eintrag(" name=\"C\" r:id=\"rId9\"", r).teilname, "xl/");
    const auto f = pptx::folie_eintrag("<p:sldId id=\"256\" r:id=\"rId2\"/>", r);
    EXPECT_EQ(f.rid, "rId2");
    EXPECT_EQ(f.teilname, "xl/worksheets/sheet2.xml");
}

TEST(BueroOoxml, MaskierenUndEntschluesseln) {
    EXPECT_EQ(xml_maskieren("a&b<c>\"d\"'e'"), "a&amp;b&lt;c&gt;&quot;d&quot;'e'");
    // Characters XML forbids are dropped, tab, LF and CR stay; invalid UTF-8 becomes U+FFFD.
    EXPECT_EQ(xml_maskieren("x\x01y\x1F\tz\n\r\xEF\xBF\xBE\xEF\xBF\xBF\xC3\xA4\xC3"),
              "xy\tz\n\rä\xEF\xBF\xBD");
    EXPECT_EQ(xml_maskieren(std::string("a\0b", 3)), "ab");
    EXPECT_EQ(xml_entschluesseln("&lt;&gt;&quot;&apos;&amp;lt;&#228;"), "<>\"'&lt;&#228;");
}

TEST(BueroOoxml, TextErsetzenUeberLaeufe) {
    std::string x =
        "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Gesamt</w:t></w:r><w:r><w:t>summe: Gesamtsumme</w:t></w:r>"
        "</w:p><w:p><w:r><w:t xml:space=\"preserve\">Gesamtsumme</w:t></w:r></w:p><w:p/>";
    EXPECT_EQ(text_ersetzen(x, "w:p", "w:t", "Gesamtsumme", "Summe & Rest "), 3u);
    EXPECT_EQ(
        x, "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Summe &amp; Rest : Summe &amp; Rest "
           "</w:t></w:r><w:r><w:t></w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\">Summe &amp; Rest "
           "</w:t></w:r></w:p><w:p/>");
    const std::string vorher = x;
    EXPECT_EQ(text_ersetzen(x, "w:p", "w:t", "", "x"), 0u);
    EXPECT_EQ(text_ersetzen(x, "w:p", "w:t", "fehlt", "x"), 0u);
    EXPECT_EQ(x, vorher);
    // A word by itself with a suffix is replaced once per occurrence; slides keep their tags.
    std::string f = "<a:p><a:r><a:t>Wort</a:t></a:r></a:p>";
    EXPECT_EQ(text_ersetzen(f, "a:p", "a:t", "Wort", "Wortes"), 1u);
    EXPECT_EQ(f, "<a:p><a:r><a:t>Wortes</a:t></a:r></a:p>");
}

TEST(BueroOoxml, BildGroesse) {
    std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x64\0\0\0\x32\x08\x02\0\0\0", 29);
    EXPECT_EQ(bild_groesse(png), (std::pair<uint32_t, uint32_t>{100, 50}));
    // JPEG: APP0 and DQT segments before the frame header (SOF0 at 480 x 640).
    const unsigned char roh[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0,    1,
                                 1,    0,    0,    1,    0,    1,    0,    0,    0xFF, 0xDB, 0x00, 0x04,
                                 0x00, 0x00, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03,
                                 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    const std::string jpg(reinterpret_cast<const char*>(roh), sizeof roh);
    EXPECT_EQ(bild_groesse(jpg), (std::pair<uint32_t, uint32_t>{640, 480}));
    EXPECT_EQ(bild_groesse("GIF89a\x01\0\x01\0\0\0\0\0\0\0"), std::nullopt);
    EXPECT_EQ(bild_groesse(std::string("\xFF\xD8\xFF\xC0\0\0\0\0\0\0\0", 11)), std::nullopt);
    std::string kaputt(26, '\0');
    kaputt.replace(0, 6, "\xFF\xD8\xFF\xE0\xFF\xFF");
    EXPECT_EQ(bild_groesse(kaputt), std::nullopt);
}
