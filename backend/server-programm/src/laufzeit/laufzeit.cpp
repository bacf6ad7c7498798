#include "laufzeit/laufzeit.hpp"

#include "lib/lib.hpp"

#include <unistd.h>

#include <SQLiteCpp/Statement.h>

namespace laufzeit {

const std::string& besitzer_bilden() {
    static const std::string besitzer = std::to_string(::getpid()) + "-" + lib::zufall_kennung(4);
    return besitzer;
}

void leader_freigeben(SQLite::Database& verbindung, const std::string& name, const std::string& besitzer) {
    try {
        SQLite::Statement s(verbindung, "UPDATE leader SET bis='1970-01-01T00:00:00.000Z' WHERE name=?1 AND "
                                        "besitzer=?2");
        s.bind(1, name);
        s.bind(2, besitzer);
        s.exec();
    } catch (...) {
    }
}

bool ist_owner(SQLite::Database& verbindung, const std::string& konto_id) {
    try {
        const auto [rolle, hauptnutzer] = lauf_ort::rolle_hauptnutzer_lesen(verbindung, konto_id);
        return rolle == "staff" && hauptnutzer == 1;
    } catch (...) {
        return false;
    }
}

} // namespace laufzeit

namespace laufzeit {

// Statements of the one-time program steps; each returns the number of changed rows.

int schritt_vermerken(SQLite::Database& verbindung, const std::string& name, const std::string& jetzt) {
    SQLite::Statement s(verbindung, "INSERT OR IGNORE INTO schema_stand(name, at) VALUES (?1, ?2)");
    s.bind(1, name);
    s.bind(2, jetzt);
    return s.exec();
}

int einstellung_vorbelegen(SQLite::Database& verbindung, const std::string& schluessel,
                           const std::string& wert) {
    SQLite::Statement s(verbindung, "INSERT OR IGNORE INTO einstellungen(schluessel, wert) VALUES (?1, ?2)");
    s.bind(1, schluessel);
    s.bind(2, wert);
    return s.exec();
}

int fassung_quelle_setzen(SQLite::Database& verbindung, const std::string& artefakt_id, int64_t nr,
                          const std::string& quelle) {
    SQLite::Statement s(verbindung, "UPDATE artefakt_fassungen SET quelle=?3 WHERE artefakt_id=?1 AND nr=?2");
    s.bind(1, artefakt_id);
    s.bind(2, nr);
    s.bind(3, quelle);
    return s.exec();
}

} // namespace laufzeit
