// The office tools: driven end to end by a scripted model on loopback against the real server, and
// the executor's recipes on real files (argument readers, drawing steps, PDF actions, cells).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero/docx.hpp"
#include "buero/paket.hpp"
#include "buero_hilfen.hpp"
#include "fake_anbieter.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

using namespace buero;
using namespace buero_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* AUSSERHALB = "[ausserhalb_arbeitsordner] Pfad „../x.docx“ liegt außerhalb deines "
                                   "Arbeitsordners. / Path „../x.docx“ is outside your working folder.";

class BueroWerkzeugChat : public test::LokalChatTest {
  protected:
    fs::path arbeit;

    // Sends a message whose answer makes this one call; the call's result once the answer ended.
    std::string rufen(const std::string& werkzeug, const json& args) {
        fake.antworten({test::aufrufe_strom({{werkzeug, args}}), test::text_strom("Erledigt.", 10, 2)});
        senden();
        return wert("SELECT ergebnis FROM werkzeug_aufrufe ORDER BY rowid DESC LIMIT 1");
    }
    void senden() {
        auto s = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                               {.token = token, .koerper = json{{"text", "Bitte erledigen."}}.dump()});
        ASSERT_EQ(s.status, 200) << s.koerper;
        warten();
    }
    void warten() {
        ASSERT_TRUE(test::warten_bis([&] {
            return wert("SELECT zustand FROM nachrichten WHERE chat_id='c' AND rolle='ki' ORDER BY ts DESC, "
                        "rowid DESC LIMIT 1") != "laeuft";
        }));
    }
    // Where the chat's calls work: the folder of the file the first call wrote.
    void arbeit_finden(const std::string& name) {
        for (const auto& e : fs::recursive_directory_iterator(ordner / "arbeit"))
            if (e.path().filename() == name)
                arbeit = e.path().parent_path();
        ASSERT_FALSE(arbeit.empty());
    }
};

werkzeuge::Werkzeugumgebung umgebung(const fs::path& arbeit) {
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = arbeit;
    return u;
}

// A PNG of the given size (only its header is read).
std::string png(uint32_t breite, uint32_t hoehe) {
    std::string b = "\x89PNG\r\n\x1a\n";
    b += std::string("\0\0\0\x0dIHDR", 8);
    for (uint32_t v : {breite, hoehe})
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<char>((v >> s) & 0xFF));
    b += std::string("\x08\x02\0\0\0", 5) + std::string(4, '\0');
    return b;
}

} // namespace

TEST_F(BueroWerkzeugChat, DocxSchreibenSicherungUndGrenzen) {
    const std::string erst =
        rufen("buero_docx_erstellen", {{"pfad", "bericht.docx"}, {"markdown", "# Hallo\n\nText"}});
    arbeit_finden("bericht.docx");
    const std::string bytes = test::datei_lesen(arbeit / "bericht.docx");
    EXPECT_EQ(erst, fmt::format("bericht.docx geschrieben ({} Bytes).", bytes.size()));
    const std::string zweit =
        rufen("buero_docx_erstellen", {{"pfad", "bericht.docx"}, {"markdown", "# Neu"}, {"titel", "T"}});
    ASSERT_TRUE(zweit.starts_with("bericht.docx geschrieben (")) << zweit;
    const size_t s = zweit.find(" Sicherung: bericht.sicherung-");
    ASSERT_NE(s, std::string::npos) << zweit;
    EXPECT_TRUE(zweit.ends_with(".docx."));
    const std::string sicherung = zweit.substr(s + 12, zweit.size() - s - 13);
    EXPECT_EQ(test::datei_lesen(arbeit / sicherung), bytes);

    // Outside the work folder, for each member that names a path.
    test::datei_schreiben(arbeit / "b.pdf", pdf_aus_text("B", "b", {}));
    for (const auto& [werkzeug, args] : std::vector<std::pair<std::string, json>>{
             {"buero_docx_erstellen", {{"pfad", "../x.docx"}, {"markdown", "x"}}},
             {"buero_pdf", {{"aktion", "aus_markdown"}, {"markdown", "x"}, {"ziel", "../x.docx"}}},
             {"buero_docx_bild", {{"pfad", "bericht.docx"}, {"bild", "../x.docx"}}},
             {"buero_pdf", {{"aktion", "zusammenfuegen"}, {"dateien", {"b.pdf", "../x.docx"}}}},
             {"buero_pdf", {{"aktion", "zusammenfuegen"}, {"dateien", {"../x.docx", "b.pdf"}}}},
         })
        EXPECT_EQ(rufen(werkzeug, args), AUSSERHALB) << args.dump();
    EXPECT_FALSE(fs::exists(arbeit.parent_path() / "x.docx"));

    EXPECT_EQ(
        rufen("word", {{"aktion", "drucken"}, {"pfad", "bericht.docx"}}),
        "Unbekannte Aktion „drucken“ für word. Erlaubt: erstellen, aendern, ersetzen, lesen, bild_einfuegen, "
        "tabelle_einfuegen.");
    // The combined tool reaches the office tool: read back what was written.
    EXPECT_NE(rufen("word", {{"aktion", "lesen"}, {"pfad", "bericht.docx"}}).find("Neu"), std::string::npos);
}

