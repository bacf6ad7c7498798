// The console's account routes: the audit log list, the account list, locks, roles, two-factor
// reset, e-mail confirmation and rights. Each change and its audit row are one transaction.
#include "verwaltung/konsole.hpp"

#include <nlohmann/json.hpp>

namespace verwaltung {

namespace konsole {

Anrufer staff(const Dienste& d, const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    Anrufer wer = d.anmelden(anfrage, zustand);
    if (wer.rolle != "staff")
        throw lib::fehler_verboten();
    return wer;
}

void staff_oder_recht(const Anrufer& wer, SQLite::Database& verbindung, const char* recht) {
    if (wer.rolle != "staff" && !hat_recht(verbindung, wer.id, recht, ""))
        throw lib::fehler_verboten();
}

std::map<std::string, std::string> abfrage(const http::Anfrage& anfrage,
                                           std::initializer_list<const char*> namen) {
    std::map<std::string, std::string> werte;
    for (auto& [name, wert] : http::abfrage_paare(anfrage.abfrage)) {
        bool bekannt = false;
        for (const char* n : namen)
            bekannt = bekannt || name == n;
        if (!bekannt)
            continue;
        if (!werte.emplace(name, std::move(wert)).second)
            throw lib::TextFehler(
                400, fmt::format("Failed to deserialize query string: duplicate field `{}`", name));
    }
    return werte;
}

nlohmann::json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? nlohmann::json(nullptr) : nlohmann::json(spalte.getString());
}

} // namespace konsole

