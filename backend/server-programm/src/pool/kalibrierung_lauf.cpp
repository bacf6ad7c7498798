// A calibration run of the token weights with its records, the manual start by the main user and
// the hourly measurement pass that checks the estimate, cleans up and recalibrates.
#include "pool/pool.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace pool_tokens {

std::string fenster_bezeichnung(SQLite::Database& verbindung, const nlohmann::json& eintrag) {
    auto text = [&](const char* schluessel) {
        auto it = eintrag.is_object() ? eintrag.find(schluessel) : eintrag.end();
        return it != eintrag.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string name;
    try {
        SQLite::Statement s(verbindung, "SELECT bezeichnung FROM abos WHERE id=?1");
        s.bind(1, text("abo_id"));
        if (s.executeStep() && !s.getColumn(0).isNull())
            name = s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    return fmt::format("{} ({})", name, text("fenster"));
}

namespace {

using json = nlohmann::json;

json endlich(double wert) {
    return std::isfinite(wert) ? json(wert) : json();
}

json gerundet(double wert, double faktor) {
    return endlich(std::round(wert * faktor) / faktor);
}

void binden(SQLite::Statement& s, int stelle, const json& wert) {
    if (wert.is_number())
        s.bind(stelle, wert.get<double>());
    else
        s.bind(stelle);
}

// Only one calibration fits at a time; a second caller waits for the first.
std::mutex& lauf_mutex() {
    static std::mutex m;
    return m;
}

} // namespace

KalibrierEingabe kalibrierung_vorbereiten(SQLite::Database& verbindung) {
    KalibrierEingabe e;
    e.preis_w = gewichte_lesen(verbindung).preis_w;
    vektoren_nachtragen(verbindung);
    e.messpunkte = messpunkte_lesen(verbindung, lib::zeitpunkt_in_sekunden(-3888000), 3.0, 6.0);
    const double m = static_cast<double>(nachrichtenwert_lesen(verbindung)) / 10000.0;
    e.r5 = 225 * m;
    e.r7 = 1575 * m;
    return e;
}

json abos_auswerten(const std::vector<Messpunkt>& punkte, const std::vector<std::string>& abos,
                    const TokenMischung& w, double r5, double r7, const std::vector<double>& aussen) {
    auto liste = json::array();
    for (size_t nr = 0; nr < abos.size(); ++nr) {
        const double t = nr < aussen.size() ? aussen[nr] : 0;
        for (bool fuenf : {true, false}) {
            std::vector<const Messpunkt*> eigene;
            for (const auto& p : punkte)
                if (p.abo_nr == nr && p.fenster_5h == fuenf)
                    eigene.push_back(&p);
            if (eigene.empty())
                continue;
            double mittel = 0;
            for (const auto* p : eigene)
                mittel += p->pp;
            mittel /= static_cast<double>(eigene.size());
            double sse = 0, h_summe = 0, p_summe = 0, sst = 0;
            for (const auto* p : eigene) {
                const double h = einheiten(p->tokens, w);
                const double u = 100 / (p->plan_faktor * (fuenf ? r5 : r7));
                const double rest = p->pp - (h + t * p->stunden) * u;
                sse += rest * rest;
                h_summe += h;
                p_summe += std::max(p->pp - t * p->stunden * u, 0.0);
                sst += (p->pp - mittel) * (p->pp - mittel);
            }
            const double n = static_cast<double>(eigene.size());
            liste.push_back(
                {{"abo_id", abos[nr]},
                 {"fenster", fuenf ? "5h" : "7d"},
                 {"n", eigene.size()},
                 {"einheiten_je_prozent", p_summe > 0 ? gerundet(h_summe / p_summe, 1000) : json()},
                 {"r2", sst > 1e-9 ? gerundet(1 - sse / sst, 100) : json()},
                 {"abweichung_pp", gerundet(std::sqrt(sse / n), 10)}});
        }
    }
    return liste;
}

json kalibrierung_speichern(SQLite::Database& verbindung, const std::string& anlass,
                            const KalibrierEingabe& e, const GewichtsSchaetzung& fit) {
    const std::string ts = lib::jetzt_text();
    // A comparison with a value that is not a number fails, so such a fit is never accepted.
    const bool tragfaehig = fit.n >= 10 && fit.r2 >= 0.25 && fit.rmse_pp <= 0.9 * fit.rmse_start_pp;
    std::string quelle;
    TokenMischung w;
    double r5, r7;
    std::vector<double> aussen;
    if (tragfaehig) {
        quelle = "schaetzung";
        w = fit.w;
        r5 = fit.r5;
        r7 = fit.r7;
        aussen = fit.aussen;
    } else if (fit.massstab_da) {
        quelle = "massstab";
        w = e.preis_w;
        r5 = fit.r5_massstab;
        r7 = fit.r7_massstab;
        aussen = fit.aussen_start;
    } else {
        quelle = "preis";
        w = e.preis_w;
        r5 = e.r5;
        r7 = e.r7;
    }
    const auto& abos = e.messpunkte.abos;
    json aussen_json = json::object();
    for (size_t nr = 0; nr < abos.size(); ++nr)
        aussen_json[abos[nr]] = gerundet(nr < aussen.size() ? aussen[nr] : 0, 1000);
    json w_json = json::array();
    for (double x : w)
        w_json.push_back(endlich(x));
    json satz = {{"quelle", quelle},  {"w", w_json},           {"r5", endlich(r5)},
                 {"r7", endlich(r7)}, {"stand", ts},           {"aussen", aussen_json},
                 {"n", fit.n},        {"r2", endlich(fit.r2)}, {"rmse_pp", endlich(fit.rmse_pp)}};
    json abos_json = abos_auswerten(e.messpunkte.punkte, abos, w, r5, r7, aussen);

    db::Transaktion tx(verbindung);
    db::einstellung_setzen(verbindung, "pool.gewichte", satz.dump());
    {
        SQLite::Statement s(verbindung,
                            "INSERT INTO pool_gewichte_verlauf(ts, anlass, quelle, w, r5, r7, n, r2, "
                            "rmse_pp, rmse_start_pp, kappa) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
        s.bind(1, ts);
        s.bind(2, anlass);
        s.bind(3, quelle);
        s.bind(4, w_json.dump());
        s.bind(5, r5);
        s.bind(6, r7);
        s.bind(7, static_cast<int64_t>(fit.n));
        s.bind(8, fit.r2);
        s.bind(9, fit.rmse_pp);
        s.bind(10, fit.rmse_start_pp);
        s.bind(11, r7 / r5);
        s.exec();
    }
    SQLite::Statement zeile(verbindung,
                            "INSERT INTO pool_kalibrierung(ts, abo_id, fenster, einheiten_je_prozent, r2, "
                            "abweichung_pp, n) VALUES (?1,?2,?3,?4,?5,?6,?7)");
    for (const auto& a : abos_json) {
        zeile.reset();
        zeile.bind(1, ts);
        zeile.bind(2, a["abo_id"].get<std::string>());
        zeile.bind(3, a["fenster"].get<std::string>());
        binden(zeile, 4, a["einheiten_je_prozent"]);
        binden(zeile, 5, a["r2"]);
        binden(zeile, 6, a["abweichung_pp"]);
        zeile.bind(7, a["n"].get<int64_t>());
        zeile.exec();
    }
    tx.commit();
    return {{"quelle", quelle},
            {"n", fit.n},
            {"r2", endlich(fit.r2)},
            {"rmse_pp", endlich(fit.rmse_pp)},
            {"rmse_preisliste_pp", endlich(fit.rmse_start_pp)},
            {"tragfaehig", tragfaehig},
            {"abos", std::move(abos_json)}};
}

json kalibrieren(ereignisse::ServerZustand& zustand, const std::string& anlass) {
    std::lock_guard einzeln(lauf_mutex());
    KalibrierEingabe e;
    {
        auto db = zustand.db();
        e = kalibrierung_vorbereiten(db.verbindung());
    }
    // The fit may take a while; the database stays free meanwhile.
    auto fit = gewichte_schaetzen(e.messpunkte.punkte, e.messpunkte.abos.size(), e.preis_w, e.r5, e.r7);
    auto db = zustand.db();
    return kalibrierung_speichern(db.verbindung(), anlass, e, fit);
}

http::Antwort kalibrierung_neu(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (zustand.konfig().art != "cloud")
        throw lib::Fehler(404, "pool_aus", "Den Pool gibt es nur in der Zelta Cloud.");
    if (!wer.konto.hauptnutzer)
        throw lib::Fehler(403, "nur_hauptnutzer", "Die Pool-Verwaltung hat nur der Hauptnutzer.");
    try {
        {
            auto db = zustand.db();
            schaetzung_pruefen(db.verbindung(), 3);
        }
        json ergebnis = kalibrieren(zustand, "manuell");
        auto db = zustand.db();
        json ansicht = kalibrierung_ansicht(db.verbindung());
        ansicht["ergebnis"] = std::move(ergebnis);
        return http::Antwort::json(ansicht);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

void mess_lauf(ereignisse::ServerZustand& zustand) {
    const std::string jetzt = lib::jetzt_text();
    json meldungen = json::array();
    bool taeglich_faellig = true;
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        try {
            meldungen = schaetzung_pruefen(v, 3);
        } catch (const std::exception&) {
            meldungen = json::array();
        }
        try {
            SQLite::Statement s(v, "SELECT MAX(ts) FROM pool_gewichte_verlauf");
            if (s.executeStep() && !s.getColumn(0).isNull())
                taeglich_faellig = s.getColumn(0).getString() < lib::zeitpunkt_in_sekunden(-82800);
        } catch (const std::exception&) {
        }
        try {
            SQLite::Statement s(v, "DELETE FROM abo_messung WHERE nachrichten = 0 AND ts < ?1");
            s.bind(1, lib::zeitpunkt_in_sekunden(-3888000));
            s.exec();
        } catch (const std::exception&) {
        }
        try {
            SQLite::Statement s(v, "DELETE FROM pool_pruefung WHERE ts < ?1");
            s.bind(1, lib::zeitpunkt_in_sekunden(-2592000));
            s.exec();
        } catch (const std::exception&) {
        }
    }
    auto kalibrieren_melden = [&](const char* anlass) {
        try {
            kalibrieren(zustand, anlass);
        } catch (const std::exception& e) {
            std::cerr << fmt::format("pool-rechnung: Schaetzung fehlgeschlagen: {}\n", e.what());
        }
    };
    if (meldungen.empty()) {
        if (taeglich_faellig)
            kalibrieren_melden("taeglich");
        return;
    }
    bool melden = true;
    {
        auto db = zustand.db();
        if (auto zuletzt = db::einstellung_lesen(db.verbindung(), "pool.abweichung_gemeldet_at"))
            melden = *zuletzt < lib::zeitpunkt_in_sekunden(-86400);
    }
    kalibrieren_melden("abweichung");
    if (!melden)
        return;
    std::vector<std::string> empfaenger;
    std::string text;
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        std::string liste;
        for (const auto& m : meldungen) {
            if (!liste.empty())
                liste += ", ";
            liste += fenster_bezeichnung(v, m);
        }
        text = fmt::format(
            "Die Pool-Rechnung weicht von der echten Abo-Auslastung ab: {}. Anthropic hat die "
            "Berechnung vielleicht geändert. Die Gewichte wurden neu geschätzt (Pool-Verwaltung → "
            "Rechnung).",
            liste);
        std::vector<std::string> haupt;
        try {
            SQLite::Statement s(v, "SELECT id FROM konten WHERE hauptnutzer=1");
            while (s.executeStep())
                haupt.push_back(s.getColumn(0).getString());
        } catch (const std::exception&) {
            haupt.clear();
        }
        for (const auto& konto : haupt) {
            try {
                SQLite::Statement s(
                    v, "INSERT INTO meldungen(id, konto_id, objekt, text, seite, geraet, zustand, "
                       "erstellt_at) VALUES (?1,?2,'Pool-Rechnung',?3,'pool','server','offen',?4)");
                s.bind(1, lib::zufall_kennung(10));
                s.bind(2, konto);
                s.bind(3, text);
                s.bind(4, lib::jetzt_text());
                s.exec();
                empfaenger.push_back(konto);
            } catch (const std::exception&) {
            }
        }
        // Without a written report the next pass tries again instead of staying silent for a day.
        if (!empfaenger.empty()) {
            try {
                db::einstellung_setzen(v, "pool.abweichung_gemeldet_at", jetzt);
            } catch (const std::exception&) {
            }
        }
    }
    for (const auto& konto : empfaenger)
        ereignisse::senden(zustand, konto, {{"art", "pool_rechnung"}, {"text", text}});
}

void mess_schleife_starten(ereignisse::ServerZustand& zustand) {
    std::thread([zustand] {
        std::this_thread::sleep_for(std::chrono::seconds(20));
        for (;;) {
            auto fertig = std::make_shared<std::promise<void>>();
            auto ende = fertig->get_future();
            lib::im_hintergrund([zustand, fertig]() mutable {
                try {
                    mess_lauf(zustand);
                } catch (const std::exception& e) {
                    std::cerr << fmt::format("pool-rechnung: Messlauf fehlgeschlagen: {}\n", e.what());
                }
                fertig->set_value();
            });
            ende.wait();
            std::this_thread::sleep_for(std::chrono::seconds(3600));
        }
    }).detach();
}

} // namespace pool_tokens
