#pragma once
// The extension runtime of chats (so far its MCP part: the extension tools a chat offers and the
// executor of their calls), the engine texts and commands of chats, and the installation of a
// plugin's parts for an account.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "erweiterungen/engine_befehle.hpp"
#include "mcp/mcp.hpp"
#include "modelle/modelle.hpp"

namespace erweiterungen {

// One extension tool of a chat: what the model sees, and what a call reaches.
struct ChatWerkzeug {
    modelle::WerkzeugDefinition definition;
    std::string art = "mcp"; // "mcp", "konnektor" or "ergebnis"
    std::string server_id;
    std::string werkzeug; // the tool's name as its server lists it
};

// What the chat's extension tools are built from: the MCP tools and the connector tools of the
// account's connected kinds.
struct WerkzeugQuellen {
    std::vector<mcp::McpChatWerkzeug> mcp;
    std::vector<ChatWerkzeug> konnektor;
};

// The chat's extension tools: MCP tools first, then the connector tools, then the publish tool;
// locks the database itself.
std::vector<ChatWerkzeug> chat_werkzeuge(const ereignisse::ServerZustand& zustand,
                                         const std::string& konto_id,
                                         const std::optional<std::string>& projekt_id);
// The same in two steps, for a caller that has a hold anyway: the sources read under that hold,
// and the list built from them after it, which needs no lock.
WerkzeugQuellen mcp_werkzeuge_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                    const std::optional<std::string>& projekt_id);
std::vector<ChatWerkzeug> chat_werkzeuge(WerkzeugQuellen quellen);
// The connector tools of the kinds the account has connected (kinds in byte order, each kind's
// tools in catalogue order); none when the connections cannot be read. The caller holds the lock.
std::vector<ChatWerkzeug> konnektor_werkzeuge(SQLite::Database& verbindung, const std::string& konto_id);

// Appends the extension tools to the offered list; a name offered already is left out, as hosted
// APIs refuse repeated tool names. Returns the entries that were offered.
std::vector<ChatWerkzeug> anbieten(std::vector<modelle::WerkzeugDefinition>& angebot,
                                   std::vector<ChatWerkzeug> neu);

// Runs a call of an extension tool: (failed, text). Never throws.
std::pair<bool, std::string> werkzeug_ausfuehren(const ereignisse::ServerZustand& zustand,
                                                 const std::string& konto_id, const ChatWerkzeug& eintrag,
                                                 const nlohmann::json& argumente,
                                                 const mcp::Abbruch& abbruch = {});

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
// Writes a skill's SKILL.md and its extra files; nothing, or the first failure text.
std::optional<std::string> skill_anlegen(const std::filesystem::path& ordner, const std::string& name,
                                         const std::string& beschreibung, const std::string& anleitung,
                                         const std::map<std::string, std::string>& dateien);
// Puts a plugin's files, skills, hooks, agent types and MCP servers in place and tests each new
// server. Throws lib::Fehler.
void plugin_einspielen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                       const std::string& plugin_id, const Plugin& plugin);
// Removes what a plugin brought into the database, its open MCP connections first.
void plugin_teile_entfernen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& plugin_id);

// ---------------------------------------------------------------- plugin, skill and device-code store

// One skill as a skills folder holds it: `dateien` are the other files of its folder (paths with
// "/", SKILL.md left out, at most 50, sorted), `ordner` the skill's folder.
struct Skill {
    std::string name, beschreibung, anleitung;
    std::vector<std::string> dateien;
    std::string quelle;
    std::filesystem::path ordner;
};

namespace skills {

// The text of a SKILL.md: front matter with name and the one-line description, then the
// instructions. The description's line feeds become blanks; both texts are trimmed.
std::string skill_md(std::string_view name, std::string_view beschreibung, std::string_view anleitung);
// What a SKILL.md says: name (empty when the front matter names none), description, instructions.
// Accepts hand-written files: byte order marks, CR LF, quoted values, "beschreibung" for
// "description".
struct SkillText {
    std::string name, beschreibung, anleitung;
};
SkillText skill_md_lesen(std::string_view text);
// The account's own skills folder (.zelta/skills below its work folder); touches no file.
std::filesystem::path konto_ordner(const ereignisse::ServerZustand& zustand, const std::string& konto_id);
// The skills folder of one of the account's projects (.zelta/skills below the project's folder);
// none when the account has no such project. Takes the lock itself; throws lib::Fehler on a
// database error.
std::optional<std::filesystem::path> projekt_ordner(const ereignisse::ServerZustand& zustand,
                                                    const std::string& konto_id,
                                                    const std::string& projekt_id);
// The skills of one skills folder in byte order of their folder names, each marked with `quelle`.
// Links are not followed: a linked skill folder or SKILL.md is left out, and so is anything that
// does not resolve below `ordner`. Never fails: what cannot be read is left out.
std::vector<Skill> ordner_lesen(const std::filesystem::path& ordner, const std::string& quelle);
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
