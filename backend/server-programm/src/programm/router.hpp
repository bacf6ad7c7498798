#pragma once
// The root router: every module's routes, the static folders and the request layers.
#include <filesystem>
#include <optional>

#include "http.hpp"

namespace lib {

http::Router router_bauen(ereignisse::ServerZustand& zustand);

// Answers GET and HEAD with the file named by the request path below the folder (a folder path
// answers its index.html); a path that leaves the folder counts as missing. `praefix` is cut
// from the request path first. nullopt when the file is missing.
std::optional<http::Antwort> statische_datei(const std::filesystem::path& ordner, std::string_view praefix,
                                             const http::Anfrage& anfrage);
// One file, with conditional requests.
std::optional<http::Antwort> datei_antwort(const std::filesystem::path& datei, const http::Anfrage& anfrage);
// Adds cache-control "no-cache" to a 2xx answer that has no cache-control.
http::Antwort kein_cache(http::Antwort antwort);
// Content type by file extension.
const char* inhaltstyp(const std::filesystem::path& datei);

} // namespace lib
