// The markup pipeline as pure functions: sanitising, element numbering and lookup, the id digits and
// the token check, with the edge cases where a pattern engine's own reading would differ (Unicode
// white space and word boundaries, lazy ends, nine hex digits).
#include <gtest/gtest.h>

#include "design/inhalt.hpp"

namespace {

using design::element_finden;
using design::element_nummer_lesen;
using design::elemente_nummerieren;
using design::html_bereinigen;
using design::markup_pruefen;

TEST(Bereinigen, VierEntfernungen) {
    struct Fall {
        std::string ein, aus;
    };
    const std::vector<Fall> faelle = {
        {"", ""},
        {"<p class=\"a\">Hallo &amp; <b>du</b></p>", "<p class=\"a\">Hallo &amp; <b>du</b></p>"},
        {"<p>a</p><SCRIPT type=\"x\">var a = 1;\n</script >\n<p>b</p>", "<p>a</p>\n<p>b</p>"},
        {"<script>a</script>mitte<script>b</script>", "mitte"},
        {"<p>x</p><script>ohne Ende", "<p>x</p><script>ohne Ende"},
        // "<scripts" is no script element: the boundary behind the name is missing.
        {"<scripts>x</scripts><script>y</script>", "<scripts>x</scripts>"},
        {"<a href=\"x\" onclick=\"a()\" ONMOUSEOVER='b()' onload=c>k</a>", "<a href=\"x\">k</a>"},
        {"onclick=\"x\" <b>", "onclick=\"x\" <b>"},
        // A handler behind a non-breaking space: white space in the Unicode sense.
        {"<a\u00a0onclick=\"x\">k</a>", "<a>k</a>"},
        {"<a href=\"JaVaScRiPt:alert(1)\">", "<a href=\"alert(1)\">"},
        {"<embed src=\"x.swf\"/>nach", "nach"},
        // The lazy end stops at the first ">": the content and the closing tag of a frame stay.
        {"<iframe src=\"x\">inhalt</iframe>rest", "inhalt</iframe>rest"},
        {"<OBJECT data=\"x\"></object>", "</object>"},
        {"<script>document.onload = 1; <b onclick=\"x\"></script>ok", "ok"},
        {"<b onclick=\"javascript:x()\">", "<b>"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(html_bereinigen(f.ein), f.aus) << f.ein;
}

TEST(Nummern, ZiffernLesen) {
    struct Fall {
        std::string ziffern;
        std::optional<uint32_t> wert;
    };
    const std::vector<Fall> faelle = {
        {"0", 0u},          {"007", 7u},
        {"+5", 5u},         {"4294967295", 4294967295u},
        {"4294967296", {}}, {"99999999999999", {}},
        {"", {}},           {"+", {}},
        {"\u0663", {}}, // ARABIC-INDIC DIGIT THREE
        {"1\u0661", {}},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(element_nummer_lesen(f.ziffern), f.wert) << f.ziffern;
}

TEST(Nummern, NummerierenAbDerHoechstenNummer) {
    const std::string ein = "<main><p data-a=\"e7\">a<br>b<BR/><wbr></p><div><style>p{}</style>"
                            "<span data-a=\"e3\"></span><img src=\"x\"></div></main>";
    const std::string aus = elemente_nummerieren(ein);
    EXPECT_EQ(aus,
              "<main data-a=\"e8\"><p data-a=\"e7\">a<br>b<BR/><wbr></p><div data-a=\"e9\"><style>p{}</style>"
              "<span data-a=\"e3\"></span><img data-a=\"e10\" src=\"x\"></div></main>");
    EXPECT_EQ(elemente_nummerieren(aus), aus);

    struct Fall {
        std::string ein, aus;
    };
    const std::vector<Fall> faelle = {
        {"nur Text & mehr", "nur Text & mehr"},
        {"<script></script><title>", "<script data-a=\"e1\"></script><title data-a=\"e2\">"},
        // An id of another form is kept; a single-quoted one is not seen.
        {"<b data-a=\"x\"><i data-a='e5'>", "<b data-a=\"x\"><i data-a=\"e1\" data-a='e5'>"},
        // Ids beyond 32 bits and other-script digits do not raise the counter.
        {"<b data-a=\"e4294967296\"><i>", "<b data-a=\"e4294967296\"><i data-a=\"e1\">"},
        {"<b data-a=\"e\u0663\"><i>", "<b data-a=\"e\u0663\"><i data-a=\"e1\">"},
        // A "<b" inside an attribute value is a tag to the pattern.
        {"<a title=\"x<b\">", "<a data-a=\"e1\" title=\"x<b data-a=\"e2\"\">"},
        {"</p><!-- c --><p>", "</p><!-- c --><p data-a=\"e1\">"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(elemente_nummerieren(f.ein), f.aus) << f.ein;
}

TEST(Nummern, ElementFinden) {
    const std::string m =
        "<main data-a=\"e1\"><div data-a=\"e2\"><div data-a=\"e3\">innen</div><br data-a=\"e4\">"
        "</DIV><img data-a=\"e12\" src=\"a\"><p data-a=\"e5\"/><div data-a=\"e6\">offen</main>";
    struct Fall {
        std::string id;
        std::optional<std::string> element;
    };
    std::vector<Fall> faelle = {
        {"e2", "<div data-a=\"e2\"><div data-a=\"e3\">innen</div><br data-a=\"e4\"></DIV>"},
        {"e3", "<div data-a=\"e3\">innen</div>"},
        {"e4", "<br data-a=\"e4\">"},
        {"e12", "<img data-a=\"e12\" src=\"a\">"},
        {"e5", "<p data-a=\"e5\"/>"},
        {"e6", std::nullopt}, // never closed
        {"e9", std::nullopt},
    };
    faelle.push_back({"e1", m});
    for (const auto& f : faelle) {
        auto r = element_finden(m, f.id);
        ASSERT_EQ(r.has_value(), f.element.has_value()) << f.id;
        if (r) {
            EXPECT_EQ(m.substr(r->first, r->second - r->first), *f.element) << f.id;
        }
    }
    // e1 never matches e12: the closing quote is part of the searched text.
    const std::string n = "<img data-a=\"e12\"><b data-a=\"e1\">x</b>";
    auto r = element_finden(n, "e1");
    ASSERT_TRUE(r);
    EXPECT_EQ(n.substr(r->first, r->second - r->first), "<b data-a=\"e1\">x</b>");
    // "section" is no closing tag of "sec".
    const std::string s = "<sec data-a=\"e1\"><section>x</section></sec>";
    r = element_finden(s, "e1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->second, s.size());
}

TEST(Tokenpruefung, BefundeUndSaubereFaelle) {
    struct Fall {
        std::string markup;
        std::optional<std::string> befund;
    };
    const std::vector<Fall> faelle = {
        {"", std::nullopt},
        {"<p style=\"color: var(--a-text); background: var(--a-flaeche); margin: 4px; border-radius: 3px\">",
         std::nullopt},
        {"<svg fill=\"currentColor\" stroke=\" none \"></svg>", std::nullopt},
        {"<svg fill=\"currentcolor\"></svg>", "freie Farbe im Attribut fill=\"currentcolor\""},
        {"<svg fill='red'></svg>", std::nullopt},
        {"<p style=\"fill: currentcolor; color: CurrentColor\">", std::nullopt},
        {"<p style=\"color: var(--a-x, #fff)\">", "freie Farbe #fff"},
        {"<p style=\"color: var(--a-x, red)\">", std::nullopt},
        {"<p style=\"color: var(--gibt-es-nicht)\">", std::nullopt},
        {"<p style=\"background: rgb(1,2,3)\">", "freie Farbe rgb(…"},
        {"<p style=\"background: HSL (1 2 3)\">", "freie Farbe HSL (…"},
        {"<p style=\"color: red\">", "color: red ohne var(--…)"},
        {"<p style=\"border: 0; outline: none\">", std::nullopt},
        {"<p style=\"border: 1px solid transparent\">", "border: 1px solid transparent ohne var(--…)"},
        {"<p style=\"Border-Top-Color:Blue \">", "Border-Top-Color: Blue ohne var(--…)"},
        // A hex colour anywhere in a style beats an earlier colour name.
        {"<p style=\"color: red; background: #abc\">", "freie Farbe #abc"},
        // Nine hex digits are no hex colour; the declaration is then a plain finding.
        {"<p style=\"color: #123456789\">", "color: #123456789 ohne var(--…)"},
        {"<style>#fade { margin: 0 }</style>", "freie Farbe #fade"},
        {"<style>#abcdefabc { margin: 0 }</style>", std::nullopt},
        // A letter of another script continues the word: neither a hex colour nor a function.
        {"<style>#fade\u00e9 { margin: 0 }</style>", std::nullopt},
        {"<p style=\"--x: \u00e4rgb(1)\">", std::nullopt},
        {"<p style=\"--x: -rgb(1)\">", "freie Farbe rgb(…"},
        // The property must follow ";", "{" or white space, also a non-breaking space.
        {"<p style=\"xcolor: red\">", std::nullopt},
        {"<p style=\"margin: 0\u00a0color: red\">", "color: red ohne var(--…)"},
        {"<p data-style=\"color: red\">", "color: red ohne var(--…)"},
        // Order: colour attributes, then double-quoted styles, single-quoted ones, style blocks.
        {"<style>p{color:blue}</style><p style='color: green' style=\"color: red\" color=\"#000\">",
         "freie Farbe im Attribut color=\"#000\""},
        {"<style>p{color:blue}</style><p style='color: green'><i style=\"color: red\">",
         "color: red ohne var(--…)"},
        {"<style>p{color:blue}</style><p style='color: green'>", "color: green ohne var(--…)"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(markup_pruefen(f.markup), f.befund) << f.markup;
}

TEST(Codeblock, ZaeuneEntfernen) {
    struct Fall {
        std::string ein, aus;
    };
    const std::vector<Fall> faelle = {
        {"```html\n<p>x</p>\n```", "<p>x</p>"}, {"  ```HTML\n<p>x</p>```  ", "HTML\n<p>x</p>"},
        {"```json\n{}\n```", "json\n{}"},       {"```", ""},
        {"<p>```</p>", "<p>```</p>"},           {"\u3000<p>x</p>\n", "<p>x</p>"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(design::codeblock_entfernen(f.ein), f.aus) << f.ein;
}

} // namespace
