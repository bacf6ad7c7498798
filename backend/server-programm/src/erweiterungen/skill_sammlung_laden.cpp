// The tool skill_laden: one skill of the chat's collection as text for the model (the page guide "af"
// with the user's own style after it), or one extra file of its folder.
#include "erweiterungen/erweiterungen.hpp"
#include "explorer/explorer.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace erweiterungen {

namespace {

// The file as UTF-8 text, or the system's reason why not.
std::pair<std::optional<std::string>, std::string> datei_lesen(const std::filesystem::path& pfad) {
    std::error_code f;
    const auto art = std::filesystem::status(pfad, f);
    if (f)
        return {std::nullopt, f.message()};
    if (!std::filesystem::is_regular_file(art))
        return {std::nullopt, std::strerror(EISDIR)};
    auto text = lib::datei_lesen(pfad);
    if (!text)
        return {std::nullopt, std::strerror(errno)};
    if (!lib::utf8_gueltig(*text))
        return {std::nullopt, "kein gültiges UTF-8"};
    return {std::move(text), {}};
}

} // namespace

std::pair<bool, std::string> skill_laden(const ereignisse::ServerZustand& zustand,
                                         const std::string& konto_id,
                                         const std::optional<std::string>& projekt_id,
                                         const nlohmann::json& argumente) {
    std::string name = lib::trimmen_unicode(text_argument(argumente, "name"));
    name.erase(0,
               name.find_first_not_of('/') == std::string::npos ? name.size() : name.find_first_not_of('/'));
    const auto skills = skills_sammeln(zustand, konto_id, projekt_id);
    const auto it =
        std::find_if(skills.begin(), skills.end(), [&](const Skill& s) { return s.name == name; });
    if (it == skills.end())
        return {true, fmt::format("Skill „{}“ gibt es nicht.", name)};
    const std::string datei = text_argument(argumente, "datei");
    if (!lib::trimmen_unicode(datei).empty()) {
        auto ort = werkzeuge::pfad_unter_wurzel(it->ordner, datei);
        if (auto* fehler = std::get_if<std::string>(&ort))
            return {true, std::move(*fehler)};
        auto [text, grund] = datei_lesen(std::get<std::filesystem::path>(ort));
        if (!text)
            return {true, fmt::format("Datei {} im Skill {}: {}", datei, name, grund)};
        return {false, std::move(*text)};
    }
    std::string text = skill_text(*it);
    if (it->name == "af") {
        const auto stil = lib::utf8_datei_lesen(
            (explorer::konto_wurzel(zustand, konto_id) / ".zelta" / "stil.md").string());
        const std::string getrimmt = stil ? lib::trimmen_unicode(*stil) : std::string();
        text += getrimmt.empty() ? "\n\n## Stil dieses Nutzers\nNoch keiner vorgegeben: OS-Tokens gelten."
                                 : "\n\n## Stil dieses Nutzers (.zelta/stil.md)\n" + getrimmt;
    }
    return {false, std::move(text)};
}

} // namespace erweiterungen
