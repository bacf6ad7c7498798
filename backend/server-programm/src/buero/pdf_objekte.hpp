#pragma once
// The PDF work on the object library (qpdf): what the form filler and the tests need beyond the
// byte-level functions of buero.hpp.
#include <optional>
#include <string>
#include <vector>

// The object library's handles are plain shared pointers here.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "buero/buero.hpp"

namespace buero::pdf {

// The id of an indirect reference; nothing for every other object.
std::optional<QPDFObjGen> als_verweis(QPDFObjectHandle objekt);
// Text of a name or string object (UTF-16 with FE FF, else Latin-1); empty for other objects.
std::string objekt_text(QPDFObjectHandle objekt);
// The terminal fields of the document's form, in the order of the field tree; never fails.
std::vector<PdfFeld> felder_sammeln(QPDF& dokument);
// Appends the terminal fields below one field node. `gesehen` holds the nodes already walked, so
// that a field tree whose kids lead back to an ancestor still ends.
void feld_durchlaufen(QPDF& dokument, QPDFObjGen kennung, const std::string& praefix,
                      std::vector<PdfFeld>& felder, std::vector<QPDFObjGen>& gesehen);
// Loads a PDF from bytes with warnings kept off standard error; throws the library's error.
void dokument_laden(QPDF& dokument, const std::string& inhalt, const char* name = "pdf");
// Writes a whole document anew; throws the library's error.
std::string dokument_schreiben(QPDF& dokument, const char* version = nullptr);

} // namespace buero::pdf
