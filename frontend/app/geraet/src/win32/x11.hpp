#pragma once
// The X display behind the screen functions: one connection per call, protocol errors reported as
// failed calls instead of ending the process.
#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace win32::x11 {

struct Schliessen {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using Anzeige = std::unique_ptr<Display, Schliessen>;

// Xlib's locks for several threads, once per process; before any other Xlib call of the process.
void faeden_vorbereiten();
// A connection to DISPLAY, or none.
Anzeige oeffnen();
Atom atom(Display* d, const char* name);
// The 32-bit items of a window property (CARDINAL, WINDOW, ATOM), or none.
std::optional<std::vector<unsigned long>> liste(Display* d, Window w, const char* name, Atom typ);
// The window's title: _NET_WM_NAME (UTF-8), else WM_NAME; empty when none.
std::string titel(Display* d, Window w);
// The process behind a window: _NET_WM_PID of the window, its parents or its client children; 0: none.
uint32_t fenster_pid(Display* d, Window w);
// The child of the root that holds w (w itself when it is one); 0 for the root or a lost window.
Window oberstes(Display* d, Window w);
// The active window as the window manager names it, else the window holding the input focus.
Window vorne(Display* d);
// Window rectangle in root coordinates, or none for a handle that is no window.
struct Rechteck {
    int64_t x, y, breite, hoehe;
};
std::optional<Rechteck> rechteck(Display* d, Window w);
// Sends the changes and waits until the server took them.
void fertig(Display* d);

} // namespace win32::x11
