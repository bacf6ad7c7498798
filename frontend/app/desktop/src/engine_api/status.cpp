#include "engine_api/status.hpp"

#include "engine_api/api.hpp"
#include "engine_api/wirt.hpp"
#include "engine_kern/ki_ordner.hpp"

#include <thread>

namespace desktop::engine_api {

using nlohmann::json;

json status_melden() {
    if (bibliothek_gewaehlt())
        return engine_kern::status_melden();
    auto offline = [](std::string grund) {
        return json{{"typ", "engine.status"},
                    {"online", false},
                    {"grund", std::move(grund)},
                    {"modelle", json::array()}};
    };
    auto client = http_client(std::chrono::seconds(4));
    if (auto* fehler = std::get_if<std::string>(&client))
        return offline(*fehler);
    ApiClient& c = *std::get<0>(client);
    auto modelle = api_holen(c, "/v1/models");
    if (std::holds_alternative<std::string>(modelle))
        return offline("Die Engine laeuft nicht oder ist nicht erreichbar.");
    const auto& [status, koerper] = std::get<0>(modelle);
    if (status != 200) {
        const json* nachricht = nullptr;
        if (koerper.is_object() && koerper.contains("error") && koerper["error"].is_object() &&
            koerper["error"].contains("message") && koerper["error"]["message"].is_string())
            nachricht = &koerper["error"]["message"];
        return offline(nachricht ? nachricht->get<std::string>() : "Engine nimmt gerade keine Anfragen an.");
    }
    json karten = nullptr;
    auto stand = api_holen(c, "/v1/status");
    if (auto* a = std::get_if<0>(&stand);
        a && a->first == 200 && a->second.is_object() && a->second.contains("karten"))
        karten = a->second["karten"];
    return {{"typ", "engine.status"},
            {"online", true},
            {"modelle", koerper.is_object() && koerper.contains("data") ? koerper["data"] : json(nullptr)},
            {"status", {{"karten", karten}}}};
}

bool status_runde(const StatusFaden& f) {
    if (!f.verbunden() || !f.engine_vorhanden())
        return false;
    // A report the bridge no longer takes is lost; the next one follows.
    (void)f.senden(f.melden());
    return true;
}

void status_takt(const StatusFaden& f) {
    while (f.weiter()) {
        status_runde(f);
        f.pause(std::chrono::seconds(15));
    }
}

void status_schleife(std::function<bool()> verbunden, std::function<bool()> engine_vorhanden,
                     std::function<bool(const json&)> senden) {
    const StatusFaden f{std::move(verbunden),
                        std::move(engine_vorhanden),
                        std::move(senden),
                        status_melden,
                        [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
                        [] { return true; }};
    status_takt(f);
    while (true)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace desktop::engine_api
