#pragma once
// The browser extension link: the registry of the extension's links (to this PC-local server, and
// the accounts' links to a server) and the extension's state as the browser tool needs it.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace ereignisse {
class ServerZustand;
}

namespace browser_ext {

// --- links of the extension on this PC-local server ---

// A new link: its number; a pending failure is cleared.
uint64_t lokal_anmelden();
// The hello of a link: browser (30 characters) and version (20 characters) when they are texts.
void lokal_hallo(uint64_t nummer, const nlohmann::json& hallo);
void lokal_abmelden(uint64_t nummer);
// The last failure of a link (an old installation's wrong key); an empty text clears it.
void lokal_fehler_setzen(std::string text);
// At least one link is registered.
bool erweiterung_da();
// Browser and version of the most recently used link; empty without one.
std::pair<std::string, std::string> neueste_erweiterung();
// "verbunden", else by the settings "erweiterung_gesehen" and "erweiterung_vorbereitet" and a
// pending failure: "fehler", "getrennt", "wird_installiert" or "nicht_installiert".
std::string erweiterung_zustand(ereignisse::ServerZustand& zustand);

// --- an account's links to a server ---

uint64_t pc_anmelden(const std::string& konto_id);
void pc_hallo(const std::string& konto_id, uint64_t nummer, const nlohmann::json& hallo);
// True when the account has no link left.
bool pc_abmelden(const std::string& konto_id, uint64_t nummer);
bool erweiterung_verbunden(const std::string& konto_id);
// Browser and version of the account's last link; empty without one.
std::pair<std::string, std::string> neueste_verbindung(const std::string& konto_id);

// --- the extension's state for the browser tool ---

// The extension status of the account: app, name, zustand, browser, version (weg and fehler when
// known). Asks the account's desktop app ("browser.status", 3 s) when no link of its own decides.
nlohmann::json status_holen(ereignisse::ServerZustand& zustand, const std::string& konto_id);
// Nothing when the browser tool may run, else the state word and the text for the model, which
// names the app's download page `adresse` where the user is sent.
std::optional<std::pair<std::string, std::string>> erweiterung_pruefen(ereignisse::ServerZustand& zustand,
                                                                       const std::string& konto_id,
                                                                       const std::string& adresse);

} // namespace browser_ext
