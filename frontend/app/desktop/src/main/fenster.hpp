#pragma once
// The main window: a GTK window with a WebKitGTK web view showing the base address (or the error page
// of a failed local server), its geometry in fenster.json, the page's IPC messages and the event loop.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <sys/types.h>

namespace desktop::main {

struct Fensterlage {
    double x = 0, y = 0, b = 0, h = 0;
    bool max = false;
};
// fenster.json when it is a JSON object with numbers x > -10000, y > -10000, b >= 420, h >= 560.
std::optional<Fensterlage> fenster_lesen();
// The same, or none when ZELTA_FENSTER_POS is set at all or ZELTA_FENSTER_VERSTECKT is "1".
std::optional<Fensterlage> gespeicherte_lage(std::optional<Fensterlage> lage);
// "x, y" split at the first ","; both sides decimal numbers after trimming.
std::optional<std::pair<double, double>> fenster_pos_lesen(const std::string& wert);
// Writes fenster.json compactly, unless ZELTA_FENSTER_VERSTECKT is "1" or x <= -10000.
void fenster_schreiben(const Fensterlage& lage);

// The object ZELTA_HUELLE of every page of the main web view.
nlohmann::json huelle(const std::string& basis);
// Opens an http or https address with the system's URL handler (xdg-open); other texts are ignored.
void adresse_oeffnen(const std::string& adresse);
// One message of the page's main world: posts its event (the approval dialog answers on its own world).
void ipc_nachricht(const std::string& text);
// The app end notice for the engine host.
void app_beendet_melden();

struct FensterStart {
    std::string basis;
    std::optional<std::string> fehler; // the local server's failure: the error page instead of the base
    std::optional<pid_t> kind;         // the local server child, owned by the event loop from now on
};
// Builds the main window and its web view and stores the event-loop proxy; false (with the reason on
// standard error) when the window system or the web view is not there.
bool fenster_bauen(const FensterStart& start);
// Runs the event loop until the window closes; then ends the child and gives the exit code.
int schleife_laufen();

} // namespace desktop::main
