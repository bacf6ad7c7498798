// The token stylesheet, a token's effective value, the page document of a screen, the components
// page and the two system texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "design/inhalt.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path FRONTEND = fs::path(ZELTA_TESTDATEN) / "../../../../frontend";

// The part of the document between two texts.
std::string zwischen(const std::string& t, const std::string& von, const std::string& bis) {
    const size_t a = t.find(von);
    if (a == std::string::npos)
        return "<fehlt: " + von + ">";
    const size_t b = t.find(bis, a + von.size());
    return t.substr(a + von.size(), b == std::string::npos ? std::string::npos : b - a - von.size());
}

TEST(Tokens, StandardAusDemHellenBlock) {
    const auto& t = design::standard_tokens();
    EXPECT_EQ(t.size(), 94u);
    EXPECT_EQ(t.at("--a-akzent"), "#1d6fd1");
    EXPECT_EQ(t.at("--a-abstand-4"), "16px");
    EXPECT_EQ(t.at("--a-reihe-weitere"), "var(--a-text-leise)");
    EXPECT_EQ(t.at("--a-schrift"),
              "\"Segoe UI Variable Text\", \"Segoe UI\", -apple-system, \"SF Pro Text\", "
              "\"Helvetica Neue\", Roboto, sans-serif");
    EXPECT_EQ(t.begin()->first, "--a-abstand-1");
    EXPECT_EQ(t.rbegin()->first, "--a-zeile");
    // The same rules on other texts: no block, a value spread over lines, the last of a name.
    EXPECT_TRUE(design::tokens_aus("--a-x: 1;").empty());
    EXPECT_EQ(design::tokens_aus(
                  ":root {\n  --a-x :\n 1\n 2 ;--a-x: 3;\u00a0--a-y:\u3000z\u3000;}\n:root {--a-q: 4;}"),
              (design::DesignTokens{{"--a-x", "3"}, {"--a-y", "z"}}));
}

