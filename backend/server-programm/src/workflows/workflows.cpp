#include "workflows/workflows.hpp"

#include "agent/agent.hpp"

namespace workflows {

std::filesystem::path arbeitswurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    const auto& k = zustand.konfig();
    if (k.art == "lokal" && k.workspace)
        return *k.workspace;
    return agent::arbeitsordner_wurzel(k, std::nullopt) / konto_id;
}

} // namespace workflows
