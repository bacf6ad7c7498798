#include <fmt/format.h>
#include <gtest/gtest.h>

#include "buero/pptx.hpp"
#include "buero_hilfen.hpp"
#include "test_hilfen.hpp"

using namespace buero;
using namespace buero_test;
using nlohmann::json;

namespace {

std::vector<json> schritte(const char* text) {
    return json::parse(text).get<std::vector<json>>();
}

std::string drei_folien() {
    return wert(pptx_erstellen({{"Alpha", {"a1", "a2"}}, {"Beta", {}}, {"Gamma & <Co>", {"g'1"}}}));
}

} // namespace

TEST(BueroPptx, ErstellenAendernUndLibreOfficeStimmenUeberein) {
    test::TempOrdner o;
    auto [bytes, meldung] =
        wert(pptx::folien_aendern(drei_folien(), schritte(R"([{"art":"loeschen","folie":1},
                                    {"art":"neu","titel":"D","punkte":["d1",5,"d2"],"nach":0},
                                    {"art":"reihenfolge","folien":[3,1,2]},
                                    {"art":"ersetzen","folie":1,"alt":"Gamma & <Co>","neu":"Cäsar & Co"}])")));
    EXPECT_EQ(meldung,
              "Folie 1 gelöscht · Folie „D“ neu an Stelle 1 · Reihenfolge [3, 1, 2] · Folie 1: Text ersetzt");
    const json gelesen = wert(pptx::lesen(bytes));
    EXPECT_EQ(gelesen.dump(), R"([{"nr":1,"texte":["g'1"],"titel":"Cäsar & Co"},)"
                              R"({"nr":2,"texte":["d1","d2"],"titel":"D"},)"
                              R"({"nr":3,"texte":[],"titel":"Beta"}])");
    const auto datei = o.pfad() / "folien.pptx";
    schreiben(datei, bytes);
    const auto pdf = nach_pdf(datei);
    ASSERT_FALSE(pdf.empty());
    auto [irc, info] = sh(fmt::format("pdfinfo '{}'", pdf.string()));
    EXPECT_NE(info.find("Pages:           3"), std::string::npos) << info;
    for (const auto& folie : gelesen) {
        const int nr = folie["nr"].get<int>();
        auto [rc, seite] = sh(fmt::format("pdftotext -f {0} -l {0} '{1}' -", nr, pdf.string()));
        EXPECT_NE(seite.find(folie["titel"].get<std::string>()), std::string::npos) << nr << ": " << seite;
        for (const auto& t : folie["texte"])
            EXPECT_NE(seite.find(t.get<std::string>()), std::string::npos) << nr << ": " << seite;
    }
    // The parts of the deleted slide are gone, the new one took the free number 1.
    auto p = wert(paket_lesen(bytes));
    EXPECT_TRUE(p.hat("ppt/slides/slide1.xml"));
    EXPECT_NE(p.text("ppt/slides/slide1.xml")->find(">D</a:t>"), std::string::npos);
    EXPECT_NE(p.text("ppt/presentation.xml")->find("<p:sldId id=\"259\" r:id=\"rId6\"/>"), std::string::npos);
    EXPECT_EQ(p.text("[Content_Types].xml")->find("slide1.xml\" ContentType"),
              p.text("[Content_Types].xml")->rfind("slide1.xml\" ContentType"));
}

TEST(BueroPptx, ErstellterAufbau) {
    EXPECT_EQ(fehlertext(pptx_erstellen({})), "Mindestens eine Folie angeben (folien: [{titel, punkte}]).");
    auto p = wert(paket_lesen(drei_folien()));
    EXPECT_EQ(p.eintraege[0].first, "[Content_Types].xml");
    EXPECT_EQ(p.eintraege[1].first, "ppt/slides/slide1.xml");
    const std::string praes = *p.text("ppt/presentation.xml");
    EXPECT_NE(praes.find("<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId3\"/><p:sldId id=\"257\" r:id=\"rId4\"/>"
                         "<p:sldId id=\"258\" r:id=\"rId5\"/></p:sldIdLst>"),
              std::string::npos);
    const std::string f2 = *p.text("ppt/slides/slide2.xml");
    EXPECT_NE(f2.find("<a:p><a:endParaRPr lang=\"de-DE\"/></a:p></p:txBody>"), std::string::npos);
    const std::string f3 = *p.text("ppt/slides/slide3.xml");
    EXPECT_NE(f3.find("<a:t>Gamma &amp; &lt;Co&gt;</a:t>"), std::string::npos);
    EXPECT_NE(f3.find("<a:t>g'1</a:t>"), std::string::npos);
    EXPECT_NE(f3.find("<p:bg><p:bgPr><a:solidFill><a:srgbClr val=\"FFFFFF\"/>"), std::string::npos);
    EXPECT_NE(f3.find("sz=\"3600\" b=\"1\"><a:solidFill><a:srgbClr val=\"0D0D0F\"/>"), std::string::npos);
    EXPECT_NE(f3.find("<a:solidFill><a:srgbClr val=\"1D6FD1\"/></a:solidFill><a:ln><a:noFill/>"),
              std::string::npos);
    EXPECT_NE(
        f3.find(
            "<a:pPr marL=\"285750\" indent=\"-285750\"><a:buFont typeface=\"Arial\"/><a:buChar char=\"•\"/>"),
        std::string::npos);
    // Every part is well-formed XML.
    test::TempOrdner o;
    for (const auto& [name, inhalt] : p.eintraege) {
        schreiben(o / "teil.xml", inhalt);
        auto [rc, aus] = sh(fmt::format("xmllint --noout '{}'", o / "teil.xml"));
        EXPECT_EQ(rc, 0) << name << ": " << aus;
    }
}

TEST(BueroPptx, SchritteUndIhreFehler) {
    const std::string d = drei_folien();
    struct Fall {
        const char* schritte;
        const char* fehler;
    };
    for (const auto& [s, f] : std::vector<Fall>{
             {R"([{"art":"ersetzen","folie":0,"alt":"x"}])", "Folie 0 gibt es nicht (1–3)."},
             {R"([{"art":"ersetzen","folie":4,"alt":"x"}])", "Folie 4 gibt es nicht (1–3)."},
             {R"([{"art":"ersetzen","folie":1.5,"alt":"x"}])", "„folie“ (Foliennummer ab 1) fehlt."},
             {R"([{"art":"loeschen","folie":-1}])", "„folie“ (Foliennummer ab 1) fehlt."},
             {R"([{"art":"ersetzen","folie":1,"alt":""}])", "„“ steht nicht auf Folie 1."},
             {R"([{"art":"ersetzen","folie":2,"alt":"Alpha"}])", "„Alpha“ steht nicht auf Folie 2."},
             {R"([{"art":"reihenfolge","folien":[2,2,1]}])",
              "„folien“ muss jede Foliennummer 1–3 genau einmal enthalten."},
             {R"([{"art":"reihenfolge","folien":[1,2]}])",
              "„folien“ muss jede Foliennummer 1–3 genau einmal enthalten."},
             {R"(["neu"])", "Schritt-Art „“ unbekannt (ersetzen, neu, loeschen, reihenfolge)."},
             {R"([{"art":"drehen"}])",
              "Schritt-Art „drehen“ unbekannt (ersetzen, neu, loeschen, reihenfolge)."},
             // A failing later step drops the earlier ones too.
             {R"([{"art":"loeschen","folie":1},{"art":"loeschen","folie":3}])",
              "Folie 3 gibt es nicht (1–2)."}})
        EXPECT_EQ(fehlertext(pptx::folien_aendern(d, schritte(s))), f) << s;

    // Deleting slide 1, then replacing on slide 1, works on the former slide 2.
    auto [b, m] = wert(pptx::folien_aendern(d, schritte(R"([{"art":"loeschen","folie":1},
        {"art":"ersetzen","folie":2,"alt":"g'1","neu":"G"},{"art":"neu","titel":"Z","nach":99}])")));
    EXPECT_EQ(m, "Folie 1 gelöscht · Folie 2: Text ersetzt · Folie „Z“ neu an Stelle 3");
    EXPECT_EQ(wert(pptx::lesen(b))[1]["texte"], json::array({"G"}));
    // Removing every slide leaves an empty list; a new slide goes into it.
    auto [leer, lm] = wert(pptx::folien_aendern(
        d,
        schritte(
            R"([{"art":"loeschen","folie":1},{"art":"loeschen","folie":1},{"art":"loeschen","folie":1}])")));
    EXPECT_EQ(wert(pptx::lesen(leer)), json::array());
    EXPECT_NE(wert(paket_lesen(leer)).text("ppt/presentation.xml")->find("<p:sldIdLst></p:sldIdLst>"),
              std::string::npos);
    auto [eins, em] = wert(pptx::folien_aendern(leer, schritte(R"([{"art":"neu","titel":"Neu"}])")));
    EXPECT_EQ(em, "Folie „Neu“ neu an Stelle 1");
    EXPECT_EQ(wert(pptx::lesen(eins))[0]["titel"], "Neu");
    EXPECT_EQ(fehlertext(pptx::lesen(wert(OfficePaket{}.schreiben()))),
              "ppt/presentation.xml fehlt – keine PowerPoint-Datei?");
}

TEST(BueroPptx, LesenTitelRegeln) {
    OfficePaket p;
    p.setzen("ppt/presentation.xml",
             std::string("<p:presentation><p:sldIdLst><p:sldId id=\"257\" r:id=\"rId9\"/>"
                         "<p:sldId id=\"256\" r:id=\"rId8\"/></p:sldIdLst></p:presentation>"));
    p.setzen("ppt/_rels/presentation.xml.rels",
             std::string("<Relationships><Relationship Id=\"rId8\" Target=\"/ppt/slides/slide1.xml\"/>"
                         "<Relationship Id=\"rId9\" Target=\"slides/slide2.xml\"/></Relationships>"));
    const auto sp = [](bool titel, std::string absaetze) {
        return fmt::format("<p:sp>{}<p:txBody>{}</p:txBody></p:sp>", titel ? "<p:ph type=\"title\"/>" : "",
                           absaetze);
    };
    const auto a = [](std::string t) { return fmt::format("<a:p><a:r><a:t>{}</a:t></a:r></a:p>", t); };
    p.setzen("ppt/slides/slide2.xml", sp(false, a("frei")) + sp(true, a(" ") + a("Umsatz 2024") + a("mehr")) +
                                          sp(true, a("zweiter")) +
                                          "<p:sp><a:p><a:r><a:t>Gesamt</a:t></a:r><a:r><a:t>summe "
                                          "&amp;</a:t></a:r></a:p></p:sp>" +
                                          sp(false, a("  Punkt  ")));
    p.setzen("ppt/slides/slide1.xml", sp(false, a("Erster") + a("Zweiter")));
    const json j = wert(pptx::lesen(wert(p.schreiben())));
    EXPECT_EQ(
        j.dump(),
        R"([{"nr":1,"texte":["frei","mehr","zweiter","Gesamtsumme &","  Punkt  "],"titel":"Umsatz 2024"},)"
        R"({"nr":2,"texte":["Zweiter"],"titel":"Erster"}])");
}

TEST(BueroPptx, NeueFolieNimmtDieNaechstenNummern) {
    OfficePaket p;
    p.setzen("[Content_Types].xml", std::string("<Types></Types>"));
    p.setzen("ppt/presentation.xml", std::string("<p:presentation><p:sldIdLst/></p:presentation>"));
    std::string rels = "<Relationships>";
    for (int i = 1; i <= 7; ++i)
        rels += fmt::format("<Relationship Id=\"rId{}\" Target=\"x{}\"/>", i, i);
    rels += "<Relationship Id=\"rIdBild2\" Target=\"b\"/></Relationships>";
    p.setzen("ppt/_rels/presentation.xml.rels", rels);
    p.setzen("ppt/slides/slide1.xml", std::string("<p:sld/>")); // a part no list entry names
    auto [b, m] = wert(pptx::folien_aendern(wert(p.schreiben()), schritte(R"([{"art":"neu","titel":"A"},
        {"art":"neu","titel":"B","nach":0}])")));
    EXPECT_EQ(m, "Folie „A“ neu an Stelle 1 · Folie „B“ neu an Stelle 1");
    auto q = wert(paket_lesen(b));
    EXPECT_EQ(*q.text("ppt/presentation.xml"),
              "<p:presentation><p:sldIdLst><p:sldId id=\"257\" r:id=\"rId9\"/>"
              "<p:sldId id=\"256\" r:id=\"rId8\"/></p:sldIdLst></p:presentation>");
    EXPECT_TRUE(q.hat("ppt/slides/slide2.xml"));
    EXPECT_TRUE(q.hat("ppt/slides/slide3.xml"));
    EXPECT_NE(q.text("ppt/slides/_rels/slide2.xml.rels")->find("Target=\"../slideLayouts/slideLayout1.xml\""),
              std::string::npos);
    EXPECT_EQ(wert(pptx::lesen(b)).dump(),
              R"([{"nr":1,"texte":[],"titel":"B"},{"nr":2,"texte":[],"titel":"A"}])");
}