TEST(Tokens, EineDateiFuerSeitenUndWebClient) {
    std::ifstream f(FRONTEND / "design-tokens" / "tokens.css", std::ios::binary);
    const std::string datei((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(datei, design::TOKENS_CSS);
    // Every token name the web client uses is still defined.
    std::set<std::string> benutzt;
    const std::regex name("--a-[a-z0-9-]+");
    for (const auto& e : fs::recursive_directory_iterator(FRONTEND / "web")) {
        const auto endung = e.path().extension();
        if (!e.is_regular_file() || (endung != ".css" && endung != ".js" && endung != ".html"))
            continue;
        std::ifstream d(e.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(d)), {});
        for (std::sregex_iterator i(text.begin(), text.end(), name), ende; i != ende; ++i)
            benutzt.insert(i->str());
    }
    EXPECT_GT(benutzt.size(), 20u);
    for (const auto& n : benutzt)
        EXPECT_TRUE(design::standard_tokens().contains(n)) << n;
}

TEST(Tokens, WirksamerWert) {
    const auto& s = design::standard_tokens();
    EXPECT_EQ(design::token_wert(s, {{"--a-akzent", 12}}, "--a-akzent"), "#1d6fd1");
    EXPECT_EQ(design::token_wert(s, {{"--a-akzent", " #ff0000"}}, "--a-akzent"), " #ff0000");
    EXPECT_EQ(design::token_wert(s, json::object(), "--a-gibt-es-nicht"), "");
    const json w = design::token_werte(s, {{"--a-grund", "#000"}}, {"--a-grund", "--a-akzent"});
    EXPECT_EQ(w.dump(), R"({"--a-akzent":"#1d6fd1","--a-grund":"#000"})");
}

TEST(Seite, OhneEigenesUndOhneRegler) {
    const std::string d =
        design::seite_html(json::object(), json::array(), json::object(), "A & B", "<p>x</p>");
    EXPECT_TRUE(
        d.starts_with("<!doctype html>\n<html lang=\"de\" data-theme=\"hell\"><head><meta charset=\"utf-8\">"
                      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>A "
                      "&amp; B</title>\n<style>"))
        << d.substr(0, 300);
    EXPECT_NE(d.find(std::string(design::TOKENS_CSS) +
                     "</style>\n<style>html:root[data-theme] {}\n"
                     "html:root[data-theme] {}\nhtml:root[data-theme] {--a-abstand-1"),
              std::string::npos);
    EXPECT_EQ(
        zwischen(d, "html:root[data-theme] {}\nhtml:root[data-theme] {}\nhtml:root[data-theme] {", "}\n"),
        "--a-abstand-1: calc(4px * var(--p6-dichte, 1));--a-abstand-2: calc(8px * var(--p6-dichte, 1));"
        "--a-abstand-3: calc(12px * var(--p6-dichte, 1));--a-abstand-4: calc(16px * var(--p6-dichte, 1));"
        "--a-abstand-5: calc(24px * var(--p6-dichte, 1));--a-abstand-6: calc(32px * var(--p6-dichte, 1));"
        "--a-abstand-7: calc(48px * var(--p6-dichte, 1));--a-abstand-8: calc(72px * var(--p6-dichte, 1));"
        "--a-radius-l: calc(20px * var(--p6-rundung, 1));--a-radius-m: calc(10px * var(--p6-rundung, 1));"
        "--a-radius-s: calc(6px * var(--p6-rundung, 1));--a-radius-xl: calc(28px * var(--p6-rundung, 1));"
        "--a-akzent: var(--p6-akzent, #1d6fd1);");
    EXPECT_TRUE(
        d.ends_with("}\nbody { margin: 0; font-family: var(--a-schrift); font-size: var(--a-groesse-3); "
                    "line-height: var(--a-zeile); background: var(--a-grund); color: var(--a-text); }\n"
                    "[data-ziel] { cursor: pointer; }</style></head>\n<body><p>x</p></body></html>"));
}

TEST(Seite, EigeneWerteUndAbgeleiteterAbstand) {
    const std::string lang(200, 'x');
    const json eigen = {{"--a-akzent", "#ff0000"}, {"--a-grund", "red}"},          {"x-farbe", "blau"},
                        {"--a-text", lang},        {"--a-text-leise", lang + "x"}, {"--a-linie", "  "},
                        {"--a-flaeche", 5},        {"--a-abstand-4", "20px"}};
    const std::string d = design::seite_html(eigen, json::array(), json::object(), "", "");
    EXPECT_EQ(zwischen(d, "<style>html:root[data-theme] {", "}\n"),
              "--a-abstand-4: 20px;--a-akzent: #ff0000;--a-text: " + lang + ";");
    const std::string f = zwischen(d, "html:root[data-theme] {}\nhtml:root[data-theme] {", "}\n");
    EXPECT_NE(f.find("--a-abstand-1: calc(calc(4px * 20 / 16) * var(--p6-dichte, 1));"), std::string::npos)
        << f;
    EXPECT_NE(f.find("--a-abstand-5: calc(calc(24px * 20 / 16) * var(--p6-dichte, 1));"), std::string::npos)
        << f;
    EXPECT_NE(f.find("--a-abstand-4: calc(20px * var(--p6-dichte, 1));"), std::string::npos) << f;
    EXPECT_TRUE(f.ends_with("--a-akzent: var(--p6-akzent, #ff0000);")) << f;
    EXPECT_EQ(f.find("--a-radius-rund"), std::string::npos);

    // A base spacing in another unit than the standard's gives no ratio: the scale stays as it is.
    const std::string r =
        design::seite_html({{"--a-abstand-4", "1.25rem"}}, json::array(), json::object(), "", "");
    const std::string fr = zwischen(r, "html:root[data-theme] {}\nhtml:root[data-theme] {", "}\n");
    EXPECT_NE(fr.find("--a-abstand-1: calc(4px * var(--p6-dichte, 1));"), std::string::npos) << fr;
    EXPECT_NE(fr.find("--a-abstand-4: calc(1.25rem * var(--p6-dichte, 1));"), std::string::npos) << fr;
}

TEST(Seite, Regler) {
    const json regler = {
        {{"id", "r"}, {"art", "rundung"}, {"wert", 0.5}},
        {{"id", "d"}, {"art", "dichte"}},
        {{"id", "kompakt"}, {"art", "schalter"}, {"wert", false}},
        {{"id", "mein_schalter"}, {"art", "schalter"}, {"wert", true}},
        {{"id", "t"}, {"art", "schalter"}, {"wert", "true"}},
        {{"id", "a"}, {"art", "akzent"}, {"wert", "akzent"}},
        {{"id", "a2"}, {"art", "akzent"}, {"wert", "Gut"}},
        {{"id", "a3"}, {"art", "akzent"}, {"wert", 3}},
        {{"id", "x"}, {"art", "anders"}, {"wert", 2}},
        "kein Objekt",
    };
    const json stand = {{"kompakt", true}, {"a", "gut"}, {"d", 1.25}};
    const std::string d = design::seite_html(json::object(), regler, stand, "", "");
    EXPECT_NE(d.find("<html lang=\"de\" data-theme=\"hell\" data-p6-kompakt=\"an\"><head>"),
              std::string::npos);
    EXPECT_EQ(zwischen(d, "html:root[data-theme] {}\nhtml:root[data-theme] {", "}\n"),
              "--p6-rundung: 0.5;--p6-dichte: 1.25;--p6-akzent: var(--a-gut);");
    // Without a state the definitions' values count; a missing number gives factor 1.
    const std::string o = design::seite_html(json::object(), regler, "kein Objekt", "", "");
    EXPECT_EQ(zwischen(o, "html:root[data-theme] {}\nhtml:root[data-theme] {", "}\n"),
              "--p6-rundung: 0.5;--p6-dichte: 1;");
    EXPECT_NE(o.find("data-theme=\"hell\"><head>"), std::string::npos);
}

TEST(Seite, Bausteine) {
    EXPECT_EQ(design::BAUSTEINE_SEITE.size(), 1155u);
    const std::string g = design::seite_html(json::object(), json::array(), json::object(), "Bausteine",
                                             design::BAUSTEINE_SEITE);
    EXPECT_NE(g.find("<title>Bausteine</title>"), std::string::npos);
    EXPECT_TRUE(g.ends_with("<body>" + std::string(design::BAUSTEINE_SEITE) + "</body></html>"));
    EXPECT_EQ(design::markup_pruefen(design::BAUSTEINE_SEITE), std::nullopt);
    EXPECT_EQ(g, design::seite_html(json::object(), json::array(), json::object(), "Bausteine",
                                    design::BAUSTEINE_SEITE));
}

TEST(Systemtexte, StelleUndEntwurf) {
    const std::string s = design::stelle_systemtext();
    EXPECT_EQ(s.size(), 328u);
    EXPECT_TRUE(s.starts_with("Du bist der DESIGN-STELLE-Agent. Du änderst GENAU EIN Element"));
    EXPECT_TRUE(s.ends_with("Kein <script>."));

    const std::string e = design::entwurf_systemtext();
    EXPECT_TRUE(
        e.starts_with("Du bist der DESIGN-ENTWURF-Agent. Aus einem Satz entwirfst du 3 unterschiedliche"));
    std::string namen;
    for (const auto& [n, w] : design::standard_tokens())
        namen += (namen.empty() ? "" : ", ") + n;
    EXPECT_EQ(zwischen(e, "Erlaubte Variablen: ", ". Lege pro Variante"), namen);
    EXPECT_NE(
        e.find(
            ". Lege pro Variante 3 passende Regler an: art \"dichte\", \"rundung\", \"akzent\" oder "
            "\"schalter\" (Schalter setzt am <html> data-p6-<id>=\"an\"). Antworte NUR mit JSON: "
            "{\"varianten\":[{\"titel\":\"…\",\"bildschirme\":[{\"id\":\"start\",\"name\":\"Start\","
            "\"geraet\":\"desktop|tablet|handy\",\"html\":\"…\"}],\"regler\":[{\"id\":\"dichte\",\"art\":"
            "\"dichte\",\"name\":\"Dichte\"}]}]}\n\nGESTALTUNG nach unserem Leitfaden:\n# Artefakt-Leitfaden "
            "für das neue Zelta OS\n"),
        std::string::npos);
    for (const char* abschnitt :
         {"\n## 1. Was ein Artefakt ist\n", "\n## 2. Anfrage lesen – wie viel Gestaltung?\n",
          "\n## 3. Grundregeln für jedes Artefakt\n", "\n## 4. Ablauf\n", "\n## 6. Pflege\n",
          "\n## 7. Stil des Nutzers\n", "\n## 8. Pläne (zwei Ansichten, eine Quelle)\n"})
        EXPECT_NE(e.find(abschnitt), std::string::npos) << abschnitt;
    EXPECT_TRUE(e.ends_with(".\n"));
    EXPECT_EQ(e, design::entwurf_systemtext());
}

} // namespace
