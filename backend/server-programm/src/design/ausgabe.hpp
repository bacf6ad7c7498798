#pragma once
// What a draft becomes outside the design area: the stored ZIP archive, the PDF of screen pictures,
// the presentation with the project's theme, and the export routes that build them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "design/inhalt.hpp"
#include "design/png.hpp"
#include "http/http.hpp"

namespace design {

// ---------------------------------------------------------------- ZIP

// (name, data): the name written as its bytes, the data unchanged.
using ZipEintrag = std::pair<std::string, std::string>;
// One archive in memory: every entry stored (method 0), fixed versions and the date 1980-01-01, so
// the same entries always give the same bytes. No ZIP64: the callers stay far below 65,535 entries
// and 4 GiB.
std::string zip_packen(const std::vector<ZipEintrag>& eintraege);

// ---------------------------------------------------------------- PDF

// A named screen picture of an export.
using BildSeite = std::pair<std::string, Rasterbild>;
// RGB bytes of RGBA pixels laid on white: (c·a + (255 − a)·255) / 255 per channel.
std::string rgb_auf_weiss(std::string_view pixel);
// One page per picture, as large as the picture at 96 dpi plus a 36-point band with the caption
// "{titel} – {name}" in Helvetica (WinAnsi).
std::string bilder_pdf(std::string_view titel, const std::vector<BildSeite>& bilder);

// ---------------------------------------------------------------- presentation

// One text box of a slide (`p:sp`), font and text escaped, colour and numbers as given.
std::string textfeld_xml(std::string_view schrift, std::string_view farbe, uint32_t id, int64_t x, int64_t y,
                         int64_t cx, int64_t cy, std::string_view text, uint32_t groesse, bool fett);
// "#abc" or "#aabbcc" (after trimming) as six upper-case hex digits; anything else none.
std::optional<std::string> hexfarbe(std::string_view wert);
// The slide id elements for slides erste..letzte (ids n + 255, relationships rIdF{n}).
std::string folien_ids(uint32_t erste, uint32_t letzte);
// The presentation file: an overview slide of the design system, then one slide per picture, on a
// theme made from the token values.
std::string praesentation_bauen(std::string_view titel, const DesignTokens& werte,
                                const std::vector<BildSeite>& bilder);

// ---------------------------------------------------------------- exports

// Non-alphanumerics to "-", ASCII capitals to small letters, "-" trimmed, at most 40 characters;
// "bildschirm" when nothing is left.
std::string slug_bilden(std::string_view text);
// (key, "{id}-{slug}.html") for every screen in list order.
std::vector<std::pair<std::string, std::string>> bildschirm_dateien(const nlohmann::json& bildschirme);

// GET …/export/zip and POST …/export/{format} of a draft.
http::Router export_routen();

} // namespace design
