#include "zugang/passkey.hpp"

#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/sitzung.hpp"
#include "zugang/webauthn.hpp"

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

// ---------------------------------------------------------------- routes

namespace {

lib::Fehler beim_anlegen(std::string text) {
    return lib::Fehler(400, "passkey", std::move(text));
}
lib::Fehler beim_anmelden(std::string text) {
    return lib::Fehler(401, "passkey_falsch", std::move(text));
}
constexpr const char* ABGELAUFEN = "Anfrage abgelaufen. Bitte noch einmal.";

template <class T> T oder_fehler(std::variant<T, Fehltext> wert, lib::Fehler (*fehler)(std::string)) {
    if (auto* f = std::get_if<Fehltext>(&wert))
        throw fehler(std::move(f->text));
    return std::move(std::get<T>(wert));
}

std::string ohne_gleich(std::string text) {
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

http::Antwort liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto db = zustand.db();
    return http::Antwort::json({{"passkeys", liste_lesen(db.verbindung(), a.konto.id)}});
}

http::Antwort loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto db = zustand.db();
    SQLite::Statement s(db.verbindung(), "DELETE FROM passkeys WHERE id=?1 AND konto_id=?2");
    s.bind(1, anfrage.param("id"));
    s.bind(2, a.konto.id);
    if (s.exec() == 0)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json({{"ok", true}});
}

http::Antwort anlegen_start(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto [rp_id, herkunft] = rp_aus_anfrage(anfrage, zustand.konfig());
    std::vector<std::string> ids;
    {
        auto db = zustand.db();
        ids = ids_lesen(db.verbindung(), a.konto.id);
    }
    std::string challenge = herausforderung_neu("anlegen", a.konto.id, "konto:" + a.konto.id);
    nlohmann::ordered_json ausschluss = nlohmann::ordered_json::array();
    for (const auto& id : ids)
        ausschluss.push_back({{"type", "public-key"}, {"id", id}});
    nlohmann::ordered_json j{
        {"challenge", challenge},
        {"rp", {{"id", rp_id}, {"name", "Zelta OS"}}},
        {"user", {{"id", b64url(a.konto.id)}, {"name", a.konto.email}, {"displayName", a.konto.anzeigename}}},
        {"pubKeyCredParams", nlohmann::ordered_json::array({{{"type", "public-key"}, {"alg", -7}}})},
        {"authenticatorSelection", {{"residentKey", "required"}, {"userVerification", "preferred"}}},
        {"attestation", "none"},
        {"timeout", 120000},
        {"excludeCredentials", std::move(ausschluss)}};
    return http::Antwort::json(nlohmann::json::parse(j.dump()));
}

http::Antwort anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    Neu neu = neu_lesen(http::json_koerper(anfrage));
    auto [rp_id, herkunft] = rp_aus_anfrage(anfrage, zustand.konfig());
    std::string client = b64_lesen(neu.client_data_json);
    std::string challenge =
        oder_fehler(client_daten_pruefen(client, "webauthn.create", herkunft), beim_anlegen);
    Genommen genommen = herausforderung_nehmen(challenge, "anlegen");
    if (!genommen.gueltig || genommen.konto_id != a.konto.id)
        throw beim_anlegen(ABGELAUFEN);
    std::string attestierung = b64_lesen(neu.attestation_object);
    auto gelesen = cbor_lesen(attestierung, 0);
    if (auto* f = std::get_if<std::string>(&gelesen))
        throw beim_anlegen(*f);
    const CborWert* auth_bytes = cbor_feld(std::get<0>(gelesen).first, std::string_view("authData"));
    if (!auth_bytes || auth_bytes->art != CborWert::Art::bytes)
        throw beim_anlegen("authData fehlt");
    AuthDaten auth = oder_fehler(auth_daten_lesen(auth_bytes->daten, rp_id), beim_anlegen);
    auto [kennung, stelle] = oder_fehler(kennung_lesen(auth), beim_anlegen);
    std::string id = b64url(kennung);
    if (id != ohne_gleich(neu.id))
        throw beim_anlegen("Kennung passt nicht");
    std::string punkt = oder_fehler(cose_schluessel_lesen(auth.rest, stelle), beim_anlegen);
    std::string name = "Passkey";
    if (neu.name && !lib::trimmen_unicode(*neu.name).empty())
        name = lib::zeichen_anfang(*neu.name, 60);

    auto db = zustand.db();
    auto& v = db.verbindung();
    db::Transaktion tx(v);
    SQLite::Statement s(v,
                        "INSERT INTO passkeys(id, konto_id, schluessel, zaehler, name, erstellt_at) VALUES "
                        "(?1, ?2, ?3, ?4, ?5, ?6)");
    s.bind(1, id);
    s.bind(2, a.konto.id);
    s.bind(3, schluessel_text(punkt));
    s.bind(4, static_cast<int64_t>(auth.zaehler));
    s.bind(5, name);
    s.bind(6, lib::jetzt_text());
    s.exec();
    verwaltung::protokollieren(v, a.konto.id, a.konto.id, "passkey_neu", name, std::nullopt);
    tx.commit();
    return http::Antwort::json({{"ok", true}, {"id", id}, {"name", name}});
}

