#pragma once
// The browser extension link: the registry of the extension's links (to this PC-local server, and
// the accounts' links to a server) and the extension's state as the browser tool needs it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
struct ServerKonfig;
} // namespace ereignisse
namespace lib {
class Uhr;
}

namespace browser_ext {

// --- links of the extension on this PC-local server ---

// A new link with the sending side of its WebSocket: its number; a pending failure is cleared.
uint64_t lokal_anmelden(std::shared_ptr<http::WsAusgang> sender);
// The hello of a link: browser (30 characters) and version (20 characters) when they are texts,
// the cleaned device name; each hello overwrites all three.
void lokal_hallo(uint64_t nummer, const nlohmann::json& hallo);
// An answer of the link: handed to the command pending under `id` when that went over this link.
void lokal_antwort_zustellen(uint64_t nummer, const std::string& id, nlohmann::json antwort);
// The link leaves the list; the commands pending on it get no answer, at once.
void lokal_abmelden(uint64_t nummer);
// The last failure of a link (an old installation's wrong key); an empty text clears it.
void lokal_fehler_setzen(std::string text);
void lokal_fehler_loeschen();
// The pending failure, empty without one.
std::string lokal_fehler();
// At least one link is registered.
bool erweiterung_da();
struct NeuesteErweiterung {
    std::string browser, version;   // of the most recently used link; empty without one
    std::vector<std::string> namen; // display names of all links in registration order
};
NeuesteErweiterung neueste_erweiterung();
// "verbunden", else by the settings "erweiterung_gesehen" and "erweiterung_vorbereitet" and a
// pending failure: "fehler", "getrennt", "wird_installiert" or "nicht_installiert".
std::string erweiterung_zustand(ereignisse::ServerZustand& zustand);

// --- an account's links to a server ---

// `adresse`: the client address of the link's request. Numbers count per account.
uint64_t pc_anmelden(const std::string& konto_id, const std::string& adresse,
                     std::shared_ptr<http::WsAusgang> sender);
void pc_hallo(const std::string& konto_id, uint64_t nummer, const nlohmann::json& hallo);
void pc_antwort_zustellen(const std::string& konto_id, uint64_t nummer, const std::string& id,
                          nlohmann::json antwort);
// True when the account has no link left.
bool pc_abmelden(const std::string& konto_id, uint64_t nummer);
// The cleaned device name of the account's link, empty before its hello or when it is gone.
std::string pc_geraet(const std::string& konto_id, uint64_t nummer);
bool erweiterung_verbunden(const std::string& konto_id);
// Browser and version of the account's last link; empty without one.
std::pair<std::string, std::string> neueste_verbindung(const std::string& konto_id);

// A PC link as the choice sees it.
struct Kandidat {
    std::string geraet;
    uint64_t nummer = 0;
    std::string adresse;
};
// The account's link for a wanted device name (the newest of exactly that name, else the one whose
// name holds it as whole words), without a name the newest one from the client address `adresse`
// ("lokal" and empty choose none); none when nothing fits.
std::optional<uint64_t> verbindung_suchen(const std::vector<Kandidat>& kandidaten,
                                          const std::optional<std::string>& gesucht,
                                          const std::optional<std::string>& adresse);
std::optional<uint64_t> verbindung_waehlen(const std::string& konto_id,
                                           const std::optional<std::string>& gesucht,
                                           const std::optional<std::string>& adresse);
// Adds the device names and the chosen one to an answer object; anything else stays as it is.
void geraete_json(nlohmann::json& antwort, const std::vector<std::string>& namen,
                  const std::string& gewaehlt);

// One command over a link and the extension's whole answer. The command gets a fresh "id" when it
// has none; the app-local one goes over the link used last, the account's over its newest link.
// None without a link, when the link ends first or after `frist`.
std::optional<nlohmann::json> lokal_befehl(nlohmann::json befehl, std::chrono::milliseconds frist);
std::optional<nlohmann::json> pc_befehl(const std::string& konto_id, nlohmann::json befehl,
                                        std::chrono::milliseconds frist);

// The extension's "ergebnis" (null without one) or the failure text.
using Ergebnis = std::variant<nlohmann::json, std::string>;
// A command over this server's own links, chosen by the command's "geraet" (taken out before it
// leaves); for "tabs" with the device names "geraete" and the chosen one "gewaehlt". Waits 40 s on
// `uhr`.
Ergebnis direkt_senden(lib::Uhr& uhr, nlohmann::json befehl);
// The same over the account's link with this number.
Ergebnis konto_senden(lib::Uhr& uhr, nlohmann::json befehl, const std::string& konto_id, uint64_t nummer);
// One command of the browser tool to the user's extension. Without an account over this server's
// own links; with one over the account link the name (or, without a name, the chat's client address
// `ort`) selects, else over the desktop app bridge ("browser.befehl", 50 s) to the app the name
// names, else over the account's newest link when the bridge has no app of the account, else over
// the bridge.
Ergebnis befehl_ausfuehren(lib::Uhr& uhr, nlohmann::json befehl, const std::optional<std::string>& konto_id,
                           const std::optional<std::string>& geraet, const std::optional<std::string>& ort);

// A device name as links and pairing keep it: letters, digits, blank, "-", "." and "_", at most 60
// of them, trimmed.
std::string name_saeubern(std::string_view name);
// The account part of a PC link's welcome and pong: {"geraete": [{"haupt", "name"}], "konto": e-mail}.
nlohmann::json konto_stand(db::Datenbank::Sperre& db, const std::string& konto_id);

// --- the link endpoints and pairing ---

// The fixed ID of the extension, which browsers derive from the public key in its manifest; its
// requests come from "chrome-extension://" and this ID.
inline constexpr std::string_view ERWEITERUNG_ID = "piapceachbofmpnfehmpnfeanflacmab";
// The scope of the account pairing's program tokens, which is the PC link's path.
inline constexpr std::string_view PC_BEREICH = "/api/v1/pc-erweiterung/ws";

// Whether this computer may do the app-local work: ZELTA_ERW_LOKAL "1" yes, "0" no; otherwise yes,
// as this machine has no remote-desktop or virtual-machine check of its own.
bool lokal_erlaubt();
// The app-local token (64 hex digits), made and stored sealed at its first use.
std::string erweiterung_token(ereignisse::ServerZustand& zustand);
// The name of this computer (COMPUTERNAME, HOSTNAME, HOST, /etc/hostname), "PC" without one.
std::string rechnername();

// The extension's routes: its two WebSocket links, pairing, status, preparation and browser start,
// the relay of the desktop app, the package and the Windows app downloads.
http::Router router();

// --- the package ---

// The extension's files as the server carries them, in package order (without konfig.js).
struct Datei {
    std::string_view name, inhalt;
};
const std::vector<Datei>& erweiterung_dateien();
// The "version" of the built-in manifest.
std::string manifest_version();
struct Paket {
    std::string inhalt, sha256;
};
// The ZIP of the extension, the same bytes in every run of one build.
const Paket& paket_bauen();
// Where the unpacked extension is written: beside the work folder, else in the app data folder.
std::filesystem::path erweiterung_ordner(const ereignisse::ServerKonfig& konfig);
// Writes the unpacked extension with this install's address and token: its folder or why not.
std::variant<std::filesystem::path, std::string> ordner_schreiben(ereignisse::ServerZustand& zustand,
                                                                  const std::string& adresse);

// The current Windows app of the updates folder, kept while its version and name stay.
struct AppPaket {
    std::string version, inhalt, sha256, dateiname;
};
std::shared_ptr<const AppPaket> app_paket(const ereignisse::ServerKonfig& konfig);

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
