#pragma once
// The extension runtime of chats (the extension tools a chat offers with its prompt text, the
// executor of their calls, skills), the engine texts and commands of chats, the plugin store with its
// catalogue, the skill store and device-code sign-in.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "erweiterungen/engine_befehle.hpp"
#include "http/http.hpp"
#include "mcp/mcp.hpp"
#include "modelle/modelle.hpp"

namespace erweiterungen {

// --- plugins ---

// The records of a plugin manifest, fields in declaration order (the array form follows it).
struct PBefehl {
    std::string name, beschreibung, text;
};
struct PHook {
    std::string ereignis, muster, befehl;
};
struct PSkill {
    std::string name, beschreibung, anleitung;
    std::map<std::string, std::string> dateien;
};
struct PMcp {
    std::string name, art;
    nlohmann::json befehl;
    std::optional<std::string> adresse;
    std::map<std::string, nlohmann::json> umgebung;
};
struct PTyp {
    std::string name, beschreibung, system_text, anbieter, modell;
    std::optional<std::vector<std::string>> werkzeuge;
    std::optional<std::string> rechte_modus;
};
struct Plugin {
    std::string name, version, beschreibung;
    std::vector<PBefehl> befehle;
    std::vector<PHook> hooks;
    std::vector<PSkill> skills;
    std::vector<PMcp> mcp;
    std::vector<PTyp> agenten_typen;
    std::vector<std::string> rechte;
    std::map<std::string, std::string> dateien;
};

// The account's folder of the plugin; touches no file.
std::filesystem::path plugin_ordner(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                    const std::string& name);
// Writes a skill's SKILL.md and its extra files into `ordner` (the .zelta/skills folder of a work or
// project folder; below that folder no link is followed); nothing, or the first failure text.
std::optional<std::string> skill_anlegen(const std::filesystem::path& ordner, const std::string& name,
                                         const std::string& beschreibung, const std::string& anleitung,
                                         const std::map<std::string, std::string>& dateien);
// Puts a plugin's files, skills, hooks, agent types and MCP servers in place and tests each new
// server. Throws lib::Fehler.
void plugin_einspielen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                       const std::string& plugin_id, const Plugin& plugin);
// Removes what a plugin brought: its hooks, agent types and MCP servers (their open connections
// forgotten) under the lock, then its folder. Throws lib::Fehler on a database error.
void plugin_teile_entfernen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& plugin_id, const std::string& name);

// ---------------------------------------------------------------- plugin, skill and device-code store

// One skill as a skills folder holds it: `dateien` are the other files of its folder (paths with
// "/", SKILL.md left out, at most 50, sorted), `ordner` the skill's folder.
struct Skill {
    std::string name, beschreibung, anleitung;
    std::vector<std::string> dateien; // extra files relative to `ordner`, "/" separated, sorted, at most 50
    std::string quelle;               // "projekt", "konto", "plugin:<name>" or "eingebaut"
    std::filesystem::path ordner;
};

// A manifest or request record that does not read; what() is the reader's message.
struct ManifestFehler : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Reads a manifest from a parsed value (object or array form) or from its JSON text; throws
// ManifestFehler. Members of other names are skipped.
Plugin plugin_aus_wert(const nlohmann::json& wert);
Plugin plugin_aus_text(std::string_view text);
// 1 to 60 of a-z, 0-9, "-" and "_".
bool name_gueltig(std::string_view name);
// Reads and checks a manifest before it is taken in; throws lib::Fehler 400 plugin_format.
Plugin manifest_pruefen(const nlohmann::json& wert);
// The canonical text a manifest is stored as (keys in byte order, no white space) and its SHA-256.
std::string json_kanonisch(const nlohmann::json& wert);
std::string pruefsumme(const nlohmann::json& wert);
// Whether the manifest runs commands on the server: a hook, or an MCP server of `art` "stdio".
bool fuehrt_befehle_aus(const Plugin& plugin);

// Versions are ordered by their digit runs (1.10 after 1.9; a run too large for 64 bits counts as 0).
std::vector<uint64_t> version_teile(std::string_view version);
// Entries are JSON objects with a text `version`; anything else sorts as the empty version.
bool version_kleiner(const nlohmann::json& a, const nlohmann::json& b);
const nlohmann::json* version_finden(const std::vector<const nlohmann::json*>& eintraege,
                                     std::string_view gesucht);
// Each element's `version` member, JSON null where there is none.
nlohmann::json versionen_liste(const nlohmann::json& liste);

// One version of a catalogue plugin.
struct KatalogEintrag {
    std::string pruefsumme;
    nlohmann::json plugin;
    std::string version;
};
// The wanted version (exact text) of the first catalogue plugin of that name, or its newest.
std::optional<KatalogEintrag> katalog_version_waehlen(const nlohmann::json& katalog, std::string_view name,
                                                      const std::optional<std::string>& version);

