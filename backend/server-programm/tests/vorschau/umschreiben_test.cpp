// The rewriting of preview pages and style sheets: addresses under the prefix, the place of the help
// script, the source line table it carries, and the forced colour scheme.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorschau/innen.hpp"

namespace {

const std::string P = "/vorschau/S";

std::string seite(std::string_view html, std::string_view datei = "", const std::string& praefix = P) {
    return vorschau::html_umschreiben(200, html, praefix, datei).koerper;
}

// The line table the help script received.
nlohmann::json zeilen(const std::string& seite) {
    const auto a = seite.find("Z=") + 2;
    const auto e = seite.find(",D=", a);
    return nlohmann::json::parse(seite.substr(a, e - a));
}

TEST(VorschauUmschreiben, PraefixNurVorWurzelpfaden) {
    const std::vector<std::pair<std::string, std::string>> faelle{
        {"/app.js", "/vorschau/S/app.js"},
        {"/", "/vorschau/S/"},
        {"/vorschau/S/app.js", "/vorschau/S/app.js"},
        {"/vorschau/S", "/vorschau/S"},
        {"/vorschau/Sx", "/vorschau/S/vorschau/Sx"},
        {"app.js", "app.js"},
        {"//cdn.example/x.js", "//cdn.example/x.js"},
        {"https://a.example/", "https://a.example/"},
        {"", ""}};
    for (const auto& [wert, erwartet] : faelle)
        EXPECT_EQ(vorschau::praefix_anwenden(wert, P), erwartet) << wert;
}

TEST(VorschauUmschreiben, AttributeUndSkriptStelle) {
    const std::string s =
        seite("<html><head><title>x</title></head><body><img src='/logo.png'>"
              "<a HREF='/'>a</a><form action=\"/senden\"></form><video poster='/p.jpg'></video>"
              "<img src='//cdn/x.png'><img src='/vorschau/S/schon.png'><img src='img/a.png'>"
              "<img data-src='/d.png'><img src=/ohne.png><img srcset='/s.png 2x'></body></html>");
    for (const char* teil :
         {"src='/vorschau/S/logo.png'", "HREF='/vorschau/S/'", "action=\"/vorschau/S/senden\"",
          "poster='/vorschau/S/p.jpg'", "src='//cdn/x.png'", "src='/vorschau/S/schon.png'", "src='img/a.png'",
          "data-src='/d.png'", "src=/ohne.png", "srcset='/s.png 2x'"})
        EXPECT_NE(s.find(teil), std::string::npos) << teil;
    EXPECT_TRUE(s.starts_with("<html><head><script id=\"zelta-hilfe\">")) << s.substr(0, 80);

    struct Fall {
        std::string html, vorne;
    };
    const std::vector<Fall> stellen{
        {"<!doctype html><HTML><HEAD></HEAD></HTML>",
         "<!doctype html><HTML><HEAD><script id=\"zelta-hilfe\">"},
        {"<html lang='de'><head class='k'></head>", "<html lang='de'><script id=\"zelta-hilfe\">"},
        {"<p>nur ein Stück</p>", "<script id=\"zelta-hilfe\">"}};
    for (const auto& f : stellen)
        EXPECT_TRUE(seite(f.html).starts_with(f.vorne)) << f.html;
}

TEST(VorschauUmschreiben, ZeilentabelleOhneSkriptUndKommentar) {
    const std::string quelle =
        "<html>\n<!-- eins\n<p> zwei\ndrei -->\n<div>\n<script>\nvar t='<b>';\n</script>"
        "<style>\n.a{}</style>\n<span></span></html>";
    const auto z = zeilen(seite(quelle, "docs/index.html"));
    EXPECT_EQ(z, nlohmann::json::parse(R"([["html",1],["div",5],["script",6],["style",8],["span",10]])"));
    // Without a file name the script gets an empty table and an empty name.
    const std::string ohne = seite(quelle);
    EXPECT_EQ(zeilen(ohne), nlohmann::json::array());
    EXPECT_NE(ohne.find(",D=\"\";"), std::string::npos);
    // A script block without its end is not blanked; "<" never ends the script element early.
    const auto offen = zeilen(seite("<script>\n<em>", "a<b.html"));
    EXPECT_EQ(offen, nlohmann::json::parse(R"([["script",1],["em",2]])"));
    EXPECT_NE(seite("<p>", "a<b.html").find(R"(D="a\u003cb.html")"), std::string::npos);
}

TEST(VorschauUmschreiben, StilUndFarbschema) {
    EXPECT_EQ(
        vorschau::css_umschreiben("a{b:url(/img/a.png)} c{d:url( '/a.png' )} e{f:URL(/a.png)} g{h:url(/)}"
                                  " i{j:url(\"/x.png)}",
                                  P),
        "a{b:url(/vorschau/S/img/a.png)} c{d:url('/vorschau/S/a.png')} e{f:URL(/a.png)} g{h:url(/)}"
        " i{j:url(\"/vorschau/S/x.png)}");
    const std::string css =
        "@media (prefers-color-scheme: dark){x{}} @media ( PREFERS-COLOR-SCHEME : Light ){y{}}";
    EXPECT_EQ(vorschau::css_umschreiben(css, P + "~dunkel"),
              "@media (min-width: 0px){x{}} @media (max-width: 0.001px){y{}}");
    EXPECT_EQ(vorschau::css_umschreiben(css, P + "~hell"),
              "@media (max-width: 0.001px){x{}} @media (min-width: 0px){y{}}");
    EXPECT_EQ(vorschau::css_umschreiben(css, P), css);
    EXPECT_EQ(vorschau::css_umschreiben(css, P + "~dunkelblau"), css);
    // The help script itself holds nothing the pass would change.
    const std::string s = seite("<head></head>", "", P + "~dunkel");
    EXPECT_EQ(s.find("(min-width"), std::string::npos);
    EXPECT_EQ(s.find("(max-width"), std::string::npos);
}

} // namespace
