// Public account routes (registration, address confirmation, password reset) and the signed-in
// user's password change and sign-in aliases.
#include "konten/konten.hpp"
#include "konten/post.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace konten {

namespace {

std::string normal(std::string_view text) {
    return lib::klein_unicode(lib::trimmen_unicode(text));
}

lib::Fehler fehler_code_falsch() {
    return lib::Fehler(400, "code_falsch", "Der Code stimmt nicht.");
}

lib::Fehler fehler_passwort_zu_kurz() {
    return lib::Fehler(400, "passwort_zu_kurz", "Das Passwort braucht mindestens 10 Zeichen.");
}

std::optional<std::string> optional_text(const nlohmann::json& j, const char* name) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw lib::TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: Feld „{}“: Text erwartet.", name));
    return it->get<std::string>();
}

std::optional<std::string> konto_von_email(SQLite::Database& v, const std::string& email_norm) {
    SQLite::Statement s(v, "SELECT id FROM konten WHERE email_norm=?1");
    s.bind(1, email_norm);
    if (!s.executeStep())
        return std::nullopt;
    return s.getColumn(0).getString();
}

// Deletes the account's sessions (all, or all but one) and ends their open event streams.
void sitzungen_loeschen(SQLite::Database& v, const std::string& konto_id, const std::string& ausser,
                        std::vector<std::string>& beendet) {
    {
        SQLite::Statement s(v, "SELECT id FROM sitzungen WHERE konto_id=?1 AND id<>?2");
        s.bind(1, konto_id);
        s.bind(2, ausser);
        while (s.executeStep())
            beendet.push_back(s.getColumn(0).getString());
    }
    SQLite::Statement s(v, "DELETE FROM sitzungen WHERE konto_id=?1 AND id<>?2");
    s.bind(1, konto_id);
    s.bind(2, ausser);
    s.exec();
}

bool weiss(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

bool enthaelt_weiss(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto laenge = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < laenge;) {
        UChar32 c;
        U8_NEXT(s, i, laenge, c);
        if (weiss(c))
            return true;
    }
    return false;
}

std::string registrier_regel(SQLite::Database& v, const ereignisse::ServerZustand& zustand) {
    std::string regel = db::einstellung_lesen(v, "registrieren").value_or("einladung");
    if (zustand.konfig().art == "extern" && regel == "offen")
        regel = "einladung";
    return regel;
}

// A code mail to an address is asked for at most three times an hour, and as often from one
// client; the count is the same whether the address has an account, so the answer tells nothing.
void code_anfrage_begrenzen(SQLite::Database& v, const std::string& zweck, const std::string& email_norm,
                            const std::string& ip) {
    anmeldung::anfrage_begrenzen(v, {"mail:" + zweck + ":email:" + email_norm, "mail:" + zweck + ":ip:" + ip},
                                 3, 3600, "Zu viele Anfragen. Bitte in einer Stunde noch einmal versuchen.");
}

// A fresh code of the purpose for the account, mailed in its language.
void code_mailen(SQLite::Database& v, const std::string& konto_id, const std::string& an,
                 const std::string& sprache, const std::string& zweck) {
    std::string code = email_code_anlegen(v, konto_id, zweck);
    MailText mail = code_mail(sprache, zweck, code);
    mail_einreihen(v, an, mail.betreff, mail.text, code);
}

} // namespace

std::optional<std::string> anbieter_erkennen(const std::optional<std::string>& text) {
    static constexpr const char* ANBIETER[] = {"claude",     "openai", "xai",        "gemini",
                                               "openrouter", "engine", "duvavazudi", "lokal"};
    if (!text)
        return std::nullopt;
    for (const char* a : ANBIETER)
        if (*text == a)
            return *text;
    return std::nullopt;
}

bool name_vergeben(SQLite::Database& v, const std::string& norm) {
    SQLite::Statement s(v, "SELECT EXISTS(SELECT 1 FROM konten WHERE email_norm=?1) OR "
                           "EXISTS(SELECT 1 FROM konto_alias WHERE alias_norm=?1)");
    s.bind(1, norm);
    s.executeStep();
    return s.getColumn(0).getInt64() != 0;
}

