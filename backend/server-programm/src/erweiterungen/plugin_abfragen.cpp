// The small fixed queries of the plugin, catalogue and device-code tables. Each runs one statement
// under the caller's hold of the lock; a column of the wrong kind is a database error like any other.
#include <sqlite3.h>

#include <fmt/format.h>

#include "erweiterungen/erweiterungen.hpp"
#include "lib/lib.hpp"

namespace erweiterungen {

namespace {

std::string text_spalte(SQLite::Statement& s, int i) {
    const SQLite::Column c = s.getColumn(i);
    if (!c.isText())
        throw SQLite::Exception(fmt::format("Spalte {} ist kein Text.", c.getName()), SQLITE_MISMATCH);
    return c.getString();
}
std::optional<std::string> text_opt_spalte(SQLite::Statement& s, int i) {
    if (s.getColumn(i).isNull())
        return std::nullopt;
    return text_spalte(s, i);
}
int64_t zahl_spalte(SQLite::Statement& s, int i) {
    const SQLite::Column c = s.getColumn(i);
    if (!c.isInteger())
        throw SQLite::Exception(fmt::format("Spalte {} ist keine Zahl.", c.getName()), SQLITE_MISMATCH);
    return c.getInt64();
}
bool existiert(SQLite::Statement& s) {
    s.executeStep();
    const bool ja = zahl_spalte(s, 0) != 0;
    s.reset();
    return ja;
}

} // namespace

PluginZeile plugin_zeile_abbilden(SQLite::Statement& s) {
    PluginZeile z;
    z.id = text_spalte(s, 0);
    z.name = text_spalte(s, 1);
    z.version = text_spalte(s, 2);
    z.quelle = text_spalte(s, 3);
    z.inhalt = text_spalte(s, 4);
    z.an = zahl_spalte(s, 5) == 1;
    z.frueher = text_spalte(s, 6);
    z.pruefsumme = text_spalte(s, 7);
    return z;
}

std::optional<std::optional<std::string>> plugin_sperre_lesen(SQLite::Database& db,
                                                              const std::string& plugin_id) {
    SQLite::Statement s(db, "SELECT sperre FROM plugins WHERE id=?1");
    s.bind(1, plugin_id);
    if (!s.executeStep())
        return std::nullopt;
    return text_opt_spalte(s, 0);
}

std::optional<PluginZeile> plugin_zeile_lesen(SQLite::Database& db, const std::string& plugin_id,
                                              const std::string& konto_id) {
    SQLite::Statement s(db, "SELECT id, name, version, quelle, inhalt, an, frueher, pruefsumme FROM plugins "
                            "WHERE id=?1 AND konto_id=?2");
    s.bind(1, plugin_id);
    s.bind(2, konto_id);
    if (!s.executeStep())
        return std::nullopt;
    return plugin_zeile_abbilden(s);
}

std::optional<CodeNachNutzer> code_nach_nutzer_code(SQLite::Database& db, const std::string& nutzer_code) {
    SQLite::Statement s(db, "SELECT name, zustand, ablauf_at FROM geraete_codes WHERE nutzer_code=?1");
    s.bind(1, nutzer_code);
    if (!s.executeStep())
        return std::nullopt;
    return CodeNachNutzer{text_spalte(s, 0), text_spalte(s, 1), text_spalte(s, 2)};
}

std::optional<KatalogZeile> katalog_lesen(SQLite::Database& db, const std::string& konto_id) {
    SQLite::Statement s(db, "SELECT quelle, inhalt, geladen_at FROM plugin_kataloge WHERE konto_id=?1");
    s.bind(1, konto_id);
    if (!s.executeStep())
        return std::nullopt;
    return KatalogZeile{text_spalte(s, 0), text_spalte(s, 1), text_spalte(s, 2)};
}

std::optional<CodeNachHash> code_nach_geraet_hash(SQLite::Database& db, const std::string& geraet_hash) {
    SQLite::Statement s(db,
                        "SELECT name, konto_id, zustand, ablauf_at FROM geraete_codes WHERE geraet_hash=?1");
    s.bind(1, geraet_hash);
    if (!s.executeStep())
        return std::nullopt;
    return CodeNachHash{text_spalte(s, 0), text_opt_spalte(s, 1), text_spalte(s, 2), text_spalte(s, 3)};
}

bool plugin_name_vergeben(SQLite::Database& db, const std::string& konto_id, const std::string& name) {
    SQLite::Statement s(db, "SELECT EXISTS(SELECT 1 FROM plugins WHERE konto_id=?1 AND name=?2)");
    s.bind(1, konto_id);
    s.bind(2, name);
    return existiert(s);
}

bool agenten_typ_name_vergeben(SQLite::Database& db, const std::string& konto_id, const std::string& name) {
    SQLite::Statement s(
        db,
        "SELECT EXISTS(SELECT 1 FROM agenten_typen WHERE konto_id=?1 AND name=?2 AND projekt_id IS NULL)");
    s.bind(1, konto_id);
    s.bind(2, name);
    return existiert(s);
}

std::unordered_map<std::string, std::string> name_version_zeilen(SQLite::Statement& s) {
    std::unordered_map<std::string, std::string> aus;
    while (s.executeStep())
        aus[text_spalte(s, 0)] = text_spalte(s, 1);
    return aus;
}

std::unordered_map<std::string, std::string> installierte_versionen(SQLite::Database& db,
                                                                    const std::string& konto_id) {
    SQLite::Statement s(db, "SELECT name, version FROM plugins WHERE konto_id=?1");
    s.bind(1, konto_id);
    return name_version_zeilen(s);
}

} // namespace erweiterungen
