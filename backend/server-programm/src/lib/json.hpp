#pragma once
// Reading JSON request bodies into records. Bad input is refused before a handler's work starts,
// with a plain-text reason: 415 without a JSON content type, 400 for malformed JSON (duplicate keys
// and trailing characters included), 422 for a missing or mistyped field, naming the field's path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lib {

// Parses text as JSON with the same rules (no duplicate keys); throws TextFehler 400.
nlohmann::json json_lesen(std::string_view text);

// The JSON escape of a quote, a backslash or a control character, as dump() writes it.
void json_flucht_anhaengen(std::string& ziel, unsigned char c);
// The text dump() writes (compact, keys in order, UTF-8 kept, the same exceptions for invalid
// UTF-8), written faster: long texts, a request body's history above all, are copied in blocks
// rather than decoded byte by byte.
std::string json_schreiben(const nlohmann::json& wert);
void json_schreiben(std::string& ziel, const nlohmann::json& wert);
// A text as a JSON string, quotes included, the same way.
void json_text_anhaengen(std::string& ziel, const std::string& text);

// Parses JSON from outside (a provider's stream, a child program's line) without throwing: a
// discarded value when the text is malformed or nests deeper than `tiefe_max` levels, so that no
// peer can exhaust the stack with nesting.
nlohmann::json json_fremd_lesen(std::string_view text, int tiefe_max = 512);

// A number of any JSON kind as a float; a text trimmed of white space with "," read as "." (so
// "0,5" is 0.5); nothing for a text that does not parse and for every other value.
std::optional<double> zahl_aus_wert(const nlohmann::json& wert);

// Field readers of a request record. `pfad` is the field's path as the client wrote it
// ("titel", "geraet.name"). Absent and JSON null count as absent for the optional readers.
const nlohmann::json& json_objekt(const nlohmann::json& wert, std::string_view pfad = "");
std::string text_feld(const nlohmann::json& objekt, std::string_view name, std::string_view praefix = "");
std::optional<std::string> text_feld_opt(const nlohmann::json& objekt, std::string_view name,
                                         std::string_view praefix = "");
int64_t zahl_feld(const nlohmann::json& objekt, std::string_view name, std::string_view praefix = "");
std::optional<int64_t> zahl_feld_opt(const nlohmann::json& objekt, std::string_view name,
                                     std::string_view praefix = "");
bool wahr_feld(const nlohmann::json& objekt, std::string_view name, std::string_view praefix = "");
// A text field trimmed of Unicode white space, for the lenient readers of jobs and tool arguments:
// nothing when the value is no object, the field is missing or no text, or nothing is left.
std::optional<std::string> text_getrimmt(const nlohmann::json& objekt, std::string_view name);
std::optional<bool> wahr_feld_opt(const nlohmann::json& objekt, std::string_view name,
                                  std::string_view praefix = "");

// A request record sent as a JSON object, or as an array holding exactly the record's fields in
// declaration order; the array form comes back as the equivalent object. 422 otherwise.
// `mindestens`: how many leading fields the array form must hold; trailing ones may be left out.
nlohmann::json record_lesen(const nlohmann::json& koerper, const std::vector<const char*>& felder);
nlohmann::json record_lesen(const nlohmann::json& koerper, const std::vector<const char*>& felder,
                            size_t mindestens);

} // namespace lib
