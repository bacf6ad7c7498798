// The engine tunnel of the device bridge: one tunnelled HTTP request for the local engine, carried out
// on the way in force and answered as engine.kopf, engine.teil and engine.ende (or engine.fehler), the
// list of cancelled requests, and the model a completion request names.
#pragma once

#include "engine_kern/bindung.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace desktop::engine_api {

// Queues one bridge message; false when it was not taken (the bridge is down).
using NachrichtSender = engine_kern::NachrichtenSender;

// The model file and the extra engine options for a model id.
struct ModellAuswahl {
    std::string datei;
    std::vector<std::pair<std::string, std::string>> optionen;
};

// Carries out one engine.anfrage and sends every answer message through the sender; returns when the
// answer is complete, failed or cancelled.
void anfrage_weiterleiten(const nlohmann::json& anfrage, const NachrichtSender& senden);

// engine.abbruch: records the id text (the list keeps the newest 200).
void abbrechen(const std::string& id);
bool ist_abgebrochen(const std::string& id);

// The service way of one request: plain HTTP to the local API service, the answer passed on as it
// arrives.
void dienst_weiterleiten(const nlohmann::json& id, const std::string& id_text, const std::string& methode,
                         const std::string& pfad, const nlohmann::json& kopf, const std::string& koerper,
                         const NachrichtSender& senden);

nlohmann::json fehler_melden(const nlohmann::json& id, const std::string& text);

// Whether a tunnelled path and method may reach the engine.
bool pfad_erlaubt(const std::string& pfad);

std::optional<ModellAuswahl> modell_auswahl(const std::string& id);
std::optional<ModellAuswahl> modell_aus_anfrage(const nlohmann::json& koerper);

} // namespace desktop::engine_api
