// The engine status report: while the bridge is linked and an engine is present on this PC, the app
// tells the server every 15 seconds what its engine offers.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

namespace desktop::engine_api {

// The engine.status message of the way in force.
nlohmann::json status_melden();

struct StatusFaden {
    std::function<bool()> verbunden;
    std::function<bool()> engine_vorhanden;
    std::function<bool(const nlohmann::json&)> senden;
    std::function<nlohmann::json()> melden = status_melden;
    // Sleeps between two reports (the tests count instead).
    std::function<void(std::chrono::seconds)> pause;
    std::function<bool()> weiter = [] { return true; };
};

// One test: builds and sends the report when the bridge is linked and an engine is present; true when a
// report was handed to the sender.
bool status_runde(const StatusFaden& f);
// The thread body: a test at once, then one every 15 seconds, as long as `weiter` holds.
void status_takt(const StatusFaden& f);
// The engine status thread over the bridge's link flag and sender; never returns.
[[noreturn]] void status_schleife(std::function<bool()> verbunden, std::function<bool()> engine_vorhanden,
                                  std::function<bool(const nlohmann::json&)> senden);

} // namespace desktop::engine_api
