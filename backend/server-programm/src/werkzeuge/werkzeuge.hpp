#pragma once
// The agent tool catalogue: the 81 tools an agent can be offered, their parameter schemas, the
// lists written for models, the resolution of combined tools and the short line of a call.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "modelle/modelle.hpp"

namespace re2 {
class RE2;
}

namespace werkzeuge {

// Builds a tool's parameter schema anew on every call; the caller owns the value.
using SchemaBauer = nlohmann::json (*)();

// One catalogue entry; all texts are static.
struct WerkzeugEintrag {
    std::string_view name;
    std::string_view beschreibung;
    SchemaBauer schema;
    bool lesend;
};

// A tool as a model is offered it (name, description, built schema, reading flag).
using WerkzeugDefinition = modelle::WerkzeugDefinition;

// The 81 entries in their fixed order, `rueckfrage` first and `team` last. Builds no schema.
std::vector<WerkzeugEintrag> katalog_bauen();
// The entry of exactly this name (byte for byte), or none.
const WerkzeugEintrag* eintrag_finden(std::string_view name);

// The schema builders; each returns a fresh value.
nlohmann::json schema_leer();
nlohmann::json schema_rueckfrage();
nlohmann::json schema_lesen();
nlohmann::json schema_liste();
nlohmann::json schema_glob();
nlohmann::json schema_grep();
nlohmann::json schema_ordner_anlegen();
nlohmann::json schema_schreiben();
nlohmann::json schema_aendern();
nlohmann::json schema_ablauf();
nlohmann::json schema_websuche();
nlohmann::json schema_seiten_lesen();
nlohmann::json schema_seite_lesen();
nlohmann::json schema_bild_erzeugen();
nlohmann::json schema_pc_suchen();
nlohmann::json schema_pc_lesen();
nlohmann::json schema_pc_liste();
nlohmann::json schema_konsole();
nlohmann::json schema_rdp();
nlohmann::json schema_browser_oeffnen();
nlohmann::json schema_browser_klicken();
nlohmann::json schema_browser_tippen();
nlohmann::json schema_browser_foto();
nlohmann::json schema_agent_beauftragen();
nlohmann::json schema_lauf_nachricht();
nlohmann::json schema_lauf_stoppen();
nlohmann::json schema_verlauf_suchen();
nlohmann::json schema_stand();
nlohmann::json schema_helfer_stand();
nlohmann::json schema_buero_docx_erstellen();
nlohmann::json schema_buero_docx_aendern();
nlohmann::json schema_buero_docx_bild();
nlohmann::json schema_buero_docx_tabelle();
nlohmann::json schema_buero_pptx_erstellen();
nlohmann::json schema_buero_pptx_aendern();
nlohmann::json schema_buero_lesen();
nlohmann::json schema_buero_xlsx_schreiben();
nlohmann::json schema_buero_xlsx_zelle();
nlohmann::json schema_buero_xlsx_diagramm();
nlohmann::json schema_buero_xlsx_bild();
nlohmann::json schema_buero_aufraeumen_vorschau();
nlohmann::json schema_lauf();
nlohmann::json schema_team();
nlohmann::json schema_aenderungen_anwenden();
nlohmann::json schema_datei_diff();
nlohmann::json schema_tests_laufen();
nlohmann::json schema_video_auswerten();
nlohmann::json schema_bild_text_lesen();
nlohmann::json schema_kontext_verdichten();
nlohmann::json schema_befehl_status();
nlohmann::json schema_werkzeug_einrichten();
nlohmann::json schema_shell();
nlohmann::json schema_projekt_anlegen();
nlohmann::json schema_helfer_beauftragen();
nlohmann::json schema_lauf_id();
nlohmann::json schema_arbeit_neustarten();
nlohmann::json schema_arbeit_vergeben();
nlohmann::json schema_team_beanspruchen();
nlohmann::json schema_nachricht_an();
nlohmann::json schema_haenge_fest();
nlohmann::json schema_schritt_teilen();
nlohmann::json schema_agent_schreiben();
nlohmann::json schema_word();
nlohmann::json schema_excel();
nlohmann::json schema_buero_pdf();
nlohmann::json schema_praesentation_pdf();
nlohmann::json schema_video_ansehen();
nlohmann::json schema_browser();
nlohmann::json schema_browser_steuern();
nlohmann::json schema_bildschirm();
nlohmann::json schema_heimnetz();
nlohmann::json schema_arbeit();
nlohmann::json schema_plan_erweitern();
nlohmann::json schema_neuer_schritt();

// --- Tool lists for models ---

// The entry as a model is offered it; its schema builder runs now.
WerkzeugDefinition definition_bauen(const WerkzeugEintrag& eintrag);
// Whether a catalogue entry is offered for these allowed names: an agent combined tool when one of
// its single tools is named, any other entry when it is named itself and is no such single tool.
bool eintrag_angeboten(const std::vector<std::string>& namen, std::string_view name);
// The definitions of the entries the names allow, in catalogue order.
std::vector<WerkzeugDefinition> werkzeuge_auflisten(const std::vector<std::string>& namen);
// The Main agent's own tools; empty when `ist_main` is false.
std::vector<WerkzeugDefinition> main_werkzeuge(bool ist_main);
nlohmann::json openai_liste_bauen(const std::vector<WerkzeugDefinition>& definitionen);
nlohmann::json anthropic_liste_bauen(const std::vector<WerkzeugDefinition>& definitionen);
nlohmann::json mcp_liste_bauen(const std::vector<WerkzeugDefinition>& definitionen);

// --- Classification ---

// The catalogue's reading flag; false for names outside the catalogue.
bool ist_lesend(std::string_view name);
// Tools that work only from the desktop app on the user's device.
bool ist_geraete_werkzeug(std::string_view name);
// Whether the agent is its account's Main agent; false without an agent and on a failed query.
bool ist_main(db::Datenbank::Sperre& db, const std::optional<std::string>& agent_id);

// --- Combined tools ---

struct AufloesungZiel {
    std::string name;
    nlohmann::json argumente;
};
struct AufloesungAbgelehnt {
    std::string text;
};
// Empty (monostate): no combined tool of this family, the call goes on unchanged.
using Aufloesung = std::variant<std::monostate, AufloesungZiel, AufloesungAbgelehnt>;

// `browser`, `arbeit`, `lauf`, `team` to their single tools.
Aufloesung sammel_aktion_aufloesen(std::string_view name, const nlohmann::json& argumente);
// `word`, `excel`, `praesentation_pdf` to the office single tools.
Aufloesung buero_aktion_aufloesen(std::string_view name, const nlohmann::json& argumente);
// The sixteen single tools offered only through an agent combined tool.
bool ist_sammel_einzelwerkzeug(std::string_view name);

// The outcome of a tool run: its text and whether it failed.
struct Ausfuehrung {
    std::string text;
    bool fehler = false;
};

// --- Remote place ---

// The outcome of one command on a place: its output (invalid UTF-8 replaced) and exit code.
struct BefehlErgebnis {
    std::string ausgabe;
    int32_t code = 0;
    std::string fehlerausgabe;
};

namespace node {
struct KontoArbeitsraum;
}

// A place where tools run away from the server's own work folder (the worker node, or the dummy
// node that stands in for it). Shared by its holders; any number of operations may run at once.
class Werkzeugort {
  public:
    virtual ~Werkzeugort() = default;
    // The command in the place's work folder under the limit; the failure text otherwise.
    virtual std::variant<BefehlErgebnis, std::string> shell_ausfuehren(const std::string& befehl,
                                                                       uint64_t zeitlimit_s) const = 0;
    // The file's bytes (path relative to the work folder), or "Kann {} nicht lesen: {}".
    virtual std::variant<std::string, std::string> bytes_lesen(std::string_view pfad) const = 0;
    virtual uint64_t zeitlimit_s() const { return 120; }
    // Where the place is, for people.
    virtual std::string beschreibung() const = 0;
    // The display name of `ort_benennen`.
    virtual std::string ortsname() const = 0;
    // Writes the file (path relative to the work folder, parent folders made); the failure text.
    virtual std::optional<std::string> datei_schreiben(std::string_view pfad, std::string_view bytes) const {
        (void)pfad;
        (void)bytes;
        return std::string("Dieser Ort nimmt keine Dateien an.");
    }
    // The absolute work folder on the node, when the place has a lasting one.
    virtual std::optional<std::string> wurzel_pfad() const { return std::nullopt; }
    // The entry names of a folder (path relative to the work folder, empty: the work folder itself),
    // folders with a trailing "/", in the place's order; or "Ordner {}: {}".
    virtual std::variant<std::vector<std::string>, std::string> ordner_lesen(std::string_view pfad) const {
        return std::variant<std::vector<std::string>, std::string>(
            std::in_place_index<1>, "Ordner " + std::string(pfad) + ": Dieser Ort listet keine Ordner.");
    }
    // Every file below the work folder, relative to it with "/" separators, in the place's order; or
    // the failure text.
    virtual std::variant<std::vector<std::string>, std::string> alle_dateien() const {
        return std::variant<std::vector<std::string>, std::string>(std::in_place_index<1>,
                                                                   "Dieser Ort listet keine Dateien.");
    }
    // Whether the absolute path exists on the place; a failure counts as no.
    virtual bool existiert(std::string_view pfad) const {
        (void)pfad;
        return false;
    }
    // The place's own content search ("Keine Treffer." or the hit lines, index 0; the failure text,
    // index 1); none: the place has none and the caller searches through its files.
    virtual std::optional<std::variant<std::string, std::string>>
    suchen(const std::string& muster, bool gross_klein_egal, const std::optional<std::string>& glob) const {
        (void)muster;
        (void)gross_klein_egal;
        (void)glob;
        return std::nullopt;
    }
    // Makes the folder (relative path) with its parents through the place's shell; the failure text.
    virtual std::optional<std::string> ordner_erstellen(std::string_view pfad) const;
    // Called when the run that used the place is over.
    virtual void lauf_beenden() const {}
    // The account workspace whose folders the place's commands may see, when it has one.
    virtual const node::KontoArbeitsraum* konto_arbeitsraum() const { return nullptr; }
    // The run id when the place is a run on the user's PC: the screen tool then sees and operates
    // that PC's screen through the desktop app.
    virtual std::optional<std::string> pc_lauf_id() const { return std::nullopt; }
    // One screen action (the device layer's action object) and one photo ([x, y, breite, hoehe] or
    // null: the whole desktop) on the run's PC, the run announced to the app first; each waits up
    // to 125 s. The app's answer object or the failure text.
    virtual std::variant<nlohmann::json, std::string> bildschirm_aktion(const nlohmann::json& aktion) const;
    virtual std::variant<nlohmann::json, std::string> bildschirm_foto(const nlohmann::json& bereich) const;
    // Whether the place takes absolute paths of the owner's Windows PC.
    virtual bool ist_windows() const { return false; }
    virtual std::variant<std::string, std::string> windows_lesen(std::string_view pfad) const {
        (void)pfad;
        return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      "Absolute Pfade gibt es hier nicht.");
    }
    virtual std::optional<std::string> windows_schreiben(std::string_view pfad,
                                                         std::string_view bytes) const {
        (void)pfad;
        (void)bytes;
        return std::string("Absolute Pfade gibt es hier nicht.");
    }
    virtual std::variant<std::vector<std::string>, std::string>
    windows_ordner_lesen(std::string_view pfad) const {
        (void)pfad;
        return std::variant<std::vector<std::string>, std::string>(std::in_place_index<1>,
                                                                   "Absolute Pfade gibt es hier nicht.");
    }
    // Installs a catalogue tool on the place: the installer's answer, or the failure text. The
    // worker node takes no downloads of programs for agents.
    virtual std::variant<nlohmann::json, std::string>
    werkzeug_einrichten(const nlohmann::json& argumente) const {
        (void)argumente;
        return std::string("Werkzeuge selbst holen geht nur auf dem PC (Desktop-App).");
    }
};

