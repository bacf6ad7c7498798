#pragma once
// Word documents: reading as Markdown-like text, writing from Markdown-like text, replacing text
// and appending paragraphs in place.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buero/paket.hpp"

namespace buero::docx {

struct DocxOptionen {
    std::optional<std::string> titel;
    std::optional<std::string> kopfzeile;
    std::optional<std::string> fusszeile; // followed by " · Seite " and the page number
    // The bytes of the picture an image line names, or nothing when it cannot be read.
    std::function<std::optional<std::string>(std::string_view pfad)> bild_laden;
    bool inhaltsverzeichnis = false;
};

// The text with every "**" removed.
std::string ohne_sterne(std::string_view text);
// Runs of a text: every "**" switches bold on and off; nothing else is markup.
std::string laeufe(std::string_view text);
// One paragraph, with the style id (inserted as it is) when given.
std::string absatz(const std::optional<std::string_view>& stil, std::string_view laeufe);
// One table over the text width; the first row is the bold header row.
std::string tabelle_xml(const std::vector<std::vector<std::string>>& zeilen);
// A new .docx from the text: title, headings 1–3, bullet and numbered items, bold runs, tables,
// PNG and JPEG pictures with captions, table of contents, header and footer with page number.
Ergebnis<std::string> aus_markdown(std::string_view markdown, const DocxOptionen& optionen);

// The text of a .docx: one line per paragraph, headings as "#", tables as "| a | b |" lines.
Ergebnis<std::string> lesen(std::string_view datei);

struct AbsatzNeu {
    std::string text; // "**" for bold
    std::string stil; // style id; empty: none
};
std::string absaetze_xml(const std::vector<AbsatzNeu>& absaetze);
// Replaces texts in every paragraph of every part (also across runs) and appends paragraphs at the
// end of the body: the new bytes and the number of replacements.
Ergebnis<std::pair<std::string, size_t>>
text_anhaengen(std::string_view datei, const std::vector<std::pair<std::string, std::string>>& ersetzungen,
               const std::vector<AbsatzNeu>& anhaengen);

} // namespace buero::docx
