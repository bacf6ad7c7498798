// A background shell command of an agent: started from the step without waiting, and its outcome
// told to the agent when it ends, so a manager hears of it even when it no longer asks.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "laufzeit/laufzeit.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

std::variant<std::string, std::string> hintergrund_ergebnis_zustellen(ereignisse::ServerZustand& zustand,
                                                                      const std::string& agent_id,
                                                                      const std::string& bericht) {
    // A started manager's task waits for the planner's next pass.
    const laufzeit::Dienste dienste;
    return laufzeit::helfer_ergebnis_zustellen(zustand, dienste, agent_id, bericht);
}

void hintergrund_beobachten(ereignisse::ServerZustand zustand, const std::string& agent_id,
                            std::string_view befehl, const werkzeuge::JobAusgang& ausgang) {
    // Not delivered (no manager, agent gone) stays undelivered: nobody waits for the answer.
    (void)hintergrund_ergebnis_zustellen(zustand, agent_id,
                                         werkzeuge::hintergrund_fertig_melden(befehl, ausgang));
}

std::optional<WerkzeugErgebnis> hintergrund_shell_schritt(const LaufKontext& k,
                                                          const werkzeuge::Werkzeugumgebung& umgebung,
                                                          const modelle::WerkzeugAnfrage& aufruf) {
    if (aufruf.name != "shell" || !k.agent_id || umgebung.cloud)
        return std::nullopt;
    auto h = aufruf.args.is_object() ? aufruf.args.find("hintergrund") : aufruf.args.end();
    if (!aufruf.args.is_object() || h == aufruf.args.end() || !h->is_boolean() || !h->get<bool>())
        return std::nullopt;
    std::string befehl;
    if (auto b = aufruf.args.find("befehl"); b != aufruf.args.end() && b->is_string())
        befehl = b->get<std::string>();
    std::string id = werkzeuge::hintergrund_starten(
        umgebung, befehl,
        [zustand = k.zustand, agent_id = *k.agent_id, befehl](const werkzeuge::JobAusgang& a) {
            hintergrund_beobachten(zustand, agent_id, befehl, a);
        });
    return WerkzeugErgebnis{
        fmt::format("Im Hintergrund gestartet (Kennung {}). Stand mit befehl_status {}.", id, id), false};
}

} // namespace agent
