#pragma once
// What the link endpoints and the pairing share inside this folder.
#include <string>

#include "http/http.hpp"

namespace browser_ext {

// The Origin header when every byte is visible ASCII or a tab; else the empty text.
std::string herkunft(const http::Anfrage& anfrage);
// The two WebSocket endpoints.
void verbindungs_routen(http::Router& r);

} // namespace browser_ext