TEST_F(BueroWerkzeugChat, AufraeumenFragtDenNutzerVorDemVerschieben) {
    ASSERT_EQ(
        rufen("buero_docx_erstellen", {{"pfad", "marke.docx"}, {"markdown", "m"}}).rfind("marke.docx", 0),
        0u);
    arbeit_finden("marke.docx");
    test::datei_schreiben(arbeit / "a.pdf", "a");
    const json plan = buero_test::wert(aufraeumen::plan_erstellen(umgebung(arbeit), "", "art", std::nullopt));
    const std::string id = plan["id"];
    // Even the mode that asks for nothing else asks here.
    sql("UPDATE chats SET modus='bypass' WHERE id='c'");
    fake.antworten({test::aufrufe_strom({{"buero_aufraeumen_ausfuehren", {{"id", id}}}}),
                    test::text_strom("Erledigt.", 10, 2)});
    test::HttpAntwort gesendet;
    std::thread t([&] {
        gesendet = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                                 {.token = token, .koerper = json{{"text", "Räum auf"}}.dump()});
    });
    std::string aufruf;
    EXPECT_TRUE(test::warten_bis([&] {
        aufruf = wert("SELECT COALESCE((SELECT id FROM werkzeug_aufrufe WHERE zustand='wartet'), '')");
        return !aufruf.empty();
    }));
    EXPECT_TRUE(fs::exists(arbeit / "a.pdf"));
    // Allowed for good: the chat keeps a rule that names the tool.
    auto r = test::anfrage(
        port, "POST", "/api/v1/chats/c/freigabe",
        {.token = token, .koerper = json{{"aufruf_id", aufruf}, {"erlauben", true}, {"immer", true}}.dump()});
    EXPECT_EQ(r.status, 200) << r.koerper;
    t.join();
    ASSERT_EQ(gesendet.status, 200) << gesendet.koerper;
    warten();
    EXPECT_EQ(wert("SELECT ergebnis FROM werkzeug_aufrufe WHERE id='" + aufruf + "'"),
              fmt::format("Plan {} ausgeführt: 2 Dateien verschoben. Rückgängig in der Datei-Ansicht.", id));
    EXPECT_EQ(test::datei_lesen(arbeit / "PDF" / "a.pdf"), "a");

    // With that rule the next plan runs without a question.
    test::datei_schreiben(arbeit / "b.pdf", "b");
    const std::string id2 =
        buero_test::wert(aufraeumen::plan_erstellen(umgebung(arbeit), "", "art", std::nullopt))["id"];
    EXPECT_EQ(rufen("buero_aufraeumen_ausfuehren", {{"id", id2}}),
              fmt::format("Plan {} ausgeführt: 1 Dateien verschoben. Rückgängig in der Datei-Ansicht.", id2));
    EXPECT_EQ(zahl("SELECT count(*) FROM werkzeug_aufrufe WHERE zustand='wartet' OR zustand='abgelehnt'"), 0);
}

