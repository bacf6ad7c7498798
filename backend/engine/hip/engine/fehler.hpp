// The engine's process-wide error paths: the abort of library mode, the end of a run, the HIP call
// check and the launch-check switch.
#pragma once

#include "hip-geraet.hpp"

#include <string>

namespace kern {

// The abort of library mode: an interface error code and a text. A plain record on purpose: it must
// not be caught by handlers of standard exceptions on its way to the run thread.
struct Abbruch {
    int code;
    std::string text;
};

bool bibliotheksModus();
void bibliotheksModusSetzen(bool an);

// True when ZELTA_START_PRUEFUNG (read once) is 1, or while library mode is on.
bool startPruefung();

// The abort flag: the loader stops at its next checkpoint while it is set (library mode only).
void abbruchMerkerSetzen(bool an);
// A load checkpoint: records the gap since the previous one while the monitor is on, and throws
// Abbruch 11 "Laden abgebrochen" when the abort flag is set in library mode.
void pruefStelle(const char* name);
void pruefStellenSchalten(bool an);
// The largest gap between two checkpoints in milliseconds, and the checkpoint that ended it.
double groessterAbstand(std::string& name);

// The VRAM guard's limit in GB: a finite value from 1 to 23.9 is taken, anything else sets 23.9.
void wacheGBSetzen(double gb);
double wacheGB();

// Ends the run: the process with `status` in command-line mode, kern::Abbruch in library mode.
[[noreturn]] void beenden(int status, int code);

// The failure path of every checked HIP call.
[[noreturn]] void hipFehler(hipError_t fehler, const char* text, const char* datei, int zeile);

} // namespace kern
