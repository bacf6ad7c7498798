#pragma once
// The Windows built-ins that reach the system through the device library: the registry commands,
// the user environment, installed programs, system information, drives, network adapters, starting,
// shortcuts and windows.
#include "eigen_sh/winbefehle.hpp"

namespace eigen_sh::winbefehle::win {

WinErgebnis reg_befehl(const WinAufruf& a);
WinErgebnis umgebung_befehl(const WinAufruf& a);
WinErgebnis programme_befehl(const WinAufruf& a);
WinErgebnis systeminfo_befehl();
WinErgebnis laufwerke_befehl();
WinErgebnis netz_befehl();
WinErgebnis starten_befehl(const WinAufruf& a, const std::string& arbeitsordner);
WinErgebnis verknuepfung_befehl(const WinAufruf& a, const std::string& arbeitsordner);
WinErgebnis fenster_befehl();

// The path relative to the working folder unless it is absolute.
std::string pfad_aufloesen(const std::string& arbeitsordner, const std::string& pfad);

} // namespace eigen_sh::winbefehle::win
