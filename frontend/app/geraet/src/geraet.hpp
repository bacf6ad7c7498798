#pragma once
// Starting programs from the desktop app, and where the app runs.
#include "basis/basis.hpp"

#include <string>
#include <sys/types.h>
#include <variant>

namespace geraet {

// A command for the program with this process's whole environment, the user's lasting variables
// (HKCU\Environment of the registry) laid over it, and no arguments; the caller sets
// arguments, environment and standard handles. A Windows shell (cmd, pwsh, powershell, powershell_ise,
// wscript, cscript, any case, with or without ".exe"), and a shell of this system (sh, bash, dash, zsh
// or a ".sh" script) is replaced by the name
// "ZELTA-OS-startet-kein-<program>" (with "\", "/" and ":" as "_"), so that no shell ever runs.
basis::ProzessAuftrag befehl_neu(const std::string& programm);

// Starts the command without waiting for it: argument vector, its environment, its working folder;
// standard input, output and error are inherited. The child's process id, or the system's error.
std::variant<pid_t, std::error_code> befehl_starten(const basis::ProzessAuftrag& befehl);

// Whether the app runs on a foreign machine: a remote session (SSH_CONNECTION) or a virtual machine.
// ZELTA_GERAET_FREMD_TEST "ja" or "nein" decides when set.
bool ist_fremde_sitzung();
// Whether the processor reports a hypervisor other than the one of virtualisation-based security.
bool in_virtueller_maschine();

// Makes the display functions safe to call from several threads at once. Call it first thing in
// main, before any thread starts: the window system's library must know it before its first call,
// or two threads opening their connections at the same moment corrupt its shared lists.
void anzeige_fuer_faeden_vorbereiten();

} // namespace geraet
