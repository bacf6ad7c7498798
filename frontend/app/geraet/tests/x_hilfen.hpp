#pragma once
// Support of the screen tests: child programs in process groups of their own with their output in a
// file, an X server (Xvfb) of a given size with a window manager, and a GTK test window that reports
// what reaches it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace geraet_test {

std::string datei_lesen(const std::string& pfad);

// A child program; its standard output and error go to one file. The group is killed at destruction.
class Kind {
  public:
    // umgebung: entries "NAME=wert" set on top of this process's environment; ohne_fehler: standard
    // error goes nowhere.
    Kind(const std::vector<std::string>& argv, const std::vector<std::string>& umgebung = {},
         bool ohne_fehler = false);
    ~Kind();
    Kind(const Kind&) = delete;
    Kind& operator=(const Kind&) = delete;
    pid_t pid() const { return pid_; }
    std::string ausgabe() const { return datei_lesen(datei_); }
    // Waits until the output holds the text.
    bool warten_auf(const std::string& text,
                    std::chrono::milliseconds frist = std::chrono::seconds(10)) const;
    std::optional<int> warten_auf_ende(std::chrono::milliseconds frist = std::chrono::seconds(10));

  private:
    pid_t pid_ = -1;
    std::string datei_;
    bool beendet_ = false;
};

bool warten_bis(const std::function<bool()>& bedingung,
                std::chrono::milliseconds frist = std::chrono::seconds(10));

// The 3840x1080 screen of DISPLAY as two monitors, DISPLAY1 (main) and DISPLAY2 at x 1920; false
// when xrandr refused.
bool zwei_monitore_setzen();

// Xvfb with one screen of the size ("2560x1440"), DISPLAY set for this process, and openbox.
class Anzeige {
  public:
    explicit Anzeige(const std::string& groesse, bool fenstermanager = true);
    ~Anzeige();
    const std::string& name() const { return name_; }

  private:
    std::optional<Kind> xvfb_;
    std::optional<Kind> wm_;
    std::string name_;
};

// A private session bus with the accessibility bus on it, set for this process
// (DBUS_SESSION_BUS_ADDRESS).
class Barrierefreiheit {
  public:
    Barrierefreiheit();
    ~Barrierefreiheit();

  private:
    std::optional<Kind> dbus_;
    std::optional<Kind> atspi_;
};

// A sound server of its own: a null sink as default output, reached over a socket in a temporary
// folder that PULSE_SERVER names for this process; clients start no server by themselves.
class Tonserver {
  public:
    Tonserver();
    ~Tonserver();
    bool bereit() const { return bereit_; }
    const std::string& ordner() const { return ordner_; }
    // "PULSE_SERVER=..." for a child program that plays into it.
    std::string umgebung() const;

  private:
    std::string ordner_;
    std::optional<Kind> server_;
    bool bereit_ = false;
};

// The GTK test window (titel as its title). Its output names what reached it: "taste <keyval> <mods>",
// "text <text of the plain entry>", "passwort <text of the password entry>", "klick <x> <y> <button>".
// passwort: the password entry has the focus.
std::unique_ptr<Kind> testfenster(const std::string& titel, bool passwort = false);

// The window id of the first window with this title (xdotool search), 0 when none.
uint64_t fenster_id(const std::string& titel);

} // namespace geraet_test
