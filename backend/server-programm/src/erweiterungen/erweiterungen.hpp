#pragma once
// The extension runtime of chats (so far its MCP part: the extension tools a chat offers and the
// executor of their calls), the engine texts and commands of chats, and the installation of a
// plugin's parts for an account.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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
