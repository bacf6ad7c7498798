// The writers of the draft exports against real readers: unzip and Python's zipfile on every archive,
// qpdf, pdfinfo and pdftoppm on every PDF, LibreOffice converting the presentation.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "basis/basis.hpp"
#include "design/ausgabe.hpp"
#include "design/pruefer.hpp"
#include "lib/lib.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
using design_test::archiv_lesen;
using design_test::pdf_pruefen;

// The archive layout byte by byte for one entry "a" holding "abc", and for none.
TEST(ZipPacken, GoldeneBytes) {
    EXPECT_EQ(basis::hex(design::zip_packen({})), "504b0506" + std::string(36, '0'));
    // Fields separated by blanks; CRC-32 of "abc" is 0x352441c2, stored little-endian.
    const std::string lokal =
        "504b0304 1400 0000 0000 0000 2100 c2412435 03000000 03000000 0100 0000 61 616263 ";
    const std::string zentral =
        "504b0102 1400 1400 0000 0000 0000 2100 c2412435 03000000 03000000 0100 0000 0000 0000 0000 00000000 "
        "00000000 61 ";
    const std::string ende = "504b0506 0000 0000 0100 0100 2f000000 22000000 0000";
    std::string erwartet = lokal + zentral + ende;
    std::erase(erwartet, ' ');
    const std::string zip = design::zip_packen({{"a", "abc"}});
    EXPECT_EQ(zip.size(), 103u);
    EXPECT_EQ(basis::hex(zip), erwartet);
}

TEST(ZipPacken, LeserSehenJedenEintrag) {
    const std::vector<design::ZipEintrag> eintraege = {{"index.html", "<p>hallo</p>"},
                                                       {"leer.txt", ""},
                                                       {"a", "eins"},
                                                       {"a", "zwei"},
                                                       {"Übersicht/größe.css", std::string("\0\x01\xff", 3)},
                                                       {"bild.png", std::string(70000, 'x')}};
    const std::string zip = design::zip_packen(eintraege);
    EXPECT_EQ(zip, design::zip_packen(eintraege));
    const auto gelesen = archiv_lesen(zip);
    ASSERT_EQ(gelesen.size(), eintraege.size());
    for (size_t i = 0; i < eintraege.size(); ++i) {
        SCOPED_TRACE(eintraege[i].first);
        EXPECT_EQ(gelesen[i].name, eintraege[i].first);
        EXPECT_TRUE(gelesen[i].daten == eintraege[i].second);
        EXPECT_EQ(gelesen[i].kopf, "flags 0 methode 0 datum 1980-1-1 0:0:0");
    }
}

TEST(RgbAufWeiss, Mischung) {
    const std::string rgba("\x00\x00\x00\x80"
                           "\xff\x00\x00\x00"
                           "\x0a\x14\x1e\xff"
                           "\xc8\x64\x32\x40",
                           16);
    EXPECT_EQ(basis::hex(design::rgb_auf_weiss(rgba)), "7f7f7f"
                                                       "ffffff"
                                                       "0a141e"
                                                       "f1d8cb");
}

std::string einfarbig(uint32_t w, uint32_t h, uint32_t rgba) {
    std::string p(size_t(w) * h * 4, '\0');
    for (size_t i = 0; i < p.size(); i += 4)
        for (int k = 0; k < 4; ++k)
            p[i + k] = static_cast<char>(rgba >> (24 - 8 * k));
    return p;
}

// A 1280 × 800 picture whose upper half is opaque red and whose lower half is transparent: at 96 dpi
// the rendered page is the picture under a 48-pixel band, red above, white below.
TEST(BilderPdf, SeiteBildUndBeschriftung) {
    design::Rasterbild bild{1280, 800, einfarbig(1280, 400, 0xdc1e1eff) + einfarbig(1280, 400, 0x00ff0000)};
    const std::string pdf = design::bilder_pdf("A (B) € 😀", {{"Start\\", bild}});
    EXPECT_NE(pdf.find("/MediaBox [0 0 960.00 636.00]"), std::string::npos);
    EXPECT_NE(pdf.find("q 960.00 0 0 600.00 0 0 cm /Im1 Do Q\nBT /F1 14 Tf 16 612.00 Td (A \\(B\\) \x80 ? "
                       "\x96 Start\\\\) Tj ET"),
              std::string::npos);
    EXPECT_NE(pdf.find("/Kids [6 0 R] /Count 1"), std::string::npos);
    EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n"));
    const auto seiten = pdf_pruefen(pdf, 96);
    ASSERT_EQ(seiten.size(), 1u);
    const auto& s = seiten[0];
    ASSERT_EQ(s.breite, 1280u);
    ASSERT_EQ(s.hoehe, 848u);
    auto pixel = [&](uint32_t x, uint32_t y) {
        return basis::hex(std::string_view(s.pixel).substr((size_t(y) * s.breite + x) * 4, 3));
    };
    EXPECT_EQ(pixel(640, 48 + 10), "dc1e1e");
    EXPECT_EQ(pixel(10, 48 + 390), "dc1e1e");
    EXPECT_EQ(pixel(640, 48 + 410), "ffffff");
    EXPECT_EQ(pixel(1270, 847), "ffffff");
}

