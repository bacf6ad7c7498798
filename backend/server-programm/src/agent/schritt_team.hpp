#pragma once
// The tool step's branches of the team tools that the members of a team run call, and of the manager
// tools that hand work to such a run.
#include <optional>

#include "agent/lauf.hpp"

namespace agent {

// The outcome of a team tool (`team_stand`, `team_beanspruchen`, `haenge_fest`, `nachricht_an`,
// `neuer_schritt`, `schritt_teilen`); nothing for any other tool.
std::optional<WerkzeugErgebnis> team_werkzeug_ausfuehren(const LaufKontext& kontext,
                                                         const modelle::WerkzeugAnfrage& aufruf);
// The outcome of a work-run or plan tool of a manager (`arbeit_vergeben`, `arbeit_stand`,
// `arbeit_stoppen`, `arbeit_neustarten`, `plan_erweitern`); nothing for any other tool.
std::optional<WerkzeugErgebnis> arbeit_werkzeug_ausfuehren(const LaufKontext& kontext,
                                                           const modelle::WerkzeugAnfrage& aufruf);

} // namespace agent
