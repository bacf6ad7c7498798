#include "engine/lokale_engine.hpp"

#include "laufzeit/laufzeit.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/Statement.h>

namespace lokale_engine {

bool engine_lokal_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id) {
    if (laufzeit::ist_owner(db.verbindung(), konto_id))
        return true;
    try {
        auto& s = db.sql("SELECT gesperrt_at IS NULL FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (!s.executeStep() || s.getColumn(0).getInt() != 1)
            return false;
    } catch (const std::exception&) {
        return false;
    }
    return verwaltung::hat_recht(db.verbindung(), konto_id, "engine.lokal", "");
}

} // namespace lokale_engine
