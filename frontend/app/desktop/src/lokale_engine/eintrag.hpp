// The engine host's entries for the desktop entry and the main window: the probe mode and the unload at
// the app's end.
#pragma once

#include <string>
#include <vector>

namespace lokale_engine {

// --lokal-probe with the arguments after it; the exit code.
int lokal_probe(const std::vector<std::string>& argumente);
// At the app's end: unloads a loaded local model.
void beim_beenden_entladen();

} // namespace lokale_engine
