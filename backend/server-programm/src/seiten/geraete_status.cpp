// The readable line per desktop app of an account: connected or not, where and since when.
#include "seiten/seiten.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace geraete_status {

namespace {

using json = nlohmann::json;

std::optional<std::string> text_feld(const json& geraet, const char* schluessel) {
    if (!geraet.is_object())
        return std::nullopt;
    auto it = geraet.find(schluessel);
    if (it == geraet.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

bool flag(const json& geraet, const char* schluessel) {
    if (!geraet.is_object())
        return false;
    auto it = geraet.find(schluessel);
    return it != geraet.end() && it->is_boolean() && it->get<bool>();
}

std::string nicht_leer_oder(const std::optional<std::string>& wert, const char* sonst) {
    return wert && !wert->empty() ? *wert : sonst;
}

std::string zeile(const json& geraet) {
    const std::string name = text_feld(geraet, "name").value_or("");
    if (flag(geraet, "verbunden")) {
        return fmt::format(
            "verbunden: {}{} · {} · Version {} · seit {} · zuletzt {}", name,
            flag(geraet, "haupt") ? " (Haupt-PC)" : "", nicht_leer_oder(text_feld(geraet, "plattform"), "?"),
            nicht_leer_oder(text_feld(geraet, "version"), "?"), text_feld(geraet, "seit").value_or("?"),
            text_feld(geraet, "zuletzt").value_or("?"));
    }
    return fmt::format("NICHT verbunden: {} ({}) · zuletzt {} · getrennt {}", name,
                       text_feld(geraet, "grund").value_or("?"), text_feld(geraet, "zuletzt").value_or("-"),
                       text_feld(geraet, "getrennt_at").value_or("-"));
}

} // namespace

std::string stand_text(const json& stand) {
    if (stand.is_object()) {
        auto liste = stand.find("geraete");
        if (liste != stand.end() && liste->is_array() && !liste->empty()) {
            std::string aus;
            for (const auto& geraet : *liste) {
                if (!aus.empty())
                    aus += "\n  ";
                aus += zeile(geraet);
            }
            return aus;
        }
    }
    return zeile(stand);
}

} // namespace geraete_status
