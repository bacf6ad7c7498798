// Title, meta tags, attributes and first element text read from a page's markup.
#include <gtest/gtest.h>

#include "artefakte/artefakte.hpp"
#include "test_hilfen.hpp"

namespace {

std::optional<std::string> text_von(const std::string& html, const std::string& ausser,
                                    const std::string& tag) {
    std::string klein = html;
    for (char& c : klein)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return artefakte::erstes_element_text(klein, html, ausser, tag);
}

TEST(ArtefaktMetadaten, Titel) {
    test::TempOrdner o;
    struct Fall {
        const char* html;
        std::optional<std::string> soll;
    };
    for (const auto& f :
         {Fall{"<title>  Hallo  </title>", "Hallo"}, Fall{"<TITLE>x</TITLE>", std::nullopt},
          Fall{"<title> </title>", std::nullopt}, Fall{"<title>a\xff</title>", std::nullopt}}) {
        test::datei_schreiben(o.pfad() / "index.html", f.html);
        EXPECT_EQ(artefakte::titel_aus_seite(std::nullopt, o.pfad()), f.soll) << f.html;
    }
    EXPECT_EQ(artefakte::titel_aus_seite("gegeben", o.pfad() / "fehlt"), "gegeben");
    EXPECT_EQ(artefakte::titel_aus_seite(std::nullopt, o.pfad() / "fehlt"), std::nullopt);
}

TEST(ArtefaktMetadaten, MetaUndAttribute) {
    using O = std::optional<std::string>;
    EXPECT_EQ(artefakte::meta_inhalt("<META NAME=\"Description\" CONTENT=\" a &amp; b \">", "description"),
              O("a & b"));
    EXPECT_EQ(artefakte::meta_inhalt("<meta content=\" a &amp;lt; b \" name=\"description\">", "description"),
              O("a &lt; b"));
    EXPECT_EQ(artefakte::meta_inhalt("<meta name='description' content='einfach'>", "description"),
              O("einfach"));
    EXPECT_EQ(artefakte::meta_inhalt("<meta name=description content=x>", "description"), std::nullopt);
    EXPECT_EQ(
        artefakte::meta_inhalt("<meta name=\"description\"><meta name=\"description\" content=\"spaeter\">",
                               "description"),
        std::nullopt);
    EXPECT_EQ(
        artefakte::meta_inhalt("<meta data-name=\"x\" name=\"description\" content=\"y\">", "description"),
        std::nullopt);
    EXPECT_EQ(
        artefakte::meta_inhalt("<meta name=\"x\"><meta name=\"description\" content=\"z\">", "description"),
        O("z"));
    EXPECT_EQ(artefakte::gruppe_aus_seite(std::nullopt, "<meta name=\"zelta-gruppe\" content=\"Berichte\">"),
              O("Berichte"));
    EXPECT_EQ(artefakte::gruppe_aus_seite("G", "<meta name=\"zelta-gruppe\" content=\"Berichte\">"), O("G"));
    EXPECT_EQ(artefakte::beschreibung_aus_seite(std::nullopt, "<p>"), std::nullopt);
    EXPECT_EQ(artefakte::attribut_wert("<a HREF=\"/x\" title='t'", "href"), O("/x"));
    EXPECT_EQ(artefakte::attribut_wert("<a href=\"/x", "href"), std::nullopt);
    EXPECT_EQ(artefakte::attribut_wert("<a title='t'", "title"), O("t"));
}

TEST(ArtefaktMetadaten, ErstesElementUndGruppe) {
    const std::string seite = "<H1 class=\"k\">Grosser <b>Titel</b>\n  hier</H1><pre>vor</pre><p>erst</p>";
    EXPECT_EQ(text_von(seite, "", "h1"), "Grosser Titel hier");
    EXPECT_EQ(text_von(seite, "Grosser Titel hier", "h1"), std::nullopt);
    EXPECT_EQ(text_von(seite, "", "p"), "vorerst");
    EXPECT_EQ(text_von("<p></p>", "", "p"), std::nullopt);
    EXPECT_EQ(text_von("<p>offen", "", "p"), std::nullopt);
    for (const auto& [name, gruppe] :
         std::initializer_list<std::pair<const char*, const char*>>{{"gesamtplan", "Plan"},
                                                                    {"gesamtplan-2", "Weitere"},
                                                                    {"messreihe", "Messungen"},
                                                                    {"preisvergleich", "Messungen"},
                                                                    {"bericht", "Weitere"}})
        EXPECT_EQ(artefakte::gruppe_aus_name(name), gruppe) << name;
}

} // namespace
