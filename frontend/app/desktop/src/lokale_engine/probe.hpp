// The local probe mode: one chat completion through the engine tunnel on this PC, measured, a second
// one for the speed with the model loaded, the unload, and a short report; and the answer collectors
// the probe hands the tunnel instead of the device bridge.
#pragma once

#include "engine_api/tunnel.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace desktop::lokale_engine {

struct ProbeAntwort {
    std::mutex sperre;
    uint16_t status = 0;
    std::string text;
};

struct ProbeTeile {
    std::mutex sperre;
    std::string text;
};

// Keeps the status of the last engine.kopf and the body (engine.teil data, engine.fehler texts).
engine_api::NachrichtSender probe_antwort_sammler(std::shared_ptr<ProbeAntwort> antwort);
// Keeps only the body of the engine.teil messages.
engine_api::NachrichtSender probe_teile_sammler(std::shared_ptr<ProbeTeile> teile);

// Writes the line to standard output and appends it with a line feed to the report.
void probe_zeile(std::string& bericht, const std::string& zeile);

// The arguments after "--lokal-probe"; gives the exit code (0 when the first request answered 200).
int lokal_probe(const std::vector<std::string>& argumente);

} // namespace desktop::lokale_engine
