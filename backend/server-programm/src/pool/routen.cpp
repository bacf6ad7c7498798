// The pool's HTTP routes: the account's own subscriptions, the current choice and the ledger.
#include "pool/pool.hpp"

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_map>

namespace pool {

const char* const ABO_SPALTEN =
    "id, anbieter, art, bezeichnung, plan, im_pool, aktiv, zugang, CASE WHEN plan = "
    "'ultra' THEN NULL ELSE auslastung_5h END, auslastung_7d, anmeldung_abgelaufen_at";

namespace {

constexpr const char* ARTEN = "'eigen','pool','fremd','korrektur'";

bool ist_cloud(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().art == "cloud";
}

lib::Fehler fehler_pool_aus() {
    return lib::Fehler(404, "pool_aus", "Den Pool gibt es nur in der Zelta Cloud.");
}

[[noreturn]] void db_fehler(const SQLite::Exception& e) {
    throw lib::datenbank_fehler(e.what(), e.getErrorCode());
}

nlohmann::json zahl_oder_null(const SQLite::Column& spalte) {
    if (spalte.isNull())
        return nullptr;
    double wert = spalte.getDouble();
    return std::isfinite(wert) ? nlohmann::json(wert) : nlohmann::json();
}

nlohmann::json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? nlohmann::json() : nlohmann::json(spalte.getString());
}

nlohmann::json int_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? nlohmann::json() : nlohmann::json(spalte.getInt64());
}

// A required text column; another type fails the read as a database error would.
std::string text_spalte(const SQLite::Column& spalte) {
    if (!spalte.isText())
        throw lib::datenbank_fehler(fmt::format("Spalte {}: Text erwartet", spalte.getName()));
    return spalte.getString();
}

int64_t int_spalte(const SQLite::Column& spalte) {
    if (!spalte.isInteger())
        throw lib::datenbank_fehler(fmt::format("Spalte {}: Ganzzahl erwartet", spalte.getName()));
    return spalte.getInt64();
}

// The single value of a query key; 400 as plain text when it is missing (if required) or repeated.
std::optional<std::string> abfrage_wert(const http::Anfrage& anfrage, std::string_view name, bool pflicht) {
    std::optional<std::string> wert;
    for (auto& [k, w] : http::abfrage_paare(anfrage.abfrage)) {
        if (k != name)
            continue;
        if (wert)
            throw lib::TextFehler(400, fmt::format("Ungültige Abfrage: Feld „{}“ doppelt.", name));
        wert = std::move(w);
    }
    if (!wert && pflicht)
        throw lib::TextFehler(400, fmt::format("Ungültige Abfrage: Feld „{}“ fehlt.", name));
    return wert;
}

std::string kontrolliert_trimmen(const std::optional<std::string>& text) {
    return text ? lib::trimmen_unicode(*text) : std::string();
}

} // namespace

std::string anbieter_bedingung(std::string_view spalte) {
    return fmt::format("({0} IS NULL OR {0} NOT IN ('duvavazudi'))", spalte);
}

nlohmann::json abo_eintrag(SQLite::Statement& z) {
    return {{"id", text_spalte(z.getColumn(0))},
            {"anbieter", text_spalte(z.getColumn(1))},
            {"art", text_spalte(z.getColumn(2))},
            {"bezeichnung", text_spalte(z.getColumn(3))},
            {"plan", text_oder_null(z.getColumn(4))},
            {"im_pool", int_spalte(z.getColumn(5)) == 1},
            {"aktiv", int_spalte(z.getColumn(6)) == 1},
            {"zugang_gesetzt", !z.getColumn(7).isNull()},
            {"auslastung_5h", zahl_oder_null(z.getColumn(8))},
            {"auslastung_7d", zahl_oder_null(z.getColumn(9))},
            {"neu_anmelden", !z.getColumn(10).isNull()}};
}

