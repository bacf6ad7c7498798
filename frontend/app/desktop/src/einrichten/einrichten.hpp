#pragma once
// Installation, uninstall and the installer notice of the desktop app. The program file is its own
// installer: a setup file is the program file `zelta-os` with a zip package appended (the package
// holds `zelta-os` and the folders beside it, `oberflaeche`, `design-tokens`, `werkzeuge-paket`); a
// program file without a package installs by copying itself and those folders.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace desktop::einrichten {

// The first failure of an installation attempt.
struct InstallFehler {
    std::filesystem::path pfad;
    std::string text;
    bool zugriff_verweigert = false;
};
enum class Platzierung { paket, kein_paket };
using PaketErgebnis = std::variant<Platzierung, InstallFehler>;

// Places the package appended to the program file `q` into the program folder `p`, one file at a
// time through a staging folder `p`_neu; an existing file is moved aside first.
PaketErgebnis paket_einspielen(const std::filesystem::path& p, const std::filesystem::path& q);
// Moves `von` onto `nach` (an existing `nach` first goes to its aside name); five attempts.
std::error_code datei_einsetzen(const std::filesystem::path& von, const std::filesystem::path& nach);
// The aside name of a file: its extension replaced by "alt" ("zelta-os" -> "zelta-os.alt").
std::filesystem::path beiseite_name(const std::filesystem::path& d);
// Copies a folder tree; links are copied as the files they point to.
std::error_code ordner_kopieren(const std::filesystem::path& von, const std::filesystem::path& nach);
// The start of a zip archive appended to other bytes (a setup file), its offsets made relative to it.
std::string_view zip_anfang(std::string_view daten);

// ---- the icon file ----
std::string ico_bild(uint32_t groesse);
// Header, four entries and the images at 16, 32, 48 and 256 pixels.
std::string ico_datei();

// ---- installation ----

// The web view library the windows need.
inline constexpr const char* WEBKIT_BIBLIOTHEK = "libwebkit2gtk-4.1.so.0";
// Whether the web view library loads: nothing, or "Es fehlt: ...".
std::optional<std::string> laufzeit_pruefen(const char* bibliothek = WEBKIT_BIBLIOTHEK);

struct InstallOptionen {
    const char* webkit_bibliothek = WEBKIT_BIBLIOTHEK;
};
// Installs the running program file: the installed program file, or a failure text.
std::variant<std::filesystem::path, std::string> installieren(const InstallOptionen& optionen = {});
// Whether the running program file lies in I, U, I/Programm or U/Programm.
bool laeuft_installiert();
// The per-user install folder U ($LOCALAPPDATA/Programs/Zelta OS), none without LOCALAPPDATA.
std::optional<std::filesystem::path> alter_install_ordner();
// Icon file, shell links and the Uninstall entry for the program file `x`.
std::optional<std::string> registrieren(const std::filesystem::path& x);
// The autostart entry on or off: true when it is in the wanted state afterwards.
bool autostart_setzen(bool an);
// At a normal start: moves a copy started from another app folder into the program folder; the
// path of the newly placed program file, or none.
std::optional<std::filesystem::path> programm_umzug();
// Points the user's pinned shortcuts of `alt` at `neu`. This platform has none: success.
std::optional<std::string> angepinnte_umstellen(const std::filesystem::path& alt,
                                                const std::filesystem::path& neu);
std::string virenscanner_hinweis(const std::filesystem::path& ordner);
std::string installiert_text(const std::filesystem::path& x);

// The installer mode: installs, then starts the installed program and shows the notice (or with
// --still prints "installiert: <path>"). The exit code: 0 on success, 1 after a failure.
int installer_modus(const std::vector<std::string>& argumente);
int installer_modus_mit(const std::vector<std::string>& argumente, const InstallOptionen& optionen);
// Shows the text in the notice window (or on standard error with ZELTA_KEIN_POPUP, or when no window
// can be built); returns when the window closed or the text went to standard error.
void install_hinweis(const std::string& text);
// The notice page for a text.
std::string hinweis_seite(std::string_view text);

// ---- uninstall ----

// Removes autostart, shell links and the Uninstall entry, then starts the remover copy for the
// program folder. The exit code: 0, or 1 when the remover could not be started (with --still the
// reason goes to standard error).
int deinstallieren_modus(const std::vector<std::string>& argumente);
// The remover: the arguments after --ordner-entfernen (folder, process id to wait for). Exit code 0.
int ordner_entfernen_modus(const std::vector<std::string>& argumente);

} // namespace desktop::einrichten

namespace desktop::main {
// Body of the migration's repeat thread: every 1800 s a run without the consolidation step, each
// message a line of the desktop log. Never returns.
[[noreturn]] void umzug_wiederholen();
// Once per installation: takes the old per-user folder $APPDATA/Zelta OS over into the app data
// folder and the workspace.
void altdaten_uebernehmen();
} // namespace desktop::main
