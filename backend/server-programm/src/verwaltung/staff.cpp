#include "verwaltung/staff.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <algorithm>

#include <SQLiteCpp/Statement.h>

namespace verwaltung {

namespace {

void staff_token_speichern(SQLite::Database& verbindung, const std::string& id, const std::string& konto_id,
                           const std::string& name, const std::string& token_hash,
                           const std::string& erstellt_at) {
    SQLite::Statement s(verbindung, "INSERT INTO staff_tokens(id, konto_id, name, token_hash, erstellt_at) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, id);
    s.bind(2, konto_id);
    s.bind(3, name);
    s.bind(4, token_hash);
    s.bind(5, erstellt_at);
    s.exec();
}

} // namespace

StaffTokenErgebnis staff_token_anlegen(SQLite::Database& verbindung,
                                       const std::vector<std::string>& argumente) {
    auto name = lib::arg_wert(argumente, "--name");
    if (!name || lib::trimmen_unicode(*name).empty() || lib::zeichen_zaehlen(*name) > 60)
        return {false, "--name <name> fehlt"};
    std::string rechte = lib::arg_wert(argumente, "--rechte").value_or("nutzung,pools");
    bool nur_lesen = std::find(argumente.begin(), argumente.end(), "--nur-lesen") != argumente.end();

    std::string owner;
    try {
        SQLite::Statement s(verbindung, "SELECT id FROM konten WHERE hauptnutzer=1 AND gesperrt_at IS NULL "
                                        "ORDER BY rowid LIMIT 1");
        if (s.executeStep())
            owner = s.getColumn(0).getString();
    } catch (const SQLite::Exception&) {
        // Reported like a missing owner: without one no token can be made.
    }
    if (owner.empty())
        return {false, "kein Hauptnutzer-Konto"};

    std::string token = "zxst_" + lib::zufall_kennung(32);
    std::string id = lib::zufall_kennung(10);
    std::string bezeichnung = *name + " [" + rechte + (nur_lesen ? ", nur lesen]" : "]");
    try {
        db::Transaktion tx(verbindung);
        staff_token_speichern(verbindung, id, owner, bezeichnung, lib::sha256_hex(token), lib::jetzt_text());
        protokollieren(verbindung, owner, owner, "staff_token_neu", id, std::string("cli"));
        tx.commit();
    } catch (const SQLite::Exception& e) {
        return {false, e.what()};
    }
    return {true, std::move(token)};
}

} // namespace verwaltung