namespace {

using konsole::DienstePtr;
using nlohmann::json;

// Words of the actions the log shows without `alles`, matched anywhere with exact case.
constexpr std::string_view AUFFAELLIG[] = {
    "falsch",         "fehler",         "abgelehnt",   "gesperrt",   "geloescht",  "recht_",    "not_aus",
    "zurueckgesetzt", "zweifaktor_aus", "staff_token", "maschinen.", "abgelaufen", "rueckfall", "uebernahme"};

constexpr std::string_view RECHTE[] = {"engine.dev", "engine.lokal", "support.konten_lesen",
                                       "support.postausgang_lesen"};

// GET /api/v1/verwaltung/protokoll?alles=true|false
http::Antwort protokoll_liste(const DienstePtr& d, http::Anfrage& anfrage,
                              ereignisse::ServerZustand& zustand) {
    const Anrufer wer = d->anmelden(anfrage, zustand);
    bool alles = false;
    auto parameter = konsole::abfrage(anfrage, {"alles"});
    if (auto it = parameter.find("alles"); it != parameter.end()) {
        if (it->second != "true" && it->second != "false")
            throw lib::TextFehler(400, "Failed to deserialize query string: alles: provided string was not "
                                       "`true` or `false`");
        alles = it->second == "true";
    }
    if (wer.rolle != "staff" && !wer.hauptnutzer)
        throw lib::fehler_verboten();
    json eintraege = json::array();
    auto db = zustand.lesen();
    db::Anweisung s(db.verbindung(),
                    "SELECT ts, wer, aktion, ziel FROM protokoll ORDER BY id DESC LIMIT 2000");
    try {
        while (eintraege.size() < 200 && s->executeStep()) {
            // A row whose columns are not texts where texts belong is skipped.
            if (!s->getColumn(0).isText() || !s->getColumn(2).isText() ||
                !(s->getColumn(1).isText() || s->getColumn(1).isNull()) ||
                !(s->getColumn(3).isText() || s->getColumn(3).isNull()))
                continue;
            const std::string aktion = s->getColumn(2).getString();
            const bool laut = auffaellig(aktion);
            if (!alles && !laut)
                continue;
            eintraege.push_back({{"ts", s->getColumn(0).getString()},
                                 {"wer", konsole::text_oder_null(s->getColumn(1))},
                                 {"aktion", aktion},
                                 {"ziel", konsole::text_oder_null(s->getColumn(3))},
                                 {"auffaellig", laut}});
        }
    } catch (const SQLite::Exception&) {
        // A failure while stepping ends the walk; what was read so far is answered.
    }
    return http::Antwort::json({{"eintraege", std::move(eintraege)}, {"alles", alles}});
}

// GET /api/v1/verwaltung/konten: every account, main user first, then staff, then the others.
http::Antwort konten_liste(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Anrufer wer = d->anmelden(anfrage, zustand);
    json konten = json::array();
    {
        auto db = zustand.lesen();
        konsole::staff_oder_recht(wer, db.verbindung(), "support.konten_lesen");
        db::Anweisung s(
            db.verbindung(),
            "SELECT k.id, k.email, k.anzeigename, k.rolle, k.hauptnutzer, k.totp_geheimnis IS NOT NULL, "
            "k.email_bestaetigt_at, k.gesperrt_at, k.gesperrt_grund, k.erstellt_at, k.herkunft, "
            "(SELECT MAX(g.zuletzt_at) FROM geraete g WHERE g.konto_id = k.id), "
            "(SELECT COUNT(*) FROM geraete g WHERE g.konto_id = k.id), k.not_aus, "
            "k.pool_ohne_einbringen FROM konten k "
            "ORDER BY k.hauptnutzer DESC, k.rolle = 'staff' DESC, k.anzeigename COLLATE NOCASE");
        db::Anweisung r(db.verbindung(),
                        "SELECT recht, ziel FROM konto_rechte WHERE konto_id=?1 ORDER BY recht, ziel");
        while (s->executeStep()) {
            const std::string id = s->getColumn(0).getString();
            json rechte = json::array();
            r->reset();
            r->bind(1, id);
            while (r->executeStep())
                rechte.push_back(
                    {{"recht", r->getColumn(0).getString()}, {"ziel", r->getColumn(1).getString()}});
            konten.push_back({{"id", id},
                              {"email", s->getColumn(1).getString()},
                              {"anzeigename", s->getColumn(2).getString()},
                              {"rolle", s->getColumn(3).getString()},
                              {"hauptnutzer", s->getColumn(4).getInt64() == 1},
                              {"zweifaktor", s->getColumn(5).getInt64() != 0},
                              {"email_bestaetigt", !s->getColumn(6).isNull()},
                              {"gesperrt_at", konsole::text_oder_null(s->getColumn(7))},
                              {"gesperrt_grund", konsole::text_oder_null(s->getColumn(8))},
                              {"erstellt_at", s->getColumn(9).getString()},
                              {"herkunft", s->getColumn(10).getString()},
                              {"zuletzt_at", konsole::text_oder_null(s->getColumn(11))},
                              {"geraete", s->getColumn(12).getInt64()},
                              {"rechte", std::move(rechte)},
                              {"not_aus", s->getColumn(13).getInt64() == 1},
                              {"pool_service", s->getColumn(14).getInt64() == 1}});
        }
    }
    // The allowances measure every account's use; each account takes the lock on its own, so that
    // a long list never holds the one connection for the whole answer.
    for (auto& k : konten) {
        const std::string id = k["id"];
        auto db = zustand.lesen();
        json pools = json::array();
        for (const auto& anbieter : d->pool_anbieter(db)) {
            json f = d->freigabe(db, id, anbieter);
            if (!f.is_null())
                pools.push_back(std::move(f));
        }
        k["pools"] = std::move(pools);
        k["pool_zugang"] = d->pool_zugang(db, id);
    }
    return http::Antwort::json({{"konten", std::move(konten)}});
}

http::Antwort ok() {
    return http::Antwort::json({{"ok", true}});
}

// POST …/konten/{id}/sperren {"grund"}: the account is locked and all its sessions end.
http::Antwort sperren(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string id = anfrage.param("id");
    const json k = http::satz_lesen(anfrage, "Grund", {{"grund", http::Art::text, http::Pflicht::optional}});
    const std::optional<std::string> grund = lib::text_feld_opt(k, "grund");
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    const auto [rolle, hauptnutzer] = ziel_konto(db.verbindung(), id);
    if (hauptnutzer || id == wer.id)
        throw lib::Fehler(403, "nicht_sperrbar", "Dieses Konto kann nicht gesperrt werden.");
    const std::string jetzt = lib::jetzt_text();
    {
        db::Anweisung s(db.verbindung(),
                        "UPDATE konten SET gesperrt_at=?1, gesperrt_grund=?2, geaendert_at=?1 WHERE id=?3");
        s->bind(1, jetzt);
        db::binden(*s, 2, grund);
        s->bind(3, id);
        s->exec();
    }
    {
        db::Anweisung s(db.verbindung(), "DELETE FROM sitzungen WHERE konto_id=?1");
        s->bind(1, id);
        s->exec();
    }
    protokollieren(db.verbindung(), id, wer.id, "gesperrt", std::nullopt, std::nullopt);
    tx.commit();
    return ok();
}

// A change of the account by one statement (?1 the time, ?2 the account) and its audit row.
http::Antwort konto_aendern(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                            const char* sql, const char* aktion) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string id = anfrage.param("id");
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    ziel_konto(db.verbindung(), id);
    db::Anweisung s(db.verbindung(), sql);
    s->bind(1, lib::jetzt_text());
    s->bind(2, id);
    s->exec();
    protokollieren(db.verbindung(), id, wer.id, aktion, std::nullopt, std::nullopt);
    tx.commit();
    return ok();
}

// POST …/konten/{id}/freigeben
http::Antwort freigeben(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    return konto_aendern(
        d, anfrage, zustand,
        "UPDATE konten SET gesperrt_at=NULL, gesperrt_grund=NULL, geaendert_at=?1 WHERE id=?2",
        "freigegeben");
}

