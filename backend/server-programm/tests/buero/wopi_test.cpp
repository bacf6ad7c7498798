// The pure parts of the office area: WOPI tokens and file ids, the mapping of failure texts, the
// path forms of the folder release (the desktop's drive and UNC forms as text), and the report page.
#include <gtest/gtest.h>

#include "artefakte/artefakte.hpp"
#include "buero/bereich.hpp"
#include "explorer/explorer.hpp"
#include "lib/lib.hpp"

namespace {

using nlohmann::json;
using Schluessel = std::array<unsigned char, 32>;

Schluessel schluessel(unsigned char wert) {
    Schluessel s{};
    s.fill(wert);
    return s;
}

// The refusal code of a check, or "gut".
template <class F> std::string code_von(F&& f) {
    try {
        f();
        return "gut";
    } catch (const lib::Fehler& e) {
        return e.kennung;
    }
}

TEST(BueroWopi, TokenPruefungInAllenFormen) {
    const auto zweck = artefakte::hmac_zeichen(schluessel(7), "wopi-zugriff");
    EXPECT_NE(zweck, artefakte::hmac_zeichen(schluessel(8), "wopi-zugriff"));
    EXPECT_NE(zweck, artefakte::hmac_zeichen(schluessel(7), "artefakt-seitenzugriff"));
    const std::string id = buero::wopi::ziel_kodieren({"a", std::nullopt, "r/x.docx", std::nullopt});
    EXPECT_EQ(*basis::base64_lesen(id + std::string((4 - id.size() % 4) % 4, '=')),
              R"({"k":"a","p":null,"f":"r/x.docx","c":null})");
    const int64_t jetzt = 1'000'000;
    const std::string token = buero::wopi::token_erstellen(zweck, id, jetzt);
    ASSERT_TRUE(token.starts_with("1036000."));
    const std::string mac = token.substr(8);
    std::string gross = mac;
    for (char& c : gross)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string anderes = buero::wopi::ziel_kodieren({"a", std::nullopt, "r/y.docx", std::nullopt});
    struct Fall {
        std::string token, id;
        int64_t jetzt;
        std::string code;
    } faelle[] = {
        {token, id, jetzt + 36000, "gut"}, // lapses only after its last second
        {token, id, jetzt + 36001, "wopi_token_ungueltig"},
        {"+1036000." + mac, id, jetzt, "gut"},
        {"0001036000." + gross, id, jetzt, "gut"},
        {"1036000" + mac, id, jetzt, "wopi_token_ungueltig"},
        {token.substr(0, token.size() - 1), id, jetzt, "wopi_token_ungueltig"},
        {token.substr(0, token.size() - 2), id, jetzt, "wopi_token_ungueltig"},
        {token + "00", id, jetzt, "wopi_token_ungueltig"},
        {token.substr(0, token.size() - 1) + "g", id, jetzt, "wopi_token_ungueltig"},
        {"", id, jetzt, "wopi_token_ungueltig"},
        {token, anderes, jetzt, "wopi_token_ungueltig"},
        {buero::wopi::token_erstellen(zweck, "nicht-base64!", jetzt), "nicht-base64!", jetzt,
         "nicht_gefunden"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(code_von([&] { buero::wopi::token_pruefen(zweck, f.id, f.token, f.jetzt); }), f.code)
            << f.token;
    const auto ziel = buero::wopi::token_pruefen(zweck, id, token, jetzt);
    EXPECT_EQ(ziel.k, "a");
    EXPECT_EQ(ziel.f, "r/x.docx");
    EXPECT_FALSE(ziel.p || ziel.c);

    EXPECT_EQ(buero::wopi::sicherung_name("r/bericht.docx"), "bericht.vor-bearbeiten.docx");
    EXPECT_EQ(buero::wopi::sicherung_name("a.b.xlsx"), "a.b.vor-bearbeiten.xlsx");
    EXPECT_EQ(buero::wopi::sicherung_name(".profil"), ".profil.vor-bearbeiten");
}

TEST(BueroWopi, FehlertexteUndPfade) {
    struct Fall {
        std::string text;
        int status;
        std::string code;
    } faelle[] = {{"Pfad außerhalb … Platz-Grenze", 403, "pfad_gesperrt"},
                  {"über eine Verknüpfung", 403, "pfad_gesperrt"},
                  {"Platz-Grenze erreicht: belegt 3 MB", 507, "platz_grenze"},
                  {"Kann x nicht lesen: weg", 404, "nicht_gefunden"},
                  {"Ordner a gibt es nicht: weg", 404, "nicht_gefunden"},
                  {"Eingabe-/Ausgabefehler", 400, "buero_fehler"}};
    for (const auto& f : faelle) {
        const auto e = buero::fehler_zuordnen(f.text);
        EXPECT_EQ(e.status, f.status) << f.text;
        EXPECT_EQ(std::string(e.kennung), f.code) << f.text;
        EXPECT_EQ(e.meldung, f.text);
    }
    EXPECT_EQ(explorer::pfad_bereinigen("a\\.\\b//c/"), "a/b/c");
    EXPECT_EQ(explorer::pfad_bereinigen("./"), "");
    EXPECT_EQ(code_von([] { explorer::pfad_bereinigen("a/../b"); }), "pfad_ungueltig");
    EXPECT_EQ(explorer::nachbar_pfad("/w/r/x.docx", "x.vor-bearbeiten.docx"), "/w/r/x.vor-bearbeiten.docx");
    EXPECT_EQ(explorer::nachbar_pfad("x.docx", "y"), "y");

    // The desktop's own path forms, as text.
    for (std::string p : {"C:\\Akten", "c:/Akten", "\\\\server\\freigabe", "/home/u"})
        EXPECT_TRUE(buero::plattform::absolut(p)) << p;
    for (std::string p : {"Akten", "C:Akten", "", "./a"})
        EXPECT_FALSE(buero::plattform::absolut(p)) << p;
    EXPECT_EQ(buero::plattform::normalform("C:\\Akten\\Steuer\\"), "C:/Akten/Steuer");
    EXPECT_EQ(buero::plattform::normalform("/srv/a//"), "/srv/a");
    for (std::string p : {"/", "C:/", "C:\\", "d:"})
        EXPECT_TRUE(buero::plattform::wurzel(p)) << p;
    EXPECT_FALSE(buero::plattform::wurzel("C:/Akten"));
}

TEST(BueroBericht, SeiteUndWordDokument) {
    const std::string seite = buero::exportieren::html_erstellen(
        "A & B",
        "Umsatz **stieg** [2] und [1234]\n| a | b |\n|---|---|\n| 1 | 2 |\n\n| :-: |\n| - - |\n- x\n| t |\n# "
        "Eins\n#### "
        "Vier",
        {{2, "", "https://q.example/?a=1&b=2"}, {3, "Böse", "javascript:alert(1)"}});
    EXPECT_NE(seite.find("<title>A &amp; B</title>"), std::string::npos);
    EXPECT_NE(seite.find("<h1>A &amp; B</h1><p class=\"unter\">Recherche · Zelta OS</p>"), std::string::npos);
    EXPECT_NE(seite.find(
                  "<p>Umsatz <strong>stieg</strong> <a class=\"beleg\" href=\"#q-2\">[2]</a> und [1234]</p>"),
              std::string::npos)
        << seite;
    EXPECT_NE(seite.find("<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>"),
              std::string::npos);
    EXPECT_NE(
        seite.find(
            "<table><tr><th>- -</th></tr></table><ul><li>x</li></ul><table><tr><th>t</th></tr></table>"),
        std::string::npos)
        << seite;
    EXPECT_NE(seite.find("<h2>Eins</h2><p>#### Vier</p>"), std::string::npos);
    EXPECT_NE(seite.find("<li id=\"q-2\" data-quelle=\"2\"><span class=\"nr\">[2]</span> <a "
                         "href=\"https://q.example/?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener\">"
                         "https://q.example/?a=1&amp;b=2</a>"),
              std::string::npos);
    // A source that is no web address is shown, never linked.
    EXPECT_EQ(seite.find("href=\"javascript:"), std::string::npos);
    EXPECT_TRUE(seite.ends_with("</ol></main></body></html>"));

    const std::string docx = buero::exportieren::docx_erstellen("T <&>", "- **Punkt**\n### Teil\n", {});
    const auto paket = buero::paket_lesen(docx);
    ASSERT_FALSE(buero::fehler_von(paket));
    const auto& p = std::get<buero::OfficePaket>(paket);
    ASSERT_EQ(p.eintraege.size(), 3u);
    EXPECT_EQ(p.eintraege[0].first, "[Content_Types].xml");
    EXPECT_EQ(p.eintraege[0].second.size(), 429u);
    EXPECT_EQ(p.eintraege[1].second.size(), 297u);
    const std::string dok = *p.text("word/document.xml");
    EXPECT_NE(dok.find("<w:sz w:val=\"36\"/></w:rPr><w:t xml:space=\"preserve\">T &lt;&amp;&gt;</w:t>"),
              std::string::npos);
    EXPECT_NE(dok.find("<w:p><w:r><w:t xml:space=\"preserve\">• Punkt</w:t></w:r></w:p>"), std::string::npos);
    EXPECT_NE(dok.find("<w:sz w:val=\"24\"/></w:rPr><w:t xml:space=\"preserve\">Teil</w:t>"),
              std::string::npos);
}

} // namespace
