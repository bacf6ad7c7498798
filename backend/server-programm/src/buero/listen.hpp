#pragma once
// Lists from JSON argument values and from lines of Markdown-like text. None of them fails: a value
// of the wrong type gives an empty list or empty texts, and the caller decides what that means.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace buero {

// The string elements of an array, in order, unchanged; anything else gives nothing.
std::vector<std::string> texte_lesen(const nlohmann::json& wert);
// One pair per array element: its string members a and b, each empty when missing or no string
// (also for an element that is no object).
std::vector<std::pair<std::string, std::string>> paare_lesen(const nlohmann::json& wert, std::string_view a,
                                                             std::string_view b);
// The text split at every "|", each cell trimmed, empty cells kept (k bars give k + 1 cells).
std::vector<std::string> tabellenzeile_zellen(std::string_view zeile);
// "{} 0 R" with the object number 2·i + 5 for i from a to b - 1.
std::vector<std::string> pdf_seitenverweise(int64_t a, int64_t b);

} // namespace buero

namespace buero::aufraeumen {

// The members `von` and `nach` of one move, by the rule of `paare_lesen`.
std::pair<std::string, std::string> verschiebung_lesen(const nlohmann::json& wert);
// Per member of the object in name order: (folder name, its string elements lower-cased).
std::vector<std::pair<std::string, std::vector<std::string>>> stichwort_regeln(const nlohmann::json& woerter);

} // namespace buero::aufraeumen