// What a manifest brings, appended to the caller's array, and all of it as one object
// (befehle, hooks, mcp, skills, agenten_typen, rechte, fuehrt_befehle_aus).
void befehle_liste(const std::vector<PBefehl>& liste, nlohmann::json& ziel);
void hooks_liste(const std::vector<PHook>& liste, nlohmann::json& ziel);
void mcp_liste(const std::vector<PMcp>& liste, nlohmann::json& ziel);
void skills_liste(const std::vector<PSkill>& liste, nlohmann::json& ziel);
void agenten_typen_liste(const std::vector<PTyp>& liste, nlohmann::json& ziel);
nlohmann::json plugin_teile(const Plugin& plugin);

// A relative path folded (backslashes as "/", leading slashes dropped, "." and ".." folded); none
// when it would leave its folder or names the folder itself.
std::optional<std::string> relativ_falten(std::string_view relativ);
// Every file an installation writes into the plugin folder, path below it to content: the
// manifest's files, then each skill's SKILL.md and extra files under skills/<name>/. Throws
// lib::Fehler 400 plugin_datei for a path that leaves the folder.
std::map<std::string, std::string> plugin_dateien(const Plugin& plugin);
// The SHA-256 of each of those files as a compact JSON object, for the column `dateisummen`.
std::string dateisummen(const Plugin& plugin);
// Changes a plugin in one go: writes the new version's files (`neu`, none: no parts) to a fresh
// folder, then in one transaction removes the rows of the old parts (when `alter_name` is given),
// runs `zeile` (the caller's INSERT or UPDATE of the plugin row) and enters the new parts; only
// then does the new folder replace the old one. A failure leaves the old state whole and throws
// lib::Fehler. Takes the lock itself.
void fassung_einspielen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const std::string& plugin_id, const std::optional<std::string>& alter_name,
                        const Plugin* neu, const std::function<void(db::Datenbank::Sperre&)>& zeile);

// One `plugins` row as the plugin routes read it.
struct PluginZeile {
    std::string id, name, version, quelle, inhalt;
    bool an = false;
    std::string frueher, pruefsumme;
};
struct KatalogZeile {
    std::string quelle, inhalt, geladen_at;
};
struct CodeNachNutzer {
    std::string name, zustand, ablauf_at;
};
struct CodeNachHash {
    std::string name;
    std::optional<std::string> konto_id;
    std::string zustand, ablauf_at;
};
// The queries of the plugin, catalogue and device-code tables, each under the caller's lock; none
// is "no row"; a database error (a column of the wrong kind included) throws SQLite::Exception.
PluginZeile plugin_zeile_abbilden(SQLite::Statement& zeile);
std::optional<std::optional<std::string>> plugin_sperre_lesen(SQLite::Database& db,
                                                              const std::string& plugin_id);
std::optional<PluginZeile> plugin_zeile_lesen(SQLite::Database& db, const std::string& plugin_id,
                                              const std::string& konto_id);
std::optional<CodeNachNutzer> code_nach_nutzer_code(SQLite::Database& db, const std::string& nutzer_code);
std::optional<KatalogZeile> katalog_lesen(SQLite::Database& db, const std::string& konto_id);
std::optional<CodeNachHash> code_nach_geraet_hash(SQLite::Database& db, const std::string& geraet_hash);
bool plugin_name_vergeben(SQLite::Database& db, const std::string& konto_id, const std::string& name);
bool agenten_typ_name_vergeben(SQLite::Database& db, const std::string& konto_id, const std::string& name);
std::unordered_map<std::string, std::string> name_version_zeilen(SQLite::Statement& zeilen);
std::unordered_map<std::string, std::string> installierte_versionen(SQLite::Database& db,
                                                                    const std::string& konto_id);

// A plugin taken from the account's catalogue after its sum, manifest, name and version agree.
struct KatalogPlugin {
    Plugin manifest;
    nlohmann::json inhalt;
    std::string pruefsumme;
};
// The account's plugin of that id; 404 nicht_gefunden (also for another account's), 500 intern.
PluginZeile plugin_laden(SQLite::Database& db, const std::string& konto_id, const std::string& plugin_id);
// Whether the account may take in the manifest: one that runs commands only where the account may
// run commands on the server; else 403 plugin_nur_staff. Takes the lock itself.
void plugin_erlaubt(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                    const Plugin& plugin);
// The account's stored catalogue as JSON; none when there is none or it does not read.
std::optional<nlohmann::json> katalog_json(SQLite::Database& db, const std::string& konto_id);
// Throws 400 kein_katalog, 404 nicht_gefunden, 422 pruefsumme_falsch or 400 plugin_format.
KatalogPlugin katalog_plugin(SQLite::Database& db, const std::string& konto_id, const std::string& name,
                             const std::optional<std::string>& version);