void passwort_speichern(SQLite::Database& v, const std::string& konto_id, const std::string& hash) {
    SQLite::Statement s(v, "UPDATE konten SET passwort_hash=?1, geaendert_at=?2 WHERE id=?3");
    s.bind(1, hash);
    s.bind(2, lib::jetzt_text());
    s.bind(3, konto_id);
    s.exec();
}

http::Antwort registrieren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    nlohmann::json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    std::string name_roh = lib::text_feld(j, "name");
    std::string email_roh = lib::text_feld(j, "email");
    std::string passwort = lib::text_feld(j, "passwort");
    auto einladung = optional_text(j, "einladung");
    auto sprache_wunsch = optional_text(j, "sprache");
    auto pool_abo = optional_text(j, "pool_abo");

    std::string name = lib::trimmen_unicode(name_roh);
    if (name.empty() || lib::zeichen_zaehlen(name) > 80)
        throw lib::Fehler(400, "name_ungueltig", "Bitte einen Namen (1–80 Zeichen) angeben.");
    if (!email_gueltig(email_roh))
        throw lib::Fehler(400, "email_ungueltig", "Diese E-Mail-Adresse ist ungültig.");
    if (lib::zeichen_zaehlen(passwort) < 10)
        throw fehler_passwort_zu_kurz();
    std::string sprache = sprache_wunsch == "en" ? "en" : "de";
    std::string email = lib::trimmen_unicode(email_roh);
    std::string email_norm = lib::klein_unicode(email);
    std::string ip = anmeldung::client_ip(anfrage);
    // Open registration is bounded per client, before the costly hash. Every try counts, also one
    // that finds the address taken: that answer tells whether an address has an account.
    {
        auto db = zustand.db();
        if (registrier_regel(db.verbindung(), zustand) == "offen")
            anmeldung::anfrage_begrenzen(db.verbindung(), {"registrieren:ip:" + ip}, 5, 3600,
                                         "Zu viele neue Konten von dieser Adresse. Bitte in einer Stunde "
                                         "noch einmal versuchen.");
    }
    // Hashing takes tens of milliseconds: before the lock, on the worker this route runs on.
    std::string hash = passwort::hash_erzeugen(passwort);

    auto db = zustand.db();
    auto& v = db.verbindung();
    db::Transaktion tx(v);
    std::string regel = registrier_regel(v, zustand);
    std::optional<std::string> einladung_id;
    if (regel == "einladung") {
        std::string code = einladung ? lib::trimmen_unicode(*einladung) : std::string();
        if (code.empty())
            throw lib::Fehler(403, "einladung_noetig", "Konto anlegen geht nur mit Einladung.");
        SQLite::Statement s(v,
                            "SELECT id, email FROM einladungen WHERE code_hash=?1 AND eingeloest_at IS NULL "
                            "AND ablauf_at > ?2");
        s.bind(1, lib::sha256_hex(code));
        s.bind(2, lib::jetzt_text());
        if (!s.executeStep())
            throw lib::Fehler(403, "einladung_ungueltig", "Die Einladung ist ungültig oder abgelaufen.");
        einladung_id = s.getColumn(0).getString();
        auto fuer = db::optional_text(s.getColumn(1));
        if (fuer && normal(*fuer) != email_norm)
            throw lib::Fehler(403, "einladung_andere_email",
                              "Diese Einladung gilt für eine andere E-Mail-Adresse.");
    } else if (regel != "offen") {
        throw lib::Fehler(403, "registrieren_zu", "Konto anlegen ist auf diesem Server abgeschaltet.");
    }
    // An address that is another account's sign-in alias would make one sign-in name lead to two
    // accounts.
    if (name_vergeben(v, email_norm))
        throw lib::Fehler(409, "email_vergeben", "Zu dieser E-Mail gibt es schon ein Konto.");

    std::string id = lib::zufall_kennung(12);
    std::string jetzt = lib::jetzt_text();
    {
        SQLite::Statement s(v, "INSERT INTO konten(id, email, email_norm, anzeigename, passwort_hash, rolle, "
                               "hauptnutzer, email_bestaetigt_at, sprache, erstellt_at, geaendert_at) VALUES "
                               "(?1, ?2, ?3, ?4, ?5, 'mitglied', 0, NULL, ?6, ?7, ?7)");
        s.bind(1, id);
        s.bind(2, email);
        s.bind(3, email_norm);
        s.bind(4, name);
        s.bind(5, hash);
        s.bind(6, sprache);
        s.bind(7, jetzt);
        s.exec();
    }
    if (einladung_id) {
        SQLite::Statement s(v, "UPDATE einladungen SET eingeloest_at=?1, eingeloest_von=?2 WHERE id=?3");
        s.bind(1, jetzt);
        s.bind(2, id);
        s.bind(3, *einladung_id);
        s.exec();
    }
    code_mailen(v, id, email, sprache, "bestaetigen");
    if (auto anbieter =
            anbieter_erkennen(pool_abo ? std::optional(lib::trimmen_unicode(*pool_abo)) : std::nullopt))
        db::einstellung_setzen(v, "konto." + id + ".pool_abo", *anbieter);
    verwaltung::protokollieren(v, id, id, "registriert", std::nullopt, ip);
    tx.commit();
    return http::Antwort::json({{"konto_id", id}, {"bestaetigen", true}, {"hauptnutzer", false}}, 201);
}

