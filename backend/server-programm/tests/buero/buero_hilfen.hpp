#pragma once
// Test support of the office formats: outside programs (python3 with its office libraries,
// zipinfo, xmllint, LibreOffice) on files of a temporary folder.
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "buero/paket.hpp"

namespace buero_test {

// Runs a shell command line; (exit code, standard output and error together).
std::pair<int, std::string> sh(const std::string& befehl);
// Debian's own interpreter, which has python3-docx and python3-openpyxl.
inline constexpr const char* PYTHON = "/usr/bin/python3";
// Runs a Python script (given as text) with the arguments; (exit code, output).
std::pair<int, std::string> python(const std::string& skript, const std::string& argumente = "");
void schreiben(const std::filesystem::path& pfad, std::string_view inhalt);
std::string lesen(const std::filesystem::path& pfad);
// The value of a result the test expects to be no failure (the test fails otherwise).
template <class T> T wert(buero::Ergebnis<T> e) {
    if (auto* f = buero::fehler_von(e)) {
        ADD_FAILURE() << "Fehler: " << f->text;
        return T{};
    }
    return std::get<T>(std::move(e));
}
// The failure text of a result the test expects to fail.
template <class T> std::string fehlertext(const buero::Ergebnis<T>& e) {
    if (auto* f = buero::fehler_von(e))
        return f->text;
    ADD_FAILURE() << "kein Fehler";
    return {};
}
// LibreOffice converts the file to PDF in its folder with a profile of its own in that folder;
// the path of the PDF, empty when the conversion failed.
std::filesystem::path nach_pdf(const std::filesystem::path& datei);

} // namespace buero_test
