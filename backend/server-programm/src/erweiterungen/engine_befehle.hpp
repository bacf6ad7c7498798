#pragma once
// The engine texts and commands of chats: the card, model and PC texts made from the engine's JSON,
// the engine status through the PC, and loading and unloading by a typed sentence.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.hpp"
#include "lib/lib.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace erweiterungen {

// A JSON number, or a text holding one (see lib::zahl_aus_wert).
using lib::zahl_aus_wert;
// One decimal place, decimal comma: 12.34 -> "12,3".
std::string zahl_mit_komma(double wert);
// "Grafikkarten:" with one line per card of `karten`, then the loaded model; never fails.
std::string engine_stand_text(const nlohmann::json& status);
// "PC: ..." from the PC values, or the texts for none known and none reported at all.
std::string pc_stand_text(const std::optional<nlohmann::json>& werte);
// Whether the text names graphics card bus 3 (the gaming card the engine never uses).
bool nennt_bus3(std::string_view text);

} // namespace erweiterungen

namespace engine_befehle {

struct Ergebnis {
    bool ok = false;
    std::string text; // the report or result, else the failure
};

// The command in a typed sentence: "laden", "entladen", "stand", "cpu" or "karten".
std::optional<std::string> befehl_erkennen(std::string_view text);
// GET of an engine path within 3 s: its JSON when a 2xx answer came.
std::optional<nlohmann::json> engine_holen(const ereignisse::ServerZustand& zustand, std::string_view pfad);
// The engine and PC report; `was` "cpu" gives the PC values only, "karten" the cards only.
Ergebnis engine_stand(const ereignisse::ServerZustand& zustand, const std::string& was);
// "laden" (the given model, else the first engine model) or "entladen" on the engine.
Ergebnis engine_schalten(const ereignisse::ServerZustand& zustand, const std::string& aktion,
                         const std::optional<std::string>& modell);
// POST /api/v1/engine/befehl
http::Antwort befehl(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

} // namespace engine_befehle
