#pragma once
// Test support of the office formats: the peer programs that read back what the server wrote
// (pdftotext, qpdf, pdftk, LibreOffice, Debian's python3 with its office packages) and make the
// fixtures, run as real child processes.
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buero/buero.hpp"
#include "kind_hilfen.hpp"
#include "lib/lib.hpp"
#include "test_hilfen.hpp"

namespace buero_test {

using test::ausfuehren;
using test::Lauf;
using test::python;

inline std::string schreiben(const test::TempOrdner& ordner, const std::string& name,
                             const std::string& inhalt) {
    const std::string pfad = ordner / name;
    test::datei_schreiben(pfad, inhalt);
    return pfad;
}

// A real form as a PDF program writes it (reportlab): a text field named `textfeld` and the check
// box "ok", written to `pfad`.
inline Lauf formular_schreiben(const std::string& pfad, const std::string& textfeld) {
    return python(R"(
import sys
from reportlab.pdfgen import canvas
c = canvas.Canvas(sys.argv[1])
c.acroForm.textfield(name=sys.argv[2], x=50, y=700, width=200, height=20)
c.acroForm.checkbox(name='ok', x=50, y=650, buttonStyle='check')
c.showPage()
c.save()
)",
                  {pfad, textfeld});
}

// The failure text of a result, empty on success.
template <class T> std::string fehler(const buero::Ergebnis<T>& e) {
    const auto* f = buero::fehler_von(e);
    return f ? f->text : std::string();
}
// The value of a result; the test stops when it is a failure.
template <class T> const T& wert(const buero::Ergebnis<T>& e) {
    if (const auto* f = buero::fehler_von(e))
        throw std::runtime_error("Fehler statt Wert: " + f->text);
    return std::get<T>(e);
}

} // namespace buero_test
