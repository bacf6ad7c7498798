// The draft store: a draft of the caller's account, a version's content, a new version, a project's
// name and its token overrides, a hand-over's branch folder. The caller holds the database lock (and, for
// changes, the transaction); a database fault propagates as SQLite's exception and is answered 500 "intern".
#include "design/inhalt.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "lib/lib.hpp"

namespace design {

using nlohmann::json;

Entwurf entwurf_lesen(db::Datenbank::Sperre& db, const std::string& id, const std::string& konto_id) {
    auto& s = db.sql(
        "SELECT projekt_id, titel, satz, anbieter, modell, version, artefakt FROM entwuerfe WHERE id=?1 AND "
        "konto_id=?2");
    s.bind(1, id);
    s.bind(2, konto_id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
    return {s.getColumn(0).getString(),        s.getColumn(1).getString(),        s.getColumn(2).getString(),
            db::optional_text(s.getColumn(3)), db::optional_text(s.getColumn(4)), s.getColumn(5).getInt64(),
            db::optional_text(s.getColumn(6))};
}

json variante_lesen(db::Datenbank::Sperre& db, const std::string& id, int64_t nr) {
    auto& s = db.sql("SELECT inhalt FROM entwurf_versionen WHERE entwurf_id=?1 AND nr=?2");
    s.bind(1, id);
    s.bind(2, nr);
    if (!s.executeStep())
        throw lib::Fehler(409, "keine_variante", "Erst eine Variante wählen.");
    json inhalt = lib::json_fremd_lesen(s.getColumn(0).getString());
    return inhalt.is_discarded() ? json::object() : inhalt;
}

int64_t version_anlegen(db::Datenbank::Sperre& db, const std::string& id, const json& inhalt,
                        const std::string& notiz) {
    auto& max = db.sql("SELECT COALESCE(MAX(nr), 0) + 1 FROM entwurf_versionen WHERE entwurf_id=?1");
    max.bind(1, id);
    max.executeStep();
    const int64_t nr = max.getColumn(0).getInt64();
    auto& ein = db.sql(
        "INSERT INTO entwurf_versionen(entwurf_id, nr, inhalt, notiz, erstellt_at) VALUES (?1,?2,?3,?4,?5)");
    ein.bind(1, id);
    ein.bind(2, nr);
    ein.bind(3, lib::json_schreiben(inhalt));
    ein.bind(4, notiz);
    ein.bind(5, lib::jetzt_text());
    ein.exec();
    auto& akt = db.sql("UPDATE entwuerfe SET version=?1, geaendert_at=?2 WHERE id=?3");
    akt.bind(1, nr);
    akt.bind(2, lib::jetzt_text());
    akt.bind(3, id);
    akt.exec();
    return nr;
}

std::string projekt_name_lesen(db::Datenbank::Sperre& db, const std::string& projekt_id,
                               const std::string& konto_id) {
    auto& s = db.sql("SELECT name FROM projekte WHERE id=?1 AND konto_id=?2");
    s.bind(1, projekt_id);
    s.bind(2, konto_id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
    return s.getColumn(0).getString();
}

std::pair<std::string, std::string>
projekt_ordner_lesen(db::Datenbank::Sperre& db, const std::string& projekt_id, const std::string& konto_id) {
    auto& s = db.sql("SELECT name, ordner FROM projekte WHERE id=?1 AND konto_id=?2");
    s.bind(1, projekt_id);
    s.bind(2, konto_id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
    return {s.getColumn(0).getString(), s.getColumn(1).getString()};
}

Uebergabe uebergabe_lesen(db::Datenbank::Sperre& db, const std::string& id, const std::string& konto_id) {
    auto& s =
        db.sql("SELECT u.entwurf_id, g.ordner FROM design_uebergaben u JOIN zweige g ON g.id=u.zweig_id "
               "WHERE u.id=?1 AND u.konto_id=?2");
    s.bind(1, id);
    s.bind(2, konto_id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
    return {s.getColumn(0).getString(), std::filesystem::path(s.getColumn(1).getString())};
}

json design_werte_lesen(db::Datenbank::Sperre& db, const std::string& projekt_id) {
    try {
        auto& s = db.sql("SELECT werte FROM design_systeme WHERE projekt_id=?1");
        s.bind(1, projekt_id);
        if (s.executeStep()) {
            json w = lib::json_fremd_lesen(s.getColumn(0).getString());
            if (w.is_object())
                return w;
        }
    } catch (const SQLite::Exception&) {
        // Overrides that cannot be read count as none: the page falls back to the standard tokens.
    }
    return json::object();
}

} // namespace design
