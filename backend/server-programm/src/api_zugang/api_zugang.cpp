#include "api_zugang/api_zugang.hpp"

#include <SQLiteCpp/Statement.h>

namespace api_zugang {

std::string engine_modus_lesen(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        auto& s = db.sql("SELECT engine_modus FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (s.executeStep() && s.getColumn(0).getType() == SQLite::TEXT)
            return s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    return "beides";
}

} // namespace api_zugang
