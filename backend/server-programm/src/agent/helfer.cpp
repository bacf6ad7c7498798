// A manager's look at the tasks it gave its helpers, and the record that keeps a helper's late
// result for delivery when the manager stopped waiting for it.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

using json = nlohmann::json;

constexpr std::string_view NACHREICHEN = laufzeit::NACHREICHEN_PRAEFIX;

} // namespace

NachreichenVormerkung::~NachreichenVormerkung() {
    nachreichen_vormerken(*this);
}

bool nachreichen_vormerken(NachreichenVormerkung& vormerkung) {
    if (!vormerkung.scharf || !vormerkung.zustand.datenbank)
        return false;
    vormerkung.scharf = false;
    const std::string schluessel = std::string(NACHREICHEN) + vormerkung.satz.aufgabe;
    const std::string wert = vormerkung.satz.als_text();
    try {
        auto db = vormerkung.zustand.db();
        db::einstellung_setzen(db.verbindung(), schluessel, wert);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

WerkzeugErgebnis helfer_stand(ereignisse::ServerZustand& zustand, const std::string& agent_id,
                              std::string_view id_roh) {
    const std::string id = lib::trimmen_unicode(id_roh);
    if (id.empty())
        return {"Feld „id“ fehlt: Aufgaben-Id aus helfer_beauftragen oder Id des Helfers.", true};
    try {
        auto db = zustand.db();
        auto auftrag = laufzeit::helfer_auftrag_lesen(db, agent_id, id);
        if (!auftrag)
            return {fmt::format("Kein Helfer-Auftrag „{}“ von dir gefunden.", id), true};
        const auto zeit = [](const std::optional<std::string>& t) { return t ? json(*t) : json(nullptr); };
        json bericht = {{"aufgabe", auftrag->id},
                        {"helfer", auftrag->helfer},
                        {"zustand", auftrag->zustand},
                        {"erstellt_at", auftrag->erstellt_at},
                        {"start_at", zeit(auftrag->start_at)},
                        {"ende_at", zeit(auftrag->ende_at)}};
        if (auftrag->ergebnis && !auftrag->ergebnis->empty())
            bericht["ergebnis"] = lib::zeichen_anfang(*auftrag->ergebnis, 20000);
        if (auftrag->fehler && !auftrag->fehler->empty())
            bericht["fehler"] = *auftrag->fehler;
        bool vorgemerkt = false;
        try {
            vorgemerkt = laufzeit::nachreichen_vorgemerkt(db, auftrag->id);
        } catch (const std::exception&) {
        }
        bericht["wird_nachgereicht"] = vorgemerkt;
        return {bericht.dump(), false};
    } catch (const std::exception& e) {
        return {e.what(), true};
    }
}

} // namespace agent
