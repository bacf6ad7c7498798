#pragma once
// What the files of the connector tools share: one call's context and the lenient answer readers.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "konnektoren/konnektoren.hpp"

namespace konnektoren::werkzeug {

using json = nlohmann::json;

// One tool call: whose connection of which kind, with the model's arguments.
struct Aufruf {
    const ereignisse::ServerZustand& zustand;
    const std::string& konto_id;
    std::string art;
    const json& argumente;
    // One request on the call's connection; the next is built only after this one has ended.
    JsonOderFehler anfrage(const std::string& methode, const std::string& pfad,
                           const std::optional<Koerper>& koerper = std::nullopt) const;
};

// The member of an object, or null for a missing member or a value that is no object.
const json& feld(const json& objekt, std::string_view schluessel);
// The member as text when it is a string, else "".
std::string text_von(const json& objekt, std::string_view schluessel);
// The string at a JSON pointer ("/from/emailAddress/address"), else "".
std::string zeiger_text(const json& objekt, std::string_view zeiger);
// The member's compact JSON text ("42", "\"42\"", "null" when missing).
std::string json_text(const json& objekt, std::string_view schluessel);
// The array under the key (the answer itself for ""), or nothing when it is no array.
const json* liste(const json& antwort, std::string_view schluessel);
// One line per element joined by "\n", or the list's text for no line.
std::string zeilen(const json* elemente, const std::function<std::string(const json&)>& zeile,
                   std::string_view leer);
// The answer's string `id`, else "?".
std::string id_oder_fragezeichen(const json& antwort);

namespace mail {
TextOderFehler google_suchen(const Aufruf& a);
TextOderFehler google_lesen(const Aufruf& a);
TextOderFehler google_entwurf(const Aufruf& a);
TextOderFehler microsoft_suchen(const Aufruf& a);
TextOderFehler microsoft_lesen(const Aufruf& a);
TextOderFehler microsoft_entwurf(const Aufruf& a);
} // namespace mail

namespace dateien {
TextOderFehler google_suchen(const Aufruf& a);
TextOderFehler google_hochladen(const Aufruf& a);
TextOderFehler microsoft_suchen(const Aufruf& a);
TextOderFehler microsoft_hochladen(const Aufruf& a);
} // namespace dateien

} // namespace konnektoren::werkzeug
