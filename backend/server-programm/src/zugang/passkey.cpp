#include "zugang/passkey.hpp"

#include "lib/lib.hpp"

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

namespace passkey {

namespace {
std::string text_spalte(const SQLite::Column& spalte) {
    if (!spalte.isText())
        throw SQLite::Exception("passkeys: Spalte " + std::string(spalte.getName()) + " ist kein Text");
    return spalte.getString();
}
} // namespace

Neu neu_lesen(const nlohmann::json& koerper) {
    lib::json_objekt(koerper);
    Neu n;
    n.id = lib::text_feld(koerper, "id");
    n.client_data_json = lib::text_feld(koerper, "clientDataJSON");
    n.attestation_object = lib::text_feld(koerper, "attestationObject");
    n.name = lib::text_feld_opt(koerper, "name");
    return n;
}

Beweis beweis_lesen(const nlohmann::json& koerper) {
    lib::json_objekt(koerper);
    Beweis b;
    b.id = lib::text_feld(koerper, "id");
    b.client_data_json = lib::text_feld(koerper, "clientDataJSON");
    b.authenticator_data = lib::text_feld(koerper, "authenticatorData");
    b.signature = lib::text_feld(koerper, "signature");
    auto g = koerper.find("geraet");
    if (g != koerper.end() && !g->is_null())
        b.geraet = anmeldung::geraet_lesen(*g);
    return b;
}

nlohmann::json liste_lesen(SQLite::Database& verbindung, const std::string& konto_id) {
    SQLite::Statement s(
        verbindung,
        "SELECT id, name, erstellt_at, zuletzt_at FROM passkeys WHERE konto_id=?1 ORDER BY erstellt_at");
    s.bind(1, konto_id);
    nlohmann::json liste = nlohmann::json::array();
    while (s.executeStep()) {
        nlohmann::json zuletzt = nullptr;
        if (!s.getColumn(3).isNull())
            zuletzt = text_spalte(s.getColumn(3));
        liste.push_back({{"id", text_spalte(s.getColumn(0))},
                         {"name", text_spalte(s.getColumn(1))},
                         {"erstellt_at", text_spalte(s.getColumn(2))},
                         {"zuletzt_at", zuletzt}});
    }
    return liste;
}

std::vector<std::string> ids_lesen(SQLite::Database& verbindung, const std::string& konto_id) {
    SQLite::Statement s(verbindung, "SELECT id FROM passkeys WHERE konto_id=?1");
    s.bind(1, konto_id);
    std::vector<std::string> ids;
    while (s.executeStep())
        ids.push_back(text_spalte(s.getColumn(0)));
    return ids;
}

} // namespace passkey
