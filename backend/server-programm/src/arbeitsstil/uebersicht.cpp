#include "arbeitsstil/arbeitsstil.hpp"

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

namespace arbeitsstil {

namespace {
// The stored live state as JSON; null for a text that is not JSON.
nlohmann::json stand_wert(const std::string& text) {
    nlohmann::json w = nlohmann::json::parse(text, nullptr, false);
    return w.is_discarded() ? nlohmann::json(nullptr) : w;
}
} // namespace

std::optional<nlohmann::json> rollenlauf_uebersicht(SQLite::Database& verbindung, const std::string& id) {
    try {
        SQLite::Statement s(verbindung,
                            "SELECT id, zustand, stand, tokens_ein, tokens_aus, tokens_cache, "
                            "kosten_mikro, start_at, ende_at, auftrag FROM rollen_laeufe WHERE id=?1");
        s.bind(1, id);
        if (!s.executeStep())
            return std::nullopt;
        auto text_oder_null = [&](int i) {
            return s.getColumn(i).isNull() ? nlohmann::json(nullptr)
                                           : nlohmann::json(s.getColumn(i).getString());
        };
        return nlohmann::json{{"id", s.getColumn(0).getString()},
                              {"zustand", s.getColumn(1).getString()},
                              {"stand", stand_wert(s.getColumn(2).getString())},
                              {"tokens_ein", s.getColumn(3).getInt64()},
                              {"tokens_aus", s.getColumn(4).getInt64()},
                              {"tokens_cache", s.getColumn(5).getInt64()},
                              {"kosten_mikro", s.getColumn(6).getInt64()},
                              {"start_at", s.getColumn(7).getString()},
                              {"ende_at", text_oder_null(8)},
                              {"auftrag", s.getColumn(9).getString()}};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace arbeitsstil