// --- Tool context and path guard ---

// One project folder granted to the run; `schreiben` false means read only.
struct ProjektOrdner {
    std::string pfad;
    bool schreiben = false;
};
using ProjektOrdnerQuelle = std::function<std::vector<ProjektOrdner>()>;

// The image provider of the run: "xai" or an OpenAI-style API, its key and the configured model
// (empty: chosen from the provider's model list).
struct Bildmodell {
    std::string anbieter;
    std::string basis;
    std::string schluessel;
    std::string modell;
};

// One configured search service: "brave", "searxng", "cloud" (DuckDuckGo is always added last).
struct SuchAnbieter {
    std::string name;
    std::string basis;
    std::optional<std::string> schluessel; // Brave's key or the cloud sign-in
};

// The search part of a tool context as the search settings give it.
struct SuchEinstellungen {
    std::vector<SuchAnbieter> dienste; // Brave, SearXNG, as configured
    std::vector<std::string> netz_ausnahmen;
    uint32_t takt_je_minute = 30;
    std::optional<std::string> browser_programm;
    bool zwischenspeicher = true; // answers with hits are reused for ten minutes
};
// The reader of the search settings lies with the research runs, above the tools: the program
// hands it in at its start (tests that build a context in process do the same). Without one a
// context has no configured services.
using SuchEinstellungenLeser = SuchEinstellungen (*)(SQLite::Database& verbindung,
                                                     const std::array<unsigned char, 32>* schluessel);
void such_einstellungen_leser_setzen(SuchEinstellungenLeser leser);

struct Werkzeugumgebung;
// The office document tool (every name beginning with "buero_"). It lies above the tools, so the
// caller that has it hands it in.
using BueroWerkzeug = std::function<Ausfuehrung(const Werkzeugumgebung& u, std::string_view name,
                                                const nlohmann::json& argumente)>;
// The program hands the office tool in at its start; every context built afterwards carries it.
void buero_werkzeug_setzen(std::shared_ptr<const BueroWerkzeug> werkzeug);

