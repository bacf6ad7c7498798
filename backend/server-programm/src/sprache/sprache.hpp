#pragma once
// UI texts in German and English from the two built-in tables. German is the default language
// and the fallback for every key.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace sprache {

using Wert = std::pair<std::string_view, std::string_view>;

// The English table for exactly "en", the German one for every other language text.
bool ist_englisch(std::string_view sprache);
// "en" or "de" for the lang attribute of a page.
std::string_view seiten_sprache(std::string_view sprache);

// The text of a key, each "{name}" slot filled in the order of the pairs; the key itself when
// neither table has it as a text.
std::string text(std::string_view sprache, std::string_view schluessel,
                 std::initializer_list<Wert> werte = {});

// Fills the placeholders of a page: text blocks "{{TJSON:prefix}}", single texts "{{T:key}}"
// (HTML-escaped) and "{{LANG}}".
std::string texte_einsetzen(std::string_view sprache, std::string seite);

// Every key beginning with the prefix as one compact JSON object, the prefix cut off the names,
// safe to stand inside a script element.
std::string texte_json(std::string_view sprache, std::string_view praefix);

// The table of one language ("de" or "en"), parsed on first use and kept for the process.
const nlohmann::json& tabelle_laden(std::string_view sprache);

} // namespace sprache