nlohmann::json summen_je_art(db::Datenbank::Sperre& db, const std::string& konto_id) {
    nlohmann::json summen = {{"eigen", {{"wert_mikro", 0}, {"anzahl", 0}}},
                             {"pool", {{"betrag_mikro", 0}, {"anzahl", 0}}},
                             {"fremd", {{"betrag_mikro", 0}, {"anzahl", 0}}},
                             {"korrektur", {{"betrag_mikro", 0}, {"anzahl", 0}}}};
    try {
        auto& s = db.sql(
            fmt::format("SELECT art, COALESCE(SUM(betrag_mikro),0), COALESCE(SUM(wert_mikro),0), "
                        "COUNT(*) FROM buchungen WHERE konto_id=?1 AND art IN ({}) AND {} GROUP BY art",
                        ARTEN, anbieter_bedingung("anbieter")));
        s.bind(1, konto_id);
        while (s.executeStep()) {
            std::string art = s.getColumn(0).getString();
            if (art == "eigen")
                summen[art] = {{"wert_mikro", s.getColumn(2).getInt64()},
                               {"anzahl", s.getColumn(3).getInt64()}};
            else
                summen[art] = {{"betrag_mikro", s.getColumn(1).getInt64()},
                               {"anzahl", s.getColumn(3).getInt64()}};
        }
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    return summen;
}

// ---------------------------------------------------------------- own subscriptions

namespace {

http::Antwort abos_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto db = zustand.db();
    nlohmann::json eintraege = nlohmann::json::array();
    std::unordered_map<std::string, std::array<int64_t, 3>> verbrauch;
    try {
        auto& s = db.sql(
            fmt::format("SELECT {} FROM abos WHERE konto_id=?1 ORDER BY anbieter, bezeichnung", ABO_SPALTEN));
        s.bind(1, wer.konto.id);
        while (s.executeStep())
            eintraege.push_back(abo_eintrag(s));
        auto& v = db.sql(
            "SELECT abo_id, COUNT(*), COALESCE(SUM(tokens_ein),0), COALESCE(SUM(tokens_aus),0) FROM "
            "buchungen\n         WHERE art IN ('eigen','pool') AND abo_id IN (SELECT id FROM abos WHERE "
            "konto_id=?1) GROUP BY abo_id");
        v.bind(1, wer.konto.id);
        while (v.executeStep())
            verbrauch[v.getColumn(0).getString()] = {v.getColumn(1).getInt64(), v.getColumn(2).getInt64(),
                                                     v.getColumn(3).getInt64()};
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    for (auto& e : eintraege) {
        std::array<int64_t, 3> zahlen{};
        if (auto it = verbrauch.find(e["id"].get<std::string>()); it != verbrauch.end())
            zahlen = it->second;
        e["verbrauch"] = {{"anzahl", zahlen[0]}, {"tokens_ein", zahlen[1]}, {"tokens_aus", zahlen[2]}};
        e["ohne_pool"] = e["anbieter"] == "duvavazudi";
    }
    return http::Antwort::json({{"abos", std::move(eintraege)}, {"pool", ist_cloud(zustand)}});
}

http::Antwort abo_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto koerper = lib::record_lesen(http::json_koerper(anfrage),
                                     {"anbieter", "art", "bezeichnung", "plan", "zugang", "im_pool"}, 5);
    std::string anbieter = lib::text_feld(koerper, "anbieter");
    std::string art = lib::text_feld(koerper, "art");
    std::string bezeichnung_roh = lib::text_feld(koerper, "bezeichnung");
    auto plan_roh = lib::text_feld_opt(koerper, "plan");
    auto zugang_roh = lib::text_feld_opt(koerper, "zugang");
    auto im_pool_feld = koerper.find("im_pool");
    if (im_pool_feld != koerper.end() && !im_pool_feld->is_boolean())
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „im_pool“: Wahrheitswert erwartet.");
    bool im_pool = im_pool_feld != koerper.end() && im_pool_feld->get<bool>();

    // "lokal" names chats that run on this machine; it never has a subscription row.
    static const char* const ANBIETER[] = {"claude",     "openai", "xai",       "gemini",
                                           "openrouter", "engine", "duvavazudi"};
    if (std::find(std::begin(ANBIETER), std::end(ANBIETER), anbieter) == std::end(ANBIETER))
        throw lib::fehler_ungueltig("anbieter_unbekannt", "Diesen Anbieter gibt es nicht.");
    if (art != "abo" && art != "api")
        throw lib::fehler_ungueltig("art_ungueltig", "Art: abo oder api.");
    std::string name = lib::trimmen_unicode(bezeichnung_roh);
    size_t laenge = lib::zeichen_zaehlen(name);
    if (laenge < 1 || laenge > 60)
        throw lib::fehler_ungueltig("name_ungueltig", "Bitte eine Bezeichnung (1–60 Zeichen) angeben.");

    bool cloud = ist_cloud(zustand);
    auto db = zustand.db();
    if (im_pool && !cloud)
        throw fehler_pool_aus();
    std::string id = lib::zufall_kennung(10);
    try {
        if (!cloud && art == "abo") {
            auto& s =
                db.sql("SELECT EXISTS(SELECT 1 FROM abos WHERE konto_id=?1 AND anbieter=?2 AND art='abo')");
            s.bind(1, wer.konto.id);
            s.bind(2, anbieter);
            if (s.executeStep() && s.getColumn(0).getInt() == 1)
                throw lib::Fehler(409, "ein_abo_je_anbieter", "Hier ist je Anbieter nur ein Abo möglich.");
        }
        {
            auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM abos WHERE konto_id=?1 AND bezeichnung=?2)");
            s.bind(1, wer.konto.id);
            s.bind(2, name);
            if (s.executeStep() && s.getColumn(0).getInt() == 1)
                throw lib::Fehler(409, "name_vergeben", "Diese Bezeichnung gibt es schon.");
        }
        std::string zugang = kontrolliert_trimmen(zugang_roh);
        std::string plan = kontrolliert_trimmen(plan_roh);
        std::string jetzt = lib::jetzt_text();
        auto& s = db.sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, plan, zugang, im_pool, "
                         "erstellt_at, geaendert_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?9)");
        s.bind(1, id);
        s.bind(2, wer.konto.id);
        s.bind(3, anbieter);
        s.bind(4, art);
        s.bind(5, name);
        if (plan.empty())
            s.bind(6);
        else
            s.bind(6, plan);
        if (zugang.empty())
            s.bind(7);
        else
            s.bind(7, geheim::versiegeln(*zustand.schluessel, zugang));
        s.bind(8, im_pool ? 1 : 0);
        s.bind(9, jetzt);
        s.exec();
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.id, "abo_angelegt", id, std::nullopt);
    ereignisse::senden(zustand, wer.konto.id, {{"art", "abos"}});
    return http::Antwort::json({{"id", id}}, 201);
}

