#include "workflows.hpp"

namespace workflows {

std::filesystem::path arbeitswurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    const auto& k = zustand.konfig();
    if (k.art == "lokal" && k.workspace)
        return *k.workspace;
    std::filesystem::path wurzel;
    if (k.arbeit) {
        wurzel = *k.arbeit;
    } else {
        std::error_code fehler;
        auto tmp = std::filesystem::temp_directory_path(fehler);
        wurzel = (fehler ? std::filesystem::path("/tmp") : tmp) / "zelta-arbeit";
    }
    return wurzel / konto_id;
}

} // namespace workflows
