// Staff tokens: the long-lived credentials of outside administration panels. Only a token's hash is
// stored; the text is handed out once.
#include "verwaltung/staff.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "verwaltung/konsole.hpp"
#include "verwaltung/verwaltung.hpp"

#include <algorithm>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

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

// The routes a token opens: the words of the bracketed list the command line writes at the end of
// its label ("Panel [pools, nur lesen]"); a label without one opens both.
bool token_oeffnet(std::string_view name, std::string_view wort) {
    if (!name.ends_with(']'))
        return true;
    const size_t auf = name.rfind('[');
    if (auf == std::string_view::npos)
        return true;
    std::string_view liste = name.substr(auf + 1, name.size() - auf - 2);
    while (!liste.empty()) {
        const size_t komma = std::min(liste.find(','), liste.size());
        const std::string teil = lib::trimmen_unicode(liste.substr(0, komma));
        if (teil == wort)
            return true;
        liste.remove_prefix(std::min(komma + 1, liste.size()));
    }
    return false;
}

// The token after "Bearer " when the header holds one with the staff-token prefix.
std::optional<std::string> staff_token_aus(const http::Anfrage& anfrage) {
    const std::string* kopf = anfrage.kopf("authorization");
    if (!kopf || kopf->size() < 7 || !kopf->starts_with("Bearer "))
        return std::nullopt;
    for (unsigned char c : *kopf)
        if ((c < 0x20 || c > 0x7E) && c != '\t')
            return std::nullopt;
    std::string token = lib::trimmen_unicode(std::string_view(*kopf).substr(7));
    if (token.size() < 5 || !token.starts_with("zxst_"))
        return std::nullopt;
    return token;
}

using konsole::DienstePtr;
using nlohmann::json;

// GET /api/v1/verwaltung/staff-tokens: all tokens, revoked ones too, newest first.
http::Antwort tokens_liste(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    konsole::staff(*d, anfrage, zustand);
    json tokens = json::array();
    auto db = zustand.lesen();
    db::Anweisung s(db.verbindung(), "SELECT t.id, t.name, k.anzeigename, t.erstellt_at, t.zuletzt_at, "
                                     "t.widerrufen_at FROM staff_tokens t JOIN konten k ON k.id=t.konto_id "
                                     "ORDER BY t.erstellt_at DESC");
    while (s->executeStep())
        tokens.push_back({{"id", s->getColumn(0).getString()},
                          {"name", s->getColumn(1).getString()},
                          {"konto", s->getColumn(2).getString()},
                          {"erstellt_at", s->getColumn(3).getString()},
                          {"zuletzt_at", konsole::text_oder_null(s->getColumn(4))},
                          {"widerrufen_at", konsole::text_oder_null(s->getColumn(5))}});
    return http::Antwort::json({{"tokens", std::move(tokens)}});
}

// POST /api/v1/verwaltung/staff-tokens {"name"}: 201 with the token text, the only time it is shown.
http::Antwort token_anlegen(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string name = lib::trimmen_unicode(lib::text_feld(
        http::satz_lesen(anfrage, "TokenNeu", {{"name", http::Art::text, http::Pflicht::ja}}), "name"));
    const size_t laenge = lib::zeichen_zaehlen(name);
    if (laenge < 1 || laenge > 80)
        throw lib::fehler_ungueltig("name", "Bitte einen Namen (1–80 Zeichen) angeben.");
    std::string token = "zxst_" + lib::zufall_kennung(32);
    const std::string id = lib::zufall_kennung(10);
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    staff_token_speichern(db.verbindung(), id, wer.id, name, lib::sha256_hex(token), lib::jetzt_text());
    protokollieren(db.verbindung(), wer.id, wer.id, "staff_token_neu", id, std::nullopt);
    tx.commit();
    return http::Antwort::json({{"id", id}, {"name", name}, {"token", std::move(token)}}, 201);
}

// DELETE /api/v1/verwaltung/staff-tokens/{id}: revoked for good; a second revoke finds nothing.
http::Antwort token_widerrufen(const DienstePtr& d, http::Anfrage& anfrage,
                               ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string id = anfrage.param("id");
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    db::Anweisung s(db.verbindung(),
                    "UPDATE staff_tokens SET widerrufen_at=?1 WHERE id=?2 AND widerrufen_at IS NULL");
    s->bind(1, lib::jetzt_text());
    s->bind(2, id);
    if (s->exec() == 0)
        throw lib::fehler_nicht_gefunden();
    protokollieren(db.verbindung(), wer.id, wer.id, "staff_token_widerrufen", id, std::nullopt);
    tx.commit();
    return http::Antwort::json({{"ok", true}});
}

} // namespace

namespace konsole {

std::string staff_zugang(const Dienste& d, const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                         std::string_view wort) {
    const auto token = staff_token_aus(anfrage);
    if (!token)
        return staff(d, anfrage, zustand).id;
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    db::Anweisung s(db.verbindung(),
                    "SELECT t.id, t.konto_id, t.name FROM staff_tokens t JOIN konten k ON k.id=t.konto_id "
                    "WHERE t.token_hash=?1 AND t.widerrufen_at IS NULL AND k.gesperrt_at IS NULL "
                    "AND (k.rolle='staff' OR k.hauptnutzer=1)");
    s->bind(1, lib::sha256_hex(*token));
    // Once the prefix is seen there is no way back to the sign-in: a wrong token is refused.
    if (!s->executeStep())
        throw lib::Fehler(401, "nicht_angemeldet", "Bitte anmelden.");
    const std::string id = s->getColumn(0).getString();
    std::string konto = s->getColumn(1).getString();
    if (!token_oeffnet(s->getColumn(2).getString(), wort))
        throw lib::fehler_verboten();
    db::Anweisung stempel(db.verbindung(), "UPDATE staff_tokens SET zuletzt_at=?1 WHERE id=?2");
    stempel->bind(1, lib::jetzt_text());
    stempel->bind(2, id);
    stempel->exec();
    tx.commit();
    return konto;
}

void token_routen(http::Router& r, const DienstePtr& d) {
    r.route("GET", "/api/v1/verwaltung/staff-tokens", mit(d, tokens_liste));
    r.route("POST", "/api/v1/verwaltung/staff-tokens", mit(d, token_anlegen), konsole::OPTIONEN);
    r.route("DELETE", "/api/v1/verwaltung/staff-tokens/{id}", mit(d, token_widerrufen));
}

} // namespace konsole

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
