// A step of a step list runs through the tool step like any call, but the run's list of called tools
// names what the model asked for: the list's call, not the steps it holds.
#include "agent/schritt.hpp"

namespace agent {

WerkzeugErgebnis ablauf_schritt_fuehren(const LaufKontext& k, const modelle::WerkzeugAnfrage& schritt) {
    const auto& fuehren = k.schritt ? k.schritt : werkzeug_schritt;
    if (!k.schritt_stand)
        return fuehren(k, schritt);
    LaufKontext innen = k;
    innen.schritt_stand = std::make_shared<SchrittStand>();
    innen.schritt_stand->tests_gruen = k.schritt_stand->tests_gruen.load();
    innen.schritt_stand->tests_rot = k.schritt_stand->tests_rot.load();
    auto e = fuehren(innen, schritt);
    k.schritt_stand->tests_gruen = innen.schritt_stand->tests_gruen.load();
    k.schritt_stand->tests_rot = innen.schritt_stand->tests_rot.load();
    std::lock_guard sperre(k.schritt_stand->mutex);
    for (auto& zeile : innen.schritt_stand->protokoll)
        k.schritt_stand->protokoll.push_back(std::move(zeile));
    return e;
}

} // namespace agent
