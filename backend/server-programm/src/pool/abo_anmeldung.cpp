#include "pool/abo_anmeldung.hpp"

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"

namespace abo_anmeldung {

std::filesystem::path zugang_ordner(const ereignisse::ServerZustand& zustand, const std::string& abo_id) {
    // Beside the database, outside every work folder that a run or a tool may reach.
    if (zustand.datenbank) {
        std::filesystem::path datei = zustand.datenbank->datei();
        if (!datei.empty() && datei != ":memory:" && datei.has_parent_path())
            return std::filesystem::absolute(datei).parent_path() / "abo-zugang" / abo_id;
    }
    const ereignisse::ServerKonfig keine;
    const auto& konfig = zustand.konfig_zeiger ? zustand.konfig() : keine;
    return agent::arbeitsordner_wurzel(konfig, std::nullopt) / "abo-zugang" / abo_id;
}

} // namespace abo_anmeldung
