#pragma once
// The desktop app's hand-over of browser commands to the server on the same PC, which holds the
// browser extension's link.
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace desktop::bruecke {

// POSTs `koerper` as JSON to "http://<local server>/api/v1/erweiterung/relay" with "x-zelta-app: 1",
// no proxy and `sekunden` as the whole request's limit. The answer's JSON for a status 200 to 299
// (index 0), else the German text why not (index 1). The local server's address is
// ZELTA_LOKAL_ADRESSE when set and not blank, else 127.0.0.1:3040.
std::variant<nlohmann::json, std::string> erweiterung_weiterreichen(const nlohmann::json& koerper,
                                                                    uint64_t sekunden);

} // namespace desktop::bruecke
