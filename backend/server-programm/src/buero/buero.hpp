#pragma once
// The office view of agents. So far only the agent of a chat.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "buero/paket.hpp"
#include "db/db.hpp"

namespace buero {

// HMAC-SHA-256 under the 32-byte key over a fixed derivation prefix and the text: with a purpose
// label as the text, the sub-key for that purpose. Deterministic.
std::array<unsigned char, 32> hmac_zeichen(const std::array<unsigned char, 32>& schluessel,
                                           std::string_view text);

struct ChatAgent {
    std::string id;
    std::string art; // "manager" or "helfer"
    std::string auftrag;
    std::optional<std::string> ordner; // the project's folder
    std::optional<std::string> projekt_id;
    std::string konto_id;
    std::vector<std::string> helfer; // names of its helpers, sorted
};

// The agent whose chat this is; nothing when the chat has none. Database errors propagate.
std::optional<ChatAgent> agent_des_chats(db::Datenbank::Sperre& db, const std::string& chat_id);

// The readable text of an office file (docx, xlsx, xlsm, pptx, xls, ods, csv, pdf), or an error
// text. The office reader is not part of this server yet: every file answers the error text.
struct DateiText {
    std::string text;
    std::optional<std::string> fehler;
};
DateiText datei_als_text(std::string_view name, std::string_view inhalt);

// ---------------------------------------------------------------- documents of a report
// One numbered source of a report as the document builders show it.
struct ExportQuelle {
    int64_t nr = 0;
    std::string titel;
    std::string url;
};

// ---------------------------------------------------------------- minimal PDF writer
// One line of the PDF writer's line list before page layout.
struct PdfZeile {
    int groesse = 10; // font size in points
    bool fett = false;
    std::string text;
};
// A4 PDF (Helvetica and Helvetica-Bold, WinAnsiEncoding): the title, the Markdown-like lines and,
// when there are any, the sources. Needs no PDF library and never fails.
std::string pdf_aus_text(const std::string& titel, const std::string& text,
                         const std::vector<ExportQuelle>& quellen);
// Wraps one paragraph greedily at 95 characters (below 11 points) or 70 and appends its lines.
void pdf_absatz(std::vector<PdfZeile>& zeilen, bool fett, int groesse, std::string_view text);

// ---------------------------------------------------------------- PDF files
// One terminal form field: its full name and the id of its field dictionary.
struct PdfFeld {
    std::string name;
    uint32_t nummer = 0;
    uint16_t generation = 0;
};
// The filled PDF and how many entries of `werte` were applied.
struct PdfGefuellt {
    std::string bytes;
    size_t anzahl = 0;
};
// Fills the form fields named by the keys of `werte` (a JSON object, taken in key order).
Ergebnis<PdfGefuellt> pdf_formular_fuellen(const std::string& pdf, const nlohmann::json& werte);
// One PDF per page range of a text such as "1-2,3", in the order of the ranges.
Ergebnis<std::vector<std::string>> pdf_teilen(const std::string& pdf, std::string_view bereiche);

// ---------------------------------------------------------------- CSV and table lines
// The separator of a CSV text: ";" when its first line has fewer commas than semicolons, else ",".
char csv_trenner(std::string_view text);
// Rows of cell texts, cut by the separator of the first line; never fails.
std::vector<std::vector<std::string>> csv_lesen(std::string_view text);
// CSV text with the given separator; a cell holding it, a double quote or a line feed is quoted.
std::string csv_schreiben(const std::vector<std::vector<std::string>>& zeilen, char trenner);

// The rows of a table argument as cell texts, one row per element (non-lists give empty rows).
std::vector<std::vector<std::string>> tabellen_zeilen(const nlohmann::json& liste);
// "Zeile {}: | {} |" for at most `hoechstens` rows from index `ab` on, joined by line feeds.
std::string blattzeilen_text(const std::vector<std::vector<std::string>>& zeilen, size_t ab,
                             size_t hoechstens);
// What all series of one chart share. `blatt` is used in references exactly as given.
struct DiagrammKontext {
    std::string blatt;
    uint32_t kopfzeile = 0;    // zero-based
    uint32_t letzte_zeile = 0; // zero-based, the last data row
    std::optional<std::string> kategorien;
    std::string art;
};
// The markup of one series (c:ser) for the series index and the zero-based column.
std::string diagramm_reihe(const DiagrammKontext& kontext, size_t reihe, uint32_t spalte);
// The series of the first min(columns, hoechstens) columns, numbered from `erste_reihe`.
std::string diagramm_reihen(const DiagrammKontext& kontext, const std::vector<uint32_t>& spalten,
                            size_t erste_reihe, size_t hoechstens);

} // namespace buero

namespace buero::pdf {

using Tabelle = std::vector<std::vector<std::string>>;
// A range of page numbers, both ends included, from 1.
struct Bereich {
    uint32_t von = 0;
    uint32_t bis = 0;
};

// Merges two or more PDFs, input by input, into a new PDF 1.5 whose catalog holds only its page
// tree; pages take the inherited attributes of their former ancestors along.
Ergebnis<std::string> seiten_uebernehmen(const std::vector<std::string>& dateien);
// The tables of every page, found from the positions at which its content draws text; never fails.
std::vector<std::vector<Tabelle>> text_lesen(const std::string& inhalt);
// The tables in the plain text of one page, columns set apart by tabs or two blanks or more.
std::vector<Tabelle> text_glaetten(std::string_view text);
// The ranges of a range text for a document of `seiten` pages.
Ergebnis<std::vector<Bereich>> bereiche_lesen(std::string_view text, uint32_t seiten);

} // namespace buero::pdf

namespace buero::exportieren {

// A complete HTML page of the report: citations link to their source, sources as an ordered list.
// A source address becomes a link only when it is http or https.
std::string html_erstellen(const std::string& titel, const std::string& text,
                           const std::vector<ExportQuelle>& quellen);
// A .docx package of exactly three parts (content types, relations, document), A4.
std::string docx_erstellen(const std::string& titel, const std::string& text,
                           const std::vector<ExportQuelle>& quellen);
// Whether the address starts with "http://" or "https://" (letter case ignored).
bool web_adresse(std::string_view url);

} // namespace buero::exportieren

#include "buero/xlsx.hpp"
