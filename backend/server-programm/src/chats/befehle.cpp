// Slash commands in a message: "/name arguments" becomes the text of the account's plugin command.
#include "chats/befehle.hpp"

#include "lib/lib.hpp"

#include <fmt/format.h>

namespace chats {

namespace {

bool name_gueltig(std::string_view name) {
    if (name.empty() || name.size() > 60)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// The end of the first Unicode white-space character at or after `i`, and where it starts.
std::pair<size_t, size_t> erstes_leerzeichen(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t n = std::max<size_t>(lib::utf8_folge(text.substr(i)), 1);
        if (lib::trimmen_unicode(text.substr(i, n)).empty())
            return {i, i + n};
        i += n;
    }
    return {text.size(), text.size()};
}

void ersetzen(std::string& text, std::string_view alt, std::string_view neu) {
    for (size_t p = text.find(alt); p != std::string::npos; p = text.find(alt, p + neu.size()))
        text.replace(p, alt.size(), neu);
}

} // namespace

std::optional<std::pair<std::string, std::string>> befehl_zerlegen(std::string_view text) {
    const std::string getrimmt = lib::trimmen_unicode(text);
    if (getrimmt.size() < 2 || getrimmt[0] != '/')
        return std::nullopt;
    std::string_view rest = std::string_view(getrimmt).substr(1);
    auto [anfang, ende] = erstes_leerzeichen(rest);
    const std::string_view name = rest.substr(0, anfang);
    if (!name_gueltig(name))
        return std::nullopt;
    return std::pair{std::string(name), lib::trimmen_unicode(rest.substr(ende))};
}

std::optional<std::string> plugin_befehl_text(const std::vector<std::string>& manifeste,
                                              std::string_view name, const std::string& argumente) {
    for (const auto& roh : manifeste) {
        auto plugin = nlohmann::json::parse(roh, nullptr, false);
        if (!plugin.is_object() || !plugin.contains("befehle") || !plugin["befehle"].is_array())
            continue;
        for (const auto& b : plugin["befehle"]) {
            if (!b.is_object() || !b.contains("name") || !b["name"].is_string() || b["name"] != name)
                continue;
            std::string t = b.contains("text") && b["text"].is_string() ? b["text"].get<std::string>() : "";
            if (t.find("$ARGUMENTE") != std::string::npos || t.find("$ARGUMENTS") != std::string::npos) {
                ersetzen(t, "$ARGUMENTE", argumente);
                ersetzen(t, "$ARGUMENTS", argumente);
                return t;
            }
            if (!argumente.empty())
                return fmt::format("{}\n\n{}", t, argumente);
            return t;
        }
    }
    return std::nullopt;
}

std::optional<std::string> befehl_aufloesen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                            const std::optional<std::string>& /*projekt*/,
                                            std::string_view text) {
    auto befehl = befehl_zerlegen(text);
    if (!befehl)
        return std::nullopt;
    std::vector<std::string> manifeste;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT inhalt FROM plugins WHERE konto_id=?1 AND an=1 ORDER BY name");
        s.bind(1, konto_id);
        while (s.executeStep())
            manifeste.push_back(s.getColumn(0).getString());
        s.reset();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return plugin_befehl_text(manifeste, befehl->first, befehl->second);
}

bool erstes_vorkommen_ersetzen(std::string& text, std::string_view alt, std::string_view neu) {
    auto p = text.find(alt);
    if (p == std::string::npos)
        return false;
    text.replace(p, alt.size(), neu);
    return true;
}

} // namespace chats
