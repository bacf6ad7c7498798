#pragma once
// Readers the plan code shares for step and header documents.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plaene::hilfen {

// The key's text when the value is an object holding a string there, else the empty text.
inline std::string text_von(const nlohmann::json& objekt, const char* name) {
    if (!objekt.is_object())
        return {};
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An integer JSON number within the signed 64-bit range.
inline std::optional<int64_t> ganzzahl(const nlohmann::json& wert) {
    if (wert.is_number_integer() && !wert.is_number_unsigned())
        return wert.get<int64_t>();
    if (wert.is_number_unsigned() && wert.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(wert.get<uint64_t>());
    return std::nullopt;
}

// The order key of a step: its integer "nr", else 0.
inline int64_t reihenfolge(const nlohmann::json& schritt) {
    if (!schritt.is_object())
        return 0;
    auto it = schritt.find("nr");
    return it == schritt.end() ? 0 : ganzzahl(*it).value_or(0);
}

inline std::string verbinden(const std::vector<std::string>& teile, std::string_view trenner) {
    std::string aus;
    for (const auto& t : teile) {
        if (!aus.empty())
            aus += trenner;
        aus += t;
    }
    return aus;
}

} // namespace plaene::hilfen