// Asks the user of an account's chat to fill a website's sign-in (or, with `code`, a one-time code)
// into the page; lies above the tools with the chat's events, so the chat hands it in.
using LoginAbfrage =
    std::function<Ausfuehrung(const Werkzeugumgebung& u, const nlohmann::json& argumente, bool code)>;

// The tool context of one run. Tools only read it; copies share the provider.
// The isolation block of a shared deployment: the root folder above the accounts' work folders
// and four process limits, in the units of their settings.
struct Abschottung {
    std::filesystem::path wurzel;
    uint64_t ram_mb = 2048;
    uint64_t cpu_sek = 120;
    uint64_t datei_mb = 2048;
    uint64_t prozesse = 256;
};

// What agents may use of an account's work folder.
struct ArbeitGrenzen {
    std::optional<uint64_t> platz; // bytes; none: no space limit
    std::optional<Abschottung> abschottung;
};

// The setting as a plain unsigned decimal (blanks around and one leading "+" allowed), else the
// default: also for a sign alone, a unit, a fraction or a value beyond 64 bits.
uint64_t zahl_einstellung_lesen(SQLite::Database& verbindung, const std::string& schluessel,
                                uint64_t vorgabe);
// The limits from the settings; on the desktop kind only the space limit, off unless set. Never
// fails: an unreadable setting gives its default.
ArbeitGrenzen arbeit_grenzen_lesen(SQLite::Database& verbindung, bool lokal,
                                   const std::filesystem::path& arbeit_wurzel);

