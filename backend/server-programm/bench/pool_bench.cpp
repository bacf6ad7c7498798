// Benchmarks of the subscription pool: the choice among 200 pooled subscriptions and the
// calibration fit over 45 days of 20 subscriptions. Built with the tests, run by hand.
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <random>

namespace {

using Uhr = std::chrono::steady_clock;

double mikrosekunden(Uhr::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void wahl_messen() {
    test::TempOrdner ordner;
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    test::konto_anlegen(zustand, {.id = "haupt", .hauptnutzer = true});
    test::konto_anlegen(zustand, {.id = "m"});
    {
        auto db = zustand.db();
        db->exec("UPDATE konten SET pool_ohne_einbringen=1 WHERE id='m'");
        db::Transaktion t(db.verbindung());
        for (int i = 0; i < 200; ++i) {
            test::konto_anlegen(db, {.id = fmt::format("k{}", i)});
            db->exec(fmt::format(
                "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, im_pool, "
                "auslastung_7d, reset_7d_at, erstellt_at, geaendert_at) VALUES ('a{0}','k{0}','claude',"
                "'abo','A{0}','v1:x',1,{1},'2099-01-0{2}T00:00:00.000Z','t','t')",
                i, i % 90, 1 + i % 7));
        }
        t.commit();
    }
    for (const char* konto : {"m", "haupt"}) {
        const int runden = 200;
        auto anfang = Uhr::now();
        for (int i = 0; i < runden; ++i) {
            auto db = zustand.db();
            pool::abo_waehlen(db, konto, "claude", true);
        }
        std::printf("Wahl unter 200 Pool-Abos (%s): %.1f µs je Wahl\n", konto,
                    mikrosekunden(Uhr::now() - anfang) / runden);
    }
}

void kalibrierung_messen() {
    // One measurement per subscription and hour over 45 days, both windows in turn.
    const size_t abos = 20, stunden = 45 * 24;
    std::mt19937_64 zufall(11);
    std::uniform_real_distribution<double> menge(0, 400000), rauschen(-0.3, 0.3);
    pool_tokens::TokenMischung preise = {50,  5,  62.5, 250,  300, 30, 375, 1500,
                                         500, 50, 625,  2500, 300, 30, 375, 1500};
    std::vector<pool_tokens::Messpunkt> punkte;
    for (size_t a = 0; a < abos; ++a)
        for (size_t h = 0; h < stunden; ++h) {
            pool_tokens::Messpunkt p;
            p.abo_nr = a;
            p.plan_faktor = a % 3 ? 5 : 10;
            p.fenster_5h = h % 2 == 0;
            p.stunden = 1;
            double einheiten = 0;
            for (size_t c = 0; c < 16; ++c) {
                p.tokens[c] = menge(zufall);
                einheiten += p.tokens[c] * preise[c] * 1.2 / 1e6;
            }
            p.pp = std::max(0.0, einheiten * 100 / (p.plan_faktor * (p.fenster_5h ? 675 : 4725)) +
                                     rauschen(zufall));
            punkte.push_back(p);
        }
    auto anfang = Uhr::now();
    auto g = pool_tokens::gewichte_schaetzen(punkte, abos, preise, 675, 4725);
    std::printf("Kalibrierung 45 Tage × 20 Abos (%zu Punkte): %.1f ms, r2 %.4f\n", punkte.size(),
                mikrosekunden(Uhr::now() - anfang) / 1000.0, g.r2);
}

// A whole calibration run on a real database: 45 days of hourly readings of 20 subscriptions, and
// how long the database lock is held for reading the inputs and for writing the records.
void kalibrierungslauf_messen() {
    test::TempOrdner ordner;
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    test::konto_anlegen(zustand, {.id = "haupt", .hauptnutzer = true});
    const size_t abos = 20, stunden = 45 * 24;
    std::mt19937_64 zufall(5);
    std::uniform_real_distribution<double> menge(0, 40000);
    pool_tokens::TokenMischung preise = {50,  5,  62.5, 250,  300, 30, 375, 1500,
                                         500, 50, 625,  2500, 300, 30, 375, 1500};
    {
        auto db = zustand.db();
        db::Transaktion t(db.verbindung());
        const int64_t beginn = lib::jetzt_ms() - static_cast<int64_t>(stunden) * 3600000;
        for (size_t a = 0; a < abos; ++a) {
            db->exec(fmt::format("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, "
                                 "geaendert_at) VALUES ('a{0}','haupt','claude','abo','A{0}','t','t')",
                                 a));
            double h5 = 0, d7 = 0;
            for (size_t h = 0; h < stunden; ++h) {
                pool_tokens::TokenMischung v{};
                double einheiten = 0;
                for (size_t c = 0; c < 16; ++c) {
                    v[c] = menge(zufall);
                    einheiten += v[c] * preise[c] * 1.2 / 1e6;
                }
                double h5_neu = h5 + einheiten * 100 / 675, d7_neu = d7 + einheiten * 100 / 4725;
                // A window that ran full starts again.
                bool neu5 = h5_neu > 100, neu7 = d7_neu > 100;
                if (neu5)
                    h5_neu = einheiten * 100 / 675;
                if (neu7)
                    d7_neu = einheiten * 100 / 4725;
                db->exec(fmt::format(
                    "INSERT INTO abo_messung(ts, abo_id, h5_alt, h5_neu, h5_gleich, d7_alt, d7_neu, "
                    "d7_gleich, "
                    "nachrichten, tokens, vektor, stunden) VALUES ('{}','a{}',{},{},{},{},{},{},1,1,'{}',1)",
                    lib::zeit_text_aus_ms(beginn + static_cast<int64_t>(h) * 3600000), a, h5, h5_neu,
                    neu5 ? 0 : 1, d7, d7_neu, neu7 ? 0 : 1, nlohmann::json(v).dump()));
                h5 = h5_neu;
                d7 = d7_neu;
            }
        }
        t.commit();
    }
    pool_tokens::KalibrierEingabe eingabe;
    auto anfang = Uhr::now();
    {
        auto db = zustand.db();
        eingabe = pool_tokens::kalibrierung_vorbereiten(db.verbindung());
    }
    auto gelesen = Uhr::now();
    auto fit = pool_tokens::gewichte_schaetzen(eingabe.messpunkte.punkte, eingabe.messpunkte.abos.size(),
                                               eingabe.preis_w, eingabe.r5, eingabe.r7);
    auto geschaetzt = Uhr::now();
    nlohmann::json ergebnis;
    {
        auto db = zustand.db();
        ergebnis = pool_tokens::kalibrierung_speichern(db.verbindung(), "manuell", eingabe, fit);
    }
    auto fertig = Uhr::now();
    std::printf(
        "Kalibrierungslauf 45 Tage × 20 Abos (%zu Punkte, %s): Sperre beim Lesen %.1f ms, Schätzung ohne "
        "Sperre %.1f ms, Sperre beim Schreiben %.1f ms\n",
        eingabe.messpunkte.punkte.size(), ergebnis["quelle"].get<std::string>().c_str(),
        mikrosekunden(gelesen - anfang) / 1000.0, mikrosekunden(geschaetzt - gelesen) / 1000.0,
        mikrosekunden(fertig - geschaetzt) / 1000.0);
}

} // namespace

int main() {
    wahl_messen();
    kalibrierung_messen();
    kalibrierungslauf_messen();
}
