// Starting the local engine in the way the way choice selects: once at app start, again by the
// switcher while the KI switch is on, and on demand by the home-network job.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::engine_api {

// Whether something accepts TCP connections at "host:port" (a literal IP address, IPv6 in brackets)
// within the limit; the connection is closed at once. An address that does not parse counts as silent.
bool antwortet(std::string_view adresse, std::chrono::milliseconds grenze);
// The older engine service's address: ZELTA_ENGINE_ADRESSE when set and not empty, else 127.0.0.1:7750.
std::string dienst_adresse();

// The engine start: none when the engine is available (nothing to do), else the reason it is not.
std::optional<std::string> engine_starten();

} // namespace desktop::engine_api

namespace lokale_engine {

// The engine start thread of the desktop start: starts the engine once, writes a failure as
// "engine: {}" to standard error, then hands over to the switcher thread (started once per process).
void host_starten();

} // namespace lokale_engine
