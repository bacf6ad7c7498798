#pragma once
// The app's self-update: the check against the update source, the download of the package into a
// file, its checksum and signature test, putting it in place beside the running program with a probe
// start, and the restart into the new version.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/ereignis.hpp"

namespace desktop::update {

// Where a check goes when the app works with its local server.
inline constexpr std::string_view HERSTELLER_QUELLE = "https://cloud.zelta-os.de";
// A package above this size is refused while it downloads.
inline constexpr uint64_t PAKET_GRENZE = 512ull * 1024 * 1024;

// How the update thread reaches the window's event loop and the rest of the app.
struct Schleife {
    std::function<void(std::string skript)> skript; // runs a script in the main window's web view
    std::function<void()> neustart;                 // the restart event: the loop ends and restarts
    std::function<size_t()> laeufe_anzahl;          // server runs active on this PC (none: 0)
};

// A failure text, or nothing on success.
using Fehltext = std::optional<std::string>;

struct Pruefergebnis {
    Fehltext fehler;
    bool installiert = false; // false without failure: a silent check found no newer version
};

// Whether the offered version is newer than ours, compared number by number ("0.3.51" > "0.3.50");
// a version that is not dot-separated decimal numbers is never newer.
bool ist_neuer(std::string_view angebot, std::string_view eigene);

// The verification key: ZELTA_UPDATE_PRUEFSCHLUESSEL when set and not empty, else the built-in one.
std::string pruefschluessel();
// Checksum and signature of the package file, in that order, against the key text (64 hex digits).
Fehltext paket_pruefen(std::string_view version, const std::filesystem::path& paket, std::string_view sha256,
                       std::string_view signatur, std::string_view schluessel_text);

// The update source for a base address: the maker's endpoint for the local server, else the base
// address; ZELTA_UPDATE_QUELLE replaces either when set and not empty.
std::string quelle_waehlen(std::string_view basis, bool basis_ist_lokal);
// Starts the update thread unless a check or restart is under way.
void update_starten(std::string_view basis, bool basis_ist_lokal, Schleife schleife, bool still);
// The same from the main window: statuses and the restart go through the event loop's proxy.
void update_starten(const std::string& basis, main::Proxy proxy, bool still);
void update_faden(std::string quelle, Schleife schleife, bool still);
Pruefergebnis pruefen_und_laden(const std::string& quelle, const Schleife& schleife, bool still);
// Posts "window.zeltaUpdate && window.zeltaUpdate(<status as JSON>)" to the web view.
void stand_melden(const Schleife& schleife, std::string_view stand);
// The script stand_melden posts.
std::string stand_skript(std::string_view stand);
// Whether a check or an installed update (until the restart) is under way.
bool update_laeuft();

// ---- installing and restarting ----

// The program file as it was when the process started (before an update renamed it).
std::filesystem::path programm_pfad();
// Puts a verified package (a program file, or a zip archive with the program and its folders) in
// place beside the running program file.
Fehltext einsetzen(std::string_view version, const std::filesystem::path& paket);
// The same beside a given program file.
Fehltext einsetzen_bei(const std::filesystem::path& programm, std::string_view version,
                       const std::filesystem::path& paket);
// Writes the new program file, probes it and swaps it with the program file at `programm`.
Fehltext programm_tauschen(const std::filesystem::path& programm, std::string_view version,
                           const std::filesystem::path& neue_datei_quelle);
// Starts `pfad --probe` and expects "zelta-os <version>" and exit code 0 within 20 s.
Fehltext probe_starten(const std::filesystem::path& pfad, std::string_view version);
// The restart command after an update: the app's own arguments without an earlier "--nach-update"
// pair, then "--nach-update" and the own process id.
std::vector<std::string> neustart_argumente(const std::vector<std::string>& argumente, int pid);
// Starts the new version (arguments: the app's own, without the program name); ZELTA_NACH_UPDATE=1.
void neu_starten(const std::vector<std::string>& argumente);
// The same with this process's own arguments.
void neu_starten();
// At start: removes a left-over new file, staging folder and package, and brings the program file
// back from its fallback when a failed swap left it missing.
void reste_entfernen();
void reste_entfernen_bei(const std::filesystem::path& programm);

// Names beside the program file (for "zelta-os": zelta-os.neu, zelta-os.alt).
std::filesystem::path neu_pfad(const std::filesystem::path& programm);
std::filesystem::path alt_pfad(const std::filesystem::path& programm);

} // namespace desktop::update