// PUT …/konten/{id}/rolle {"rolle"}: staff is given and taken by the main user only; the support
// rights follow the role.
http::Antwort rolle_setzen(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string id = anfrage.param("id");
    const std::string neu = lib::text_feld(
        http::satz_lesen(anfrage, "Rolle", {{"rolle", http::Art::text, http::Pflicht::ja}}), "rolle");
    if (neu != "mitglied" && neu != "support" && neu != "staff")
        throw lib::fehler_ungueltig("rolle_ungueltig", "Rolle: staff, mitglied oder support.");
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    const auto [alt, hauptnutzer] = ziel_konto(db.verbindung(), id);
    if (hauptnutzer)
        throw lib::Fehler(403, "hauptnutzer_fest", "Die Rolle des Hauptnutzers bleibt Staff.");
    if (neu == "staff" && zustand.konfig().art == "extern")
        throw lib::Fehler(403, "extern_kein_staff",
                          "Auf einem eigenen Server (Extern) gibt es keinen weiteren Staff.");
    if ((neu == "staff" || alt == "staff") && !wer.hauptnutzer)
        throw lib::Fehler(403, "nur_hauptnutzer", "Staff vergibt und entzieht nur der Hauptnutzer.");
    {
        db::Anweisung s(db.verbindung(), "UPDATE konten SET rolle=?1, geaendert_at=?2 WHERE id=?3");
        s->bind(1, neu);
        s->bind(2, lib::jetzt_text());
        s->bind(3, id);
        s->exec();
    }
    if (neu == "support") {
        for (const char* recht : {"support.konten_lesen", "support.postausgang_lesen"}) {
            db::Anweisung s(db.verbindung(),
                            "INSERT OR IGNORE INTO konto_rechte(konto_id, recht, ziel, erteilt_von, "
                            "erteilt_at) VALUES (?1, ?2, '', ?3, ?4)");
            s->bind(1, id);
            s->bind(2, recht);
            s->bind(3, wer.id);
            s->bind(4, lib::jetzt_text());
            s->exec();
        }
    } else if (alt == "support") {
        db::Anweisung s(db.verbindung(),
                        "DELETE FROM konto_rechte WHERE konto_id=?1 AND recht LIKE 'support.%'");
        s->bind(1, id);
        s->exec();
    }
    if (alt == "staff" && neu != "staff") {
        db::Anweisung s(db.verbindung(), "DELETE FROM sitzungen WHERE konto_id=?1");
        s->bind(1, id);
        s->exec();
    }
    protokollieren(db.verbindung(), id, wer.id, "rolle:" + alt + "->" + neu, std::nullopt, std::nullopt);
    tx.commit();
    return ok();
}

// POST …/konten/{id}/zweifaktor-zuruecksetzen: both secrets and the backup codes go; sessions stay.
http::Antwort zweifaktor_zuruecksetzen(const DienstePtr& d, http::Anfrage& anfrage,
                                       ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string id = anfrage.param("id");
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    const auto [rolle, hauptnutzer] = ziel_konto(db.verbindung(), id);
    if (hauptnutzer && !wer.hauptnutzer)
        throw lib::fehler_verboten();
    {
        db::Anweisung s(db.verbindung(),
                        "UPDATE konten SET totp_geheimnis=NULL, totp_neu=NULL, geaendert_at=?1 WHERE id=?2");
        s->bind(1, lib::jetzt_text());
        s->bind(2, id);
        s->exec();
    }
    {
        db::Anweisung s(db.verbindung(), "DELETE FROM ersatz_codes WHERE konto_id=?1");
        s->bind(1, id);
        s->exec();
    }
    protokollieren(db.verbindung(), id, wer.id, "zweifaktor_zurueckgesetzt", std::nullopt, std::nullopt);
    tx.commit();
    return ok();
}

// POST …/konten/{id}/email-bestaetigen: an earlier confirmation time stays.
http::Antwort email_bestaetigen(const DienstePtr& d, http::Anfrage& anfrage,
                                ereignisse::ServerZustand& zustand) {
    return konto_aendern(
        d, anfrage, zustand,
        "UPDATE konten SET email_bestaetigt_at=COALESCE(email_bestaetigt_at, ?1) WHERE id=?2",
        "email_von_staff_bestaetigt");
}

struct RechtAnfrage {
    std::string recht;
    std::string ziel;
};

