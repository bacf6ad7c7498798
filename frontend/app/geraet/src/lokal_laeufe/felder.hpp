#pragma once
// The lenient field readers of session lines and stored records: a missing or mistyped key gives
// the empty text or 0.
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace lokal_laeufe::felder {

inline const std::string& text_von(const nlohmann::json& objekt, const char* schluessel) {
    static const std::string LEER;
    if (!objekt.is_object())
        return LEER;
    const auto it = objekt.find(schluessel);
    return it != objekt.end() && it->is_string() ? it->get_ref<const std::string&>() : LEER;
}

// A JSON integer that fits a signed 64-bit value (negative ones included); anything else 0.
inline int64_t zahl_von(const nlohmann::json& wert) {
    if (wert.is_number_unsigned()) {
        const uint64_t w = wert.get<uint64_t>();
        return w > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(w);
    }
    return wert.is_number_integer() ? wert.get<int64_t>() : 0;
}

inline int64_t zahl_von(const nlohmann::json& objekt, const char* schluessel) {
    if (!objekt.is_object())
        return 0;
    const auto it = objekt.find(schluessel);
    return it == objekt.end() ? 0 : zahl_von(*it);
}

} // namespace lokal_laeufe::felder