http::Antwort bestaetigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    nlohmann::json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    std::string email = normal(lib::text_feld(j, "email"));
    std::string code = lib::text_feld(j, "code");
    auto db = zustand.db();
    auto& v = db.verbindung();
    db::Transaktion tx(v);
    auto id = konto_von_email(v, email);
    if (!id)
        throw fehler_code_falsch();
    if (!email_code_pruefen(v, *id, "bestaetigen", code)) {
        tx.commit(); // the wrong try counts
        throw fehler_code_falsch();
    }
    SQLite::Statement s(v, "UPDATE konten SET email_bestaetigt_at=?1, geaendert_at=?1 WHERE id=?2");
    s.bind(1, lib::jetzt_text());
    s.bind(2, *id);
    s.exec();
    tx.commit();
    return http::Antwort::json({{"ok", true}});
}

namespace {

// The reset request and the request for a new confirmation code: a code mail to an account that
// `bedingung` (SQL on konten) admits, and always the same answer.
http::Antwort code_anfordern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                             const std::string& zweck, const char* bedingung) {
    nlohmann::json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    std::string email = normal(lib::text_feld(j, "email"));
    std::string ip = anmeldung::client_ip(anfrage);
    auto db = zustand.db();
    auto& v = db.verbindung();
    code_anfrage_begrenzen(v, zweck, email, ip);
    db::Transaktion tx(v);
    SQLite::Statement s(v, std::string("SELECT id, email, sprache FROM konten WHERE email_norm=?1 AND ") +
                               bedingung);
    s.bind(1, email);
    if (s.executeStep()) {
        std::string id = s.getColumn(0).getString();
        std::string an = s.getColumn(1).getString();
        std::string sprache = s.getColumn(2).getString();
        s.reset();
        code_mailen(v, id, an, sprache, zweck);
    }
    tx.commit();
    return http::Antwort::json({{"ok", true}});
}

} // namespace

http::Antwort passwort_vergessen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    return code_anfordern(anfrage, zustand, "passwort", "gesperrt_at IS NULL");
}

http::Antwort bestaetigen_neu(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    return code_anfordern(anfrage, zustand, "bestaetigen",
                          "gesperrt_at IS NULL AND email_bestaetigt_at IS NULL");
}

http::Antwort passwort_neu(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    nlohmann::json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    std::string email = normal(lib::text_feld(j, "email"));
    std::string code = lib::text_feld(j, "code");
    std::string passwort = lib::text_feld(j, "passwort");
    if (lib::zeichen_zaehlen(passwort) < 10)
        throw fehler_passwort_zu_kurz();
    // The code is checked first: a guess costs no hash. It is spent only together with the new
    // hash, which is made meanwhile without the lock.
    std::string id;
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        db::Transaktion tx(v);
        auto gefunden = konto_von_email(v, email);
        if (!gefunden)
            throw fehler_code_falsch();
        if (!email_code_pruefen(v, *gefunden, "passwort", code, false)) {
            tx.commit(); // the wrong try counts
            throw fehler_code_falsch();
        }
        id = *gefunden;
    }
    std::string hash = passwort::hash_erzeugen(passwort);
    std::vector<std::string> beendet;
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        db::Transaktion tx(v);
        // Another request may have used the code meanwhile.
        if (!email_code_verbrauchen(v, id, "passwort", code))
            throw fehler_code_falsch();
        passwort_speichern(v, id, hash);
        sitzungen_loeschen(v, id, "", beendet);
        verwaltung::protokollieren(v, id, id, "passwort_zurueckgesetzt", std::nullopt, std::nullopt);
        tx.commit();
    }
    if (!beendet.empty())
        zustand.ereignisse->sitzungen_beenden(beendet);
    return http::Antwort::json({{"ok", true}});
}

