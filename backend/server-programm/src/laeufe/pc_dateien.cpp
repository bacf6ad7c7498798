#include "laeufe/laeufe.hpp"

#include <nlohmann/json.hpp>

namespace lauf_pc {

std::optional<std::string> eintrag_name(const nlohmann::json& eintrag) {
    if (!eintrag.is_object())
        return std::nullopt;
    auto pfad = eintrag.find("pfad");
    if (pfad == eintrag.end() || !pfad->is_string())
        return std::nullopt;
    std::string_view p = pfad->get_ref<const std::string&>();
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    // The desktop app writes "/" on every system, so a backslash belongs to the name.
    if (size_t schnitt = p.rfind('/'); schnitt != std::string_view::npos)
        p.remove_prefix(schnitt + 1);
    std::string name(p);
    auto ordner = eintrag.find("ordner");
    if (ordner != eintrag.end() && ordner->is_boolean() && ordner->get<bool>())
        name += '/';
    return name;
}

} // namespace lauf_pc
