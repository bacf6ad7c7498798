#pragma once
// Two-factor sign-in. So far the request record of its confirm and switch-off routes.
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zweifaktor {

struct Code {
    std::string code;
};

// Throws lib::TextFehler 422 when `code` is missing or not a text.
Code code_lesen(const nlohmann::json& koerper);

} // namespace zweifaktor