http::Antwort passwort_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    nlohmann::json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    std::string alt = lib::text_feld(j, "alt");
    std::string neu = lib::text_feld(j, "neu");
    if (lib::zeichen_zaehlen(neu) < 10)
        throw fehler_passwort_zu_kurz();
    std::string gespeichert;
    {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "SELECT passwort_hash FROM konten WHERE id=?1");
        s.bind(1, a.konto.id);
        if (!s.executeStep())
            throw lib::datenbank_fehler("konten: Zeile fehlt");
        gespeichert = s.getColumn(0).getString();
    }
    // Both hashes are computed without the lock; the update then replaces only the hash that was
    // checked, so a change made meanwhile is not overwritten.
    if (passwort::hash_pruefen(alt, gespeichert) == passwort::Pruefung::kein_treffer)
        throw lib::Fehler(400, "passwort_falsch", "Das bisherige Passwort stimmt nicht.");
    std::string hash = passwort::hash_erzeugen(neu);
    std::vector<std::string> beendet;
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        db::Transaktion tx(v);
        SQLite::Statement s(
            v, "UPDATE konten SET passwort_hash=?1, geaendert_at=?2 WHERE id=?3 AND passwort_hash=?4");
        s.bind(1, hash);
        s.bind(2, lib::jetzt_text());
        s.bind(3, a.konto.id);
        s.bind(4, gespeichert);
        if (s.exec() != 1)
            throw lib::Fehler(400, "passwort_falsch", "Das bisherige Passwort stimmt nicht.");
        sitzungen_loeschen(v, a.konto.id, a.sitzung_id, beendet);
        verwaltung::protokollieren(v, a.konto.id, a.konto.id, "passwort_geaendert", std::nullopt,
                                   std::nullopt);
        tx.commit();
    }
    if (!beendet.empty())
        zustand.ereignisse->sitzungen_beenden(beendet);
    return http::Antwort::json({{"ok", true}});
}

http::Antwort aliase_auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto db = zustand.db();
    SQLite::Statement s(db.verbindung(),
                        "SELECT alias_norm FROM konto_alias WHERE konto_id=?1 ORDER BY erstellt_at");
    s.bind(1, a.konto.id);
    nlohmann::json liste = nlohmann::json::array();
    while (s.executeStep())
        liste.push_back(s.getColumn(0).getString());
    return http::Antwort::json({{"alias", std::move(liste)}});
}

http::Antwort alias_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    nlohmann::json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    std::string alias = normal(lib::text_feld(j, "alias"));
    size_t zeichen = lib::zeichen_zaehlen(alias);
    if (zeichen < 3 || zeichen > 60 || enthaelt_weiss(alias))
        throw lib::Fehler(400, "alias_ungueltig", "Anmeldename: 3–60 Zeichen, ohne Leerzeichen.");
    auto db = zustand.db();
    auto& v = db.verbindung();
    db::Transaktion tx(v);
    if (name_vergeben(v, alias))
        throw lib::Fehler(409, "alias_vergeben", "Dieser Anmeldename ist schon vergeben.");
    SQLite::Statement s(v, "INSERT INTO konto_alias(alias_norm, konto_id, erstellt_at) VALUES (?1, ?2, ?3)");
    s.bind(1, alias);
    s.bind(2, a.konto.id);
    s.bind(3, lib::jetzt_text());
    s.exec();
    verwaltung::protokollieren(v, a.konto.id, a.konto.email, "alias_neu", alias, std::nullopt);
    tx.commit();
    return http::Antwort::json({{"alias", alias}}, 201);
}

http::Antwort alias_entfernen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    std::string alias = normal(anfrage.param("alias"));
    auto db = zustand.db();
    SQLite::Statement s(db.verbindung(), "DELETE FROM konto_alias WHERE alias_norm=?1 AND konto_id=?2");
    s.bind(1, alias);
    s.bind(2, a.konto.id);
    if (s.exec() == 0)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json({{"ok", true}});
}

} // namespace konten
