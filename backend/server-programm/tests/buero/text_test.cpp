// The text of office files for models: the kind by extension, tables as bar lines of at most 500
// rows, sheets with their formulas, slides, and PDF pages with their tables and form values.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero/docx.hpp"
#include "buero/pptx.hpp"
#include "buero_hilfen.hpp"
#include "test_hilfen.hpp"

using namespace buero;
using namespace buero_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string text_von(std::string_view name, std::string_view inhalt) {
    auto t = datei_als_text(name, inhalt);
    return t.fehler ? "FEHLER: " + *t.fehler : t.text;
}

} // namespace

TEST(BueroText, ArtNachEndung) {
    struct Fall {
        const char* name;
        const char* inhalt;
        const char* erwartet;
    };
    for (const auto& [name, inhalt, erwartet] : std::vector<Fall>{
             {"a/Liste.CSV", "x,,z\n", "| x |  | z |"},
             {".csv", "x",
              "FEHLER: buero_lesen kann xlsx, csv, docx, pptx und pdf (nicht „“). Für Text-Dateien "
              "`lesen` nutzen."},
             {"daten.txt", "x",
              "FEHLER: buero_lesen kann xlsx, csv, docx, pptx und pdf (nicht „txt“). Für "
              "Text-Dateien `lesen` nutzen."},
             {"..", "x",
              "FEHLER: buero_lesen kann xlsx, csv, docx, pptx und pdf (nicht „“). Für Text-Dateien "
              "`lesen` nutzen."},
             {"leer.csv", "", ""},
         })
        EXPECT_EQ(text_von(name, inhalt), erwartet) << name;
    // A damaged file gives the reader's text.
    EXPECT_EQ(text_von("kaputt.DOCX", "PK").rfind("FEHLER: Datei ist kein Office-Paket (ZIP)", 0), 0u);
}

TEST(BueroText, TabellenHoechstens500Zeilen) {
    std::string csv;
    for (int i = 1; i <= 600; ++i)
        csv += fmt::format("{};z{}\n", i, i);
    const std::string t = text_von("t.csv", csv);
    EXPECT_TRUE(t.ends_with("\n| 500 | z500 |\n… 100 weitere Zeilen (zeilen=501-600)"))
        << t.substr(t.size() - 80);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 500);
    EXPECT_EQ(datei_als_text("t.csv", csv, 1000).text.find("weitere Zeilen"), std::string::npos);
    EXPECT_EQ(zeilen_als_text({{}, {"a"}}), "|  |\n| a |");
}

TEST(BueroText, MappeMitFormelnUndFolien) {
    json zeilen = json::array({json::array({"Wert", "Doppelt"})});
    for (int i = 1; i <= 600; ++i)
        zeilen.push_back(json::array({i, fmt::format("=A{}*2", i + 1)}));
    const json beschreibung = {{"blaetter",
                                {{{"name", "A"}, {"zeilen", zeilen}},
                                 {{"name", "B"}, {"zeilen", json::array({json::array({"x"})})}}}}};
    const std::string t = text_von("m.XLSX", wert(xlsx::tabelle_schreiben(beschreibung)).bytes);
    EXPECT_TRUE(t.starts_with("## Blatt A\n| Wert | Doppelt |\n| 1 | 2 |\n")) << t.substr(0, 100);
    // Rows stop at 500, formulas are all listed, and the next sheet follows at once.
    EXPECT_NE(t.find("| 499 | 998 |\n… 101 weitere Zeilen (zeilen=501-601)\nFormeln: B10 = "),
              std::string::npos)
        << t.substr(t.find("| 498"), 120);
    EXPECT_NE(t.find(", B601 = A601*2"), std::string::npos);
    EXPECT_TRUE(t.ends_with("\n## Blatt B\n| x |\n")) << t.substr(t.size() - 60);

    const std::string folien = wert(pptx_erstellen({{"Start", {"eins", "zwei"}}, {"Plan", {}}}));
    EXPECT_EQ(text_von("f.pptx", folien), "Folie 1: Start\n- eins\n- zwei\n\nFolie 2: Plan\n");
}

TEST(BueroText, PdfSeitenTabellenUndFormular) {
    test::TempOrdner o;
    const std::string pfad = (o.pfad() / "form.pdf").string();
    auto [code, aus] = python(R"(
import sys
from reportlab.pdfgen import canvas
c = canvas.Canvas(sys.argv[1])
c.drawString(50, 800, "Name")
c.drawString(300, 800, "Betrag")
c.drawString(50, 780, "Miete")
c.drawString(300, 780, "900")
c.acroForm.textfield(name='person.name', x=50, y=700, width=200, height=20, value='Max')
c.acroForm.checkbox(name='ok', x=50, y=650, buttonStyle='check', checked=True)
c.showPage()
c.save()
)",
                              pfad);
    ASSERT_EQ(code, 0) << aus;
    const std::string t = text_von("Form.PDF", lesen(pfad));
    EXPECT_TRUE(t.starts_with("--- Seite 1 ---\nName")) << t;
    // The table reader's rows, in its order.
    const size_t tabelle = t.find("Tabelle 1 auf Seite 1:\n| ");
    ASSERT_NE(tabelle, std::string::npos) << t;
    EXPECT_NE(t.find("| Name | Betrag |\n", tabelle), std::string::npos) << t;
    EXPECT_NE(t.find("| Miete | 900 |\n", tabelle), std::string::npos) << t;
    EXPECT_TRUE(t.ends_with("Formularfelder: {\"ok\":\"Yes\",\"person.name\":\"Max\"}\n")) << t;
    EXPECT_EQ(pdf_felder_lesen("kein pdf"), json::object());
    EXPECT_EQ(text_von("x.pdf", "kein pdf").rfind("FEHLER: PDF nicht lesbar: ", 0), 0u);
}
