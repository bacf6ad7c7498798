#pragma once
// The orderly stop: wait for SIGINT/SIGTERM, optionally drain running answers, hand back the
// planner lease, interrupt the answers and end the process.
#include <atomic>
#include <cstdint>

#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace auslaufen {

// Set once when the stop signal arrives; never cleared.
extern std::atomic<bool> stoppt;

// Blocks SIGINT and SIGTERM in the calling thread (call before any other thread starts), so that
// only the stop task receives them.
void signale_vorbereiten();
// The stop task: waits for the signal and ends the process with exit code 0. Never returns.
[[noreturn]] void beenden_abwarten(ereignisse::ServerZustand zustand);
// Takes every running answer out of the registry and ends it; the number taken.
uint64_t laeufe_unterbrechen(ereignisse::ServerZustand& zustand);
// Number of running role runs (none exist yet).
uint64_t laufende_zaehlen();
// The request layer that refuses everything but /api/info while the process stops.
http::Antwort auslauf_schicht(http::Anfrage& anfrage, const http::Weiter& weiter);
// Seconds of ZELTA_STOPP_WARTEN; 0 when absent or not a number.
uint64_t stopp_warten_lesen();

} // namespace auslaufen
