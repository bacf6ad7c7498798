// The alarm clock: wakes the owner's idle Main at an interval to look over the running work.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/zeitplaene.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <charconv>
#include <cstdio>

namespace laufzeit {

using nlohmann::json;

namespace {

constexpr const char* WECKER_TEXT = "[Agenten-Kanal – Wecker]: Wecker: Laeufe pruefen";

std::optional<std::string> lesen(SQLite::Database& v, const std::string& schluessel) {
    try {
        return db::einstellung_lesen(v, schluessel);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A signed decimal with an optional "+" or "-".
std::optional<int64_t> ganzzahl(std::string_view t) {
    if (t.starts_with('+'))
        t.remove_prefix(1);
    int64_t wert = 0;
    const auto [ende, fehler] = std::from_chars(t.data(), t.data() + t.size(), wert);
    if (t.empty() || fehler != std::errc() || ende != t.data() + t.size())
        return std::nullopt;
    return wert;
}

json antwort_objekt(const WeckerEinstellung& e) {
    return {{"abstand_min", e.abstand_min}, {"an", e.an}};
}

// The same owner test as the alarm job's choice of Main: main user and staff.
void owner_pruefen(ereignisse::ServerZustand& zustand, const Kennung& wer) {
    bool owner;
    {
        auto db = zustand.db();
        owner = ist_owner(db.verbindung(), wer.konto_id);
    }
    if (!owner)
        throw lib::Fehler(403, "nur_hauptnutzer", "Das darf nur der Hauptnutzer.");
}

// GET /api/v1/laufzeit/wecker
http::Antwort wecker_anzeigen(const Dienste& dienste, http::Anfrage& anfrage,
                              ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    owner_pruefen(zustand, wer);
    auto db = zustand.db();
    return http::Antwort::json(antwort_objekt(wecker_einstellung_lesen(db.verbindung())));
}

// PUT /api/v1/laufzeit/wecker
http::Antwort wecker_setzen(const Dienste& dienste, http::Anfrage& anfrage,
                            ereignisse::ServerZustand& zustand) {
    const Kennung wer = dienste.anmelden(anfrage, zustand);
    const json k = lib::record_lesen(http::json_koerper(anfrage), {"an", "abstand_min"});
    const auto an = lib::wahr_feld_opt(k, "an");
    const auto abstand = lib::zahl_feld_opt(k, "abstand_min");
    owner_pruefen(zustand, wer);
    if (abstand && (*abstand < 1 || *abstand > 240))
        throw lib::fehler_ungueltig("abstand_ungueltig",
                                    "Der Abstand muss zwischen 1 und 240 Minuten liegen.");
    auto db = zustand.db();
    try {
        if (an)
            db::einstellung_setzen(db.verbindung(), "wecker.an", *an ? "1" : "0");
        if (abstand)
            db::einstellung_setzen(db.verbindung(), "wecker.abstand_min", std::to_string(*abstand));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    verwaltung::protokollieren(db.verbindung(), std::nullopt, wer.konto_id, "wecker_einstellung",
                               std::nullopt, std::nullopt);
    return http::Antwort::json(antwort_objekt(wecker_einstellung_lesen(db.verbindung())));
}

} // namespace

WeckerEinstellung wecker_einstellung_lesen(SQLite::Database& verbindung) {
    WeckerEinstellung e;
    const auto an = lesen(verbindung, "wecker.an");
    e.an = !(an && *an == "0");
    if (const auto abstand = lesen(verbindung, "wecker.abstand_min"))
        if (const auto n = ganzzahl(lib::trimmen_unicode(*abstand)); n && *n >= 1 && *n <= 240)
            e.abstand_min = *n;
    return e;
}

bool wecker_aktivitaet_seit(SQLite::Database& verbindung, const std::string& konto_id,
                            const std::string& main_chat_id, int64_t letzter_ms) {
    try {
        SQLite::Statement s(
            verbindung,
            "SELECT EXISTS(SELECT 1 FROM nachrichten n JOIN chats c ON c.id=n.chat_id WHERE "
            "c.konto_id=?1 AND n.chat_id<>?2 AND c.titel NOT LIKE 'lokal ·%' AND n.rolle='ki' AND "
            "n.zustand IN ('fertig','fehler','abgebrochen') AND n.ts>?4 AND julianday(n.ts) + "
            "IFNULL(n.dauer_ms,0)/86400000.0 > julianday(?3))");
        s.bind(1, konto_id);
        s.bind(2, main_chat_id);
        s.bind(3, lib::zeit_text_aus_ms(letzter_ms));
        s.bind(4, lib::zeit_text_aus_ms(letzter_ms - 86'400'000));
        return !s.executeStep() || s.getColumn(0).getInt() != 0;
    } catch (const std::exception&) {
        return true;
    }
}

bool wecker_pruefen(ereignisse::ServerZustand& zustand, const Dienste& dienste, int64_t jetzt_ms) {
    std::string konto_id, main_id, chat_id;
    WeckerEinstellung einstellung;
    std::optional<int64_t> letzter;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT a.konto_id, a.id, a.chat_id FROM agenten a JOIN konten k ON k.id=a.konto_id WHERE "
                   "a.art='manager' AND COALESCE(a.eltern_id,'')='' AND k.hauptnutzer=1 AND k.rolle='staff' "
                   "ORDER BY (a.name='Main' AND a.projekt_id IS NULL) DESC, a.erstellt_at, a.rowid LIMIT 1");
        const bool da = s.executeStep();
        if (da) {
            konto_id = s.getColumn(0).getString();
            main_id = s.getColumn(1).getString();
            chat_id = s.getColumn(2).getString();
        }
        s.reset();
        if (!da)
            return false;
        einstellung = wecker_einstellung_lesen(db.verbindung());
        if (const auto t = lesen(db.verbindung(), "wecker.letzter"))
            letzter = lib::rfc3339_ms(*t);
        auto& o = db.sql("SELECT EXISTS(SELECT 1 FROM aufgaben WHERE agent_id=?1 AND zustand IN "
                         "('laeuft','wartet','braucht_dich'))");
        o.bind(1, main_id);
        const bool offen = !o.executeStep() || o.getColumn(0).getInt() != 0;
        o.reset();
        if (offen)
            return false;
    } catch (const std::exception&) {
        return false;
    }
    bool laeuft = false;
    {
        auto register_ = zustand.laeufe->sperren();
        laeuft = register_->count(chat_id) > 0;
    }
    if (!einstellung.an || laeuft)
        return false;
    if (letzter) {
        const int64_t abstand_ms = std::max<int64_t>(einstellung.abstand_min, 1) * 60'000;
        const int64_t vergangen = jetzt_ms - *letzter;
        if (vergangen < abstand_ms)
            return false;
        if (vergangen / 1000 <= 3599) {
            bool aktiv;
            {
                auto db = zustand.db();
                aktiv = wecker_aktivitaet_seit(db.verbindung(), konto_id, chat_id, *letzter);
            }
            if (!aktiv)
                return false;
        }
    }
    try {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "wecker.letzter", lib::zeit_text_aus_ms(jetzt_ms));
    } catch (const std::exception&) {
    }
    const auto ergebnis =
        agent_mit_nachricht_starten(zustand, dienste, konto_id, main_id, "Main", {WECKER_TEXT});
    if (ergebnis.index() == 1) {
        std::fprintf(stderr, "wecker: %s\n", std::get<1>(ergebnis).c_str());
        return false;
    }
    return true;
}

void wecker_routen(http::Router& r, std::shared_ptr<const Dienste> d) {
    r.route("GET", "/api/v1/laufzeit/wecker",
            [d](http::Anfrage& a, ereignisse::ServerZustand& z) { return wecker_anzeigen(*d, a, z); });
    r.route("PUT", "/api/v1/laufzeit/wecker",
            [d](http::Anfrage& a, ereignisse::ServerZustand& z) { return wecker_setzen(*d, a, z); });
}

} // namespace laufzeit