TEST(BilderPdf, SeitenzahlUndLeer) {
    const std::string leer = design::bilder_pdf("T", {});
    EXPECT_NE(leer.find("/Kids [] /Count 0"), std::string::npos);
    EXPECT_NE(leer.find("trailer\n<< /Size 4 /Root 1 0 R >>"), std::string::npos);
    EXPECT_NE(leer.find("xref\n0 4\n0000000000 65535 f \n0000000015 00000 n \n"), std::string::npos);
    test::TempOrdner o;
    test::datei_schreiben(o / "leer.pdf", leer);
    const auto check = test::ausfuehren("qpdf", {"--check", o / "leer.pdf"});
    EXPECT_EQ(check.code, 0) << check.aus << check.fehler;

    const std::vector<design::BildSeite> zwei = {{"eins", {3, 2, einfarbig(3, 2, 0x102030ff)}},
                                                 {"zwei – „x“", {2, 5, einfarbig(2, 5, 0x405060ff)}}};
    const std::string pdf = design::bilder_pdf("T", zwei);
    EXPECT_NE(pdf.find("/Kids [6 0 R 9 0 R] /Count 2"), std::string::npos);
    EXPECT_NE(pdf.find("/MediaBox [0 0 1.50 39.75]"), std::string::npos);
    // The caption's length counts the WinAnsi bytes: "T – zwei – „x“" is 14 of them.
    const std::string inhalt =
        "q 1.50 0 0 3.75 0 0 cm /Im1 Do Q\nBT /F1 14 Tf 16 15.75 Td (T \x96 zwei \x96 \x84x\x93) Tj ET";
    EXPECT_NE(pdf.find(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", inhalt.size(), inhalt)),
              std::string::npos);
    const auto seiten = pdf_pruefen(pdf, 96);
    ASSERT_EQ(seiten.size(), 2u);
    EXPECT_EQ(basis::hex(seiten[1].pixel.substr((size_t(seiten[1].breite) * (seiten[1].hoehe - 1)) * 4, 3)),
              "405060");
}

TEST(Textfeld, Xml) {
    EXPECT_EQ(
        design::textfeld_xml("A&\"B", "0D0D0F", 7, -5, 300000, 11000000, 700000, "x < y & \"z\" > 1", 11,
                             false),
        "<p:sp><p:nvSpPr><p:cNvPr id=\"7\" name=\"Text 7\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr>"
        "<p:spPr><a:xfrm><a:off x=\"-5\" y=\"300000\"/><a:ext cx=\"11000000\" cy=\"700000\"/></a:xfrm>"
        "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/><a:lstStyle/>"
        "<a:p><a:r><a:rPr lang=\"de-DE\" sz=\"1100\" b=\"0\"><a:solidFill><a:srgbClr val=\"0D0D0F\"/>"
        "</a:solidFill><a:latin typeface=\"A&amp;&quot;B\"/></a:rPr><a:t>x &lt; y &amp; &quot;z&quot; "
        "&gt; 1</a:t></a:r></a:p></p:txBody></p:sp>");
    EXPECT_NE(design::textfeld_xml("S", "FFFFFF", 2, 0, 0, 1, 1, "t", 28, true).find("sz=\"2800\" b=\"1\""),
              std::string::npos);
}

TEST(Hexfarbe, Lesen) {
    const std::pair<const char*, std::optional<std::string>> faelle[] = {
        {"#abc", "AABBCC"},          {" #1d6fd1 ", "1D6FD1"},
        {"#A1b2C3", "A1B2C3"},       {"#abcd", std::nullopt},
        {"#1d6fd1ff", std::nullopt}, {"rgb(1,2,3)", std::nullopt},
        {"red", std::nullopt},       {"var(--a-akzent)", std::nullopt},
        {"", std::nullopt},          {"#ggg", std::nullopt},
        {"abc", std::nullopt}};
    for (const auto& [wert, erwartet] : faelle)
        EXPECT_EQ(design::hexfarbe(wert), erwartet) << wert;
}

TEST(FolienIds, Bereich) {
    EXPECT_EQ(design::folien_ids(1, 2),
              "<p:sldId id=\"256\" r:id=\"rIdF1\"/><p:sldId id=\"257\" r:id=\"rIdF2\"/>");
    EXPECT_EQ(design::folien_ids(1, 1), "<p:sldId id=\"256\" r:id=\"rIdF1\"/>");
    EXPECT_EQ(design::folien_ids(3, 2), "");
}

std::string eintrag(const std::vector<design_test::ArchivEintrag>& liste, const std::string& name) {
    for (const auto& e : liste)
        if (e.name == name)
            return e.daten;
    ADD_FAILURE() << name << " fehlt";
    return {};
}

TEST(Praesentation, StandardTokensUndBilder) {
    const std::vector<design::BildSeite> bilder = {
        {"Breit & <flach>", {1000, 500, einfarbig(1000, 500, 0x336699ff)}},
        {"Hoch", {500, 1000, einfarbig(500, 1000, 0x993366ff)}}};
    const std::string pptx = design::praesentation_bauen("Kasse", design::standard_tokens(), bilder);
    const auto liste = archiv_lesen(pptx);
    std::vector<std::string> namen;
    for (const auto& e : liste)
        namen.push_back(e.name);
    EXPECT_EQ(namen, (std::vector<std::string>{
                         "[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml",
                         "ppt/_rels/presentation.xml.rels", "ppt/slideMasters/slideMaster1.xml",
                         "ppt/slideMasters/_rels/slideMaster1.xml.rels", "ppt/slideLayouts/slideLayout1.xml",
                         "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/theme/theme1.xml",
                         "ppt/slides/slide1.xml", "ppt/slides/_rels/slide1.xml.rels", "ppt/slides/slide2.xml",
                         "ppt/media/bild2.png", "ppt/slides/_rels/slide2.xml.rels", "ppt/slides/slide3.xml",
                         "ppt/media/bild3.png", "ppt/slides/_rels/slide3.xml.rels"}));

    const std::string thema = eintrag(liste, "ppt/theme/theme1.xml");
    std::string slots;
    for (const char* s : {"dk1", "lt1", "dk2", "lt2", "accent1", "accent2", "accent3", "accent4", "accent5",
                          "accent6", "hlink", "folHlink"}) {
        const size_t p = thema.find(fmt::format("<a:{}><a:srgbClr val=\"", s));
        ASSERT_NE(p, std::string::npos) << s;
        slots += thema.substr(p + std::string_view(s).size() + 20, 6) + " ";
    }
    EXPECT_EQ(slots, "0D0D0F FFFFFF 0D0D0F F7F7F8 1D6FD1 23804A A8661A C4352B 1D6FD1 0D0D0F 1D6FD1 1D6FD1 ");
    EXPECT_NE(thema.find("<a:majorFont><a:latin typeface=\"Segoe UI Variable Text\"/><a:ea typeface=\"\"/>"),
              std::string::npos);

    const std::string s2 = eintrag(liste, "ppt/slides/slide2.xml");
    EXPECT_NE(s2.find("<a:off x=\"638000\" y=\"1100000\"/><a:ext cx=\"10916000\" cy=\"5458000\"/>"),
              std::string::npos);
    EXPECT_NE(s2.find("<p:cNvPr id=\"3\" name=\"Breit &amp; &lt;flach&gt;\"/>"), std::string::npos);
    EXPECT_NE(s2.find("<a:t>Breit &amp; &lt;flach&gt;</a:t>"), std::string::npos);
    EXPECT_NE(s2.find("<a:ln w=\"12700\"><a:solidFill><a:srgbClr val=\"1D6FD1\"/>"), std::string::npos);
    const std::string s3 = eintrag(liste, "ppt/slides/slide3.xml");
    EXPECT_NE(s3.find("<a:off x=\"4731500\" y=\"1100000\"/><a:ext cx=\"2729000\" cy=\"5458000\"/>"),
              std::string::npos);
    EXPECT_NE(eintrag(liste, "ppt/slides/_rels/slide3.xml.rels").find("Target=\"../media/bild3.png\""),
              std::string::npos);
    const auto bild3 = design::png_lesen(eintrag(liste, "ppt/media/bild3.png"));
    ASSERT_EQ(bild3.index(), 0u);
    EXPECT_TRUE(std::get<0>(bild3).pixel == bilder[1].second.pixel);

    const std::string s1 = eintrag(liste, "ppt/slides/slide1.xml");
    EXPECT_NE(s1.find("<a:t>Kasse – Design-System</a:t>"), std::string::npos);
    EXPECT_NE(s1.find("<p:cNvPr id=\"3\" name=\"Farbe --a-akzent\"/>"), std::string::npos);
    EXPECT_NE(s1.find("<a:t>text-leise #6B6B73</a:t>"), std::string::npos);
    EXPECT_NE(s1.find("<p:cNvPr id=\"17\" name=\"Text 17\"/>"), std::string::npos);
    EXPECT_EQ(s1.find("id=\"18\""), std::string::npos);
    EXPECT_NE(s1.find("<a:t>Abstand: 16px</a:t>"), std::string::npos);
    EXPECT_NE(eintrag(liste, "ppt/presentation.xml")
                  .find("<p:sldIdLst>" + design::folien_ids(1, 3) + "</p:sldIdLst>"),
              std::string::npos);

    // LibreOffice opens the package and gives one page per slide.
    test::TempOrdner o;
    test::datei_schreiben(o / "p.pptx", pptx);
    const auto lauf = test::ausfuehren(
        "soffice", {"-env:UserInstallation=file://" + o.pfad().string() + "/profil", "--headless",
                    "--convert-to", "pdf", "--outdir", o.pfad().string(), o / "p.pptx"});
    ASSERT_EQ(lauf.code, 0) << lauf.fehler;
    const auto info = test::ausfuehren("pdfinfo", {o / "p.pdf"});
    EXPECT_NE(info.aus.find("Pages:           3\n"), std::string::npos) << info.aus << info.fehler;
}

TEST(Praesentation, EigeneTokensUndOhneBilder) {
    design::DesignTokens werte = design::standard_tokens();
    werte["--a-akzent"] = "#abc";
    werte["--a-grund"] = "#11223344";
    werte["--a-linie"] = "var(--a-text)";
    werte["--a-schrift"] = " \"Fira Sans\", sans-serif";
    const std::string pptx = design::praesentation_bauen("T", werte, {});
    const auto liste = archiv_lesen(pptx);
    EXPECT_EQ(liste.size(), 11u);
    const std::string typen = eintrag(liste, "[Content_Types].xml");
    EXPECT_NE(typen.find("/ppt/slides/slide1.xml"), std::string::npos);
    EXPECT_EQ(typen.find("/ppt/slides/slide2.xml"), std::string::npos);
    const std::string thema = eintrag(liste, "ppt/theme/theme1.xml");
    EXPECT_NE(thema.find("<a:accent1><a:srgbClr val=\"AABBCC\"/></a:accent1>"), std::string::npos);
    EXPECT_NE(thema.find("<a:lt1><a:srgbClr val=\"FFFFFF\"/></a:lt1>"), std::string::npos);
    EXPECT_NE(thema.find("typeface=\"Fira Sans\""), std::string::npos);
    const std::string s1 = eintrag(liste, "ppt/slides/slide1.xml");
    EXPECT_NE(s1.find("<a:t>linie #CCCCCC</a:t>"), std::string::npos);
    EXPECT_NE(s1.find("<a:srgbClr val=\"FFFFFF\"/></a:solidFill><a:effectLst/>"), std::string::npos);

    werte.erase("--a-schrift");
    werte.erase("--a-akzent");
    const std::string ohne =
        eintrag(archiv_lesen(design::praesentation_bauen("T", werte, {})), "ppt/theme/theme1.xml");
    EXPECT_NE(ohne.find("typeface=\"Segoe UI\""), std::string::npos);
    EXPECT_NE(ohne.find("<a:accent1><a:srgbClr val=\"1D6FD1\"/></a:accent1>"), std::string::npos);
}

TEST(Slug, Bilden) {
    const std::pair<std::string, std::string> faelle[] = {
        {"Start", "start"},
        {"Übersicht & Start", "Übersicht---start"},
        {" !?. ", "bildschirm"},
        {"", "bildschirm"},
        {std::string(50, 'Q'), std::string(40, 'q')},
        {"x²Ⅻ½", "x²Ⅻ½"},
        {"Кафе 1", "Кафе-1"},
        {std::string(39, 'a') + "-b", std::string(39, 'a') + "-"},
        {"-a--b-", "a--b"},
    };
    for (const auto& [ein, aus] : faelle)
        EXPECT_EQ(design::slug_bilden(ein), aus) << ein;
}

TEST(BildschirmDateien, NamenUndSchluessel) {
    const json b = json::parse(R"([{"id":"start","name":"Start"},{"name":"Ohne Id"},{"id":7,"name":"Zahl"},
        {"id":"../x","name":"Flucht"},{"id":"a</script>","name":"S"},{"id":"start","name":"Start"},{}])");
    const auto d = design::bildschirm_dateien(b);
    const std::vector<std::pair<std::string, std::string>> erwartet = {
        {"start", "start-start.html"}, {"", "b-ohne-id.html"}, {"", "b-zahl.html"},
        {"", "b-flucht.html"},         {"", "b-s.html"},       {"start", "start-start.html"},
        {"", "b-bildschirm.html"}};
    EXPECT_EQ(d, erwartet);
    EXPECT_TRUE(design::bildschirm_dateien(json::object()).empty());
}

} // namespace
