// The PDF form and table tool on Debian's own interpreter and pypdf, and the runner's bounds:
// missing interpreter or package, a hanging script, form values kept out of the process list.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buero/pdf_py.hpp"
#include "hilfen.hpp"

using buero_test::fehler;
using buero_test::python;
using buero_test::schreiben;
using buero_test::wert;
using nlohmann::json;

namespace {

class PdfPy : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    werkzeuge::Werkzeugumgebung u;
    buero::pdf_py::Laufdaten vorher = buero::pdf_py::laufdaten();

    void SetUp() override {
        u.arbeitsordner = ordner.pfad();
        auto lauf = buero_test::formular_schreiben(ordner / "antrag.pdf", "name");
        ASSERT_EQ(lauf.code, 0) << lauf.fehler;
        // Debian's own interpreter, whatever the server's PATH holds first.
        buero::pdf_py::laufdaten_setzen({"/usr/bin/python3", "/nirgends", std::chrono::seconds(60)});
    }
    void TearDown() override { buero::pdf_py::laufdaten_setzen(vorher); }

    // An interpreter stand-in: a shell script that does `rumpf` (mode 0755).
    std::string huelle(const std::string& name, const std::string& rumpf) {
        const auto pfad = schreiben(ordner, name, "#!/bin/sh\n" + rumpf + "\n");
        ::chmod(pfad.c_str(), 0755);
        return pfad;
    }
};

} // namespace

TEST_F(PdfPy, FelderLesenUndAusfuellenMitPypdf) {
    auto felder = buero::pdf_py::ausfuehren(u, json{{"aktion", "pdf_felder"}, {"datei", " antrag.pdf "}});
    ASSERT_EQ(fehler(felder), "");
    EXPECT_TRUE(wert(felder).starts_with(
        "2 Feld(er) in antrag.pdf:\n- name (Text): (leer)\n- ok (Auswahlfeld/Knopf)"))
        << wert(felder);
    auto gefuellt = buero::pdf_py::ausfuehren(u, json{{"aktion", "pdf_ausfuellen"},
                                                      {"datei", "antrag.pdf"},
                                                      {"werte", {{"name", "Müller"}, {"zz", 1}, {"aa", 2}}}});
    ASSERT_EQ(fehler(gefuellt), "");
    EXPECT_EQ(wert(gefuellt),
              "antrag-ausgefuellt.pdf geschrieben: 1 Feld(er) gesetzt. Nicht gefunden: aa, zz.");
    auto pdftk =
        buero_test::ausfuehren("pdftk", {ordner / "antrag-ausgefuellt.pdf", "dump_data_fields_utf8"});
    EXPECT_NE(pdftk.aus.find("FieldName: name\nFieldFlags: 0\nFieldValue: Müller\n"), std::string::npos)
        << pdftk.aus;
    // A second run backs the first result up.
    auto nochmal = buero::pdf_py::ausfuehren(
        u, json{{"aktion", "pdf_ausfuellen"}, {"datei", "antrag.pdf"}, {"werte", json::object()}});
    EXPECT_EQ(wert(nochmal),
              "antrag-ausgefuellt.pdf geschrieben: 0 Feld(er) gesetzt. Alte Fassung gesichert.");
    auto text = buero::pdf_py::ausfuehren(u, json{{"aktion", "pdf_text_setzen"},
                                                  {"datei", "antrag.pdf"},
                                                  {"ziel", "st.pdf"},
                                                  {"text", "Geprüft"},
                                                  {"x_mm", 20},
                                                  {"y_mm", 30}});
    ASSERT_EQ(fehler(text), "");
    EXPECT_EQ(wert(text), "st.pdf geschrieben: Text auf Seite 1.");
    EXPECT_NE(buero_test::ausfuehren("pdftotext", {ordner / "st.pdf", "-"}).aus.find("Geprüft"),
              std::string::npos);
    EXPECT_EQ(fehler(buero::pdf_py::ausfuehren(u, json{{"aktion", "pdf_text_setzen"},
                                                       {"datei", "antrag.pdf"},
                                                       {"seite", 0},
                                                       {"text", "x"},
                                                       {"x_mm", 1},
                                                       {"y_mm", 1}})),
              "ValueError: Seite 0 gibt es nicht (Datei hat 1 Seiten).");
    // Debian has no pdfplumber: the script reports the failed import.
    EXPECT_EQ(fehler(buero::pdf_py::ausfuehren(u, json{{"aktion", "pdf_tabellen"}, {"datei", "antrag.pdf"}})),
              "ModuleNotFoundError: No module named 'pdfplumber'");
}

