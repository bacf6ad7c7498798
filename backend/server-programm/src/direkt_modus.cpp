#include "direkt_modus.hpp"

#include "laufzeit.hpp"
#include "verwaltung.hpp"

#include <SQLiteCpp/Statement.h>

namespace direkt_modus {

bool erlaubt(SQLite::Database& verbindung, const std::string& konto_id) {
    if (laufzeit::ist_owner(verbindung, konto_id))
        return true;
    try {
        SQLite::Statement s(verbindung, "SELECT gesperrt_at IS NULL FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (!s.executeStep() || s.getColumn(0).getInt() == 0)
            return false;
    } catch (...) {
        return false;
    }
    // Only a general grant counts here, not one for a particular target.
    return verwaltung::hat_recht(verbindung, konto_id, "engine.dev", "");
}

} // namespace direkt_modus
