// The tool step's way to the user's own devices: the PC file tools and the browser extension gate,
// both carried out over the desktop app bridge that the caller hands in.
#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

constexpr const char* APP_ADRESSE_VORGABE = "zelta-os.de/app";

} // namespace

std::string app_adresse(SQLite::Database& db) {
    try {
        auto wert = db::einstellung_lesen(db, "app.adresse");
        if (wert && !lib::trimmen_unicode(*wert).empty())
            return lib::trimmen_unicode(*wert);
    } catch (const std::exception&) {
    }
    return APP_ADRESSE_VORGABE;
}

std::optional<std::string> browser_tor(const LaufKontext& k) {
    if (k.konto_id.empty() || !k.geraete || !k.geraete->browser_pruefen)
        return std::nullopt;
    auto nein = k.geraete->browser_pruefen();
    if (!nein)
        return std::nullopt;
    // The chat page offers the installation or the update on this event.
    try {
        ereignisse::senden(k.zustand, k.konto_id,
                           {{"art", "erweiterung_noetig"},
                            {"chat", k.chat_id ? nlohmann::json(*k.chat_id) : nlohmann::json(nullptr)},
                            {"zustand", nein->first}});
    } catch (const std::exception&) {
    }
    return std::move(nein->second);
}

std::optional<WerkzeugErgebnis> pc_schritt(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf,
                                           const std::function<std::string()>& modus) {
    if (aufruf.name != "pc_lesen" && aufruf.name != "pc_liste" && aufruf.name != "pc_suchen")
        return std::nullopt;
    if (!k.geraete || !k.geraete->pc_werkzeug)
        return std::nullopt;
    return k.geraete->pc_werkzeug(aufruf.name, aufruf.args, modus(), [&k] {
        return (k.gestoppt && k.gestoppt->load()) || k.stopp.stop_requested();
    });
}

} // namespace agent
