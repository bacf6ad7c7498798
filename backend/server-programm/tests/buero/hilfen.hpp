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
#include "lib/lib.hpp"
#include "test_hilfen.hpp"

namespace buero_test {

struct Lauf {
    int code = -1;
    std::string aus;
    std::string fehler;
};

// Runs a program with an argument vector; standard output is kept whole.
inline Lauf ausfuehren(const std::string& programm, const std::vector<std::string>& argumente,
                       const std::string& eingabe = "", const std::vector<std::string>& mehr_umgebung = {}) {
    lib::ProzessAuftrag auftrag;
    auftrag.programm = programm;
    auftrag.argumente = argumente;
    auftrag.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME", "LANG", "TZ"});
    for (const auto& u : mehr_umgebung)
        auftrag.umgebung.push_back(u);
    auftrag.eingabe = eingabe;
    auftrag.zeitlimit = std::chrono::seconds(120);
    auftrag.fehler_behalten = 1u << 20;
    Lauf lauf;
    auto ergebnis = lib::prozess_ausfuehren(
        auftrag,
        [&](std::string_view zeile) {
            lauf.aus.append(zeile);
            lauf.aus.push_back('\n');
            return true;
        },
        std::stop_token());
    lauf.code = ergebnis.exit_code;
    lauf.fehler = ergebnis.fehler.empty() ? ergebnis.fehlerausgabe : ergebnis.fehler;
    return lauf;
}

// Debian's own interpreter with its packages, not whatever python3 comes first on PATH.
inline Lauf python(const std::string& skript, const std::vector<std::string>& argumente = {}) {
    std::vector<std::string> a{"-"};
    a.insert(a.end(), argumente.begin(), argumente.end());
    return ausfuehren("/usr/bin/python3", a, skript);
}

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