TEST_F(BueroWerkzeugChat, DocxAnhangErreichtDasModellAlsText) {
    const std::string docx =
        buero_test::wert(docx::aus_markdown("# Vertrag\n\nMiete 1.234,56 € monatlich", {}));
    auto hoch = test::anfrage(port, "POST", "/api/v1/anhaenge?name=vertrag.docx",
                              {.token = token, .koerper = docx, .typ = "application/octet-stream"});
    ASSERT_EQ(hoch.status, 201) << hoch.koerper;
    fake.antworten({test::text_strom("Gelesen.", 10, 2)});
    auto s = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token,
                            .koerper = json{{"text", "Was steht drin?"},
                                            {"anhaenge", {{{"pfad", json::parse(hoch.koerper)["pfad"]}}}}}
                                           .dump()});
    ASSERT_EQ(s.status, 200) << s.koerper;
    warten();
    ASSERT_FALSE(fake.anfragen().empty());
    const std::string koerper = fake.anfragen().back().koerper;
    EXPECT_NE(koerper.find("# Vertrag"), std::string::npos) << koerper.substr(0, 2000);
    EXPECT_NE(koerper.find("Miete 1.234,56 € monatlich"), std::string::npos);
}

TEST(BueroWerkzeug, ArgumenteUndUnbekannteWerkzeuge) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    struct Fall {
        std::string name;
        json args;
        std::string text;
    };
    for (const auto& f : std::vector<Fall>{
             {"buero_lesen ", json::object(), "Werkzeug „buero_lesen “ gibt es nicht."},
             {"Buero_lesen", json::object(), "Werkzeug „Buero_lesen“ gibt es nicht."},
             {"buero_lesen", {{"pfad", "   "}}, "Feld „pfad“ fehlt."},
             {"buero_lesen", {{"pfad", 5}}, "Feld „pfad“ fehlt."},
             {"buero_lesen", json::array(), "Feld „pfad“ fehlt."},
             {"buero_docx_erstellen", {{"pfad", "n.docx"}}, "Feld „markdown“ fehlt."},
             {"buero_xlsx_zelle", {{"pfad", "t.xls"}}, "Feld „zelle“ fehlt."},
             {"buero_aufraeumen_ausfuehren", json::object(), "Feld „id“ fehlt."},
             {"buero_aufraeumen_vorschau", {{"ordner", 3}}, "Feld „regel“ fehlt."},
             {"buero_pdf", json::object(),
              "aktion „“ unbekannt (zusammenfuegen, teilen, formular, aus_markdown, aus_docx)."},
             {"buero_pdf", {{"aktion", "teilen"}, {"pfad", " "}}, "Feld „pfad“ fehlt."},
             {"buero_pdf", {{"aktion", "aus_markdown"}}, "Feld „markdown“ fehlt."},
             {"buero_pdf",
              {{"aktion", "zusammenfuegen"}, {"dateien", {"a.pdf", 3}}},
              fmt::format("Kann a.pdf nicht lesen: No such file or directory")},
         }) {
        const auto e = werkzeug_ausfuehren(u, f.name, f.args);
        EXPECT_TRUE(e.fehler) << f.name;
        EXPECT_EQ(e.text, f.text) << f.name << " " << f.args.dump();
    }
    // A path with blanks around passes the check untrimmed: it names another file.
    EXPECT_EQ(werkzeug_ausfuehren(u, "buero_lesen", {{"pfad", " a.csv"}}).text,
              "Kann  a.csv nicht lesen: No such file or directory");
}