// The body {"recht", "ziel"} with the name checked against the catalogue; the engine rights are
// the owner's alone.
RechtAnfrage recht_lesen(const Anrufer& wer, const http::Anfrage& anfrage) {
    const json k = http::satz_lesen(anfrage, "Recht",
                                    {{"recht", http::Art::text, http::Pflicht::ja},
                                     {"ziel", http::Art::text, http::Pflicht::vorgabe, ""}});
    RechtAnfrage r{lib::text_feld(k, "recht"), lib::trimmen_unicode(lib::text_feld(k, "ziel"))};
    if (!recht_bekannt(r.recht))
        throw lib::fehler_ungueltig("recht_unbekannt", "Dieses Recht gibt es nicht.");
    if (r.recht.starts_with("engine.") && !(wer.rolle == "staff" && wer.hauptnutzer))
        throw lib::fehler_verboten();
    return r;
}

// POST …/konten/{id}/rechte {"recht", "ziel"}: a right already held keeps its first giver.
http::Antwort recht_geben(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string id = anfrage.param("id");
    const RechtAnfrage r = recht_lesen(wer, anfrage);
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    ziel_konto(db.verbindung(), id);
    db::Anweisung s(db.verbindung(), "INSERT OR IGNORE INTO konto_rechte(konto_id, recht, ziel, erteilt_von, "
                                     "erteilt_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    s->bind(1, id);
    s->bind(2, r.recht);
    s->bind(3, r.ziel);
    s->bind(4, wer.id);
    s->bind(5, lib::jetzt_text());
    s->exec();
    protokollieren(db.verbindung(), id, wer.id, "recht_gegeben", r.recht, std::nullopt);
    tx.commit();
    return ok();
}

// POST …/konten/{id}/rechte/entziehen {"recht", "ziel"}: only the row of exactly that target goes.
http::Antwort recht_entziehen(const DienstePtr& d, http::Anfrage& anfrage,
                              ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string id = anfrage.param("id");
    const RechtAnfrage r = recht_lesen(wer, anfrage);
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    db::Anweisung s(db.verbindung(), "DELETE FROM konto_rechte WHERE konto_id=?1 AND recht=?2 AND ziel=?3");
    s->bind(1, id);
    s->bind(2, r.recht);
    s->bind(3, r.ziel);
    if (s->exec() == 0)
        throw lib::fehler_nicht_gefunden();
    protokollieren(db.verbindung(), id, wer.id, "recht_entzogen", r.recht, std::nullopt);
    tx.commit();
    return ok();
}

} // namespace

bool auffaellig(std::string_view aktion) {
    for (auto wort : AUFFAELLIG)
        if (aktion.find(wort) != std::string_view::npos)
            return true;
    return false;
}

bool recht_bekannt(std::string_view recht) {
    for (auto r : RECHTE)
        if (recht == r)
            return true;
    return false;
}

std::pair<std::string, bool> ziel_konto(SQLite::Database& verbindung, const std::string& konto_id) {
    db::Anweisung s(verbindung, "SELECT rolle, hauptnutzer FROM konten WHERE id=?1");
    s->bind(1, konto_id);
    if (!s->executeStep())
        throw lib::fehler_nicht_gefunden();
    return {s->getColumn(0).getString(), s->getColumn(1).getInt64() == 1};
}

namespace konsole {

void konten_routen(http::Router& r, const DienstePtr& d) {
    r.route("GET", "/api/v1/verwaltung/konten", mit(d, konten_liste));
    r.route("GET", "/api/v1/verwaltung/protokoll", mit(d, protokoll_liste));
    r.route("POST", "/api/v1/verwaltung/konten/{id}/sperren", mit(d, sperren), konsole::OPTIONEN);
    r.route("POST", "/api/v1/verwaltung/konten/{id}/freigeben", mit(d, freigeben), konsole::OPTIONEN);
    r.route("PUT", "/api/v1/verwaltung/konten/{id}/rolle", mit(d, rolle_setzen), konsole::OPTIONEN);
    r.route("POST", "/api/v1/verwaltung/konten/{id}/rechte", mit(d, recht_geben), konsole::OPTIONEN);
    r.route("POST", "/api/v1/verwaltung/konten/{id}/rechte/entziehen", mit(d, recht_entziehen),
            konsole::OPTIONEN);
    r.route("POST", "/api/v1/verwaltung/konten/{id}/zweifaktor-zuruecksetzen",
            mit(d, zweifaktor_zuruecksetzen), konsole::OPTIONEN);
    r.route("POST", "/api/v1/verwaltung/konten/{id}/email-bestaetigen", mit(d, email_bestaetigen),
            konsole::OPTIONEN);
}

} // namespace konsole

} // namespace verwaltung

namespace verwaltung {

http::Router router(Dienste dienste) {
    const auto d = std::make_shared<const Dienste>(std::move(dienste));
    http::Router r;
    konsole::konten_routen(r, d);
    konsole::pool_routen(r, d);
    konsole::token_routen(r, d);
    konsole::zugang_routen(r, d);
    return r;
}

} // namespace verwaltung
