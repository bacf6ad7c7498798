#include "engine_api/status.hpp"

#include "engine_api/wirt.hpp"
#include "engine_kern/ki_ordner.hpp"

#include <thread>

namespace desktop::engine_api {

using nlohmann::json;

json status_melden() {
    if (bibliothek_gewaehlt())
        return engine_kern::status_melden();
    // The external service's API is not reached from this build; the server sees the engine as offline
    // instead of waiting for answers that cannot come.
    return {{"typ", "engine.status"},
            {"online", false},
            {"grund", "Die Engine laeuft nicht oder ist nicht erreichbar."},
            {"modelle", json::array()}};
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
