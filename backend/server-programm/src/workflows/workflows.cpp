#include "workflows/workflows.hpp"

#include "explorer/explorer.hpp"

namespace workflows {

std::filesystem::path arbeitswurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    return explorer::konto_wurzel(zustand, konto_id);
}

} // namespace workflows
