#pragma once
// Reading one member of a JSON object that came from outside.
#include <nlohmann/json.hpp>
#include <string>

namespace desktop::felder {
// The member as text when the value is an object holding a string under that name; else empty.
inline std::string text(const nlohmann::json& objekt, const char* name) {
    if (!objekt.is_object())
        return {};
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_string() ? it->get<std::string>() : std::string();
}
} // namespace desktop::felder
