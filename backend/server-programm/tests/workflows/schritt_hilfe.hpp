#pragma once
// A step of a test definition on the fake provider's model.
#include <string>

#include <nlohmann/json.hpp>

namespace test {

inline nlohmann::json schritt(const std::string& id, const std::string& auftrag,
                              nlohmann::json mehr = nlohmann::json::object()) {
    nlohmann::json s = {{"id", id}, {"auftrag", auftrag}, {"anbieter", "lokal"}, {"modell", "qwen-test"}};
    s.update(mehr);
    return s;
}

} // namespace test
