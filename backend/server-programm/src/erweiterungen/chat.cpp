// The extension tools of a chat: the tools of the account's MCP servers, and their calls.
#include <fmt/format.h>

#include "erweiterungen/erweiterungen.hpp"
#include "mcp/mcp.hpp"

namespace erweiterungen {

std::vector<ChatWerkzeug> chat_werkzeuge(const ereignisse::ServerZustand& zustand,
                                         const std::string& konto_id,
                                         const std::optional<std::string>& projekt_id) {
    std::vector<mcp::McpChatWerkzeug> liste;
    {
        auto db = zustand.db();
        liste = mcp::werkzeuge_fuer_chat(db, konto_id, projekt_id);
    }
    std::vector<ChatWerkzeug> aus;
    aus.reserve(liste.size());
    for (auto& e : liste) {
        ChatWerkzeug w;
        w.definition.name = mcp::werkzeug_name_bauen(e.server_name, e.werkzeug.name);
        w.definition.beschreibung = fmt::format("[MCP {}] {}", e.server_name, e.werkzeug.beschreibung);
        w.definition.parameter = std::move(e.werkzeug.schema);
        // The read-only hint is the outside server's own claim: shown, but never trusted for plan
        // mode or for running calls side by side.
        w.definition.lesend = false;
        w.server_id = std::move(e.server_id);
        w.werkzeug = std::move(e.werkzeug.name);
        aus.push_back(std::move(w));
    }
    return aus;
}

std::vector<ChatWerkzeug> anbieten(std::vector<modelle::WerkzeugDefinition>& angebot,
                                   std::vector<ChatWerkzeug> neu) {
    std::vector<ChatWerkzeug> genommen;
    for (auto& w : neu) {
        bool doppelt = std::any_of(angebot.begin(), angebot.end(), [&](const modelle::WerkzeugDefinition& d) {
            return d.name == w.definition.name;
        });
        if (doppelt)
            continue;
        angebot.push_back(w.definition);
        genommen.push_back(std::move(w));
    }
    return genommen;
}

std::pair<bool, std::string> werkzeug_ausfuehren(const ereignisse::ServerZustand& zustand,
                                                 const std::string& konto_id, const ChatWerkzeug& eintrag,
                                                 const nlohmann::json& argumente) {
    if (eintrag.art == "mcp")
        return mcp::werkzeug_ausfuehren(zustand, konto_id, eintrag.server_id, eintrag.werkzeug, argumente);
    return {true, "Unbekanntes Erweiterungswerkzeug."};
}

} // namespace erweiterungen
