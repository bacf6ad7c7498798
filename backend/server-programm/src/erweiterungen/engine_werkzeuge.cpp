// The engine tools of agents: the status report for every account offered it, loading and unloading
// for the main user only, each call of the latter written to the audit log.
#include "db/db.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace erweiterungen {

std::pair<bool, std::string> engine_werkzeug(const ereignisse::ServerZustand& zustand,
                                             const std::string& konto_id, const std::string& name,
                                             const nlohmann::json& argumente) {
    if (name == "engine_stand") {
        const auto& was = argument(argumente, "was");
        auto e = engine_befehle::engine_stand(zustand, was.is_string() ? was.get<std::string>() : "alles");
        return {!e.ok, std::move(e.text)};
    }
    std::optional<sitzung::Konto> konto;
    {
        auto db = zustand.db();
        try {
            konto = sitzung::konto_laden(db, konto_id);
        } catch (const std::exception&) {
        }
    }
    if (!konto)
        return {true, "Konto unbekannt."};
    if (!konto->hauptnutzer)
        return {true, "Laden und Entladen darf nur der Hauptnutzer."};
    // Any member may name the card, not only `modell`.
    if (nennt_bus3(argumente.dump()))
        return {true, "Bus 3 ist die Spielkarte und wird nie benutzt."};
    const std::string aktion = text_argument(argumente, "aktion");
    {
        auto db = zustand.db();
        verwaltung::protokollieren(db.verbindung(), konto_id, konto_id, "engine_" + aktion, std::nullopt,
                                   std::nullopt);
    }
    const auto& m = argument(argumente, "modell");
    auto e = engine_befehle::engine_schalten(
        zustand, aktion, m.is_string() ? std::optional<std::string>(m.get<std::string>()) : std::nullopt);
    return {!e.ok, std::move(e.text)};
}

} // namespace erweiterungen
