#pragma once
// The run registry's entries, made by the start and removed by the run loop at its end.
#include <memory>
#include <string>

#include "workflows/workflows.hpp"

namespace workflows {

// Enters the run's steering under its id; an entry of the same id is replaced.
void laufsteuerung_eintragen(const std::string& lauf_id, std::shared_ptr<LaufSteuerung> steuerung);
void laufsteuerung_entfernen(const std::string& lauf_id);

} // namespace workflows
