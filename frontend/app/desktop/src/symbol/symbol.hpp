#pragma once
// The app icon: one short SVG text inside the program and a small rasteriser for the few SVG features
// it uses (the view box width, one rounded square, filled polygon paths).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::symbol {

extern const std::string_view SYMBOL_SVG;

struct Punkt {
    float x, y;
};

// One filled path: its polygons (closed implicitly) and its colour.
struct Form {
    std::vector<std::vector<Punkt>> polygone;
    std::array<uint8_t, 3> farbe{255, 255, 255};
};

// size x size pixels, RGBA, rows top to bottom; uncovered pixels are 0,0,0,0.
std::vector<uint8_t> rastern(uint32_t groesse);

// The tag texts ("<name ..." up to the next ">") of all elements of that name, in document order.
std::vector<std::string_view> elemente(std::string_view name, std::string_view text = SYMBOL_SVG);
std::optional<std::string_view> attribut(std::string_view tag, std::string_view name);
std::array<uint8_t, 3> farbe_lesen(std::string_view text);
std::vector<std::vector<Punkt>> pfad_lesen(std::string_view daten);
std::vector<Form> formen_lesen(const std::vector<std::string_view>& pfade);

// Renders any SVG text of the same few features (the icon's own rendering is rastern()).
std::vector<uint8_t> rastern_text(std::string_view svg, uint32_t groesse);

} // namespace desktop::symbol
