// The status record of the desktop app's GPU engine, built from the raw status its engine host
// collects: the engine's status object, its card list and the model names on offer.
#pragma once

#include "json_js.hpp"

#include <string>
#include <variant>
#include <vector>

namespace engine {

struct KernStand {
    enum class Art { Bereit, Aus, NichtInstalliert, KeineKarte };
    Art art = Art::Aus;
    json_js::JsWert zustand; // Bereit: the engine's status object
    json_js::JsWert karten;  // Bereit: the card list object
    std::string fehler;      // NichtInstalliert
};

json_js::JsWert stand_json(const KernStand& stand, const std::vector<std::string>& modelle);
json_js::JsWert karte_json(const json_js::JsWert& karte, const json_js::JsWert& zustand);
// The model file's name without folders and its last extension.
std::string modell_name(const std::string& pfad);

} // namespace engine
