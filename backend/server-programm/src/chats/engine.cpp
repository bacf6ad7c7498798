// The engine checks of the chats: what the server last learned about the local engine's
// reachability, its model list and the context size of its loaded model.
#include "engine/engine.hpp"
#include "chats/chats.hpp"
#include "chats/zugang.hpp"
#include "ereignisse/ereignisse.hpp"
#include "modelle/modelle.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

namespace chats {

namespace {

using Uhr = std::chrono::steady_clock;

// The outcome of the last engine check.
struct EngineErreichbar {
    std::string basis;
    Uhr::time_point geprueft;
    bool online = false;
};

struct EngineStand {
    std::mutex mutex;
    std::optional<EngineErreichbar> wert;
};

EngineStand& engine_stand() {
    static EngineStand stand;
    return stand;
}

// Whole seconds since the check; a check in the future is younger than any limit.
bool juenger_als(Uhr::time_point geprueft, std::chrono::seconds grenze) {
    auto jetzt = Uhr::now();
    if (geprueft > jetzt)
        return true;
    return std::chrono::duration_cast<std::chrono::seconds>(jetzt - geprueft) < grenze;
}

constexpr auto ANFRAGE_GRENZE = std::chrono::seconds(2);

} // namespace

void engine_stand_merken(std::string basis, std::chrono::steady_clock::time_point geprueft, bool online) {
    auto& s = engine_stand();
    std::lock_guard sperre(s.mutex);
    s.wert = EngineErreichbar{std::move(basis), geprueft, online};
}

bool engine_hat_modelle() {
    auto liste = modelle::live_modelle_lesen("engine");
    return liste && !liste->empty();
}

bool engine_eben_verbunden() {
    auto& s = engine_stand();
    std::lock_guard sperre(s.mutex);
    return s.wert && s.wert->online && juenger_als(s.wert->geprueft, std::chrono::seconds(60));
}

bool engine_kuerzlich_verbunden() {
    auto& s = engine_stand();
    std::lock_guard sperre(s.mutex);
    return s.wert && s.wert->online && juenger_als(s.wert->geprueft, std::chrono::seconds(300));
}

bool engine_kuerzlich_aus() {
    auto& s = engine_stand();
    std::lock_guard sperre(s.mutex);
    return s.wert && !s.wert->online && juenger_als(s.wert->geprueft, std::chrono::seconds(60));
}

bool engine_verbunden(const ereignisse::ServerZustand& zustand) {
    std::string basis;
    {
        auto db = zustand.db();
        basis = modelle::anbieter_basis(db, "engine");
    }
    {
        auto& s = engine_stand();
        std::lock_guard sperre(s.mutex);
        if (s.wert && s.wert->basis == basis && juenger_als(s.wert->geprueft, std::chrono::seconds(20)))
            return s.wert->online;
    }
    auto antwort = direkt_modus::engine_anfrage(zustand, ANFRAGE_GRENZE, std::nullopt, "/v1/models", false,
                                                std::nullopt);
    bool online = false;
    if (antwort && antwort->status >= 200 && antwort->status <= 299) {
        const auto& wert = antwort->wert;
        auto verbunden = wert.is_object() ? wert.find("verbunden") : wert.end();
        online = !(wert.is_object() && verbunden != wert.end() && verbunden->is_boolean() &&
                   !verbunden->get<bool>());
        if (online && !wert.is_null()) {
            auto eintraege = modelle::engine_modelle_lesen(wert);
            if (!eintraege.empty())
                modelle::engine_modelle_merken(eintraege);
            else
                modelle::live_modelle_merken("engine", {});
        }
    }
    engine_stand_merken(std::move(basis), Uhr::now(), online);
    return online;
}

void engine_kontext_holen(ereignisse::ServerZustand zustand) {
    auto antwort =
        direkt_modus::engine_anfrage(zustand, ANFRAGE_GRENZE, std::nullopt, "/v1/laden", false, std::nullopt);
    if (!antwort)
        return;
    if (auto kontext = engine_kontext_lesen(antwort->wert))
        modelle::engine_kontext_setzen(*kontext);
}

} // namespace chats
