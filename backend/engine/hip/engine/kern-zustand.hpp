// The engine-wide state behind the flat interface, shared by its source files.
#pragma once

#include "schnittstelle.hpp"

#include <mutex>
#include <string>

namespace kern {

struct Sitzung;

struct KernZustand {
    std::mutex sperre; // kernSperre: taken before a session's own lock, never after
    bool offen = false;
    KernRueckruf rueckruf = nullptr;
    void* nutzer = nullptr;
    double planGB = 23.4;
    Sitzung* sitzung = nullptr;
    std::string letzterFehler;
};

KernZustand& kernZustand();

// One line of the step log: "<time> pid <pid> <name>: <text>[ nach <ms> ms]".
void protokollZeile(const std::string& name, const std::string& text, double ms = -1);
void protokollPfadSetzen(const std::string& pfad);

// Copies the text with its terminator when it fits, else an empty string where possible.
bool textKopieren(const std::string& text, char* puffer, int32_t laenge);
// JSON text escaping: control bytes as \u00XX, quote and backslash escaped, other bytes unchanged.
std::string jsonText(const std::string& s);

} // namespace kern
