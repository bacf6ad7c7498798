// The local engine state report: which catalogue models are ready on this PC, which one is being
// fetched and why a model cannot be used, sent to the server over the device bridge whenever it changed
// or a while has passed. Building it also keeps the default of the engine way choice up to date.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace desktop::lokale_engine {

// The message {"typ": "lokale_engine.stand", ...}; sets KI_BIBLIOTHEK_VORGABE.
nlohmann::json stand_melden();
// One model's entry from the card verdict, the download state and whether its files are present.
nlohmann::json modell_zustand(const std::string& id, bool vorhanden);
// A copy with every "fortschritt" set to null.
nlohmann::json ohne_fortschritt(const nlohmann::json& nachricht);

// What the report thread meets outside itself; the tests hand in their own clock and bridge.
struct StandTakt {
    std::function<nlohmann::json()> melden = stand_melden;
    std::function<bool()> weg;               // the way choice: true for the library way
    std::function<void()> weg_eingeschaltet; // the library way came on while the app runs
    std::function<bool()> verbunden;
    std::function<bool()> neu_senden; // takes and clears the bridge's "send again" flag
    std::function<bool(const nlohmann::json&)> senden;
    std::function<std::chrono::steady_clock::time_point()> jetzt = std::chrono::steady_clock::now;
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<bool()> weiter = [] { return true; };
};

// The report loop: a report every 500 ms, sent at once after a reconnection or a change other than
// percentages, at most every 2 s while only percentages change, and at least every 15 s.
void stand_takt(const StandTakt& t);
// The loop over the real bridge, the way choice and the guard thread; never returns.
[[noreturn]] void stand_schleife();
// Once at app start: one report (card verdict and way default settle before the other start-up
// steps), then the report thread.
void stand_faden_starten();

} // namespace desktop::lokale_engine