struct Werkzeugumgebung {
    std::filesystem::path arbeitsordner;
    std::vector<std::filesystem::path> freigegebene_ordner;    // first match wins
    std::shared_ptr<const ProjektOrdnerQuelle> projekt_ordner; // asked anew at every resolution
    std::optional<uint64_t> platz_grenze;                      // bytes; none: no limit
    std::optional<Abschottung> abschottung;                    // shared deployments only
    std::string konto;
    // The chat the call belongs to (empty outside a chat): the screen tool keeps its click mapping
    // per chat.
    std::string chat;
    // A server of the kind "cloud" has no device of the user: commands need the desktop app there.
    // On a local install the same holds for every account but the owner's.
    bool cloud = false;
    // Limit of a foreground or background command; 120 s, shorter only in tests.
    std::chrono::seconds shell_zeitlimit{120};
    std::chrono::seconds test_zeitlimit{600};
    // Patterns of the account's rules that forbid shell commands: the built-in shell holds every
    // command it is about to run against them, after expansion.
    std::vector<std::string> shell_verbote;
    // The image provider; none: `bild_erzeugen` refuses.
    std::optional<Bildmodell> bildmodell;
    // Search services in their order, DuckDuckGo's base address (empty: the public one) and the
    // requests per minute and service (0: no limit).
    std::vector<SuchAnbieter> such_anbieter;
    std::string suche_basis;
    uint32_t takt_je_minute = 30;
    // Host names or host:port texts the address check of web tools lets through.
    std::vector<std::string> netz_ausnahmen;
    // The desktop program that carries the agent browser window, when configured.
    std::optional<std::filesystem::path> browser_programm;
    // Set when the call is dropped (a stopped answer): its commands end with it.
    std::stop_token stopp;
    // The worker node (or its dummy) for the media tools; none: they refuse.
    std::shared_ptr<const Werkzeugort> ort;
    // How often a background video run on the node is asked for its end; shorter only in tests.
    std::chrono::milliseconds video_takt{15'000};
    // The office document tool; none: the office tools refuse.
    std::shared_ptr<const BueroWerkzeug> buero;
    // Present only in an account's chat.
    std::shared_ptr<const LoginAbfrage> login_abfrage;
    // Runs one step of an `ablauf` through the run's tool step, so each step passes the same gates
    // as a direct call; none: the executor runs the steps itself.
    std::function<Ausfuehrung(const std::string& name, const nlohmann::json& argumente)> ablauf_schritt;
    // Carries one command to the user's browser extension, to the device `geraet` names: the
    // extension's result or the failure text. None: no extension can be reached from this run.
    std::function<std::variant<nlohmann::json, std::string>(nlohmann::json befehl,
                                                            const std::optional<std::string>& geraet)>
        browser_befehl;
};

// The context of an account's run: the work folder and its limits (`arbeit_grenzen_lesen`), the
// search services. The Brave key and the account's cloud session are stored sealed: without the
// server key (`schluessel`) there is neither a Brave nor a cloud entry. A local install linked to a
// cloud server (`cloud_adresse` not empty) searches there too once the account signed in to it.
Werkzeugumgebung umgebung_bauen(SQLite::Database& verbindung, bool lokal, std::string konto,
                                std::filesystem::path arbeitsordner,
                                const std::array<unsigned char, 32>* schluessel = nullptr,
                                std::string_view cloud_adresse = {});

// A path or the refusal text for the model.
using PfadErgebnis = std::variant<std::filesystem::path, std::string>;

// Relative paths below the work folder; absolute ones only inside released or granted folders.
PfadErgebnis pfad_aufloesen(const Werkzeugumgebung& u, std::string_view pfad);
// As `pfad_aufloesen`, and no path inside a read-only granted folder nor inside a repository's
// .git folder below its root (by name or through a link).
PfadErgebnis pfad_zum_schreiben(const Werkzeugumgebung& u, std::string_view pfad);
// The whole file a picture path names, through `pfad_aufloesen`; nothing without a context, for a
// refused path or an unreadable file (the Word writer then names the picture as not found).
std::optional<std::string> bild_bytes_laden(const Werkzeugumgebung* u, std::string_view pfad);
// The deepest of the context's roots (work folder, released and granted folders) that an accepted
// path lies in, by its components; none for a path outside all of them.
std::optional<std::filesystem::path> wurzel_finden(const Werkzeugumgebung& u,
                                                   const std::filesystem::path& ziel);
// Whether the path lies in a .git folder below the root, by name or by its real place.
bool im_git_ordner(const std::filesystem::path& wurzel, const std::filesystem::path& ziel);
// The refusal of a write into a .git folder, naming the path as the model gave it.
std::string git_ordner_text(std::string_view anzeige);
// The path joined under the root: no "..", no root or drive form, no link that leads out.
PfadErgebnis pfad_unter_wurzel(const std::filesystem::path& wurzel, std::string_view pfad);
// Whether an opened file (by its descriptor) lies inside the canonical root: catches a link
// swapped in between the check and the open.
bool geoeffnet_unter_wurzel(int fd, const std::filesystem::path& wurzel);
// Why a write failed: the system's text, or a refusal (`abgelehnt`) to be shown as it is.
struct SchreibFehler {
    std::string text;
    bool abgelehnt = false;
};
// Replaces the file at a path the guard accepted with these bytes, or creates it (its missing
// folders too when `ordner_anlegen`). Every folder is opened from the root's descriptor, a link
// counts only where it stays inside the root, a file with a second hard link or inside a .git
// folder is refused, and the bytes go into a synced temporary file beside it that is renamed over
// the old one: a crash leaves the old file or the new one, never a part.
std::optional<SchreibFehler> datei_ersetzen(const Werkzeugumgebung& u, const std::filesystem::path& ziel,
                                            std::string_view inhalt, bool ordner_anlegen = false);
// The same for several files, all or nothing: every new file is written and synced before the first
// rename, and a failure puts back the old files already replaced. The failure names the file's index.
std::optional<std::pair<size_t, SchreibFehler>>
dateien_ersetzen(const Werkzeugumgebung& u,
                 const std::vector<std::pair<std::filesystem::path, std::string_view>>& dateien,
                 bool ordner_anlegen = false);
// None when the new bytes fit the space limit, else the refusal.
std::optional<std::string> platz_pruefen(const Werkzeugumgebung& u, uint64_t neue_bytes);
uint64_t ordner_groesse(const std::filesystem::path& ordner);
// Bytes as mebibytes with one decimal and a comma ("1,5").
std::string mb_text(uint64_t bytes);

// --- Argument and path texts ---

// The key's non-empty text, or "Feld „{key}“ fehlt.".
std::variant<std::string, std::string> pflicht_feld_lesen(const nlohmann::json& argumente,
                                                          std::string_view key);
// The key's text (may be empty), else the empty text.
std::string text_feld_lesen(const nlohmann::json& argumente, std::string_view key);
// The key's whole non-negative number; none for another kind of value.
std::optional<uint64_t> zahl_feld_lesen(const nlohmann::json& argumente, std::string_view key);
// One single-quoted POSIX shell word ("\" becomes "/").
std::string pfad_fuer_shell(std::string_view pfad);
// One single-quoted POSIX shell word, the text unchanged inside.
std::string shell_zitieren(std::string_view text);
// The path relative to the root with "/" separators; the whole path when it lies outside.
std::string pfad_relativieren(const std::filesystem::path& wurzel, const std::filesystem::path& pfad);
// "[ausserhalb_arbeitsordner] …": the refusal of a path that leaves the work folder.
std::string ausserhalb_text(std::string_view pfad);
// The textual guard for paths that are not resolved on this machine.
std::variant<std::string, std::string> relativen_pfad_normalisieren(std::string_view pfad);
// A tool path of a remote run folder as given (not trimmed): "\\" counts as "/"; absolute paths,
// drive letters and ".." parts are refused with the text of a path outside the work folder; "." and
// empty parts go. The empty result names the run folder itself.
std::variant<std::string, std::string> relativer_pfad(std::string_view pfad);
std::variant<std::string, std::string> pfad_relativ_pruefen(const std::optional<std::string>& wurzel,
                                                            std::string_view pfad);
// "Cloud", "PC · name", "NODE" or "Server".
std::string ort_benennen(std::string_view art, std::string_view name);
// The given name, or "bilder/bild-<8 hex>.png".
std::string bild_dateiname(const std::optional<std::string>& name);
// MIME type of a picture by its extension; none for other names.
std::optional<std::string_view> bild_mime_typ(std::string_view name);
// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string utf8_ersetzen(std::string_view bytes);
// UTF-16LE after its byte-order mark, UTF-8 without its mark, else UTF-8 with replacement.
std::string bytes_dekodieren(std::string_view bytes);

// --- Output limits and text windows ---

// At most 24000 bytes: the first 6000, a note, the rest from the tail.
std::string ausgabe_kuerzen(std::string text);
// The whole text, the overview header, or the line window `ab` (1-based) with `anzahl` lines.
std::string text_ausschneiden(std::string text, uint64_t ab, std::optional<uint64_t> anzahl);
// `text_ausschneiden` over an open file read piece by piece: only the window is kept in memory.
// The error is the system's text.
std::variant<std::string, std::string> datei_ausschneiden(int fd, uint64_t ab,
                                                          std::optional<uint64_t> anzahl);
std::string diff_zeigen(std::string_view kopf, std::string_view diff);
std::string diff_abschnitte(std::string_view diff, size_t grenze);

// --- Files ---

std::string ordner_auflisten(const std::filesystem::path& wurzel, const std::filesystem::path& ordner,
                             bool* fehler = nullptr);
// A glob over "/"-separated relative paths as an RE2 pattern text, or the compile error.
std::variant<std::string, std::string> glob_uebersetzen(std::string_view muster);
// Appends the lines of the text the pattern matches, as "{pfad}:{line number}: {first 300
// characters}", one per line; false once `treffer` reached 300 and the search should stop.
bool treffer_anhaengen(std::string_view pfad, std::string_view text, const re2::RE2& muster, std::string& aus,
                       size_t& treffer);
// Calls `besuch` with every regular file below the work folder (depth first, no links, without
// ".git", "target" and "node_modules"); the walk ends when `besuch` returns false.
void arbeitsordner_dateien(const std::filesystem::path& wurzel,
                           const std::function<bool(const std::filesystem::path&)>& besuch);

struct Aenderung {
    std::string pfad;
    std::string alt;
    std::string neu;
    bool alle = false;
};
std::variant<std::vector<Aenderung>, std::string> aenderungen_lesen(const nlohmann::json& argumente);
using AenderungsStand = std::vector<std::pair<std::string, std::string>>;
std::variant<AenderungsStand, std::string>
aenderung_anwenden(const std::vector<Aenderung>& aenderungen,
                   const std::function<std::optional<std::string>(const std::string&)>& lesen);

// Count of non-overlapping occurrences from the left, and their replacement (the first or all).
size_t vorkommen_zaehlen(std::string_view text, std::string_view alt);
std::string ersetzen(std::string_view text, std::string_view alt, std::string_view neu, bool alle);

// --- Shell ---

// A command as the child to start: a one-program line directly, anything else as this program's
// own executable in its "--sh -c" mode. Never a system shell.
struct ShellBefehl {
    std::filesystem::path programm;
    std::vector<std::string> argumente;
};
ShellBefehl shell_befehl_bauen(const std::string& befehl, const std::filesystem::path& ordner);
// The executable that carries the "--sh" mode; by default this process's own.
void shell_programm_setzen(std::filesystem::path programm);
// The text always through the built-in shell: that executable with "--sh", "-c" and the text.
ShellBefehl eingebaute_shell(const std::string& befehl);
// The allowlisted environment of shell commands: PATH (the installed tools first), HOME, LANG, TMPDIR.
std::vector<std::string> shell_umgebung();
// "PC · <work folder>" (the bare "PC" for a blank path).
std::string ort_der_shell(const Werkzeugumgebung& u);

// The command text in the built-in shell in the work folder, 120 s limit: "{out}\n[Exit-Code n] (PC · …)".
Ausfuehrung shell_ausfuehren(const Werkzeugumgebung& u, const std::string& befehl);
// The shell tool's answer from a finished command: "{out}[\n[stderr]\n{err}]\n[Exit-Code n] ({ort})",
// cut to the output limit.
std::string shell_text(std::string_view ausgabe, std::string_view fehlerausgabe, int32_t code,
                       std::string_view ort);
// The command in the node's POSIX shell ("/bin/sh -c") in this folder, as the dummy node runs what
// the node would run over ssh (allowlisted environment, empty input, its own process group);
// "Zeitlimit" when the limit passes first, else the system's text on a failed start.
std::variant<BefehlErgebnis, std::string> befehl_im_ordner(const std::filesystem::path& ordner,
                                                           const std::string& befehl,
                                                           std::chrono::seconds grenze,
                                                           std::stop_token stopp = {});
// The summary lines of the usual test runners, "Rot: n" and up to five failing lines.
std::string test_zusammenfassung(std::string_view ausgabe);
// Finds the test command of the folder and starts it as a job of 600 s.
Ausfuehrung tests_laufen(const Werkzeugumgebung& u, std::string_view ordner);
// The step list: up to 40 tool calls one after another, stopped at the first failure.
Ausfuehrung ablauf(const Werkzeugumgebung& u, const nlohmann::json& argumente);
// How a background job ended, as its watcher reports it to the agent that started it.
struct JobAusgang {
    enum class Art { beendet, nicht_gestartet, zeitlimit };
    Art art = Art::beendet;
    int32_t code = 0;
    std::string text; // last lines, or why it did not start
    uint64_t sekunden = 0;
};
std::string hintergrund_fertig_melden(std::string_view bezeichnung, const JobAusgang& ausgang);
// Starts the command as a background job of the context's account; answers its id "bg-…". `danach`
// gets the outcome on the job's thread after the table holds it.
std::string hintergrund_starten(const Werkzeugumgebung& u, const std::string& befehl,
                                std::function<void(const JobAusgang&)> danach = {});
// The running job's progress text, shown after its state; dropped when the job is gone.
void hintergrund_stand_setzen(const std::string& kennung, std::string text);
// Registers a running job of the account under its key; at 200 entries the ended ones go first.
void hintergrund_eintragen(const std::string& kennung, const std::string& konto, std::string label);
// The end of a job that is still in the table; the summary is shown after its last lines.
void hintergrund_beenden(const std::string& kennung, const JobAusgang& ausgang,
                         std::optional<std::string> zusammenfassung);
// The state of a job of this account.
Ausfuehrung befehl_status(const std::string& konto, std::string_view kennung);
// Whether the text names an exit code other than 0 (its first marker).
bool exit_code_pruefen(std::string_view text);

// --- Text recognition of images and PDF pages (on the remote place) ---

// The relative path of `datei` ("./" pieces dropped, backslashes kept), or the refusal.
std::variant<std::string, std::string> bild_text_datei_pruefen(const std::optional<std::string>& datei);
// The page selection without blanks ("-" when none), or the refusal.
std::variant<std::string, std::string> seitenbereich_lesen(const std::optional<std::string>& seiten);
// One "--- {label} ---" block per recognised page.
std::string ocr_ergebnis_lesen(const nlohmann::json& ergebnis, std::string_view datei);
// The helper script as it is written to the place.
std::string_view ocr_skript();
// The rest of the first line that begins with "@@JSON@@" (the marker removed, also repeated), the
// result line of the helper scripts; none without such a line.
std::optional<std::string_view> ergebnis_zeile(std::string_view antwort);
Ausfuehrung bild_text_lesen(const Werkzeugumgebung& u, const nlohmann::json& argumente);

// --- Project change watch ---

// A workflow of a project as the watch sees it: started on a new git state, on changed files.
struct WorkflowAusloeser {
    std::string name;
    bool push = false;
    std::vector<std::string> muster; // globs relative to the project folder
};
// What the watch kept from the last pass; an empty state sees every project for the first time.
struct ProjektBeobachtung {
    struct Abdruck {
        uint64_t abdruck = 0;
        std::optional<std::chrono::steady_clock::time_point> geaendert_seit;
    };
    std::map<std::string, std::string> git_staende;
    std::map<std::pair<std::string, std::string>, Abdruck> datei_abdruecke;
};
// The services above the tools that the watch calls: work folders, workflows, reviews and the
// emergency stop.
struct BeobachtungsDienste {
    std::function<std::filesystem::path(const std::string& konto)> arbeitsordner_wurzel;
    std::function<std::vector<WorkflowAusloeser>(const std::filesystem::path& projekt_ordner)>
        workflows_lesen;
    // The error text of a failed start.
    std::function<std::optional<std::string>(const std::string& konto, const std::string& projekt,
                                             const std::string& workflow, std::string_view quelle,
                                             const std::string& eingabe)>
        lauf_starten;
    std::function<void(const std::string& konto, const std::string& projekt,
                       const std::filesystem::path& projekt_ordner, const std::string& stand)>
        review_starten;
    std::function<bool(SQLite::Database& verbindung, const std::string& konto)> not_aus_aktiv;
};
// The commit HEAD resolves to (through the ref file or packed-refs), or empty: no repository, a ref
// outside "refs/", anything that is no 40 or 64 digit object id.
std::string git_stand_lesen(const std::filesystem::path& projekt_ordner);
// A fingerprint of the names, sizes and times of the files the globs match (without ".git", ".zelta",
// "target", "node_modules").
uint64_t datei_abdruck(const std::filesystem::path& ordner, const std::vector<std::string>& muster);
// One pass over all projects: a new git state starts the review and the push workflows, files that
// changed and then were quiet for two seconds start the file workflows.
void projekte_beobachten(db::Datenbank& datenbank, const BeobachtungsDienste& dienste,
                         ProjektBeobachtung& stand, std::chrono::steady_clock::time_point jetzt);

// An office tool: in the work folder, or with a remote place on a copy of the named files in a
// temporary folder, the new and changed ones written back to the place.
Ausfuehrung buero_ausfuehren(const Werkzeugumgebung& u, std::string_view name,
                             const nlohmann::json& argumente);

// The tool text of an installer's answer ({name, neu, programm, git_identitaet, …}).
std::string einrichten_melden(const nlohmann::json& antwort);
// The archive at the address (GET, redirects followed, one limit for the whole request), or
// "Download fehlgeschlagen: …" / "Download abgebrochen: …".
std::variant<std::string, std::string>
einrichten_herunterladen(const std::string& adresse,
                         std::chrono::milliseconds grenze = std::chrono::seconds(900));
// Installs the catalogue tool from the handed-in archive (none: it must be installed already) into
// the tools folder; after git, sets git's global identity where it is missing. The installer's
// answer, or its failure text. Blocks.
std::variant<nlohmann::json, std::string> einrichten_ausfuehren(std::string_view name,
                                                                std::string_view anzeigename,
                                                                std::string_view konto,
                                                                std::optional<std::string> paket);
// The tool `werkzeug_einrichten`: on a remote place the place installs, else the catalogue entry is
// downloaded when not installed yet and installed here.
Ausfuehrung werkzeug_einrichten(const Werkzeugumgebung& u, const nlohmann::json& argumente);

// A page as the browser reads it: title, address, text and the numbered elements a click or a
// typing step can name.
std::string browser_antwort_lesen(const nlohmann::json& antwort);

// Runs a tool by name inside the tool context; never throws.
Ausfuehrung werkzeug_ausfuehren(std::string_view name, const Werkzeugumgebung& umgebung,
                                const nlohmann::json& argumente);

// The one-line summary of a call: the tool name and its most telling argument.
std::string aufruf_kurzfassen(std::string_view name, const nlohmann::json& argumente);

} // namespace werkzeuge

