#pragma once
// The extension runtime of chats (the extension tools a chat offers with its prompt text, the
// executor of their calls, skills), the engine texts and commands of chats, and the installation of
// a plugin's parts for an account.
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

// --- plugins ---

struct PSkill {
    std::string name, beschreibung, anleitung;
    std::map<std::string, std::string> dateien;
};
struct PHook {
    std::string ereignis, muster, befehl;
};
struct PTyp {
    std::string name, beschreibung, system_text, anbieter, modell;
    std::optional<std::vector<std::string>> werkzeuge;
    std::optional<std::string> rechte_modus;
};
struct PMcp {
    std::string name, art;
    nlohmann::json befehl;
    std::optional<std::string> adresse;
    std::map<std::string, nlohmann::json> umgebung;
};
struct Plugin {
    std::string name;
    std::map<std::string, std::string> dateien;
    std::vector<PSkill> skills;
    std::vector<PHook> hooks;
    std::vector<PTyp> agenten_typen;
    std::vector<PMcp> mcp;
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

// One skill a chat may load.
struct Skill {
    std::string name, beschreibung, anleitung;
    std::vector<std::string> dateien; // extra files relative to `ordner`, "/" separated, sorted, at most 50
    std::string quelle;               // "projekt", "konto", "plugin:<name>" or "eingebaut"
    std::filesystem::path ordner;
};
// The skills of a chat, first of a name winning: project, account, enabled plugins, built-in.
std::vector<Skill> skills_sammeln(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                  const std::optional<std::string>& projekt_id);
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
// The root of the account's work folders (a local install's workspace itself).
std::filesystem::path konto_wurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id);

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
