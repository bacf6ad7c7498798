#pragma once
// Page images of PDF and office files of a work folder: one page as PNG, made by the office suite's
// converter and the PDF utilities and kept in a cache folder per file content.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "lib/lib.hpp"

namespace dateien_vorschau {

// GET /api/v1/dateien/vorschau-seiten?pfad=…&chat=…&seite=…
http::Antwort seiten_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// Runs the prepared child (argument vector, allowlisted environment) with its output collected, at
// most 60 seconds unless the command sets a shorter limit; nothing on success, else the failure text
// naming the step.
std::optional<std::string> befehl_ausfuehren(lib::ProzessAuftrag auftrag, std::string_view name);

// SHA-256 of the content as 64 lowercase hex digits: the name of its cache folder.
std::string inhalt_hash(std::string_view bytes);

} // namespace dateien_vorschau