// ---------------------------------------------------------------- web pages
namespace werkzeuge::netz {

// An address that passed the check, with the one resolved address every request connects to.
struct GepruefteAdresse {
    std::string url;
    std::string host;
    uint16_t port = 0;
    std::string ip;
};
// Only http and https; a host outside the own network (loopback, private, link-local …) unless
// the host (or host:port) is one of the exceptions.
std::variant<GepruefteAdresse, std::string> adresse_pruefen(std::string_view text,
                                                            const std::vector<std::string>& ausnahmen);
// The text of a PDF, lines with collapsed white space, empty lines dropped.
std::variant<std::string, std::string> pdf_text(const std::string& bytes);
std::string html_zu_text(std::string_view html);
bool nur_skript_seite(std::string_view html, std::string_view text);
std::string auszug_zur_frage(std::string_view text, std::string_view frage, size_t grenze);
// Character references ("&amp;", "&#39;", "&#x41;") decoded; others stay as written.
std::string entitaeten_aufloesen(std::string_view text);
// "%41" to its byte, "+" to a blank; the result as UTF-8 with replacement.
std::string prozent_dekodieren(std::string_view text);

struct Treffer {
    std::string titel;
    std::string url;
    std::string auszug;
};
struct SuchErgebnis {
    std::vector<Treffer> treffer;
    std::string anbieter;
    bool aus_zwischenspeicher = false;
};
// A JSON array of [titel, url, auszug] arrays; none for anything else.
std::optional<std::vector<Treffer>> treffer_aus_json(const nlohmann::json& wert);
// At most 8 hits of a DuckDuckGo result page, excerpts paired with links by position.
std::vector<Treffer> ddg_treffer_lesen(std::string_view seite);
// The hits, or the bot check and the unreadable page as failures.
std::variant<std::vector<Treffer>, std::string> ddg_seite_auswerten(uint16_t status, std::string_view seite);
// The context's services with DuckDuckGo appended.
std::vector<SuchAnbieter> such_anbieter_liste(const Werkzeugumgebung& u);
// Whether one more request of this service is allowed in the last minute; a yes counts it.
bool takt_pruefen(const std::string& schluessel, uint32_t je_minute);
// The hits of the first service that has any (ten minutes in the cache), or why none had.
std::variant<SuchErgebnis, std::string> web_suchen(const Werkzeugumgebung& u, std::string_view frage);

// The preferred image model among a provider's model ids ("image" in the id, no "embed").
std::optional<std::string> bild_modell_waehlen(const std::vector<std::string>& ids);
// The configured model, else the provider's best listed one, else its default.
std::string bild_anfrage(const Bildmodell& zugang);
// The image bytes: base64 from the answer, or downloaded from its address (checked and pinned).
std::variant<std::string, std::string> bild_erzeugen(const Bildmodell& zugang,
                                                     const std::string& beschreibung,
                                                     const std::vector<std::string>& ausnahmen);
// One GET as the page reader makes it (every request, redirects too, checked and pinned, 6 at
// most), with the own network allowed when `intern_erlaubt`: the final answer whatever its status,
// its body cut after `grenze` bytes (then `gekuerzt`). The failure text when no answer came.
struct Abruf {
    long status = 0;
    std::string koerper;
    bool gekuerzt = false;
};
std::variant<Abruf, std::string> abrufen(const std::string& url, const std::vector<std::string>& ausnahmen,
                                         bool intern_erlaubt, size_t grenze);
// The page reader: every request (redirects too) checked and pinned, 6 at most, 8 MB of body.
std::variant<std::string, std::string> seite_lesen(const std::string& url,
                                                   const std::optional<std::string>& frage,
                                                   const std::vector<std::string>& ausnahmen);

} // namespace werkzeuge::netz

