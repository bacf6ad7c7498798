#pragma once
// What the desktop entry and the main window call in the other parts of the desktop app: the one-shot
// modes, installation and update, the home-network settings and the engine host. Each is defined by
// its part.
#include "browser/browser.hpp"
#include "bruecke/bruecke.hpp"
#include "heimnetz/heimnetz.hpp"
#include "hinweis/hinweis.hpp"
#include "lokal_laeufe/lokal_laeufe.hpp"
#include "main/ereignis.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace lokale_engine {
// --lokal-probe with the arguments after it; the exit code.
int lokal_probe(const std::vector<std::string>& argumente);
// At the app's end: unloads a loaded local model.
void beim_beenden_entladen();
} // namespace lokale_engine

namespace desktop::einrichten {
// --ordner-entfernen with the arguments after it, --deinstallieren and the installer mode (with its
// result handling); each gives the exit code.
int ordner_entfernen_modus(const std::vector<std::string>& argumente);
int deinstallieren_modus(const std::vector<std::string>& argumente);
int installer_modus(const std::vector<std::string>& argumente);
// Whether the running program file lies in an install location.
bool laeuft_installiert();
// Sets or removes the autostart entry; true when it is in the wanted state.
bool autostart_setzen(bool an);
} // namespace desktop::einrichten

namespace desktop::update {
// Starts the update thread (unless one runs) against the base address.
void update_starten(const std::string& basis, main::Proxy proxy, bool still);
// Starts the new program file after an update.
void neu_starten();
} // namespace desktop::update