TEST(BueroWerkzeug, DocxAendernUndTabelle) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    ASSERT_FALSE(
        werkzeug_ausfuehren(u, "buero_docx_erstellen", {{"pfad", "d.docx"}, {"markdown", "Alt und alt"}})
            .fehler);
    const std::string vorher = lesen(o.pfad() / "d.docx");
    // `zeilen` missing: the long text, the file unchanged.
    auto e = werkzeug_ausfuehren(u, "buero_docx_tabelle", {{"pfad", "d.docx"}, {"zeilen", "a"}});
    EXPECT_EQ(e.text, "Feld „zeilen“ fehlt (Liste von Zeilen, z. B. [[\"Name\",\"Wert\"],[\"a\",\"1\"]]).");
    EXPECT_EQ(lesen(o.pfad() / "d.docx"), vorher);
    e = werkzeug_ausfuehren(u, "buero_docx_tabelle",
                            {{"pfad", "d.docx"}, {"zeilen", {{1, nullptr, true, "x"}, "y"}}});
    EXPECT_TRUE(e.text.starts_with("d.docx: Tabelle mit 2 Zeile(n) eingefügt. Sicherung: d.sicherung-"))
        << e.text;
    EXPECT_NE(wert(docx::lesen(lesen(o.pfad() / "d.docx"))).find("| 1 |  | true | x |"), std::string::npos);
    e = werkzeug_ausfuehren(u, "buero_docx_aendern",
                            {{"pfad", "d.docx"},
                             {"ersetzen", {{{"alt", "Alt"}, {"neu", "Neu"}}}},
                             {"anhaengen", {{{"text", "Schluss"}}, 5}}});
    EXPECT_TRUE(
        e.text.starts_with("d.docx: 1 Stelle(n) ersetzt, 2 Absatz/Absätze angehängt, Format unverändert. "
                           "Sicherung: "))
        << e.text;
    e = werkzeug_ausfuehren(u, "buero_docx_aendern", {{"pfad", "d.docx"}, {"anhaengen", {{"text", "x"}}}});
    EXPECT_NE(e.text.find("0 Absatz/Absätze angehängt"), std::string::npos) << e.text;
}