http::Antwort abo_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::string id = anfrage.param("id");
    auto koerper = lib::record_lesen(http::json_koerper(anfrage), {"im_pool", "aktiv", "plan", "zugang"});
    auto im_pool = lib::wahr_feld_opt(koerper, "im_pool");
    auto aktiv = lib::wahr_feld_opt(koerper, "aktiv");
    auto plan = lib::text_feld_opt(koerper, "plan");
    auto zugang = lib::text_feld_opt(koerper, "zugang");
    bool cloud = ist_cloud(zustand);
    auto db = zustand.db();
    try {
        {
            auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM abos WHERE id=?1 AND konto_id=?2)");
            s.bind(1, id);
            s.bind(2, wer.konto.id);
            if (!s.executeStep() || s.getColumn(0).getInt() != 1)
                throw lib::fehler_nicht_gefunden();
        }
        std::string jetzt = lib::jetzt_text();
        auto setzen = [&](const char* sql, auto&& binden) {
            auto& s = db.sql(sql);
            binden(s);
            s.bind(2, jetzt);
            s.bind(3, id);
            s.exec();
        };
        if (im_pool) {
            if (*im_pool && !cloud)
                throw fehler_pool_aus();
            setzen("UPDATE abos SET im_pool=?1, geaendert_at=?2 WHERE id=?3",
                   [&](SQLite::Statement& s) { s.bind(1, *im_pool ? 1 : 0); });
        }
        if (aktiv)
            setzen("UPDATE abos SET aktiv=?1, geaendert_at=?2 WHERE id=?3",
                   [&](SQLite::Statement& s) { s.bind(1, *aktiv ? 1 : 0); });
        if (plan) {
            std::string p = lib::trimmen_unicode(*plan);
            setzen("UPDATE abos SET plan=?1, geaendert_at=?2 WHERE id=?3", [&](SQLite::Statement& s) {
                if (p.empty())
                    s.bind(1);
                else
                    s.bind(1, p);
            });
        }
        if (zugang) {
            std::string z = lib::trimmen_unicode(*zugang);
            if (!z.empty())
                setzen("UPDATE abos SET zugang=?1, geaendert_at=?2 WHERE id=?3",
                       [&](SQLite::Statement& s) { s.bind(1, geheim::versiegeln(*zustand.schluessel, z)); });
        }
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    ereignisse::senden(zustand, wer.konto.id, {{"art", "abos"}});
    return http::Antwort::json({{"ok", true}});
}

