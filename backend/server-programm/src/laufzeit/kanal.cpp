// A helper's failed start told to its manager.
#include "laufzeit/laufzeit.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace laufzeit {

void helferstart_fehlschlag_melden(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                   const std::string& aufgabe_id, const std::string& fehler) {
    std::string konto_id, name, manager;
    std::optional<std::string> manager_zustand;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT f.konto_id, g.name, m.agent_id, m.zustand FROM aufgaben f JOIN agenten g ON "
                   "g.id=f.agent_id JOIN aufgaben m ON m.id=f.eltern_id WHERE f.id=?1 AND g.art='helfer'");
        s.bind(1, aufgabe_id);
        const bool da = s.executeStep();
        if (da) {
            konto_id = s.getColumn(0).getString();
            name = s.getColumn(1).getString();
            manager = s.getColumn(2).getString();
            manager_zustand = db::optional_text(s.getColumn(3));
        }
        s.reset();
        if (!da)
            return;
    } catch (const std::exception&) {
        return;
    }
    if (manager_zustand == std::optional<std::string>("gestoppt"))
        return;
    {
        auto db = zustand.db();
        if (not_aus_aktiv(db.verbindung(), konto_id))
            return;
    }
    manager_benachrichtigen(
        zustand, dienste, konto_id, manager,
        fmt::format("Helfer {} (Aufgabe {}) ist beendet: Start gescheitert – {}. Prüfe den "
                    "Stand und beauftrage ihn neu oder mach selbst weiter.",
                    name, aufgabe_id, fehler));
}

} // namespace laufzeit
