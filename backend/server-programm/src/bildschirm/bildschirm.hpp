#pragma once
// Screen and remote operation: the screen tool and the remote-desktop tool, and the screen session
// with its notice window and stop. This machine has neither a screen to photograph nor a
// remote-desktop program, so both tools check their arguments and answer with the refusal the
// user's setup would give.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace bildschirm {

// Ok text (index 0) or error text (index 1).
using Antwort = std::variant<std::string, std::string>;

// Where a screen tool call runs and whose it is.
struct Werkzeugkontext {
    std::filesystem::path arbeitsordner;
    std::string konto;
    std::string chat;
    // The server runs on the user's PC (ZELTA_ART "lokal") and the call may use its screen.
    bool lokal = false;
    // A file name below the work folder, or the refusal text; required for the local screen.
    std::function<std::variant<std::filesystem::path, std::string>(std::string_view)> pfad_pruefen;
    // Set in a run on the user's PC: every photo and action goes to the desktop app that runs it
    // (answer object or failure text), and photo files go to the run's folder there.
    struct PcLauf {
        std::string lauf;
        std::function<std::variant<nlohmann::json, std::string>(const nlohmann::json& aktion)> aktion;
        std::function<std::variant<nlohmann::json, std::string>(const nlohmann::json& bereich)> foto;
        std::function<std::optional<std::string>(std::string_view name, std::string_view bytes)> schreiben;
    };
    std::optional<PcLauf> pc;
};

// One `aktion` on the screen of the user's PC (foto, klicken, tippen, taste, scrollen, fenster_liste,
// fenster_fokus, programm, ton, warten).
Antwort bildschirm_werkzeug(const Werkzeugkontext& kontext, const nlohmann::json& argumente);
// Without a screen of this machine: the checks and the refusal.
Antwort bildschirm_werkzeug(const nlohmann::json& argumente);

// The latest photo of one (account, device or run, chat): which screen region it shows at what scale.
struct Ausschnitt {
    double massstab = 1.0;
    int32_t x = 0, y = 0;
    uint32_t breite = 0, hoehe = 0;
};
void letztes_foto_setzen(const std::string& schluessel, const Ausschnitt& a);
std::optional<Ausschnitt> letztes_foto(const std::string& schluessel);
// A PNG reduced to at most `breite` pixels of width, and its scale; or the decoder's text.
std::variant<std::pair<std::string, double>, std::string> bild_verkleinern(const std::string& png,
                                                                           uint32_t breite);
// A remote-desktop window: verbinden, befehl, trennen.
Antwort rdp_werkzeug(const nlohmann::json& argumente);

// The refusal of screen work right after the user stopped it.
inline constexpr std::string_view NUTZER_GESTOPPT =
    "Der Nutzer hat gerade gestoppt (Stopp-Knopf oder Notfall-Taste). Mach nicht weiter, frag den Nutzer.";
// The failure text of every answer the screen stop ends.
inline constexpr std::string_view STOPP_TEXT = "Gestoppt (Not-Aus, Aufgaben- oder Bildschirm-Stopp)";

// Called before each screen tool on the user's own device: opens or refreshes the screen session
// (with the notice window at its opening) and answers nothing, or NUTZER_GESTOPPT for 3 s after a
// stop. Never waits for the window.
std::optional<std::string> hinweis_fenster(const ereignisse::ServerZustand& zustand,
                                           const std::optional<std::string>& konto_id,
                                           const std::optional<std::string>& chat_id,
                                           std::string_view werkzeug);
// The screen stop of the stop route, the window's button and the emergency key: blocks new screen
// work for 3 s, ends the answers that used the session, stops the computer-use runs of its accounts
// and ends the session. With `nur_konto` (a caller of the cloud who is no staff member) only that
// account's answers and runs end and it leaves the session; the session ends when nobody is left.
void alles_stoppen(const ereignisse::ServerZustand& zustand,
                   const std::optional<std::string>& nur_konto = std::nullopt);
// What stops an account's computer-use runs (they lie above this module); none: nothing to stop.
using LaeufeStoppen = std::function<void(ereignisse::ServerZustand&, const std::string& konto)>;
void laeufe_stoppen_setzen(LaeufeStoppen stoppen);
// Ends the open session, if any, and tells its accounts.
void sitzung_schliessen(const ereignisse::ServerZustand& zustand, bool gestoppt);
// Stamps the tools' own input, so that the watch does not take a key the tool pressed for the
// user's emergency key. The previous stamp.
uint64_t eigene_eingabe_merken();

// The desktop program that shows the notice window (started with "--hinweis", the title and the
// button label; it writes the line "stopp" when the button is pressed). None, or a file that does
// not exist: the session runs without a window.
void hinweis_programm_setzen(std::optional<std::filesystem::path> programm);
// Whether a key (by its virtual key code: Esc 0x1B, Ctrl 0x11, Alt 0x12, Pause 0x13) is held down
// on the user's desktop. This machine has no desktop whose keys the server could read; without a
// source the watch reads no keys.
using TastenQuelle = std::function<bool(int taste)>;
void tasten_quelle_setzen(TastenQuelle quelle);

// GET /api/v1/bildschirm/status, POST /api/v1/bildschirm/stopp and the device tool switches
// (GET /api/v1/werkzeuge-standard, POST /api/v1/werkzeuge-standard/{id}) for every signed-in caller;
// `anmelden` throws the sign-in error and gives the caller's account id. `browser_zustand` gives the
// browser tool's readiness word for an account (the extension link lies above this module).
using Anmelden = std::function<std::string(http::Anfrage&, ereignisse::ServerZustand&)>;
using BrowserZustand = std::function<std::string(ereignisse::ServerZustand&, const std::string& konto)>;
http::Router router(Anmelden anmelden, BrowserZustand browser_zustand = {});
// The overview of the four device tools for an account.
nlohmann::json werkzeuge_uebersicht(ereignisse::ServerZustand& zustand, const std::string& konto,
                                    const BrowserZustand& browser_zustand);

} // namespace bildschirm

namespace bedienen {

// The rectangle of the X display (DISPLAY) as PNG bytes, cut to the screen; or why there is none.
std::variant<std::string, std::string> bildschirm_foto(int32_t x, int32_t y, uint32_t breite, uint32_t hoehe);

} // namespace bedienen