// ---------------------------------------------------------------- agent browser window
// The desktop program's `--browser` window as a child, one per work folder, kept between calls.
namespace werkzeuge::browser {

// The configured program when something exists at its path, else "zelta-os" beside the server's
// own program file, in its parent folder or in the parent of that.
std::optional<std::filesystem::path> app_programm_finden(const Werkzeugumgebung& u);
// The desktop program "zelta-os" beside the server's own program file, else on PATH.
std::optional<std::filesystem::path> programm_finden();
// One command to the window of the context's work folder (started when there is none or it has
// ended); its "id" is set to the window's next number. The answer's "ergebnis" or the failure text.
std::variant<nlohmann::json, std::string> browser_fenster(nlohmann::json befehl, const Werkzeugumgebung& u);
// The tools browser_oeffnen, browser_lesen, browser_klicken, browser_tippen and browser_foto.
Ausfuehrung fenster_werkzeug(std::string_view name, const nlohmann::json& argumente,
                             const Werkzeugumgebung& u);

} // namespace werkzeuge::browser

// ---------------------------------------------------------------- video evaluation
// A video becomes a table and a Word file with times, spoken text and the text on screen; the
// chain is a helper script run on the remote place in the background.
namespace werkzeuge::video {

struct Quelle {
    bool adresse = false; // an http(s) address, else a file relative to the work folder
    std::string text;
};
std::variant<Quelle, std::string> quelle_pruefen(const std::optional<std::string>& quelle);
// "00:10:00", "10:30" or seconds.
std::variant<uint64_t, std::string> zeit_lesen(std::string_view text);
// 30 when absent, else 1 to 3600.
std::variant<uint64_t, std::string> bildabstand_pruefen(std::optional<uint64_t> sekunden);
// The refusal of a pair that is reversed or longer than 3 hours.
std::optional<std::string> zeitraum_pruefen(std::optional<uint64_t> von, std::optional<uint64_t> bis);
std::string_view skript();
// The shell text that writes the script, cleans the tool folder and sets PY.
std::string skript_anlegen(std::string_view lauf_ordner);
// The interpreter call of the script.
std::string befehl_bauen(std::string_view lauf_ordner, std::string_view art, std::string_view quelle,
                         uint64_t abstand, std::optional<uint64_t> von, std::optional<uint64_t> bis,
                         std::string_view ausgabe);
// The overview text of a finished run, or the run's error text (index 1).
std::variant<std::string, std::string> ergebnis_lesen(std::string_view antwort, std::string_view id);
std::string uebersicht_bauen(const nlohmann::json& ergebnis, std::string_view id);
// White space collapsed, the first 100 characters.
std::string zelle_kuerzen(std::string_view text);
// Starts the run on the remote place and a watcher that writes its end into the job table.
Ausfuehrung video_auswerten(const Werkzeugumgebung& u, const nlohmann::json& argumente);

} // namespace werkzeuge::video

