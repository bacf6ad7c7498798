// The money side of an answer: the ledger lines of one model call, the usage a provider reported
// for a subscription, and the cost overview that reads them back.
#include "chats/buchung.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <chrono>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace chats {

void verbrauch_buchen(Sperre& db, const Buchung& b) {
    std::string eigentuemer, anbieter;
    {
        auto& s = db.sql("SELECT konto_id, anbieter FROM abos WHERE id=?1");
        s.bind(1, b.abo_id);
        if (!s.executeStep()) {
            s.reset();
            throw std::runtime_error("Abo " + b.abo_id + " nicht gefunden");
        }
        eigentuemer = s.getColumn(0).getString();
        anbieter = s.getColumn(1).getString();
        s.reset();
    }
    const std::string ts = lib::jetzt_text();
    // The shared free plan is nobody's money: its lines carry no value.
    const int64_t wert = anbieter == "duvavazudi" ? 0 : b.wert_mikro;
    auto zeile = [&](const std::string& konto, const char* art, int64_t betrag) {
        auto& s = db.sql(
            "INSERT INTO buchungen(ts, konto_id, art, betrag_mikro, wert_mikro, abo_id, nutzer_id, "
            "vorgang, anbieter, modell, tokens_ein, tokens_aus, tokens_cache, tokens_cache_neu, "
            "tokens_denk_extra, denk) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
        s.bind(1, ts);
        s.bind(2, konto);
        s.bind(3, art);
        s.bind(4, betrag);
        s.bind(5, wert);
        s.bind(6, b.abo_id);
        s.bind(7, b.nutzer_id);
        s.bind(8, b.vorgang);
        s.bind(9, anbieter);
        db::binden(s, 10, b.modell);
        db::binden(s, 11, b.tokens_ein);
        db::binden(s, 12, b.tokens_aus);
        db::binden(s, 13, b.tokens_cache);
        db::binden(s, 14, b.tokens_cache_neu);
        db::binden(s, 15, b.tokens_denk_extra);
        db::binden(s, 16, b.denk);
        s.exec();
    };
    if (eigentuemer == b.nutzer_id) {
        zeile(b.nutzer_id, "eigen", 0);
    } else {
        zeile(b.nutzer_id, "pool", -wert);
        if (anbieter != "duvavazudi")
            zeile(eigentuemer, "fremd", wert);
    }
    auto& t = db.sql("UPDATE abos SET geaendert_at=?1 WHERE id=?2");
    t.bind(1, ts);
    t.bind(2, b.abo_id);
    t.exec();
}

void abo_auslastung_speichern(Sperre& db, const std::string& abo_id,
                              const std::optional<AboAuslastung>& bericht,
                              const std::optional<nlohmann::json>& grenzen) {
    if (bericht) {
        // Before the report replaces the stored one: the measurement compares the two.
        pool::messung_schreiben(db, abo_id, bericht->auslastung_5h, bericht->auslastung_7d,
                                bericht->reset_5h_at, bericht->reset_7d_at);
        try {
            // A window's reset time changes only together with a new load of that window.
            auto& s = db.sql("UPDATE abos SET "
                             "auslastung_5h=CASE WHEN ?1 IS NULL THEN auslastung_5h ELSE ?1 END, "
                             "reset_5h_at=CASE WHEN ?1 IS NULL THEN reset_5h_at ELSE ?2 END, "
                             "auslastung_7d=CASE WHEN ?3 IS NULL THEN auslastung_7d ELSE ?3 END, "
                             "reset_7d_at=CASE WHEN ?3 IS NULL THEN reset_7d_at ELSE ?4 END, "
                             "auslastung_at=?5 WHERE id=?6");
            db::binden(s, 1, bericht->auslastung_5h);
            db::binden(s, 2, bericht->reset_5h_at);
            db::binden(s, 3, bericht->auslastung_7d);
            db::binden(s, 4, bericht->reset_7d_at);
            s.bind(5, lib::jetzt_text());
            s.bind(6, abo_id);
            s.exec();
        } catch (const std::exception&) {
        }
    }
    if (grenzen) {
        try {
            auto& s = db.sql("UPDATE abos SET grenzen=?1, grenzen_at=?2 WHERE id=?3");
            s.bind(1, grenzen->dump());
            s.bind(2, lib::jetzt_text());
            s.bind(3, abo_id);
            s.exec();
        } catch (const std::exception&) {
        }
    }
}

int64_t denk_tokens_extra(std::string_view denken, std::string_view text, std::optional<int64_t> tokens_aus) {
    if (lib::trimmen_unicode(denken).empty())
        return 0;
    auto zeichen = [](std::string_view t) {
        int64_t n = 0;
        for (unsigned char c : t)
            n += (c & 0xC0) != 0x80;
        return n;
    };
    // Characters over 3.5 rounded to the nearest whole number: 2n / 7 in whole numbers (it never
    // lies exactly halfway).
    const int64_t summe = zeichen(denken) + zeichen(text);
    const int64_t geschaetzt = (summe * 4 + 7) / 14;
    const int64_t rest = geschaetzt - tokens_aus.value_or(0);
    return rest > 0 ? rest : 0;
}

namespace {

nlohmann::json kosten_zeile(SQLite::Statement& s) {
    return {{"name", s.getColumn(0).isNull() ? std::string("?") : s.getColumn(0).getString()},
            {"antworten", s.getColumn(1).getInt64()},
            {"neu_ein", s.getColumn(2).getInt64()},
            {"cache", s.getColumn(3).getInt64()},
            {"aus", s.getColumn(4).getInt64()},
            {"kosten_mikro", s.getColumn(5).getInt64()},
            {"dauer_ms", s.getColumn(6).getInt64()}};
}

// The grouping expression is one of three fixed texts, never anything of the request.
nlohmann::json kosten_gruppe_lesen(Sperre& db, const std::string& konto_id, const std::string& ab,
                                   const char* ausdruck) {
    auto& s = db.sql(fmt::format(
        "SELECT {} AS g, COUNT(*), COALESCE(SUM(n.neu),0), COALESCE(SUM(n.cache),0), COALESCE(SUM(n.aus),0), "
        "COALESCE(SUM((SELECT MAX(b.wert_mikro) FROM buchungen b WHERE b.vorgang=n.id)),0), "
        "COALESCE(SUM(n.dauer_ms),0) FROM v_antworten n LEFT JOIN agenten ag ON ag.chat_id=n.chat_id "
        "WHERE n.konto_id=?1 AND n.gemessen AND n.ts >= ?2 GROUP BY g ORDER BY 6 DESC, 3 DESC",
        ausdruck));
    s.bind(1, konto_id);
    s.bind(2, ab);
    nlohmann::json liste = nlohmann::json::array();
    while (s.executeStep())
        liste.push_back(kosten_zeile(s));
    s.reset();
    return liste;
}

} // namespace

http::Antwort kosten_uebersicht(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    int64_t tage = 30;
    for (const auto& [k, w] : http::abfrage_paare(anfrage.abfrage)) {
        if (k != "tage")
            continue;
        auto zahl = lib::ganzzahl_lesen(w);
        if (!zahl)
            throw lib::TextFehler(400, "Ungültige Abfrage: „tage“ muss eine ganze Zahl sein.");
        tage = std::clamp<int64_t>(*zahl, 1, 3650);
    }
    const auto ab = lib::zeit_text_aus_ms(lib::jetzt_ms() - tage * 86400000);
    nlohmann::json modell, rolle, stufe;
    try {
        auto db = zustand.db();
        modell = kosten_gruppe_lesen(db, wer.konto.id, ab, "n.anbieter || ' · ' || n.modell");
        rolle = kosten_gruppe_lesen(db, wer.konto.id, ab, "COALESCE(ag.art, 'chat')");
        stufe = kosten_gruppe_lesen(db, wer.konto.id, ab, "COALESCE(n.denk, 'auto')");
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    nlohmann::json gesamt = {{"antworten", 0}, {"neu_ein", 0}, {"cache", 0}, {"aus", 0}, {"kosten_mikro", 0}};
    for (const auto& zeile : modell)
        for (auto& [k, summe] : gesamt.items())
            if (auto it = zeile.find(k); it != zeile.end() && it->is_number_integer())
                summe = summe.get<int64_t>() + it->get<int64_t>();
    return http::Antwort::json({{"tage", tage},
                                {"modell", std::move(modell)},
                                {"rolle", std::move(rolle)},
                                {"stufe", std::move(stufe)},
                                {"gesamt", std::move(gesamt)}});
}

} // namespace chats

namespace chats {

void abo_zustand_melden(const ereignisse::ServerZustand& zustand, Sperre& db, const std::string& abo_id,
                        const std::optional<std::string>& kennung, const std::string& ausgang) {
    const bool fertig = ausgang == "fertig";
    try {
        if (kennung && *kennung == "abo_neu_anmelden") {
            auto& s = db.sql(
                "UPDATE abos SET anmeldung_abgelaufen_at=?1 WHERE id=?2 AND anmeldung_abgelaufen_at IS NULL");
            s.bind(1, lib::jetzt_text());
            s.bind(2, abo_id);
            // Only the first report of the expiry is told.
            if (s.exec() > 0) {
                std::string besitzer, bezeichnung;
                try {
                    auto& l = db.sql("SELECT konto_id, bezeichnung FROM abos WHERE id=?1");
                    l.bind(1, abo_id);
                    if (l.executeStep()) {
                        besitzer = l.getColumn(0).getString();
                        bezeichnung = l.getColumn(1).getString();
                    }
                    l.reset();
                } catch (const std::exception&) {
                }
                verwaltung::protokollieren(db.verbindung(), besitzer, std::nullopt, "abo_abgelaufen", abo_id,
                                           std::nullopt);
                ereignisse::senden(
                    zustand, besitzer,
                    {{"art", "abo_abgelaufen"}, {"abo_id", abo_id}, {"bezeichnung", bezeichnung}});
            }
        } else if (fertig) {
            auto& s = db.sql("UPDATE abos SET anmeldung_abgelaufen_at=NULL WHERE id=?1 AND "
                             "anmeldung_abgelaufen_at IS NOT NULL");
            s.bind(1, abo_id);
            s.exec();
        }
    } catch (const std::exception&) {
    }
    try {
        if (kennung && *kennung == "zugang_ungueltig") {
            auto& s =
                db.sql("UPDATE abos SET zugang_abgelehnt_at=?1 WHERE id=?2 AND zugang_abgelehnt_at IS NULL");
            s.bind(1, lib::jetzt_text());
            s.bind(2, abo_id);
            s.exec();
        } else if (fertig) {
            auto& s = db.sql(
                "UPDATE abos SET zugang_abgelehnt_at=NULL WHERE id=?1 AND zugang_abgelehnt_at IS NOT NULL");
            s.bind(1, abo_id);
            s.exec();
        }
    } catch (const std::exception&) {
    }
}

} // namespace chats