TEST(BueroWerkzeug, XlsxBildDiagrammUndZelle) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    json blatt = {{"name", "O'Neil"},
                  {"zeilen", json::array({json::array({"Monat", "Umsatz", "Kosten"}),
                                          json::array({"Jan", 1, 2}), json::array({"Feb", 3, 4})})}};
    auto e = werkzeug_ausfuehren(u, "buero_xlsx_schreiben",
                                 {{"pfad", "t.xlsx"}, {"blaetter", json::array({blatt})}});
    ASSERT_FALSE(e.fehler) << e.text;
    EXPECT_EQ(e.text, "t.xlsx geschrieben (1 Blätter, 0 Formeln).");
    schreiben(o.pfad() / "bild.png", png(1600, 900));
    schreiben(o.pfad() / "bild.gif", "GIF89a......");
    e = werkzeug_ausfuehren(u, "buero_xlsx_bild", {{"pfad", "t.xlsx"}, {"bild", "bild.png"}, {"blatt", ""}});
    EXPECT_TRUE(e.text.starts_with("t.xlsx: Bild in Blatt O'Neil, Zelle A1. Sicherung: ")) << e.text;
    auto paket = wert(paket_lesen(lesen(o.pfad() / "t.xlsx")));
    const auto zeichnung = paket.text("xl/drawings/drawing1.xml");
    ASSERT_TRUE(zeichnung);
    EXPECT_NE(zeichnung->find("cx=\"4320000\" cy=\"2430000\""), std::string::npos) << *zeichnung;
    EXPECT_EQ(werkzeug_ausfuehren(u, "buero_xlsx_bild", {{"pfad", "t.xlsx"}, {"bild", "bild.gif"}}).text,
              "Bild: nur PNG oder JPEG (Groesse nicht lesbar).");
    EXPECT_EQ(
        werkzeug_ausfuehren(u, "buero_xlsx_bild", {{"pfad", "t.xlsx"}, {"bild", "bild.png"}, {"zelle", "E0"}})
            .text,
        "Zelle „E0“ ungültig (z. B. B5).");

    struct Fall {
        json args;
        std::string text;
    };
    for (const auto& f : std::vector<Fall>{
             {{{"bereich", "A1:D1"}},
              "Bereich braucht eine Kopfzeile und mindestens eine Datenzeile (z. B. A1:B10)."},
             {{{"bereich", "A5:B1"}},
              "Bereich braucht eine Kopfzeile und mindestens eine Datenzeile (z. B. A1:B10)."},
             {{{"bereich", "A1:"}}, "Bereich „A1:“ ungültig (z. B. A1:B10)."},
             {{{"bereich", "A1:C3"}, {"ziel_zelle", "5E"}}, "Zelle „5E“ ungültig (z. B. E2)."},
             {{{"bereich", "A1:C3"}, {"art", ""}}, "art „“ unbekannt (saeule, balken, linie, kreis)."},
             {{{"bereich", "A1:C3"}, {"art", "Saeule"}},
              "art „Saeule“ unbekannt (saeule, balken, linie, kreis)."},
             {{{"bereich", "A1:C3"}, {"blatt", "X"}}, "Blatt „X“ gibt es nicht."},
             {json::object(), "Feld „bereich“ fehlt."},
         }) {
        json args = f.args;
        args["pfad"] = "t.xlsx";
        EXPECT_EQ(werkzeug_ausfuehren(u, "buero_xlsx_diagramm", args).text, f.text) << args.dump();
    }
    e = werkzeug_ausfuehren(
        u, "buero_xlsx_diagramm",
        {{"pfad", "t.xlsx"}, {"bereich", " $A$1 : $C$3 "}, {"art", "torte"}, {"titel", "U & K"}});
    EXPECT_TRUE(e.text.starts_with(
        "t.xlsx: Diagramm (torte) aus  $A$1 : $C$3  in Blatt O'Neil, Zelle E2. Sicherung:"))
        << e.text;
    paket = wert(paket_lesen(lesen(o.pfad() / "t.xlsx")));
    const auto diagramm = paket.text("xl/charts/chart1.xml");
    ASSERT_TRUE(diagramm);
    EXPECT_NE(diagramm->find("<c:pieChart><c:varyColors val=\"1\"/><c:ser><c:idx val=\"0\"/>"),
              std::string::npos);
    EXPECT_NE(diagramm->find("<c:f>'O''Neil'!$A$2:$A$3</c:f>"), std::string::npos);
    EXPECT_NE(diagramm->find("<c:f>'O''Neil'!$B$2:$B$3</c:f>"), std::string::npos);
    EXPECT_EQ(diagramm->find("$C$2"), std::string::npos); // a pie shows the first series only
    EXPECT_NE(diagramm->find("<a:t>U &amp; K</a:t>"), std::string::npos);
    // A spreadsheet program opens the workbook with both drawings.
    auto [code, aus] =
        python("import openpyxl,sys\nwb=openpyxl.load_workbook(sys.argv[1])\nprint(wb.sheetnames)",
               (o.pfad() / "t.xlsx").string());
    EXPECT_EQ(code, 0) << aus;

    e = werkzeug_ausfuehren(u, "buero_xlsx_zelle", {{"pfad", "t.xlsx"}, {"zelle", "b2"}, {"wert", 7}});
    EXPECT_TRUE(e.text.starts_with("t.xlsx: Blatt O'Neil, Zelle b2 geändert. Sicherung: ")) << e.text;
    schreiben(o.pfad() / "d.CSV", "a;b;c\n1;2;3\n");
    e = werkzeug_ausfuehren(u, "buero_xlsx_zelle", {{"pfad", "d.CSV"}, {"zelle", "D4"}, {"wert", "x;y"}});
    EXPECT_TRUE(e.text.starts_with("d.CSV: Blatt CSV, Zelle D4 geändert. Sicherung: ")) << e.text;
    EXPECT_EQ(lesen(o.pfad() / "d.CSV"), "a;b;c\n1;2;3\n\n;;;\"x;y\"\n");
    EXPECT_EQ(werkzeug_ausfuehren(u, "buero_xlsx_zelle", {{"pfad", "d.CSV"}, {"zelle", "4D"}}).text,
              "Zelle „4D“ ungültig (z. B. B2).");
    schreiben(o.pfad() / "alt.xls", "x");
    EXPECT_EQ(werkzeug_ausfuehren(u, "buero_xlsx_zelle", {{"pfad", "alt.xls"}, {"zelle", "A1"}}).text,
              "Zellen ändern geht nur in xlsx und csv (nicht „xls“).");
}

