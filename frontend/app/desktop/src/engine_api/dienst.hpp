// The older external engine service on the service way: the API service "lader/api-dienst.cjs" on the
// service address, the RAM watcher next to it, the restart watcher that brings a silent API service
// back, and the single-card API started on demand on the local API port. "Answering" means a TCP
// connection opens within 300 ms.
#pragma once

#include "engine_api/kinder.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace desktop::engine_api {

// The app is ending: nothing is (re)started any more.
extern std::atomic<bool> KI_STOPP;
// Start guard of the service family.
extern std::atomic<bool> KI_DIENST_GESTARTET;
// Restarts by the watcher during this run; never reset.
extern std::atomic<uint32_t> KI_NEUSTARTS;

// Waits up to 20 s (checks 250 ms apart) for the address to answer; the app's end ends the wait.
bool warten_bis_bereit(const std::string& adresse);

struct NichtsZuTun {};
using DienstStart = std::variant<KiKind, NichtsZuTun, std::string>;

// Starts "lader/api-dienst.cjs" in the KI folder unless the address answers or the script is missing;
// a started service that stays silent for 20 s gives "Engine antwortet nicht." (it runs on).
DienstStart dienst_starten(const std::string& adresse, const std::filesystem::path& ki);
// The start of the service family, once per run; an error text when it failed.
std::optional<std::string> dienste_starten();
// The restart watcher's body: every tick checks the service address; after two silent ticks in a row
// it starts the API service again, at most five times a run. Ends when KI_STOPP is set.
void neustart_waechter(std::filesystem::path ki, std::chrono::milliseconds takt = std::chrono::seconds(15));
// Before a tunnelled request: starts the single-card API on the local API port when nothing answers.
void einzelkarte_sichern(const std::string& adresse);

} // namespace desktop::engine_api

namespace desktop::main {

// The app's end step for the engine service: stops every (re)start, writes the MoE pause file and
// ends every engine child.
void ki_beenden();

} // namespace desktop::main