// The permission summary of a manifest, and the view of an installed plugin (never fails).
nlohmann::json plugin_rechte(const Plugin& plugin);
nlohmann::json plugin_json(SQLite::Database& db, const std::string& konto_id, const PluginZeile& zeile);
// The first key of the stored sums (in byte order) whose file in the folder is missing, unreadable,
// not UTF-8 or changed; none when all agree or the sums do not read as an object of texts.
std::optional<std::string> dateien_pruefen(const std::filesystem::path& ordner, const std::string& summen);
// Compares the files of the account's enabled plugins with their sums; a plugin with a changed file
// loses its parts and is switched off and locked ("verändert, gesperrt: <key>"), with an audit
// entry "plugin_gesperrt". Never fails.
void plugins_pruefen(const ereignisse::ServerZustand& zustand, const std::string& konto_id);
// The first column of every row as text (rows that do not read are skipped).
std::vector<std::string> plugin_inhalte_lesen(SQLite::Statement& abfrage);
// Whether a catalogue source is a git address: "git+…", "git@…", "….git", or a folder with ".git".
bool ist_git_adresse(std::string_view quelle);
// The account's catalogue as shown: each plugin's newest version, its versions, the installed one,
// the newest manifest's rights and whether its sum agrees; `suche` narrows by name and description.
nlohmann::json katalog_ansicht(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                               const std::optional<std::string>& suche);
// Letters of a user code, each one of the 20 consonants "BCDFGHJKLMNPQRSTVWXZ" with equal chance;
// a new user code "XXXX-XXXX"; and a typed one normalised (upper case, only letters and digits,
// the hyphen put back when 8 remain).
std::string code_buchstaben(size_t anzahl);
std::string nutzer_code_neu();
std::string nutzer_code_normalisieren(std::string_view getippt);
// The routes of skills, plugins, the plugin catalogue, device codes and the editor extension.
http::Router router();

namespace skills {

// The text of a SKILL.md: front matter with name and the one-line description, then the
// instructions. The description's line feeds become blanks; both texts are trimmed.
std::string skill_md(std::string_view name, std::string_view beschreibung, std::string_view anleitung);
// The account's own skills folder (.zelta/skills below its work folder); touches no file.
std::filesystem::path konto_ordner(const ereignisse::ServerZustand& zustand, const std::string& konto_id);
// The skills folder of one of the account's projects (.zelta/skills below the project's folder);
// none when the account has no such project. Takes the lock itself; throws lib::Fehler on a
// database error.
std::optional<std::filesystem::path> projekt_ordner(const ereignisse::ServerZustand& zustand,
                                                    const std::string& konto_id,
                                                    const std::string& projekt_id);
// Makes `ziel` and its missing parents below `wurzel` (which must exist) without following a link:
// each component is looked at with lstat, and one that is a link or no folder is refused.
// Nothing, or the failure text.
std::optional<std::string> ordner_anlegen(const std::filesystem::path& wurzel,
                                          const std::filesystem::path& ziel, mode_t modus = 0755);
// Removes `ziel` below `wurzel` with everything in it, links removed as links and never followed;
// the components between are checked as in ordner_anlegen. A missing `ziel` is no failure.
std::optional<std::string> ordner_entfernen(const std::filesystem::path& wurzel,
                                            const std::filesystem::path& ziel);

} // namespace skills

} // namespace erweiterungen

// --- the extension runtime of chats: context, executor, skills ---

