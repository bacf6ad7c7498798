#pragma once
// The app events of the main window's event loop, the proxy through which other threads post them,
// and the three process-wide slots (proxy, monitor, pending approval), each behind its own lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace desktop::main {

enum class Art : int {
    Minimieren = 0,
    Maximieren = 1,
    Schliessen = 2,
    Ziehen = 3,
    LokalNeu = 4,
    UpdatePruefen = 5,
    Skript = 6,
    UpdateNeustart = 7,
    Zeigen = 8,
    Autostart = 9,
    Heimnetz = 10,
    Bruecke = 11,
    PcDateien = 12,
    Oeffnen = 13,
    Projekt = 14,
};

struct AppEreignis {
    AppEreignis(Art art_, bool an_ = false, std::string text_ = {}, std::string welt_ = {})
        : art(art_), an(an_), text(std::move(text_)), welt(std::move(welt_)) {}
    Art art;
    bool an = false;  // Autostart: on or off
    std::string text; // the payload; empty for the kinds without one
    // Skript: the script world to run in; empty for the page's own world. The approval dialog runs in
    // a world of its own, so page script cannot reach its message handler.
    std::string welt;
};

// The script world of the approval dialog.
inline constexpr const char* FREIGABE_WELT = "zelta-freigabe";

// Posts an event into the event loop from any thread; false when the loop has ended.
class Proxy {
  public:
    explicit Proxy(std::function<bool(AppEreignis)> senden) : senden_(std::move(senden)) {}
    bool senden(AppEreignis ereignis) const { return senden_ && senden_(std::move(ereignis)); }

  private:
    std::function<bool(AppEreignis)> senden_;
};

// Proxyfach: set at start (a second set replaces the first); other threads take a copy.
void proxy_merken(Proxy proxy);
std::optional<Proxy> proxy_holen();

// Monitorfach: the monitor rectangle nearest to the main window, physical pixels.
struct Monitor {
    int32_t links = 0, oben = 0, breite = 0, hoehe = 0;
};
void monitor_setzen(Monitor monitor);
Monitor monitor_holen();

// Freigabefach: the pending approval question.
enum class Antwort { ja, immer, nein };
struct Freigabe {
    std::string id;
    std::string art; // "befehl" or "ordner"
    std::optional<Antwort> antwort;
};
// Fills the slot with a question without an answer (replacing what was there).
void freigabe_stellen(std::string id, std::string art);
// The recorded answer of the pending question with that id, if any.
std::optional<Antwort> freigabe_antwort_lesen(const std::string& id);
// Empties the slot.
void freigabe_leeren();
// Records an answer message "frage:<id>:<wert>" of the approval dialog (only the dialog's own script
// world posts these): "ja", "nein", and "immer" for a folder; only the first answer counts.
void freigabe_antwort(const std::string& nachricht);

} // namespace desktop::main