TEST_F(PdfPy, ArgumentpruefungenInIhrerReihenfolge) {
    struct Fall {
        json argumente;
        std::string fehler;
    };
    const Fall faelle[] = {
        {json{{"aktion", "x"}}, "Feld „datei“ fehlt."},
        {json{{"aktion", " pdf_felder"}, {"datei", "antrag.pdf"}},
         "aktion „ pdf_felder“ unbekannt (pdf_tabellen, pdf_felder, pdf_ausfuellen, pdf_text_setzen)."},
        {json{{"aktion", "pdf_ausfuellen"}, {"datei", "antrag.pdf"}, {"werte", "x"}},
         "Feld „werte“ fehlt (Objekt: Feldname → Wert)."},
        {json{{"aktion", "pdf_text_setzen"}, {"datei", "antrag.pdf"}, {"text", " "}}, "Feld „text“ fehlt."},
        {json{{"aktion", "pdf_text_setzen"}, {"datei", "antrag.pdf"}, {"text", "a"}, {"x_mm", "3"}},
         "Feld „x_mm“ fehlt."},
        {json{{"aktion", "pdf_text_setzen"}, {"datei", "antrag.pdf"}, {"text", "a"}, {"x_mm", 3}},
         "Feld „y_mm“ fehlt."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(fehler(buero::pdf_py::ausfuehren(u, f.argumente)), f.fehler) << f.argumente.dump();
    EXPECT_TRUE(fehler(buero::pdf_py::ausfuehren(u, json{{"aktion", "x"}, {"datei", "fehlt.pdf"}}))
                    .starts_with("Kann fehlt.pdf nicht lesen: "));
    EXPECT_EQ(buero::pdf_py::csv_feld("a;b"), "\"a;b\"");
    EXPECT_EQ(buero::pdf_py::csv_feld("a\"b"), "\"a\"\"b\"");
    EXPECT_EQ(buero::pdf_py::csv_feld("a\rb|c"), "a\rb|c");
    EXPECT_EQ(buero::pdf_py::markdown_zeile({"a|b"}, 3), (std::vector<std::string>{"a\\|b", "", ""}));
}

TEST_F(PdfPy, OhneInterpreterOhnePypdfUndHaengendesSkript) {
    buero::pdf_py::laufdaten_setzen({ordner / "fehlt", ordner / "leer", std::chrono::seconds(60)});
    EXPECT_TRUE(fehler(buero::pdf_py::python_starten("pdf_felder", json::object()))
                    .starts_with("Python nicht startbar: "));
    // A group-writable interpreter is not taken either.
    const auto offen = huelle("offen.sh", "exec /usr/bin/python3 \"$@\"");
    ::chmod(offen.c_str(), 0775);
    buero::pdf_py::laufdaten_setzen({offen, ordner / "leer", std::chrono::seconds(60)});
    EXPECT_TRUE(fehler(buero::pdf_py::python_starten("pdf_felder", json::object()))
                    .starts_with("Python nicht startbar: "));

    buero::pdf_py::laufdaten_setzen(
        {huelle("ohne.sh", "exec /usr/bin/python3 -S \"$@\""), "/nirgends", std::chrono::seconds(60)});
    EXPECT_EQ(fehler(buero::pdf_py::python_starten("pdf_felder", json{{"datei", ordner / "antrag.pdf"}})),
              "PDF-Werkzeug ohne Ergebnis: ModuleNotFoundError: No module named 'pypdf'");

    const std::string pid_datei = ordner / "pid";
    buero::pdf_py::laufdaten_setzen(
        {huelle("haengt.sh", "echo $$ > " + pid_datei + "\n/bin/sleep 100 &\n/bin/sleep 100"), "/nirgends",
         std::chrono::milliseconds(500)});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fehler(buero::pdf_py::python_starten("pdf_felder", json::object())),
              "PDF-Werkzeug abgebrochen: nach 0.5 s beendet");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    const int gruppe = std::stoi(test::datei_lesen(pid_datei));
    EXPECT_TRUE(test::warten_bis([&] { return ::kill(-gruppe, 0) != 0 && errno == ESRCH; }));
}

TEST_F(PdfPy, FormwerteStehenNieAufDerBefehlszeile) {
    const std::string aufruf = ordner / "aufruf";
    buero::pdf_py::laufdaten_setzen(
        {huelle("zeigt.sh",
                "echo \"$@\" > " + aufruf + "\ncat \"$4\" > /dev/null\nexec /usr/bin/python3 \"$@\""),
         "/nirgends", std::chrono::seconds(60)});
    auto r = buero::pdf_py::ausfuehren(
        u, json{{"aktion", "pdf_ausfuellen"}, {"datei", "antrag.pdf"}, {"werte", {{"name", "Geheimwert"}}}});
    ASSERT_EQ(fehler(r), "");
    const std::string zeile = test::datei_lesen(aufruf);
    EXPECT_TRUE(zeile.starts_with("-I - pdf_ausfuellen /")) << zeile;
    EXPECT_EQ(zeile.find("Geheimwert"), std::string::npos) << zeile;
    auto pdftk =
        buero_test::ausfuehren("pdftk", {ordner / "antrag-ausgefuellt.pdf", "dump_data_fields_utf8"});
    EXPECT_NE(pdftk.aus.find("FieldValue: Geheimwert"), std::string::npos) << pdftk.aus;
}
