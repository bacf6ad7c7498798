// Office files read by agents: whole texts, overviews, windows and the final length limit, on real
// files the office writers and outside programs made.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero/docx.hpp"
#include "buero/unicode.hpp"
#include "buero_hilfen.hpp"

using namespace buero;
using namespace buero_test;
using nlohmann::json;

namespace {

size_t zeichen(const std::string& t) {
    return code_punkte(t).size();
}

// A workbook of one sheet "Daten": a header row and `n` data rows.
std::string mappe(size_t n) {
    json zeilen = json::array({json::array({"Nr", "Name", "Betrag"})});
    for (size_t i = 1; i <= n; ++i)
        zeilen.push_back(json::array({static_cast<double>(i), fmt::format("Eintrag {}", i), i * 1.5}));
    return wert(xlsx::tabelle_schreiben({{"blaetter", {{{"name", "Daten"}, {"zeilen", zeilen}}}}})).bytes;
}

} // namespace

TEST(BueroLesefenster, GrosseMappeGibtUebersichtUndZeilenfenster) {
    const std::string bytes = mappe(2999);
    const auto uebersicht = wert(lesen_werkzeug("d.xlsx", bytes, json::object()));
    EXPECT_TRUE(
        uebersicht.starts_with("Excel-Datei mit 1 Blatt/Blättern. Mehr laden mit blatt=<Name>, "
                               "zeilen=von-bis (z. B. zeilen=1-200). Blätter: Daten\n## Blatt Daten · 3000 "
                               "Zeilen, 3 Spalten\nSpalten (Name · Typ · Beispiele):\n- Nr · Zahl · 1; 2; 3\n"
                               "- Name · Text · Eintrag 1; Eintrag 2; Eintrag 3\n"))
        << uebersicht.substr(0, 400);
    EXPECT_NE(uebersicht.find(
                  "Erste 20 Zeilen:\nZeile 1: | Nr | Name | Betrag |\nZeile 2: | 1 | Eintrag 1 | 1.5 |"),
              std::string::npos);
    EXPECT_LE(zeichen(uebersicht), 20'000u);

    const auto fenster = wert(lesen_werkzeug("d.xlsx", bytes, {{"zeilen", "2999-3005"}}));
    EXPECT_EQ(fenster,
              "## Blatt Daten · Zeilen 2999-3005 von 3000\nZeile 2999: | 2998 | Eintrag 2998 | 4497 |\n"
              "Zeile 3000: | 2999 | Eintrag 2999 | 4498.5 |");
    EXPECT_EQ(fehlertext(lesen_werkzeug("d.xlsx", bytes, {{"zeilen", "0-5"}})),
              "Bereich „0-5“ ungültig – z. B. 100-120.");
    // Beyond the last row: the heading alone.
    EXPECT_EQ(wert(lesen_werkzeug("d.xlsx", bytes, {{"zeilen", "4000-18446744073709551615"}})),
              "## Blatt Daten · Zeilen 4000-18446744073709551615 von 3000\n");
    // A sheet is chosen by its exact name.
    EXPECT_EQ(fehlertext(lesen_werkzeug("d.xlsx", bytes, {{"zeilen", "1-2"}, {"blatt", "daten"}})),
              "Blatt „daten“ gibt es nicht. Vorhanden: Daten");
}

TEST(BueroLesefenster, BereicheLesen) {
    struct Fall {
        const char* text;
        uint64_t von, bis; // 0: refused
    };
    for (const auto& [text, von, bis] : std::vector<Fall>{{"3 - 7", 3, 7},
                                                          {"7", 7, 7},
                                                          {"+2-+4", 2, 4},
                                                          {"0-5", 0, 0},
                                                          {"5-3", 0, 0},
                                                          {"1-2-3", 0, 0},
                                                          {"-4", 0, 0},
                                                          {"a-b", 0, 0},
                                                          {"2-", 0, 0},
                                                          {"1-18446744073709551616", 0, 0}}) {
        auto r = von_bis_lesen(text);
        if (von == 0) {
            EXPECT_EQ(fehlertext(r), fmt::format("Bereich „{}“ ungültig – z. B. 100-120.", text));
        } else {
            ASSERT_FALSE(fehler_von(r)) << text;
            EXPECT_EQ(std::get<VonBis>(r).von, von) << text;
            EXPECT_EQ(std::get<VonBis>(r).bis, bis) << text;
        }
    }
}

TEST(BueroLesefenster, CsvGanzOderAlsFensterUndSpaltenarten) {
    // Small: the whole text, also with `blatt`; a window names the one sheet "Tabelle".
    const std::string klein = "a;b\n1;2\n3;4\n";
    EXPECT_EQ(wert(lesen_werkzeug("k.csv", klein, {{"blatt", "x"}})), "| a | b |\n| 1 | 2 |\n| 3 | 4 |");
    EXPECT_EQ(wert(lesen_werkzeug("k.csv", klein, {{"zeilen", "2-3"}})),
              "## Blatt Tabelle · Zeilen 2-3 von 3\nZeile 2: | 1 | 2 |\nZeile 3: | 3 | 4 |");
    // The number 10 is no range text: absent.
    EXPECT_EQ(wert(lesen_werkzeug("k.csv", klein, {{"zeilen", 10}})), "| a | b |\n| 1 | 2 |\n| 3 | 4 |");

    // Large, after two empty rows: the header is the first row with a cell, the preview starts at row 1.
    std::string gross = ";;;\n;;;\nZahl;Komma;Leer;Lang\n";
    const std::string lang = std::string(30, 'x');
    for (int i = 0; i < 900; ++i)
        gross += fmt::format("{};{};;{}{}\n", i % 2 ? "-3e2" : "2.5", i % 2 ? "1" : "2,5", lang,
                             i % 2 ? "a" : "b");
    const auto u = wert(lesen_werkzeug("g.csv", gross, json::object()));
    EXPECT_NE(
        u.find("## Blatt Tabelle · 903 Zeilen, 4 Spalten\nSpalten (Name · Typ · Beispiele):\n"
               "- Zahl · Zahl · 2.5; -3e2\n- Komma · Text · 2,5; 1\n- Leer · leer · \n- Lang · Text · " +
               lang + "…\nErste 20 Zeilen:\nZeile 1: |  |  |  |  |\n"),
        std::string::npos)
        << u.substr(0, 600);
    EXPECT_NE(u.find("Zeile 4: | 2.5 | 2,5 |  | xxxxxxxxxxxxxxxxxxxx… |"), std::string::npos);
}

TEST(BueroLesefenster, VieleSpaltenUndBlattBudget) {
    std::string kopf, zeile;
    for (int c = 0; c < 45; ++c) {
        kopf += fmt::format("{}s{}", c ? ";" : "", c);
        zeile += fmt::format("{}{}", c ? ";" : "", std::string(20, 'w'));
    }
    std::string text = kopf + "\n";
    for (int i = 0; i < 40; ++i)
        text += zeile + "\n";
    const auto u = wert(lesen_werkzeug("breit.csv", text, json::object()));
    EXPECT_NE(u.find("- s39 · Text · "), std::string::npos);
    EXPECT_EQ(u.find("- s40 ·"), std::string::npos);
    EXPECT_NE(u.find("… 5 weitere Spalten\nErste 20 Zeilen:\n"), std::string::npos);
    // The preview rows stop at the sheet's budget of 19,000 characters with a line "…".
    EXPECT_TRUE(u.ends_with("…\n")) << u.substr(u.size() - 200);
    EXPECT_LE(zeichen(u), 19'000u + 200u);
}

TEST(BueroLesefenster, TextfensterUndUebersichtFuerWord) {
    std::string md;
    for (int i = 0; i < 350; ++i)
        md += fmt::format(
            "Absatz {} mit etwas Text, damit die Datei groß wird und mehr als zwanzigtausend Zeichen "
            "hat.\n\n",
            i);
    const std::string docx = wert(docx::aus_markdown(md, {}));
    const std::string ganz = wert(docx::lesen(docx));
    const size_t n = zeichen(ganz);
    ASSERT_GT(n, 20'000u);
    ASSERT_LT(n, 39'400u);
    const auto u = wert(lesen_werkzeug("b.docx", docx, json::object()));
    EXPECT_TRUE(
        u.starts_with(fmt::format("Text · {} Zeichen, {} Zeilen. Mehr laden mit ab_zeichen=<Zahl> (z. B. "
                                  "ab_zeichen=2001).\n--- Anfang ---\nAbsatz 0",
                                  n, textzeilen(ganz).size())))
        << u.substr(0, 200);
    // 0 is read as 1; the first window has 19,700 characters and says where to go on.
    const auto f = wert(lesen_werkzeug("b.docx", docx, {{"ab_zeichen", 0}}));
    EXPECT_TRUE(f.starts_with(fmt::format("Zeichen 1–19700 von {}.\nAbsatz 0", n)));
    EXPECT_TRUE(f.ends_with("\nMehr laden mit ab_zeichen=19701.")) << f.substr(f.size() - 80);
    const auto ende = wert(lesen_werkzeug("b.docx", docx, {{"ab_zeichen", 19701}}));
    EXPECT_EQ(ende, fmt::format("Zeichen 19701–{} von {}.\n{}", n, n, lib::zeichen_ende(ganz, n - 19700)));
    EXPECT_EQ(wert(lesen_werkzeug("b.docx", docx, {{"ab_zeichen", n + 1}})),
              fmt::format("Zeichen {}–{} von {}.\n", n + 1, n, n));
    // -5 and 2.5 are ignored: the overview again.
    EXPECT_EQ(wert(lesen_werkzeug("b.docx", docx, {{"ab_zeichen", -5}})), u);
    EXPECT_EQ(wert(lesen_werkzeug("b.docx", docx, {{"ab_zeichen", 2.5}})), u);
}

TEST(BueroLesefenster, PdfSeitenUndUebersicht) {
    std::string text = "Einleitung.\n\nKapitel Eins\n\n";
    for (int i = 0; i < 400; ++i)
        text +=
            fmt::format("Zeile {} des langen Berichts mit genug Text für mehrere Seiten im Dokument.\n\n", i);
    const std::string pdf = pdf_aus_text("Bericht", text, {});
    const size_t seiten = pdf_seitenzahl(pdf);
    ASSERT_GE(seiten, 4u);
    const auto ab2 = wert(lesen_werkzeug("b.pdf", pdf, {{"seiten", "2-3"}}));
    EXPECT_TRUE(ab2.starts_with("--- Seite 2 ---\n")) << ab2.substr(0, 100);
    EXPECT_NE(ab2.find("\n--- Seite 3 ---\n"), std::string::npos);
    EXPECT_EQ(ab2.find("--- Seite 4 ---"), std::string::npos);
    // A window past the end stops at the last page.
    const auto ende =
        wert(lesen_werkzeug("b.pdf", pdf, {{"seiten", fmt::format("{}-{}", seiten, seiten + 5)}}));
    EXPECT_TRUE(ende.starts_with(fmt::format("--- Seite {} ---\n", seiten))) << ende.substr(0, 100);
    EXPECT_EQ(ende.find("--- Seite", 5), std::string::npos);
    EXPECT_EQ(
        fehlertext(lesen_werkzeug("b.pdf", pdf, {{"seiten", fmt::format("{}-{}", seiten + 1, seiten + 2)}})),
        fmt::format("Das PDF hat nur {} Seiten.", seiten));
    // Too long as a whole: the overview with the heading lines, a line ending in "." is none.
    const auto u = wert(lesen_werkzeug("b.pdf", pdf, json::object()));
    EXPECT_TRUE(
        u.starts_with(fmt::format("PDF · {} Seiten. Mehr laden mit seiten=von-bis (z. B. seiten=1-3).\n"
                                  "Überschriften (Auswahl):\nS. 1: Bericht\nS. 1: Kapitel Eins\n",
                                  seiten)))
        << u.substr(0, 300);
    EXPECT_EQ(u.find("S. 1: Einleitung"), std::string::npos) << u.substr(0, 600);
    EXPECT_NE(u.find("--- Erste Seite ---\nBericht"), std::string::npos) << u.substr(0, 600);
    EXPECT_LE(zeichen(u), 20'000u);
    // `zeilen` is checked for every kind.
    EXPECT_EQ(fehlertext(lesen_werkzeug("b.pdf", pdf, {{"zeilen", "0-5"}})),
              "Bereich „0-5“ ungültig – z. B. 100-120.");
    EXPECT_EQ(
        fehlertext(lesen_werkzeug("b.pdf", "kein pdf", {{"seiten", "1-2"}})).rfind("PDF nicht lesbar: ", 0),
        0u);
}

TEST(BueroLesefenster, GrenzeKuerztAufGenauZwanzigtausend) {
    const std::string note = "\n… gekürzt: Bereich kleiner wählen (zeilen, seiten oder ab_zeichen).";
    EXPECT_EQ(zeichen(note), 68u);
    std::string lang;
    for (int i = 0; i < 20'001; ++i)
        lang += "ä";
    const std::string k = grenze_anwenden(lang);
    EXPECT_EQ(zeichen(k), 20'000u);
    EXPECT_TRUE(k.ends_with(note));
    const std::string genau(20'000, 'a');
    EXPECT_EQ(grenze_anwenden(genau), genau);
}
