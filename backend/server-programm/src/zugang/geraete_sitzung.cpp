#include "zugang/geraete_sitzung.hpp"

#include "lib/lib.hpp"

#include <SQLiteCpp/Statement.h>

namespace sitzung {

std::string sitzung_einfuegen(SQLite::Database& verbindung, const std::string& id,
                              const std::string& konto_id, const std::string& geraet_id, int64_t sekunden) {
    std::string token = lib::zufall_kennung(32);
    SQLite::Statement s(verbindung, "INSERT INTO sitzungen(id, token_hash, konto_id, geraet_id, erstellt_at, "
                                    "ablauf_at, zuletzt_at)\n"
                                    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?5)");
    s.bind(1, id);
    s.bind(2, lib::sha256_hex(token));
    s.bind(3, konto_id);
    s.bind(4, geraet_id);
    s.bind(5, lib::jetzt_text());
    s.bind(6, lib::zeitpunkt_in_sekunden(sekunden));
    s.exec();
    return token;
}

std::string geraete_sitzung_anlegen(SQLite::Database& verbindung, const std::string& konto_id,
                                    const std::string& geraet_id, int64_t sekunden) {
    return sitzung_einfuegen(verbindung, lib::zufall_kennung(12), konto_id, geraet_id, sekunden);
}

} // namespace sitzung
