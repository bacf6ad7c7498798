// The short description of a stored page file: meta description, else first heading, else first
// paragraph, read from the file's first 64 KiB.
#include <filesystem>

#include <gtest/gtest.h>

#include "artefakte/artefakte.hpp"
#include "test_hilfen.hpp"

namespace {

TEST(SeitenBeschreibung, AusMetaUeberschriftOderAbsatz) {
    test::TempOrdner ordner;
    struct Fall {
        std::string html;
        std::optional<std::string> beschreibung;
    };
    const std::vector<Fall> faelle = {
        {"<META NAME=\"Description\" content=\"  Kurz &amp; gut \"><h1>Titel</h1>", "Kurz & gut"},
        {"<meta name=\"description\" content=\"  \"><H1 class=x>Haus <b>neu</b>\n gebaut</H1><p>p</p>",
         "Haus neu gebaut"},
        // A heading equal to the title says nothing new: the first paragraph stands in.
        {"<h1>Der Titel</h1><p>Erster  Absatz</p>", "Erster Absatz"},
        {"<h1>Der Titel</h1>", std::nullopt},
        {"<p>  </p>", std::nullopt},
        {"<p>kaputt \xff</p>", "kaputt \xef\xbf\xbd"},
    };
    for (size_t i = 0; i < faelle.size(); ++i) {
        const auto pfad = ordner.pfad() / ("s" + std::to_string(i)) / "index.html";
        test::datei_schreiben(pfad, faelle[i].html);
        EXPECT_EQ(artefakte::seiten_beschreibung(pfad, "Der Titel"), faelle[i].beschreibung) << i;
    }
    // Beyond the first 64 KiB nothing is read.
    std::string spaet(64 * 1024, ' ');
    spaet += "<p>spaet</p>";
    test::datei_schreiben(ordner.pfad() / "spaet.html", spaet);
    EXPECT_EQ(artefakte::seiten_beschreibung(ordner.pfad() / "spaet.html", "T"), std::nullopt);
    spaet.erase(0, 20);
    test::datei_schreiben(ordner.pfad() / "frueh.html", spaet);
    EXPECT_EQ(artefakte::seiten_beschreibung(ordner.pfad() / "frueh.html", "T"), "spaet");
    EXPECT_EQ(artefakte::seiten_beschreibung(ordner.pfad() / "fehlt.html", "T"), std::nullopt);
    EXPECT_EQ(artefakte::seiten_beschreibung(ordner.pfad(), "T"), std::nullopt);
}

} // namespace