// ---------------------------------------------------------------- video viewing
// The engine's vision model watches a video section by section on the remote place and a report
// with a summary comes back through the job table.
namespace werkzeuge::video_ansehen {

struct Videoplan {
    std::vector<std::pair<double, double>> abschnitte; // start and end seconds of the whole video
    double bilder_je_sekunde = 1;
    double abschnitt_s = 25;
    uint64_t bilder_je_abschnitt = 0;
    uint64_t token_je_abschnitt = 0;
    uint32_t breite = 0;
    uint32_t hoehe = 0;
};
struct AbschnittErgebnis {
    size_t nr = 0;
    double von = 0;
    double bis = 0;
    std::string text;
    bool ok = false; // the text is the model's description
};
struct Beschreibung {
    double von = 0;
    double bis = 0;
    std::string text;
};
// The engine access of the run's account (its base address in `basis`), or why there is none.
using ZugangQuelle = std::function<std::variant<modelle::ModellZugang, std::string>()>;

// Checks the call, registers the job "bg-…" and starts it; answers at once.
Ausfuehrung starten(const Werkzeugumgebung& u, bool konto_chat, const nlohmann::json& argumente,
                    ZugangQuelle zugang);
std::variant<std::pair<std::optional<uint64_t>, std::optional<uint64_t>>, std::string>
zeitraum_lesen(const nlohmann::json& argumente);
// Fits frames of one section into the model's context: frame rate, then width, then section length.
Videoplan plan_machen(double von_s, double bis_s, uint32_t video_breite, uint32_t video_hoehe,
                      uint64_t kontext, double bilder_je_sekunde, double stueck_s, bool ton, uint32_t breite);
std::string abschnitt_auftrag(size_t nummer, size_t anzahl, std::string_view titel, double von, double bis,
                              const std::vector<double>& bildzeiten,
                              const std::vector<std::pair<double, std::string>>& gesprochen,
                              std::string_view frage);
// Two attempts when the first ends empty, silent, late or while the engine loads.
std::variant<std::string, std::string> modell_fragen(const modelle::ModellZugang& zugang,
                                                     const modelle::ModellAnfrage& anfrage);
// "[hh:mm:ss–hh:mm:ss] text" blocks with a blank line between them.
std::string beschreibungen_verbinden(const std::vector<Beschreibung>& beschreibungen);
std::string zeit_lang(double sekunden);
// mm:ss below an hour, else hh:mm:ss.
std::string zeit_kurz(double sekunden);

std::string_view skript();
// Writes the script, cleans the tool folder of day-old entries, makes the job folder.
std::string skript_zeile(std::string_view job_ordner);
std::string python_zeile(std::string_view skript_pfad, std::string_view argumente);
// One shell line on the remote place; its output whatever the exit code.
std::variant<std::string, std::string> zeile_ausfuehren(const Werkzeugumgebung& u, const std::string& zeile);
// A long step detached on the place, asked for its end every `takt`.
std::variant<std::string, std::string>
schritt_abwarten(const Werkzeugumgebung& u, std::string_view job_ordner, std::string_view schritt,
                 std::string_view zeile, std::chrono::milliseconds takt = std::chrono::seconds(3));
std::variant<nlohmann::json, std::string> ergebnis_lesen(std::string_view ausgabe);

} // namespace werkzeuge::video_ansehen

