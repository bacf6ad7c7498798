#pragma once
// The run registry's entries, made by the start and removed by the run loop at its end.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "workflows/workflows.hpp"

namespace workflows {

// Enters the run's steering under its id; an entry of the same id is replaced.
void laufsteuerung_eintragen(const std::string& lauf_id, std::shared_ptr<LaufSteuerung> steuerung);
void laufsteuerung_entfernen(const std::string& lauf_id);
// lauf_starten for a follow-up: `kette` names the workflows that ran before it in its chain.
std::string lauf_starten_in_kette(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                  const std::string& projekt_id, const std::string& workflow,
                                  const std::string& eingabe, const std::string& quelle,
                                  const AuftragSenden& senden, std::vector<std::string> kette);

} // namespace workflows
