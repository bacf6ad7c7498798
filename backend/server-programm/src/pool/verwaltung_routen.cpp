// The pool's administration by the main user and a member's own pool page.
#include "pool/pool.hpp"

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace pool {

namespace {

[[noreturn]] void db_fehler(const SQLite::Exception& e) {
    throw lib::datenbank_fehler(e.what(), e.getErrorCode());
}

void tor(const ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer, bool nur_hauptnutzer) {
    if (zustand.konfig().art != "cloud")
        throw lib::Fehler(404, "pool_aus", "Den Pool gibt es nur in der Zelta Cloud.");
    if (nur_hauptnutzer && !wer.konto.hauptnutzer)
        throw lib::Fehler(403, "nur_hauptnutzer", "Die Pool-Verwaltung hat nur der Hauptnutzer.");
}

std::optional<double> dezimalzahl(std::string_view text) {
    std::string t = lib::trimmen_unicode(text);
    double wert = 0;
    auto [ende, fehler] = std::from_chars(t.data(), t.data() + t.size(), wert);
    if (t.empty() || fehler != std::errc() || ende != t.data() + t.size() || !std::isfinite(wert))
        return std::nullopt;
    return wert;
}

// Shortest decimal text that reads back as the same number; whole numbers without a point.
std::string zahl_text(double wert) {
    char puffer[64];
    auto [ende, fehler] = std::to_chars(puffer, puffer + sizeof(puffer), wert);
    (void)fehler;
    return std::string(puffer, ende);
}

std::pair<int64_t, int64_t> pool_werte(db::Datenbank::Sperre& db) {
    auto lesen = [&](const char* schluessel, int64_t vorgabe) {
        std::optional<std::string> text;
        try {
            text = db::einstellung_lesen(db.verbindung(), schluessel);
        } catch (const std::exception&) {
        }
        return lib::ganzzahl_lesen(text.value_or("")).value_or(vorgabe);
    };
    return {lesen("pool.nachrichtenwert_mikro", 30000), lesen("pool.shared_deckel_mikro_woche", 2000000)};
}

std::string verbinden(const std::vector<std::string>& teile, std::string_view trenner) {
    std::string text;
    for (size_t i = 0; i < teile.size(); ++i) {
        if (i)
            text += trenner;
        text += teile[i];
    }
    return text;
}

} // namespace

std::pair<double, double> denk_schwellen_lesen(db::Datenbank::Sperre& db) {
    auto lesen = [&](const char* schluessel, double vorgabe) {
        std::optional<std::string> text;
        try {
            text = db::einstellung_lesen(db.verbindung(), schluessel);
        } catch (const std::exception&) {
        }
        auto wert = text ? dezimalzahl(*text) : std::nullopt;
        return wert && *wert >= 0 && *wert <= 100 ? *wert : vorgabe;
    };
    double hoch = lesen("pool.denk_schwelle_hoch", 30), niedrig = lesen("pool.denk_schwelle_low", 50);
    if (hoch > niedrig)
        return {30, 50};
    return {hoch, niedrig};
}

nlohmann::json zahler_eintrag(db::Datenbank::Sperre& db, const std::optional<std::string>& abo_id) {
    if (!abo_id)
        return nullptr;
    std::string bezeichnung;
    std::string plan;
    try {
        auto& s =
            db.sql("SELECT bezeichnung, CASE WHEN art='api' THEN 'x5' ELSE plan END FROM abos WHERE id=?1");
        s.bind(1, *abo_id);
        if (s.executeStep()) {
            bezeichnung = s.getColumn(0).getString();
            plan = s.getColumn(1).isNull() ? "" : s.getColumn(1).getString();
        }
    } catch (const SQLite::Exception&) {
    }
    // Asked for "low", a chat never thinks more; only a backup plan says why it stays there.
    plan = lib::klein_unicode(lib::trimmen_unicode(plan));
    nlohmann::json hinweis = nullptr;
    if (plan == "x5")
        hinweis = fmt::format("Backup-Abo {}: low", bezeichnung);
    return {{"id", *abo_id}, {"bezeichnung", bezeichnung}, {"denk", "low"}, {"hinweis", hinweis}};
}

void freigaben_ohne_kein(nlohmann::json& liste) {
    if (!liste.is_array())
        return;
    nlohmann::json rest = nlohmann::json::array();
    for (auto& e : liste)
        if (!(e.is_object() && e.contains("art") && e["art"].is_string() && e["art"] == "kein"))
            rest.push_back(std::move(e));
    liste = std::move(rest);
}

bool abo_eingebracht(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM abos WHERE konto_id=?1 AND im_pool=1 AND aktiv=1)");
        s.bind(1, konto_id);
        return s.executeStep() && s.getColumn(0).getInt() == 1;
    } catch (const SQLite::Exception&) {
        return false;
    }
}

