#include "chats/abfragen.hpp"

#include <nlohmann/json.hpp>

#include <SQLiteCpp/Statement.h>

namespace chats {

std::optional<std::string> geraet_aus_lauf(const nlohmann::json& lauf) {
    if (!lauf.is_object())
        return std::nullopt;
    auto it = lauf.find("geraet");
    if (it == lauf.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> projekt_ordner_lesen(db::Datenbank& datenbank, const std::string& projekt_id) {
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql("SELECT ordner FROM projekte WHERE id=?1");
        s.bind(1, projekt_id);
        std::optional<std::string> ordner;
        if (s.executeStep() && s.getColumn(0).isText())
            ordner = s.getColumn(0).getString();
        s.reset();
        return ordner;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string letzter_pfadteil(std::string pfad) {
    auto stelle = pfad.rfind('/');
    if (stelle == std::string::npos)
        return pfad;
    return pfad.substr(stelle + 1);
}

bool ist_rollenlauf_chat(const std::optional<std::string>& agent_id) {
    return agent_id && agent_id->size() > 6 && agent_id->starts_with("rollen:");
}

} // namespace chats
