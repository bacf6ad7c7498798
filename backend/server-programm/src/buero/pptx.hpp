#pragma once
// Presentations: the slide list, reading as JSON, editing by a step list, and writing new files.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "buero/ooxml.hpp"
#include "buero/paket.hpp"

namespace buero::pptx {

// The slides in presentation order, or "ppt/presentation.xml fehlt – keine PowerPoint-Datei?".
Ergebnis<std::vector<Folie>> folien_lesen(const OfficePaket& paket);
// One object per slide: {"nr", "texte", "titel"}.
Ergebnis<nlohmann::json> lesen(std::string_view datei);
// The slide number of the step's member "folie", 1 to `anzahl`, or the refusal.
Ergebnis<size_t> folie_nummer(const nlohmann::json& schritt, size_t anzahl);
// Runs the steps (ersetzen, neu, loeschen, reihenfolge) on one package in memory: the new bytes and
// the steps' messages joined by " · ". The first failing step ends the call without a result.
Ergebnis<std::pair<std::string, std::string>> folien_aendern(std::string_view datei,
                                                             const std::vector<nlohmann::json>& schritte);

} // namespace buero::pptx

namespace buero {

// One slide of a new presentation.
struct FolieNeu {
    std::string titel;
    std::vector<std::string> punkte;
};
// The XML of one complete slide (title, accent line, bullet points) in the office colours.
std::string pptx_folie(std::string_view titel, const std::vector<std::string>& punkte);
// A whole 16:9 presentation with one master, one layout and one theme.
Ergebnis<std::string> pptx_erstellen(const std::vector<FolieNeu>& folien);

} // namespace buero