TEST(BueroWerkzeug, PdfAktionenUndFolien) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    std::string text;
    for (int i = 0; i < 120; ++i)
        text += fmt::format("Zeile {} mit Text.\n\n", i);
    auto e = werkzeug_ausfuehren(u, "buero_pdf", {{"aktion", "aus_markdown"}, {"markdown", text}});
    ASSERT_FALSE(e.fehler) << e.text;
    const size_t seiten = pdf_seitenzahl(lesen(o.pfad() / "dokument.pdf"));
    ASSERT_GE(seiten, 2u);
    EXPECT_EQ(e.text, fmt::format("dokument.pdf geschrieben ({} Seiten).", seiten));
    fs::create_directories(o.pfad() / "berichte");
    fs::copy_file(o.pfad() / "dokument.pdf", o.pfad() / "berichte" / "q1.pdf");
    e = werkzeug_ausfuehren(u, "buero_pdf",
                            {{"aktion", "teilen"}, {"pfad", "berichte/q1.pdf"}, {"bereiche", "1,2"}});
    EXPECT_EQ(e.text, "Geteilt in 2 Dateien: q1-teil-1.pdf (1 S.), q1-teil-2.pdf (1 S.)");
    // A pattern without "{n}" for several parts writes nothing.
    e = werkzeug_ausfuehren(
        u, "buero_pdf",
        {{"aktion", "teilen"}, {"pfad", "dokument.pdf"}, {"bereiche", "1,2"}, {"ziel_muster", "x.pdf"}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "ziel_muster braucht {n}, wenn mehrere Bereiche geteilt werden.");
    EXPECT_FALSE(fs::exists(o.pfad() / "x.pdf"));
    e = werkzeug_ausfuehren(
        u, "buero_pdf",
        {{"aktion", "teilen"}, {"pfad", "dokument.pdf"}, {"bereiche", "2"}, {"ziel_muster", "x.pdf"}});
    EXPECT_EQ(e.text, "Geteilt in 1 Dateien: x.pdf (1 S.)");
    e = werkzeug_ausfuehren(
        u, "buero_pdf", {{"aktion", "zusammenfuegen"}, {"dateien", {"q1-teil-1.pdf", 7, "q1-teil-2.pdf"}}});
    EXPECT_EQ(e.text, "zusammen.pdf geschrieben (2 Seiten aus 2 PDFs).");
    EXPECT_EQ(
        werkzeug_ausfuehren(u, "buero_pdf", {{"aktion", "zusammenfuegen"}, {"dateien", {"x.pdf"}}}).text,
        "Zum Zusammenfügen mindestens 2 PDFs angeben.");
    ASSERT_FALSE(
        werkzeug_ausfuehren(u, "buero_docx_erstellen", {{"pfad", "b/bericht.docx"}, {"markdown", "Inhalt"}})
            .fehler);
    e = werkzeug_ausfuehren(u, "buero_pdf", {{"aktion", "aus_docx"}, {"pfad", "b/bericht.docx"}});
    EXPECT_EQ(e.text, "b/bericht.pdf geschrieben (1 Seiten).");

    e = werkzeug_ausfuehren(
        u, "buero_pptx_erstellen",
        {{"pfad", "f.pptx"},
         {"folien", {{{"titel", 5}}, "nur Text", {{"titel", "T"}, {"punkte", {"a", 1}}}}}});
    EXPECT_EQ(e.text, "f.pptx geschrieben (3 Folien).");
    e = werkzeug_ausfuehren(u, "buero_lesen", {{"pfad", "f.pptx"}});
    EXPECT_NE(e.text.find("Folie 3: T\n- a"), std::string::npos) << e.text;
}