namespace erweiterungen {

// The kind of an extension tool, which chooses the executor's branch.
enum class Herkunft { mcp, skill, plan, konnektor, gedaechtnis, engine, artefakt, demo };
struct WerkzeugHerkunft {
    Herkunft art = Herkunft::mcp;
    std::string server_id; // mcp: the mcp_server row
    std::string werkzeug;  // mcp: the tool's name as its server lists it
};

// One extension tool of a chat: what the model sees (name, description, schema, reading flag) and
// what a call reaches.
struct ErweiterungsWerkzeug {
    modelle::WerkzeugDefinition definition;
    WerkzeugHerkunft herkunft;
};

// What a chat gets from extensions for one message: the tools in offer order and the prompt text
// naming plans and skills (empty when there are neither).
struct ChatErweiterungen {
    std::vector<ErweiterungsWerkzeug> werkzeuge;
    std::string text;
};

// Builds the context afresh; locks the database per step itself and never fails.
ChatErweiterungen chat_werkzeuge(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                 const std::optional<std::string>& projekt_id, std::string_view sprache);
// The connector tools of the kinds the account has connected (kinds in byte order, each kind's
// tools in catalogue order); none when the connections cannot be read. The caller holds the lock.
std::vector<ErweiterungsWerkzeug> konnektor_werkzeuge(SQLite::Database& verbindung,
                                                      const std::string& konto_id);

// Appends the extension tools to the offered list; a name offered already is left out, as hosted
// APIs refuse repeated tool names. Returns the entries that were offered.
std::vector<ErweiterungsWerkzeug> anbieten(std::vector<modelle::WerkzeugDefinition>& angebot,
                                           std::vector<ErweiterungsWerkzeug> neu);

// The agent tools of the public demo pages, handed in from above: (failed, text) of a call with the
// run's account, the tool's name and its arguments. Without it the two tools are not offered.
using DemoWerkzeug = std::pair<bool, std::string> (*)(const ereignisse::ServerZustand&,
                                                      const std::optional<std::string>& konto_id,
                                                      const std::string& werkzeug,
                                                      const nlohmann::json& argumente);
void demo_werkzeug_setzen(DemoWerkzeug werkzeug);
DemoWerkzeug demo_werkzeug_lesen();
bool demo_werkzeug_da();

// Runs a call of an extension tool: (failed, text). Never throws.
std::pair<bool, std::string> werkzeug_ausfuehren(const ereignisse::ServerZustand& zustand,
                                                 const std::string& konto_id,
                                                 const ErweiterungsWerkzeug& eintrag,
                                                 const nlohmann::json& argumente,
                                                 const std::optional<std::string>& projekt_id = std::nullopt,
                                                 const std::optional<std::string>& chat_id = std::nullopt,
                                                 const mcp::Abbruch& abbruch = {});

// Arguments of a call: the value under the key of an object (else null); a text (a JSON string,
// else empty); a flag (only the literal true).
const nlohmann::json& argument(const nlohmann::json& argumente, const char* schluessel);
std::string text_argument(const nlohmann::json& argumente, const char* schluessel);
bool flag_argument(const nlohmann::json& argumente, const char* schluessel);

// The skills of a chat, first of a name winning: project, account, enabled plugins, built-in. The
// enabled plugins' files are checked against their sums first (a changed one locks its plugin),
// unless the caller has just done so.
std::vector<Skill> skills_sammeln(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                  const std::optional<std::string>& projekt_id,
                                  bool plugins_geprueft = false);
// Appends the skill folders of one root (in byte order of their names), skipping known names; with
// `nur`, only folders of those names.
void skill_ordner_lesen(const std::filesystem::path& wurzel, const std::string& quelle,
                        std::vector<Skill>& liste, const std::vector<std::string>* nur = nullptr);
struct SkillMd {
    std::string beschreibung;
    std::optional<std::string> name;
    std::string anleitung;
};
// The front matter (name, description) and instructions of a SKILL.md text.
SkillMd skill_md_lesen(std::string_view inhalt);
// The extra files of a skill folder (no links followed, no SKILL.md), unsorted, at most 50.
std::vector<std::string> zusatz_dateien_lesen(const std::filesystem::path& ordner);
// The folder of the account's project, or none.
std::optional<std::filesystem::path> projekt_ordner_lesen(const ereignisse::ServerZustand& zustand,
                                                          const std::string& konto_id,
                                                          const std::string& projekt_id);
// The text of a skill for a model.
std::string skill_text(const Skill& skill);
// The names of the built-in skills.
const std::vector<std::string>& eingebaute_skill_namen();
// Writes the six built-in skills where they are missing or changed; the folder, or none when it
// must not be used.
std::optional<std::filesystem::path> eingebaute_skills_schreiben(const ereignisse::ServerZustand& zustand);

// The tool skill_laden: a skill's text (with the user's style after "af") or one of its files.
std::pair<bool, std::string> skill_laden(const ereignisse::ServerZustand& zustand,
                                         const std::string& konto_id,
                                         const std::optional<std::string>& projekt_id,
                                         const nlohmann::json& argumente);
// The tools engine_stand (by that name) and engine_steuern (every other name).
std::pair<bool, std::string> engine_werkzeug(const ereignisse::ServerZustand& zustand,
                                             const std::string& konto_id, const std::string& name,
                                             const nlohmann::json& argumente);
// The tools chats_suchen, vergessen and merken (every other name).
std::pair<bool, std::string> gedaechtnis_werkzeug(const ereignisse::ServerZustand& zustand,
                                                  const std::string& konto_id, const std::string& name,
                                                  const nlohmann::json& argumente,
                                                  const std::optional<std::string>& projekt_id,
                                                  const std::optional<std::string>& chat_id);

} // namespace erweiterungen
