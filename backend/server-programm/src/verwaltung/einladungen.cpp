// Invitations with one-time codes, the mail outbox view and the registration rule of the console.
#include "verwaltung/konsole.hpp"

#include "sprache/sprache.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace verwaltung {

namespace {

using konsole::DienstePtr;
using nlohmann::json;

// GET /api/v1/verwaltung/einladungen: the newest 100.
http::Antwort einladungen_liste(const DienstePtr& d, http::Anfrage& anfrage,
                                ereignisse::ServerZustand& zustand) {
    konsole::staff(*d, anfrage, zustand);
    json liste = json::array();
    auto db = zustand.lesen();
    db::Anweisung s(db.verbindung(),
                    "SELECT e.id, e.email, e.erstellt_at, e.ablauf_at, e.eingeloest_at, k.anzeigename "
                    "FROM einladungen e LEFT JOIN konten k ON k.id=e.eingeloest_von "
                    "ORDER BY e.erstellt_at DESC LIMIT 100");
    while (s->executeStep())
        liste.push_back({{"id", s->getColumn(0).getString()},
                         {"email", konsole::text_oder_null(s->getColumn(1))},
                         {"erstellt_at", s->getColumn(2).getString()},
                         {"ablauf_at", s->getColumn(3).getString()},
                         {"eingeloest_at", konsole::text_oder_null(s->getColumn(4))},
                         {"eingeloest_von", konsole::text_oder_null(s->getColumn(5))}});
    return http::Antwort::json({{"einladungen", std::move(liste)}});
}

// POST /api/v1/verwaltung/einladungen {"email", "tage"}: 1 to 60 days (7 without); with an address
// the invitation mail is queued in the same transaction as the row.
http::Antwort einladung_anlegen(const DienstePtr& d, http::Anfrage& anfrage,
                                ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const json k = http::satz_lesen(anfrage, "EinladungNeu",
                                    {{"email", http::Art::text, http::Pflicht::optional},
                                     {"tage", http::Art::ganzzahl, http::Pflicht::optional}});
    const std::optional<std::string> email_roh = lib::text_feld_opt(k, "email");
    const int64_t tage = std::clamp<int64_t>(lib::zahl_feld_opt(k, "tage").value_or(7), 1, 60);
    const std::string code = lib::zufall_kennung(10);
    std::optional<std::string> email;
    if (email_roh) {
        std::string e = lib::trimmen_unicode(*email_roh);
        if (!e.empty())
            email = std::move(e);
    }
    {
        auto db = zustand.db();
        db::Transaktion tx(db.verbindung());
        const std::string jetzt = lib::jetzt_text();
        db::Anweisung s(db.verbindung(),
                        "INSERT INTO einladungen(id, code_hash, email, erstellt_von, erstellt_at, ablauf_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        s->bind(1, lib::zufall_kennung(8));
        s->bind(2, lib::sha256_hex(code));
        db::binden(*s, 3, email);
        s->bind(4, wer.id);
        s->bind(5, jetzt);
        s->bind(6, lib::zeitpunkt_in_sekunden(tage * 86400));
        s->exec();
        if (email)
            d->mail_einreihen(db.verbindung(), *email, sprache::text(wer.sprache, "mail.einladung_betreff"),
                              sprache::text(wer.sprache, "mail.einladung_text", {{"code", code}}), code);
        tx.commit();
    }
    return http::Antwort::json({{"code", code}, {"pfad", "/einladung/" + code}, {"tage", tage}}, 201);
}

// GET /api/v1/verwaltung/postausgang: the newest 200 mails. Only the main user sees the one-time
// codes in them; for everyone else they are masked, also in mails not yet sent.
http::Antwort postausgang_liste(const DienstePtr& d, http::Anfrage& anfrage,
                                ereignisse::ServerZustand& zustand) {
    const Anrufer wer = d->anmelden(anfrage, zustand);
    json mails = json::array();
    auto db = zustand.lesen();
    konsole::staff_oder_recht(wer, db.verbindung(), "support.postausgang_lesen");
    db::Anweisung s(db.verbindung(),
                    "SELECT id, an, betreff, text, erstellt_at, gesendet_at, code FROM postausgang "
                    "ORDER BY id DESC LIMIT 200");
    while (s->executeStep()) {
        std::optional<std::string> code;
        if (!wer.hauptnutzer)
            code = db::optional_text(s->getColumn(6));
        mails.push_back({{"id", s->getColumn(0).getInt64()},
                         {"an", s->getColumn(1).getString()},
                         {"betreff", lib::code_maskieren(s->getColumn(2).getString(), code)},
                         {"text", lib::code_maskieren(s->getColumn(3).getString(), code)},
                         {"erstellt_at", s->getColumn(4).getString()},
                         {"gesendet_at", konsole::text_oder_null(s->getColumn(5))}});
    }
    return http::Antwort::json({{"mails", std::move(mails)}});
}

// GET /api/v1/verwaltung/regeln: "einladung" when nothing is set.
http::Antwort regeln_lesen(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    konsole::staff(*d, anfrage, zustand);
    std::string regel = "einladung";
    {
        auto db = zustand.lesen();
        try {
            regel = db::einstellung_lesen(db.verbindung(), "registrieren").value_or(regel);
        } catch (const SQLite::Exception&) {
        }
    }
    return http::Antwort::json({{"registrieren", regel}});
}

// PUT /api/v1/verwaltung/regeln {"registrieren": "offen" | "einladung" | "zu"}
http::Antwort regeln_setzen(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string regel = lib::text_feld(
        http::satz_lesen(anfrage, "Regeln", {{"registrieren", http::Art::text, http::Pflicht::ja}}),
        "registrieren");
    if (regel != "offen" && regel != "einladung" && regel != "zu")
        throw lib::fehler_ungueltig("regel_ungueltig", "Konto anlegen: offen, einladung oder zu.");
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    db::einstellung_setzen(db.verbindung(), "registrieren", regel);
    protokollieren(db.verbindung(), std::nullopt, wer.id, "regel_registrieren", regel, std::nullopt);
    tx.commit();
    return http::Antwort::json({{"ok", true}, {"registrieren", regel}});
}

} // namespace

namespace konsole {

void zugang_routen(http::Router& r, const DienstePtr& d) {
    r.route("GET", "/api/v1/verwaltung/einladungen", mit(d, einladungen_liste));
    r.route("POST", "/api/v1/verwaltung/einladungen", mit(d, einladung_anlegen), konsole::OPTIONEN);
    r.route("GET", "/api/v1/verwaltung/postausgang", mit(d, postausgang_liste));
    r.route("GET", "/api/v1/verwaltung/regeln", mit(d, regeln_lesen));
    r.route("PUT", "/api/v1/verwaltung/regeln", mit(d, regeln_setzen), konsole::OPTIONEN);
}

} // namespace konsole

} // namespace verwaltung