http::Antwort abo_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::string id = anfrage.param("id");
    auto db = zustand.db();
    try {
        auto& s = db.sql("DELETE FROM abos WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, wer.konto.id);
        if (s.exec() == 0)
            throw lib::fehler_nicht_gefunden();
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.id, "abo_geloescht", id,
                               std::nullopt);
    ereignisse::senden(zustand, wer.konto.id, {{"art", "abos"}});
    return http::Antwort::json({{"ok", true}});
}

// GET /api/v1/pool/wahl: which subscription a request for the provider would use now; another
// member's subscription is shown only as "Pool".
http::Antwort wahl_vorschau(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::string anbieter = *abfrage_wert(anfrage, "anbieter", true);
    auto db = zustand.db();
    auto wahl = abo_waehlen(db, wer.konto.id, anbieter, ist_cloud(zustand));
    std::string bezeichnung;
    try {
        auto& s = db.sql("SELECT bezeichnung FROM abos WHERE id=?1");
        s.bind(1, wahl.abo_id);
        if (!s.executeStep())
            throw lib::datenbank_fehler("Abo der Wahl fehlt");
        bezeichnung = s.getColumn(0).getString();
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    if (!wahl.eigen)
        return http::Antwort::json({{"abo_id", nullptr}, {"eigen", false}, {"bezeichnung", "Pool"}});
    return http::Antwort::json({{"abo_id", wahl.abo_id}, {"eigen", true}, {"bezeichnung", bezeichnung}});
}

// ---------------------------------------------------------------- ledger

struct BuchungenFilter {
    std::optional<int64_t> vor;
    std::optional<std::string> konto, nutzer, von, bis, modell, abo;
};

BuchungenFilter filter_lesen(const http::Anfrage& anfrage) {
    BuchungenFilter f;
    if (auto vor = abfrage_wert(anfrage, "vor", false)) {
        f.vor = lib::ganzzahl_lesen(*vor);
        if (!f.vor)
            throw lib::TextFehler(400, "Ungültige Abfrage: Feld „vor“: Ganzzahl erwartet.");
    }
    f.konto = abfrage_wert(anfrage, "konto", false);
    f.nutzer = abfrage_wert(anfrage, "nutzer", false);
    f.von = abfrage_wert(anfrage, "von", false);
    f.bis = abfrage_wert(anfrage, "bis", false);
    f.modell = abfrage_wert(anfrage, "modell", false);
    f.abo = abfrage_wert(anfrage, "abo", false);
    return f;
}

std::optional<std::string> datum_pruefen(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string t = lib::trimmen_unicode(*text);
    if (t.empty())
        return std::nullopt;
    unsigned j = 0, m = 0, d = 0;
    int gelesen = 0;
    bool gut = t.size() == 10 && t[4] == '-' && t[7] == '-' &&
               std::sscanf(t.c_str(), "%4u-%2u-%2u%n", &j, &m, &d, &gelesen) == 3 && gelesen == 10 &&
               std::chrono::year_month_day(std::chrono::year(static_cast<int>(j)), std::chrono::month(m),
                                           std::chrono::day(d))
                   .ok();
    if (!gut)
        throw lib::fehler_ungueltig("datum_ungueltig", "Datum bitte als JJJJ-MM-TT.");
    return t;
}

// Whose ledger: the caller's own, or for the main user the named account.
std::string buch_konto(db::Datenbank::Sperre& db, const sitzung::Angemeldet& wer, const BuchungenFilter& f) {
    (void)db;
    if (!f.konto || *f.konto == wer.konto.id)
        return wer.konto.id;
    if (!wer.konto.hauptnutzer)
        throw lib::fehler_verboten();
    return *f.konto;
}

} // namespace

