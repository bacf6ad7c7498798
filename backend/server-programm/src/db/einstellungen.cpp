#include "db/db.hpp"

#include <SQLiteCpp/Statement.h>

namespace db {

std::optional<std::string> einstellung_lesen(SQLite::Database& verbindung, const std::string& schluessel) {
    try {
        Anweisung abfrage(verbindung, "SELECT wert FROM einstellungen WHERE schluessel=?1");
        abfrage->bind(1, schluessel);
        // Only a text value counts; NULL and other types read as "not set".
        if (!abfrage->executeStep() || abfrage->getColumn(0).getType() != SQLite::TEXT)
            return std::nullopt;
        return abfrage->getColumn(0).getString();
    } catch (...) {
        return std::nullopt;
    }
}

void einstellung_setzen(SQLite::Database& verbindung, const std::string& schluessel,
                        const std::string& wert) {
    Anweisung s(verbindung, "INSERT INTO einstellungen(schluessel, wert) VALUES (?1, ?2)\n"
                            "         ON CONFLICT(schluessel) DO UPDATE SET wert=excluded.wert");
    s->bind(1, schluessel);
    s->bind(2, wert);
    s->exec();
}

} // namespace db
