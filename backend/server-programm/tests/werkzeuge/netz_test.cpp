// The page reader against scripted pages on loopback: redirects checked and counted, a redirect
// into the own network refused before it connects, the 8 MB limit, HTML and PDF as text.
#include <gtest/gtest.h>

#include "fake_anbieter.hpp"
#include "werkzeuge/werkzeuge.hpp"

using nlohmann::json;

namespace {

// A one-page PDF with the text "Hallo PDF Welt" (the reader repairs the missing cross-reference table).
const std::string PDF =
    "%PDF-1.4\n"
    "1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 300 144]/Contents 4 0 R"
    "/Resources<</Font<</F1 5 0 R>>>>>>endobj\n"
    "4 0 obj<</Length 48>>stream\nBT /F1 18 Tf 20 60 Td (Hallo   PDF Welt) Tj ET\nendstream endobj\n"
    "5 0 obj<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

class Seitenleser : public ::testing::Test {
  protected:
    test::FakeAnbieter seite;
    std::vector<std::string> ausnahmen() const { return {"127.0.0.1:" + std::to_string(seite.port())}; }
    std::variant<std::string, std::string> lesen(const std::string& pfad) {
        return werkzeuge::netz::seite_lesen(seite.basis() + pfad, std::nullopt, ausnahmen());
    }
    static test::Skript umleitung(const std::string& ziel) { return {302, {{"Location", ziel}}, {""}}; }
};

TEST_F(Seitenleser, UmleitungenGezaehlt) {
    std::vector<test::Skript> fuenf(5, umleitung("/weiter"));
    fuenf.push_back({200, {{"Content-Type", "text/plain"}}, {"angekommen"}});
    seite.antworten(fuenf);
    auto ok = lesen("/start");
    ASSERT_EQ(ok.index(), 0u) << std::get<1>(ok);
    EXPECT_EQ(std::get<0>(ok), "Quelle: " + seite.basis() + "/weiter\n\nangekommen");

    test::FakeAnbieter zweite;
    std::vector<test::Skript> sechs(6, umleitung("/weiter"));
    sechs.push_back({200, {}, {"nie"}});
    zweite.antworten(sechs);
    auto zu_viele = werkzeuge::netz::seite_lesen(zweite.basis() + "/start", std::nullopt,
                                                 {"127.0.0.1:" + std::to_string(zweite.port())});
    EXPECT_EQ(zu_viele,
              (std::variant<std::string, std::string>(std::in_place_index<1>, "Zu viele Umleitungen.")));
    EXPECT_EQ(zweite.anfragen().size(), 6u);
}

TEST_F(Seitenleser, UmleitungInsEigeneNetzVorDemVerbinden) {
    test::FakeAnbieter innen; // would answer on 127.0.0.2 too: it must never be asked
    innen.antworten({{200, {}, {"geheim"}}});
    seite.antworten({umleitung("http://127.0.0.2:" + std::to_string(innen.port()) + "/intern")});
    auto r = lesen("/");
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), "Gesperrt: 127.0.0.2 liegt im eigenen Netz (Schutz eigenes Netz).");
    EXPECT_TRUE(innen.anfragen().empty());
    // Without the exception loopback itself is refused, and only the web schemes pass.
    EXPECT_EQ(werkzeuge::netz::seite_lesen(seite.basis() + "/", std::nullopt, {}).index(), 1u);
    EXPECT_EQ(std::get<1>(werkzeuge::netz::seite_lesen("file:///etc/passwd", std::nullopt, {})),
              "Nur http:// oder https:// Adressen.");
    EXPECT_EQ(std::get<1>(werkzeuge::netz::seite_lesen("http://x.localhost/", std::nullopt, {})),
              "Gesperrt: x.localhost liegt im eigenen Netz (Schutz eigenes Netz).");
}

TEST_F(Seitenleser, GrosseSeiteHtmlUndPdf) {
    seite.antworten({{200, {{"Content-Type", "text/plain"}}, {std::string(9'000'000, 'a')}}});
    auto gross = lesen("/gross");
    ASSERT_EQ(gross.index(), 0u);
    const std::string notiz = "\n… (Seite größer als 8 MB, nur der Anfang gelesen)";
    const std::string& g = std::get<0>(gross);
    ASSERT_TRUE(g.ends_with(notiz)) << g.substr(g.size() - 200);
    EXPECT_EQ(g.substr(g.size() - notiz.size() - 100, 100), std::string(100, 'a'));
    EXPECT_LE(std::get<0>(gross).size(), 24200u);

    test::FakeAnbieter html;
    html.antworten(
        {{200,
          {{"Content-Type", "text/plain"}},
          {"\n\n  <html><head><title>Titel</title><script>var x=1;</script></head><body><nav>Menü</nav>"
           "<p>Eins &amp; zwei</p><!-- weg --><p>Drei&#228;</p></body></html>"}}});
    auto h = werkzeuge::netz::seite_lesen(html.basis() + "/", std::nullopt,
                                          {"127.0.0.1:" + std::to_string(html.port())});
    ASSERT_EQ(h.index(), 0u);
    EXPECT_EQ(std::get<0>(h),
              fmt::format("Quelle: {}/\n\nTitel\nEins & zwei\nDreiä\n\nHinweis: Diese Seite baut "
                          "ihren Inhalt mit JavaScript. In der Desktop-App mit browser_oeffnen + "
                          "browser_lesen lesen.",
                          html.basis()));

    test::FakeAnbieter pdf;
    pdf.antworten({{200, {{"Content-Type", "application/octet-stream"}}, {PDF}}});
    auto p = werkzeuge::netz::seite_lesen(pdf.basis() + "/a.pdf", std::nullopt,
                                          {"127.0.0.1:" + std::to_string(pdf.port())});
    ASSERT_EQ(p.index(), 0u) << std::get<1>(p);
    EXPECT_EQ(std::get<0>(p), "Quelle: " + pdf.basis() + "/a.pdf\n\n[PDF]\nHallo PDF Welt");
    EXPECT_EQ(werkzeuge::netz::pdf_text("%PDF-kaputt").index(), 1u);
}

} // namespace
