#pragma once
// New content into existing office files without rewriting them: tables and pictures into Word
// documents, and the content-type entries that new parts need.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buero/paket.hpp"

namespace buero::einfuegen {

// The table behind the first paragraph holding `nach_text`, else at the end of the body: the new
// bytes and "Tabelle mit {} Zeile(n) eingefügt".
Ergebnis<std::pair<std::string, std::string>>
tabelle_einfuegen(std::string_view datei, const std::vector<std::vector<std::string>>& zeilen,
                  const std::optional<std::string>& nach_text);
// A PNG or JPEG picture, `breite_cm` wide (12 by default, 1 to 18): the new bytes and the message.
Ergebnis<std::pair<std::string, std::string>> bild_einfuegen(std::string_view datei, std::string_view bild,
                                                             const std::optional<std::string>& nach_text,
                                                             std::optional<double> breite_cm);
// Makes sure "[Content_Types].xml" has a Default entry for the picture extension.
void standardtyp_sichern(OfficePaket& paket, std::string_view endung);
// Makes sure it has an Override entry for the part name (beginning with "/").
void teiltyp_sichern(OfficePaket& paket, std::string_view teilname, std::string_view inhaltstyp);
// Where new body content goes: behind the first paragraph holding the trimmed anchor, else in front
// of the body's last section properties.
Ergebnis<size_t> einfuegestelle(std::string_view dokument, const std::optional<std::string>& nach_text);

} // namespace buero::einfuegen