nlohmann::json freigaben_je_anbieter(db::Datenbank::Sperre& db, const std::string& konto_id) {
    std::vector<std::string> anbieter;
    try {
        auto& s = db.sql("SELECT anbieter FROM pool_freigaben WHERE konto_id=?1 ORDER BY anbieter<>'claude', "
                         "anbieter<>'xai', anbieter");
        s.bind(1, konto_id);
        while (s.executeStep())
            anbieter.push_back(s.getColumn(0).getString());
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    nlohmann::json liste = nlohmann::json::array();
    for (const auto& a : anbieter)
        liste.push_back(freigabe_pruefen(db, konto_id, a));
    return liste;
}

namespace {

http::Antwort verwaltung_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    tor(zustand, wer, true);
    auto db = zustand.db();
    nlohmann::json mitglieder = nlohmann::json::array(), abos = nlohmann::json::array();
    try {
        std::vector<std::pair<std::string, std::string>> konten;
        auto& s =
            db.sql("SELECT k.id, k.anzeigename FROM konten k WHERE EXISTS(SELECT 1 FROM abos x WHERE "
                   "x.konto_id=k.id AND x.im_pool=1)\n  OR k.pool_ohne_einbringen=1 OR EXISTS(SELECT 1 FROM "
                   "buchungen b WHERE b.konto_id=k.id)\n  ORDER BY k.anzeigename COLLATE NOCASE");
        while (s.executeStep())
            konten.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
        for (const auto& [id, name] : konten)
            mitglieder.push_back({{"id", id},
                                  {"anzeigename", name},
                                  {"art", zugangsgrund(db, id)},
                                  {"summen", summen_je_art(db, id)},
                                  {"woche_mikro", pool_verbrauch_woche(db, id)}});
        auto& a = db.sql(fmt::format("SELECT {}, (SELECT anzeigename FROM konten WHERE id=abos.konto_id) "
                                     "FROM abos WHERE im_pool=1 ORDER BY anbieter",
                                     ABO_SPALTEN));
        while (a.executeStep()) {
            auto eintrag = abo_eintrag(a);
            eintrag["besitzer"] = a.getColumn(11).isNull() ? "" : a.getColumn(11).getString();
            abos.push_back(std::move(eintrag));
        }
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    auto [wert, deckel] = pool_werte(db);
    auto reihenfolge = reihenfolge_lesen(db);
    auto [hoch, niedrig] = denk_schwellen_lesen(db);
    std::optional<std::string> zahlt;
    try {
        zahlt = abo_waehlen(db, wer.konto.id, "claude", true).abo_id;
    } catch (const lib::Fehler&) {
    }
    for (auto& eintrag : abos) {
        std::string bezeichnung =
            eintrag["bezeichnung"].is_string() ? eintrag["bezeichnung"].get<std::string>() : "";
        size_t p = start_stand::rang_in_liste(reihenfolge, bezeichnung);
        eintrag["rang"] = p < reihenfolge.size() && eintrag["anbieter"] == "claude"
                              ? nlohmann::json(static_cast<int64_t>(p + 1))
                              : nlohmann::json();
        eintrag["zahlt"] = zahlt && eintrag["id"] == *zahlt;
    }
    return http::Antwort::json({{"mitglieder", std::move(mitglieder)},
                                {"abos", std::move(abos)},
                                {"regeln",
                                 {{"nachrichtenwert_mikro", wert},
                                  {"shared_deckel_mikro_woche", deckel},
                                  {"reihenfolge", verbinden(reihenfolge, ", ")},
                                  {"denk_schwelle_hoch", hoch},
                                  {"denk_schwelle_low", niedrig}}},
                                {"zahlt", zahler_eintrag(db, zahlt)}});
}

// Every value is checked before anything is written; the settings and the audit row then go in
// one transaction, so a refused request leaves the rules as they were.
http::Antwort regeln_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto koerper = lib::record_lesen(http::json_koerper(anfrage),
                                     {"nachrichtenwert_mikro", "shared_deckel_mikro_woche", "reihenfolge",
                                      "denk_schwelle_hoch", "denk_schwelle_low"});
    auto wert = lib::zahl_feld_opt(koerper, "nachrichtenwert_mikro");
    auto deckel = lib::zahl_feld_opt(koerper, "shared_deckel_mikro_woche");
    auto reihenfolge = lib::text_feld_opt(koerper, "reihenfolge");
    auto schwelle = [&](const char* name) -> std::optional<double> {
        auto it = koerper.find(name);
        if (it == koerper.end() || it->is_null())
            return std::nullopt;
        if (!it->is_number())
            throw lib::TextFehler(422,
                                  fmt::format("Ungültiger JSON-Inhalt: Feld „{}“: Zahl erwartet.", name));
        return it->get<double>();
    };
    auto hoch = schwelle("denk_schwelle_hoch");
    auto niedrig = schwelle("denk_schwelle_low");
    tor(zustand, wer, true);
    auto db = zustand.db();

    std::vector<std::pair<const char*, std::string>> schreiben;
    if (wert) {
        if (*wert < 1)
            throw lib::fehler_ungueltig("wert_ungueltig", "Der Wert muss größer als 0 sein.");
        schreiben.emplace_back("pool.nachrichtenwert_mikro", std::to_string(*wert));
    }
    if (deckel) {
        if (*deckel < 0)
            throw lib::fehler_ungueltig("wert_ungueltig", "Der Deckel darf nicht negativ sein.");
        schreiben.emplace_back("pool.shared_deckel_mikro_woche", std::to_string(*deckel));
    }
    if (hoch || niedrig) {
        auto [h_alt, n_alt] = denk_schwellen_lesen(db);
        double h = hoch.value_or(h_alt), n = niedrig.value_or(n_alt);
        if (!(h >= 0 && h <= 100 && n >= 0 && n <= 100 && n >= h))
            throw lib::fehler_ungueltig(
                "wert_ungueltig",
                "Schwellen: Zahlen von 0 bis 100, „höchstens high ab“ nicht größer als „nur low ab“.");
        schreiben.emplace_back("pool.denk_schwelle_hoch", zahl_text(h));
        schreiben.emplace_back("pool.denk_schwelle_low", zahl_text(n));
    }
    if (reihenfolge) {
        auto teile = liste_zerlegen(*reihenfolge);
        bool zu_lang = teile.size() > 50;
        for (const auto& t : teile)
            zu_lang = zu_lang || lib::zeichen_zaehlen(t) > 120;
        if (zu_lang)
            throw lib::fehler_ungueltig("wert_ungueltig",
                                        "Reihenfolge: Abo-Bezeichnungen mit Komma, höchstens 50.");
        schreiben.emplace_back("pool.reihenfolge", verbinden(teile, ","));
    }
    try {
        db::Transaktion t(db.verbindung());
        for (const auto& [schluessel, text] : schreiben)
            db::einstellung_setzen(db.verbindung(), schluessel, text);
        verwaltung::protokollieren(db.verbindung(), std::nullopt, wer.konto.id, "pool_regeln", std::nullopt,
                                   std::nullopt);
        t.commit();
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    return http::Antwort::json({{"ok", true}});
}

http::Antwort pool_ich_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    tor(zustand, wer, false);
    auto db = zustand.db();
    std::string art = zugangsgrund(db, wer.konto.id);
    auto [wert, deckel] = pool_werte(db);
    return http::Antwort::json(
        {{"art", art},
         {"summen", summen_je_art(db, wer.konto.id)},
         {"nachrichtenwert_mikro", wert},
         {"woche",
          {{"verbraucht_mikro", pool_verbrauch_woche(db, wer.konto.id)},
           {"deckel_mikro", art == "shared" ? nlohmann::json(deckel) : nlohmann::json()}}},
         {"verwalten", wer.konto.hauptnutzer},
         {"eingebracht", abo_eingebracht(db, wer.konto.id)},
         {"pools", freigaben_je_anbieter(db, wer.konto.id)},
         {"ohne_pool", {"duvavazudi"}}});
}

http::Antwort korrektur_buchen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto koerper = lib::record_lesen(http::json_koerper(anfrage), {"konto_id", "betrag_mikro", "text"});
    std::string konto_id = lib::text_feld(koerper, "konto_id");
    int64_t betrag = lib::zahl_feld(koerper, "betrag_mikro");
    std::string text = lib::text_feld(koerper, "text");
    tor(zustand, wer, true);
    std::string grund = lib::trimmen_unicode(text);
    if (grund.empty())
        throw lib::fehler_ungueltig("grund_fehlt", "Bitte einen Grund angeben.");
    auto db = zustand.db();
    try {
        if (!sitzung::konto_laden(db, konto_id))
            throw lib::fehler_nicht_gefunden();
        auto& s = db.sql(
            "INSERT INTO buchungen(ts, konto_id, art, betrag_mikro, wert_mikro, nutzer_id, text) VALUES "
            "(?1, ?2, 'korrektur', ?3, ?3, ?4, ?5)");
        s.bind(1, lib::jetzt_text());
        s.bind(2, konto_id);
        s.bind(3, static_cast<int64_t>(betrag));
        s.bind(4, wer.konto.id);
        s.bind(5, grund);
        s.exec();
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    return http::Antwort::json({{"ok", true}});
}

} // namespace

void verwaltung_routen(http::Router& r) {
    r.route("GET", "/api/v1/pool/ich", pool_ich_lesen);
    r.route("GET", "/api/v1/pool/verwaltung", verwaltung_lesen);
    r.route("PUT", "/api/v1/pool/verwaltung", regeln_setzen);
    r.route("POST", "/api/v1/pool/korrektur", korrektur_buchen);
}

} // namespace pool