http::Antwort anmelden_start(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto [rp_id, herkunft] = rp_aus_anfrage(anfrage, zustand.konfig());
    std::string challenge =
        herausforderung_neu("anmelden", std::nullopt, "ip:" + anmeldung::client_ip(anfrage));
    return http::Antwort::json({{"challenge", challenge},
                                {"rpId", rp_id},
                                {"timeout", 120000},
                                {"userVerification", "preferred"},
                                {"allowCredentials", nlohmann::json::array()}});
}

http::Antwort mit_passkey_anmelden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                                   const anmeldung::Kontoansicht& ansicht) {
    Beweis beweis = beweis_lesen(http::json_koerper(anfrage));
    auto [rp_id, herkunft] = rp_aus_anfrage(anfrage, zustand.konfig());
    std::string ip = anmeldung::client_ip(anfrage);
    std::string client = b64_lesen(beweis.client_data_json);
    std::string challenge =
        oder_fehler(client_daten_pruefen(client, "webauthn.get", herkunft), beim_anmelden);
    if (!herausforderung_nehmen(challenge, "anmelden").gueltig)
        throw beim_anmelden(ABGELAUFEN);
    std::string id = ohne_gleich(beweis.id);

    auto db = zustand.db();
    auto& v = db.verbindung();
    std::string konto_id, gespeichert;
    int64_t zaehler_alt = 0;
    {
        SQLite::Statement s(v, "SELECT konto_id, schluessel, zaehler FROM passkeys WHERE id=?1");
        s.bind(1, id);
        if (!s.executeStep())
            throw beim_anmelden("Dieser Passkey ist hier nicht bekannt.");
        konto_id = text_spalte(s.getColumn(0));
        gespeichert = text_spalte(s.getColumn(1));
        zaehler_alt = s.getColumn(2).getInt64();
    }
    std::string auth_bytes = b64_lesen(beweis.authenticator_data);
    AuthDaten auth = oder_fehler(auth_daten_lesen(auth_bytes, rp_id), beim_anmelden);
    auto schluessel = schluessel_laden(gespeichert);
    if (!schluessel)
        throw beim_anmelden("Schlüssel kaputt");
    std::string signatur = b64_lesen(beweis.signature);
    switch (signatur_pruefen(schluessel->get(), auth_bytes, client, signatur)) {
    case Signatur::kaputt:
        throw beim_anmelden("Signatur ungültig");
    case Signatur::passt_nicht:
        verwaltung::protokollieren(v, konto_id, std::nullopt, "passkey_falsch", std::nullopt, ip);
        throw beim_anmelden("Signatur passt nicht.");
    case Signatur::gueltig:
        break;
    }
    if (auth.zaehler != 0 && zaehler_alt >= static_cast<int64_t>(auth.zaehler))
        throw beim_anmelden("Passkey wurde kopiert (Zähler). Bitte neu anlegen.");
    {
        SQLite::Statement s(v, "SELECT gesperrt_at FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (!s.executeStep())
            throw lib::datenbank_fehler("konten: Zeile fehlt");
        if (!s.getColumn(0).isNull())
            throw lib::Fehler(403, "gesperrt", "Dieses Konto ist gesperrt.");
    }
    db::Transaktion tx(v);
    {
        SQLite::Statement s(v, "UPDATE passkeys SET zaehler=?1, zuletzt_at=?2 WHERE id=?3");
        s.bind(1, static_cast<int64_t>(auth.zaehler));
        s.bind(2, lib::jetzt_text());
        s.bind(3, id);
        s.exec();
    }
    auto antwort = anmeldung::anmeldung_abschliessen(v, zustand, ansicht, konto_id, beweis.geraet, ip);
    tx.commit();
    return antwort;
}

} // namespace

http::Router routen(anmeldung::Kontoansicht ansicht) {
    http::Router r;
    r.route("GET", "/api/v1/passkeys", liste);
    r.route("DELETE", "/api/v1/passkeys/{id}", loeschen);
    r.route("POST", "/api/v1/passkeys/anlegen/start", anlegen_start);
    r.route("POST", "/api/v1/passkeys/anlegen", anlegen);
    r.route("POST", "/api/v1/passkeys/anmelden/start", anmelden_start);
    r.route("POST", "/api/v1/passkeys/anmelden",
            [ansicht = std::move(ansicht)](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                return mit_passkey_anmelden(anfrage, zustand, ansicht);
            });
    return r;
}

} // namespace passkey