// ---------------------------------------------------------------- worker node
// Tools that run on the Linux worker node over ssh (so far the access and one command).
namespace werkzeuge::node {

// A folder granted to an account beside its home; `schreiben` false: read only (":ro").
struct ArbeitsraumOrdner {
    std::string pfad;
    bool schreiben = false;
};
// An account's workspace on the node: its home folder and the further folders it may see.
struct KontoArbeitsraum {
    std::string wurzel;
    std::vector<ArbeitsraumOrdner> freigaben{};
};

struct NodeUmgebung {
    std::string adresse;                        // host name or address of the node
    std::string nutzer;                         // ssh user
    std::optional<std::string> schluessel_pfad; // private key file for ssh -i
    std::string ordner;                         // work folder on the node, without trailing "/"
    // The account workspace of an account-bound chat: it shapes the sandbox call.
    std::optional<KontoArbeitsraum> konto_arbeitsraum{};
    // A lasting folder (true) or a temporary live-run folder (false).
    bool dauerhaft = true;
    // The node's known hosts file (`node.known_hosts`): ssh then checks the host key strictly.
    std::optional<std::string> known_hosts{};
};

// The node's sandbox program that every workspace command runs in.
inline constexpr const char* SANDKASTEN = "/usr/local/bin/kvt-sandkasten";
// The most output a command of the node place may give.
inline constexpr size_t AUSGABE_MAX = 64u << 20;
// Neither folder lies in the other, nor are they equal (compared as text).
bool pfade_getrennt(std::string_view a, std::string_view b);
// The node command line: the work folder made first, then the sandbox program with the folder and
// the command, told the account's workspace and granted folders.
std::string im_sandkasten(const std::string& ordner, const std::string& befehl,
                          const std::optional<KontoArbeitsraum>& arbeitsraum);
// The free shell command: also in the top project folder it runs in the sandbox (with the marker).
std::string shell_im_sandkasten(const std::string& ordner, const std::string& befehl,
                                const std::optional<KontoArbeitsraum>& arbeitsraum);

// The folder rule of account workspaces: a project folder below "/srv/kvt/" or the account folders
// (ZELTA_NODE_KONTEN, default "/srv/users") or below them, of ASCII letters, digits, ".", "_", "-"
// and "/" only, without "//", "." or ".." parts. The cleaned path (blanks and trailing "/" gone,
// index 0) or the refusal text (index 1).
std::variant<std::string, std::string> arbeitsraum_pfad_pruefen(std::string_view pfad);
// The setting that holds an account's workspace.
std::string arbeitsraum_schluessel(std::string_view konto_id);
// The account's workspace on the node: its home folder and, in the stored order, the folders of its
// setting that still pass the folder rule, each with its write flag. Never fails: a missing or
// unreadable setting gives no folders.
KontoArbeitsraum konto_arbeitsraum_lesen(SQLite::Database& verbindung, const std::string& konto_id);

// The node root of the account: `node.wurzel` trimmed and without trailing "/", when it is an
// absolute path other than "/" and `node.konto` names this account; otherwise nothing.
std::optional<std::string> node_wurzel(SQLite::Database& verbindung, const std::string& konto_id);
// The access settings (`node.adresse`, `node.nutzer`, `node.schluessel_pfad`) and the work folder
// "<wurzel>/<unterordner>".
NodeUmgebung node_umgebung(SQLite::Database& verbindung, const std::string& wurzel,
                           const std::string& unterordner);

struct NodeGrenzen {
    std::chrono::milliseconds zeitlimit{60'000};
    size_t ausgabe_max = 1u << 20;
};
// The dummy node: a folder on the server that stands in for the node folder `knoten_ordner`;
// `einstellung` is the trimmed, non-empty value of the setting naming the dummy's base folder.
// `pause_merker` stands for the node's download pause marker (none: a new cleared flag).
std::shared_ptr<const Werkzeugort>
attrappe_bauen(const std::filesystem::path& einstellung, std::string_view knoten_ordner,
               std::shared_ptr<const std::atomic<bool>> pause_merker = nullptr);
// The marker file on the node that pauses downloads while it exists.
inline constexpr const char* DOWNLOAD_PAUSE = "/run/kvt/pause-downloads";
// Whether the command fetches from the network (package managers, git clone/fetch/pull, curl, wget).
bool ist_download_befehl(std::string_view befehl);
// The place for an account's runs: the dummy node when `node.attrappe_ordner` is set (for the
// account's node root, else its base folder); else the node over ssh when the account has a node
// root; none otherwise.
std::shared_ptr<const Werkzeugort> konto_ort(SQLite::Database& verbindung, const std::string& konto_id);
// A project folder mounted into a place: paths beginning with `name` are served by `ort`.
struct EingebundenerOrdner {
    std::string name;
    std::shared_ptr<const Werkzeugort> ort; // none: the entry is skipped
    bool schreibbar = false;
};
// A path as a place serves it: relative to the serving place's folder, or absolute where that
// place's root was written out.
struct OrtPfad {
    std::string pfad;
    const Werkzeugort* ort = nullptr;
    bool schreibbar = true;
};
// Mounted folders first (list order), then the default place: its root written out becomes
// relative, any other absolute path, a drive or ".." is refused with the outside-folder text.
std::variant<OrtPfad, std::string> ort_pfad_aufloesen(const Werkzeugort& ort,
                                                      const std::vector<EingebundenerOrdner>& eingebunden,
                                                      std::string_view pfad);
// Whether the path names a key or a file of secrets (".ssh", "id_ed25519", ".env", "*.pem" …), in
// any path form ("/" or "\\" separators).
bool ist_app_datenpfad(std::string_view pfad);
// An absolute Windows path in its normal form (upper-case drive, "\" separators), or none: no drive
// form, or a ".." piece.
std::optional<std::string> windows_pfad(std::string_view pfad);
// The content search the node runs itself: ripgrep when it has it, else grep; at most 300 lines
// of at most 300 characters, and it always succeeds.
std::string suchbefehl(const std::string& muster, bool gross_klein_egal,
                       const std::optional<std::string>& glob);
// The eight workspace tools (`glob`, `grep`, `shell`, `lesen`, `liste`, `aendern`, `schreiben`,
// `ordner_anlegen`) at the place. None: not one of them, the caller goes on with its own dispatch.
std::optional<Ausfuehrung> datei_werkzeug_starten(const Werkzeugort& ort, std::string_view name,
                                                  const nlohmann::json& argumente,
                                                  const std::vector<EingebundenerOrdner>& eingebunden = {});

// What a command on the node gave back through ssh: its standard output unchanged, the exit code
// (the remote one passed through ssh) and its standard error as text.
struct SshErgebnis {
    std::string ausgabe;
    int32_t code = 0;
    std::string fehlerausgabe;
};
// The line the node's shell runs: under the node's own `timeout` when it has one, standard input
// from /dev/null unless an input is sent.
std::string fernbefehl_bauen(const std::string& befehl, uint64_t zeitlimit, bool mit_eingabe);
// The ssh arguments after the program name (without the leading "-n" of a run without input).
std::vector<std::string> ssh_argumente(const NodeUmgebung& zugang, const std::string& fernzeile);
// Whether ssh's standard error names a passing connection fault worth another attempt.
bool ssh_voruebergehend(std::string_view fehlerausgabe);
// The command on the node through ssh, up to three attempts on passing faults; the error text of
// a run that did not reach the node or ran out of time.
// More than `ausgabe_max` bytes of output end the command with the size text.
std::variant<SshErgebnis, std::string> ssh_ausfuehren(const NodeUmgebung& zugang, const std::string& befehl,
                                                      const std::optional<std::string>& eingabe,
                                                      uint64_t zeitlimit, size_t ausgabe_max = SIZE_MAX);
// The worker node as the place of tools: every operation runs over ssh in the node folder `ordner`.
std::shared_ptr<const Werkzeugort> ssh_ort_bauen(NodeUmgebung zugang);

// A path on the place: relative to its work folder (`wurzel` its absolute folder, when it has one),
// or absolute inside a released folder (then without `wurzel`).
struct NodePfad {
    std::string pfad;
    std::optional<std::string> wurzel;
};
// "\" counts as "/"; an absolute path (no "..") inside a released folder stays absolute, the
// place's own folder and what lies below it become relative, any other absolute path or ".." is
// refused with the text of a path outside the work folder.
std::variant<NodePfad, std::string>
pfad_aufloesen(const Werkzeugort& ort, const std::vector<std::string>& freigegeben, std::string_view pfad);

// The connection to the VM host ("vm.nutzer", "vm.skript", "vm.adresse", "vm.schluessel_pfad"), as
// `lauf_vm::vm_einstellungen_lesen` reads it.
struct VmEinstellungen {
    std::string nutzer = "kvt-vm";
    std::string skript = "/usr/local/bin/kvt-vm";
    std::string adresse; // empty: the script runs on this machine ("vm.adresse" is "lokal")
    std::optional<std::string> schluessel_pfad{};
};
// One call of the VM script with its arguments: over ssh to the VM host, every part quoted on its
// own, or as a local process with the arguments unchanged. Output, exit code and error text, or the
// failure text.
std::variant<SshErgebnis, std::string> vm_ausfuehren(const std::optional<std::string>& eingabe,
                                                     const VmEinstellungen& vm,
                                                     const std::vector<std::string>& argumente,
                                                     uint64_t zeitlimit);
std::variant<SshErgebnis, std::string> vm_lokal_ausfuehren(const std::optional<std::string>& eingabe,
                                                           const std::string& skript,
                                                           const std::vector<std::string>& argumente,
                                                           uint64_t zeitlimit);

// Runs the command text on the node through ssh (an argument vector, no local shell): the
// standard output (index 0) or an error text (index 1).
std::variant<std::string, std::string> node_befehl(const NodeUmgebung& umgebung, const std::string& befehl,
                                                   const NodeGrenzen& grenzen = {});

} // namespace werkzeuge::node

// ---------------------------------------------------------------- mounted workspace folders
// The workspace view of an account: its root with a virtual folder "eingebunden" at the top, under
// which folders from anywhere on the machine appear by a short name.
namespace werkzeuge::arbeitsraum {

struct EingebundenerOrdner {
    std::string pfad;
    bool schreiben = false;
};
struct Arbeitsraum {
    std::string wurzel;
    std::vector<EingebundenerOrdner> einbindungen;
};

// The path named the virtual folder itself.
struct EinbindungsListe {};
struct EingebundenerOrt {
    std::string pfad;
    bool schreiben = false;
    bool ist_wurzel = false; // the mount's own root: it may not be changed
};
struct NormalerOrt {
    std::string pfad;
};
struct OrtAbgelehnt {
    std::string text;
};
using ArbeitsraumOrt = std::variant<EinbindungsListe, EingebundenerOrt, NormalerOrt, OrtAbgelehnt>;

// (display name, mount) in list order; a name given before gets "-2", "-3" … appended.
std::vector<std::pair<std::string, EingebundenerOrdner>> eingebundene_ordner(const Arbeitsraum& raum);
// What a path of the view stands for. The rest below a mount is passed on as written: callers
// refuse ".." and absolute rests before they ask.
ArbeitsraumOrt eingebundenen_ordner_finden(const Arbeitsraum& raum, std::string_view pfad);

} // namespace werkzeuge::arbeitsraum
