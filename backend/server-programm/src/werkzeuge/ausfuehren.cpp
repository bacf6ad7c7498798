// The tool executor's entry.
#include <fmt/format.h>

#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge {

Ausfuehrung werkzeug_ausfuehren(std::string_view name, const nlohmann::json& argumente) {
    // Combined office and agent tools reach their single tools first, as every executor call does.
    auto buero = buero_aktion_aufloesen(name, argumente);
    if (auto* ab = std::get_if<AufloesungAbgelehnt>(&buero))
        return {ab->text, true};
    std::string ziel(name);
    if (auto* z = std::get_if<AufloesungZiel>(&buero)) {
        ziel = z->name;
    } else {
        auto sammel = sammel_aktion_aufloesen(name, argumente);
        if (auto* ab = std::get_if<AufloesungAbgelehnt>(&sammel))
            return {ab->text, true};
        if (auto* zs = std::get_if<AufloesungZiel>(&sammel))
            ziel = zs->name;
    }
    return {fmt::format("Werkzeug „{}“ gibt es nicht.", ziel), true};
}

} // namespace werkzeuge
