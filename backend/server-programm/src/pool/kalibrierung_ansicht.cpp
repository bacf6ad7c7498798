// The calibration state view: weights in force, the newest fit per subscription and window, the
// history of runs and the latest estimate checks.
#include "pool/pool.hpp"

#include "db/db.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <cmath>

namespace pool_tokens {

namespace {

using json = nlohmann::json;

json gerundet(double wert, int stellen) {
    if (!std::isfinite(wert))
        return nullptr;
    double f = std::pow(10.0, stellen);
    return std::round(wert * f) / f;
}

json zahl(const SQLite::Column& c, bool optional) {
    if (c.isNull()) {
        if (!optional)
            throw std::invalid_argument("NULL");
        return nullptr;
    }
    if (!c.isInteger() && !c.isFloat())
        throw std::invalid_argument("keine Zahl");
    double w = c.getDouble();
    return std::isfinite(w) ? json(w) : json();
}

json text(const SQLite::Column& c, bool optional) {
    if (c.isNull() && optional)
        return nullptr;
    if (!c.isText())
        throw std::invalid_argument("kein Text");
    return c.getString();
}

int64_t ganz(const SQLite::Column& c) {
    if (!c.isInteger())
        throw std::invalid_argument("keine Ganzzahl");
    return c.getInt64();
}

// Runs the statement and collects its rows; a row that does not fit is left out, a failing step
// ends the list.
template <class Lesen> json zeilen(SQLite::Database& verbindung, const char* sql, Lesen lesen) {
    SQLite::Statement s(verbindung, sql);
    json liste = json::array();
    try {
        while (s.executeStep()) {
            try {
                liste.push_back(lesen(s));
            } catch (const std::invalid_argument&) {
            }
        }
    } catch (const SQLite::Exception&) {
    }
    return liste;
}

} // namespace

json gewichte_json(const PoolGewichte& g) {
    const char* klassen[] = {"haiku", "sonnet", "opus", "andere"};
    const char* arten[] = {"ein", "cache_lesen", "cache_schreiben", "aus"};
    json aus = json::object();
    for (size_t c = 0; c < 4; ++c)
        for (size_t k = 0; k < 4; ++k)
            aus[klassen[c]][arten[k]] = {{"einheiten_je_mio", gerundet(g.w[c * 4 + k], 2)},
                                         {"start", gerundet(g.preis_w[c * 4 + k], 2)}};
    return aus;
}

json kalibrierung_ansicht(SQLite::Database& verbindung) {
    auto g = gewichte_lesen(verbindung);
    json gespeichert = nullptr;
    try {
        if (auto t = db::einstellung_lesen(verbindung, "pool.gewichte")) {
            gespeichert = json::parse(*t, nullptr, false);
            if (gespeichert.is_discarded())
                gespeichert = nullptr;
        }
    } catch (const std::exception&) {
    }
    auto guete_wert = [&](const char* name) -> json {
        if (gespeichert.is_object() && gespeichert.contains(name))
            return gespeichert[name];
        return nullptr;
    };
    json aussen = json::object();
    for (auto& [id, wert] : g.aussen.items())
        aussen[id] = wert.is_number() ? gerundet(wert.get<double>(), 3) : json();
    json abos = zeilen(
        verbindung,
        "SELECT a.id, a.bezeichnung, a.plan, k.fenster, k.einheiten_je_prozent, k.r2, k.abweichung_pp, "
        "k.n, k.ts FROM pool_kalibrierung k JOIN abos a ON a.id = k.abo_id\n         WHERE k.id IN "
        "(SELECT MAX(id) FROM pool_kalibrierung GROUP BY abo_id, fenster) ORDER BY a.bezeichnung, "
        "k.fenster",
        [](SQLite::Statement& s) {
            return json{{"id", text(s.getColumn(0), false)},
                        {"bezeichnung", text(s.getColumn(1), false)},
                        {"plan", text(s.getColumn(2), true)},
                        {"fenster", text(s.getColumn(3), false)},
                        {"einheiten_je_prozent", zahl(s.getColumn(4), true)},
                        {"r2", zahl(s.getColumn(5), true)},
                        {"abweichung_pp", zahl(s.getColumn(6), true)},
                        {"n", ganz(s.getColumn(7))},
                        {"stand", text(s.getColumn(8), false)}};
        });
    json verlauf =
        zeilen(verbindung,
               "SELECT ts, anlass, quelle, n, r2, rmse_pp, rmse_start_pp FROM pool_gewichte_verlauf ORDER BY "
               "id DESC LIMIT 30",
               [](SQLite::Statement& s) {
                   return json{{"ts", text(s.getColumn(0), false)},
                               {"anlass", text(s.getColumn(1), false)},
                               {"quelle", text(s.getColumn(2), false)},
                               {"n", ganz(s.getColumn(3))},
                               {"r2", zahl(s.getColumn(4), false)},
                               {"rmse_pp", zahl(s.getColumn(5), false)},
                               {"rmse_preisliste_pp", zahl(s.getColumn(6), false)}};
               });
    json pruefung =
        zeilen(verbindung,
               "SELECT p.ts, a.bezeichnung, p.fenster, p.echt_pp, p.schaetzung_pp, p.abweichung_pp, "
               "p.aktiv FROM pool_pruefung p JOIN abos a ON a.id = p.abo_id ORDER BY p.id DESC LIMIT 40",
               [](SQLite::Statement& s) {
                   return json{{"ts", text(s.getColumn(0), false)},
                               {"abo", text(s.getColumn(1), false)},
                               {"fenster", text(s.getColumn(2), false)},
                               {"echt_pp", zahl(s.getColumn(3), false)},
                               {"schaetzung_pp", zahl(s.getColumn(4), false)},
                               {"abweichung_pp", zahl(s.getColumn(5), false)},
                               {"aktiv", ganz(s.getColumn(6)) == 1}};
               });
    return {{"abos", std::move(abos)},
            {"aussen_je_stunde", std::move(aussen)},
            {"gewichte", gewichte_json(g)},
            {"guete", {{"n", guete_wert("n")}, {"r2", guete_wert("r2")}, {"rmse_pp", guete_wert("rmse_pp")}}},
            {"pruefung", std::move(pruefung)},
            {"quelle", g.quelle},
            {"r5", gerundet(g.r5, 2)},
            {"r7", gerundet(g.r7, 2)},
            {"schwelle_pp", abweichung_schwelle(verbindung)},
            {"stand", g.stand ? json(*g.stand) : json()},
            {"verlauf", std::move(verlauf)}};
}

http::Antwort kalibrierung_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (zustand.konfig().art != "cloud")
        throw lib::Fehler(404, "pool_aus", "Den Pool gibt es nur in der Zelta Cloud.");
    if (!wer.konto.hauptnutzer)
        throw lib::Fehler(403, "nur_hauptnutzer", "Die Pool-Verwaltung hat nur der Hauptnutzer.");
    auto db = zustand.db();
    try {
        return http::Antwort::json(kalibrierung_ansicht(db.verbindung()));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

} // namespace pool_tokens
