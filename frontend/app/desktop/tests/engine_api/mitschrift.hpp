// The tunnel tests' requests and their message sender, which keeps every message in order.
#pragma once

#include "basis/basis.hpp"
#include "engine_api/tunnel.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace desktop_test {

struct Mitschrift {
    std::vector<nlohmann::json> nachrichten;
    std::function<void(const nlohmann::json&)> bei_nachricht;
    desktop::engine_api::NachrichtSender sender() {
        return [this](const nlohmann::json& n) {
            nachrichten.push_back(n);
            if (bei_nachricht)
                bei_nachricht(n);
            return true;
        };
    }
    std::vector<std::string> typen() const {
        std::vector<std::string> t;
        for (const nlohmann::json& n : nachrichten)
            t.push_back(n["typ"]);
        return t;
    }
    // The body bytes of every engine.teil, joined.
    std::string koerper() const {
        std::string k;
        for (const nlohmann::json& n : nachrichten)
            if (n["typ"] == "engine.teil")
                k += *basis::base64_lesen(n["daten"].get<std::string>());
        return k;
    }
};

// An engine.anfrage as the server sends it.
inline nlohmann::json anfrage(const nlohmann::json& id, const std::string& methode, const std::string& pfad,
                              const std::string& koerper) {
    return nlohmann::json{{"typ", "engine.anfrage"},
                          {"id", id},
                          {"methode", methode},
                          {"pfad", pfad},
                          {"body", basis::base64(koerper)}};
}

} // namespace desktop_test