nlohmann::json buchungen_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                               const std::optional<int64_t>& vor, const std::optional<std::string>& nutzer,
                               const std::optional<std::string>& von, const std::optional<std::string>& bis,
                               const std::optional<std::string>& modell,
                               const std::optional<std::string>& abo) {
    std::string bedingung;
    std::vector<std::string> werte;
    auto anhaengen = [&](const char* text, const std::string& wert) {
        werte.push_back(wert);
        std::string nummer = "?" + std::to_string(werte.size() + 1);
        std::string t = text;
        for (size_t p = t.find('?'); p != std::string::npos; p = t.find('?', p + nummer.size()))
            t.replace(p, 1, nummer);
        bedingung += t;
    };
    if (nutzer && !nutzer->empty())
        anhaengen(" AND b.nutzer_id = ?", *nutzer);
    if (modell && !modell->empty())
        anhaengen(" AND b.modell = ?", *modell);
    if (abo && !abo->empty())
        anhaengen(" AND b.abo_id = ?", *abo);
    auto tag_von = datum_pruefen(von);
    auto tag_bis = datum_pruefen(bis);
    if (tag_von)
        anhaengen(" AND substr(b.ts,1,10) >= ?", *tag_von);
    if (tag_bis)
        anhaengen(" AND substr(b.ts,1,10) <= ?", *tag_bis);
    size_t cursor = werte.size() + 2;
    std::string sql = fmt::format("SELECT b.id, b.ts, b.art, b.betrag_mikro, b.wert_mikro, a.bezeichnung, "
                                  "b.anbieter, b.modell, b.tokens_ein, "
                                  "b.tokens_aus, b.vorgang, n.anzeigename, b.text,\n (SELECT ab.anzeigename "
                                  "FROM abos x JOIN konten ab ON ab.id "
                                  "= x.konto_id WHERE x.id = b.abo_id), b.abo_id\n FROM buchungen b LEFT "
                                  "JOIN abos a ON a.id = b.abo_id LEFT "
                                  "JOIN konten n ON n.id = b.nutzer_id\n WHERE b.konto_id=?1 AND b.id < ?{} "
                                  "AND b.art IN ({}) AND (b.art <> "
                                  "'fremd' OR {}){} ORDER BY b.id DESC LIMIT 100",
                                  cursor, ARTEN, anbieter_bedingung("b.anbieter"), bedingung);
    nlohmann::json liste = nlohmann::json::array();
    try {
        auto& s = db.sql(sql);
        s.bind(1, konto_id);
        for (size_t i = 0; i < werte.size(); ++i)
            s.bind(static_cast<int>(i + 2), werte[i]);
        s.bind(static_cast<int>(cursor), static_cast<int64_t>(vor.value_or(INT64_MAX)));
        while (s.executeStep()) {
            auto anbieter = text_oder_null(s.getColumn(6));
            liste.push_back({{"id", s.getColumn(0).getInt64()},
                             {"ts", s.getColumn(1).getString()},
                             {"art", s.getColumn(2).getString()},
                             {"betrag_mikro", s.getColumn(3).getInt64()},
                             {"wert_mikro", s.getColumn(4).getInt64()},
                             {"abo", text_oder_null(s.getColumn(5))},
                             {"ohne_pool", anbieter == "duvavazudi"},
                             {"anbieter", anbieter},
                             {"modell", text_oder_null(s.getColumn(7))},
                             {"tokens_ein", int_oder_null(s.getColumn(8))},
                             {"tokens_aus", int_oder_null(s.getColumn(9))},
                             {"vorgang", text_oder_null(s.getColumn(10))},
                             {"nutzer", text_oder_null(s.getColumn(11))},
                             {"text", text_oder_null(s.getColumn(12))},
                             {"abo_besitzer", text_oder_null(s.getColumn(13))},
                             {"abo_id", text_oder_null(s.getColumn(14))}});
        }
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    return liste;
}

nlohmann::json filterwerte_lesen(db::Datenbank::Sperre& db, const std::string& konto_id) {
    nlohmann::json nutzer = nlohmann::json::array(), modelle = nlohmann::json::array(),
                   abos = nlohmann::json::array();
    try {
        auto& a = db.sql(
            fmt::format("SELECT DISTINCT n.id, n.anzeigename FROM buchungen b JOIN konten n ON "
                        "n.id=b.nutzer_id WHERE b.konto_id=?1 AND b.art IN ({}) AND (b.art <> 'fremd' OR "
                        "{}) ORDER BY n.anzeigename COLLATE NOCASE",
                        ARTEN, anbieter_bedingung("b.anbieter")));
        a.bind(1, konto_id);
        while (a.executeStep())
            nutzer.push_back({{"id", a.getColumn(0).getString()}, {"name", a.getColumn(1).getString()}});
        auto& m = db.sql(
            fmt::format("SELECT DISTINCT modell FROM buchungen WHERE konto_id=?1 AND art IN ({}) AND "
                        "(art <> 'fremd' OR {}) AND modell IS NOT NULL AND modell <> '' ORDER BY modell",
                        ARTEN, anbieter_bedingung("anbieter")));
        m.bind(1, konto_id);
        while (m.executeStep())
            modelle.push_back(m.getColumn(0).getString());
        auto& s =
            db.sql(fmt::format("SELECT DISTINCT a.id, a.bezeichnung, a.anbieter, a.art FROM buchungen b JOIN "
                               "abos a ON a.id=b.abo_id WHERE b.konto_id=?1 AND b.art IN ({}) AND (b.art <> "
                               "'fremd' OR {}) ORDER BY a.bezeichnung COLLATE NOCASE",
                               ARTEN, anbieter_bedingung("b.anbieter")));
        s.bind(1, konto_id);
        while (s.executeStep())
            abos.push_back({{"id", s.getColumn(0).getString()},
                            {"bezeichnung", s.getColumn(1).getString()},
                            {"anbieter", s.getColumn(2).getString()},
                            {"art", s.getColumn(3).getString()}});
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    return {{"nutzer", std::move(nutzer)}, {"modelle", std::move(modelle)}, {"abos", std::move(abos)}};
}

namespace {

http::Antwort buchungen_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto f = filter_lesen(anfrage);
    if (!ist_cloud(zustand))
        throw fehler_pool_aus();
    auto db = zustand.db();
    std::string konto = buch_konto(db, wer, f);
    return http::Antwort::json(
        {{"buchungen", buchungen_lesen(db, konto, f.vor, f.nutzer, f.von, f.bis, f.modell, f.abo)}});
}

http::Antwort buchungen_filter(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto f = filter_lesen(anfrage);
    if (!ist_cloud(zustand))
        throw fehler_pool_aus();
    auto db = zustand.db();
    std::string konto = buch_konto(db, wer, f);
    return http::Antwort::json(filterwerte_lesen(db, konto));
}

} // namespace

http::Router router() {
    http::Router r;
    r.route("GET", "/api/v1/abos", abos_liste);
    r.route("POST", "/api/v1/abos", abo_anlegen);
    r.route("PATCH", "/api/v1/abos/{id}", abo_aendern);
    r.route("DELETE", "/api/v1/abos/{id}", abo_loeschen);
    r.route("GET", "/api/v1/abos/gesamt", abos_gesamt, {.blockierend = true});
    r.route("GET", "/api/v1/kurs", kurs_lesen, {.blockierend = true});
    r.route("GET", "/api/v1/pool/buchungen", buchungen_liste);
    r.route("GET", "/api/v1/pool/buchungen/filter", buchungen_filter);
    r.route("GET", "/api/v1/pool/wahl", wahl_vorschau);
    r.route("GET", "/api/v1/pool/kalibrierung", pool_tokens::kalibrierung_zeigen);
    r.route("POST", "/api/v1/pool/kalibrierung/neu", pool_tokens::kalibrierung_neu, {.blockierend = true});
    r.route("GET", "/api/v1/abos/kapazitaet", kapazitaet_anzeigen);
    r.route("POST", "/v1/zelta/tokens-aussen", tokens_aussen::meldung_annehmen, {.blockierend = true});
    verwaltung_routen(r);
    return r;
}

} // namespace pool
