// What the providers' usage reports teach about the pool: one row per report that moved a window,
// the capacity per plan summed from those rows, the measurement points of unbroken runs of readings
// and the check of the estimate against them.
#include "pool/pool.hpp"

#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace pool {

namespace {

std::optional<double> zahl_spalte(const SQLite::Column& spalte) {
    if (spalte.isNull())
        return std::nullopt;
    return spalte.getDouble();
}

std::optional<std::string> text_spalte(const SQLite::Column& spalte) {
    if (spalte.isNull())
        return std::nullopt;
    return spalte.getString();
}

// Half away from zero, saturating at the limits of a signed 64-bit integer.
int64_t ganz_runden(double wert) {
    double r = std::round(wert);
    if (std::isnan(r))
        return 0;
    if (r >= 9.2233720368547758e18)
        return std::numeric_limits<int64_t>::max();
    if (r <= -9.2233720368547758e18)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(r);
}

double eine_stelle(double wert) {
    return std::round(wert * 10) / 10;
}

bool verschieden(const std::optional<double>& alt, const std::optional<double>& neu) {
    return alt && neu && std::fabs(*alt - *neu) > 0.001;
}

} // namespace

void messung_schreiben(db::Datenbank::Sperre& db, const std::string& abo_id, std::optional<double> h5_neu,
                       std::optional<double> d7_neu, const std::optional<std::string>& reset_5h_neu,
                       const std::optional<std::string>& reset_7d_neu) {
    try {
        std::optional<std::string> plan, zuletzt, reset_5h, reset_7d;
        std::optional<double> h5_alt, d7_alt;
        {
            auto& s = db.sql("SELECT plan, auslastung_5h, auslastung_7d, auslastung_at, reset_5h_at, "
                             "reset_7d_at FROM abos WHERE id=?1");
            s.bind(1, abo_id);
            if (!s.executeStep())
                return;
            plan = text_spalte(s.getColumn(0));
            h5_alt = zahl_spalte(s.getColumn(1));
            d7_alt = zahl_spalte(s.getColumn(2));
            zuletzt = text_spalte(s.getColumn(3));
            reset_5h = text_spalte(s.getColumn(4));
            reset_7d = text_spalte(s.getColumn(5));
        }
        // The first report of a subscription has nothing to compare with.
        if (!zuletzt)
            return;
        int64_t nachrichten = 0, tokens = 0;
        try {
            auto& s =
                db.sql("SELECT COUNT(*), COALESCE(SUM(COALESCE(tokens_ein,0)+COALESCE(tokens_aus,0)),0) "
                       "FROM buchungen WHERE abo_id=?1 AND art IN ('eigen','pool') AND ts>?2");
            s.bind(1, abo_id);
            s.bind(2, *zuletzt);
            if (s.executeStep()) {
                nachrichten = s.getColumn(0).getInt64();
                tokens = s.getColumn(1).getInt64();
            }
        } catch (const std::exception&) {
            nachrichten = tokens = 0;
        }
        if (nachrichten <= 0 && !verschieden(h5_alt, h5_neu) && !verschieden(d7_alt, d7_neu))
            return;
        auto mischung = pool_tokens::abo_mischung(db.verbindung(), abo_id, *zuletzt, "9999");
        std::optional<double> stunden;
        if (auto vorher = lib::rfc3339_ms(*zuletzt))
            stunden = static_cast<double>(std::max<int64_t>(0, (lib::jetzt_ms() - *vorher) / 1000)) / 3600.0;
        auto gleich = [](const std::optional<std::string>& alt, const std::optional<std::string>& neu) {
            return alt && neu && *alt == *neu ? 1 : 0;
        };
        auto& s =
            db.sql("INSERT INTO abo_messung(ts, abo_id, plan, h5_alt, h5_neu, h5_gleich, d7_alt, d7_neu, "
                   "d7_gleich, nachrichten, tokens, vektor, stunden) "
                   "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
        s.bind(1, lib::jetzt_text());
        s.bind(2, abo_id);
        db::binden(s, 3, plan);
        db::binden(s, 4, h5_alt);
        db::binden(s, 5, h5_neu);
        s.bind(6, gleich(reset_5h, reset_5h_neu));
        db::binden(s, 7, d7_alt);
        db::binden(s, 8, d7_neu);
        s.bind(9, gleich(reset_7d, reset_7d_neu));
        s.bind(10, nachrichten);
        s.bind(11, tokens);
        s.bind(12, nlohmann::json(mischung).dump());
        db::binden(s, 13, stunden);
        s.exec();
    } catch (const std::exception&) {
        // Measuring never disturbs the update of the subscription that follows.
    }
}

nlohmann::json messung_auswerten(db::Datenbank::Sperre& db) {
    std::vector<std::string> plaene;
    {
        auto& s = db.sql("SELECT DISTINCT plan FROM abo_messung WHERE plan IS NOT NULL ORDER BY plan");
        while (s.executeStep())
            plaene.push_back(s.getColumn(0).getString());
    }
    struct Fenster {
        const char* name;
        const char* neu;
        const char* alt;
        const char* gleich;
    };
    const Fenster fenster[2] = {{"5h", "h5_neu", "h5_alt", "h5_gleich"},
                                {"7d", "d7_neu", "d7_alt", "d7_gleich"}};
    // Only rows of one unchanged window, with bookings and a load that did not fall, say how much
    // work a percent holds.
    std::string sql[2];
    for (size_t i = 0; i < 2; ++i)
        sql[i] = fmt::format("SELECT COUNT(*), COALESCE(SUM({0}-{1}),0), COALESCE(SUM(nachrichten),0), "
                             "COALESCE(SUM(tokens),0) FROM abo_messung\n                 WHERE plan=?1 AND "
                             "nachrichten>0 AND {2}=1 AND {1} IS NOT NULL AND {0} IS NOT NULL AND {0}>={1}",
                             fenster[i].neu, fenster[i].alt, fenster[i].gleich);
    auto liste = nlohmann::json::array();
    for (const auto& plan : plaene) {
        nlohmann::json eintrag = {{"plan", plan}};
        for (size_t i = 0; i < 2; ++i) {
            auto& s = db.sql(sql[i]);
            s.bind(1, plan);
            s.executeStep();
            int64_t n = s.getColumn(0).getInt64(), nachrichten = s.getColumn(2).getInt64(),
                    tokens = s.getColumn(3).getInt64();
            double prozent = s.getColumn(1).getDouble();
            nlohmann::json f = {{"messungen", n},
                                {"prozent", eine_stelle(prozent)},
                                {"nachrichten", nachrichten},
                                {"tokens", tokens},
                                {"nachrichten_je_100", nullptr},
                                {"tokens_je_100", nullptr},
                                {"nachrichten_je_1", nullptr},
                                {"tokens_je_1", nullptr}};
            if (prozent >= 1) {
                int64_t n100 = ganz_runden(static_cast<double>(nachrichten) * 100 / prozent);
                int64_t t100 = ganz_runden(static_cast<double>(tokens) * 100 / prozent);
                f["nachrichten_je_100"] = n100;
                f["tokens_je_100"] = t100;
                f["nachrichten_je_1"] = eine_stelle(static_cast<double>(n100) / 100);
                f["tokens_je_1"] = ganz_runden(static_cast<double>(t100) / 100);
            }
            eintrag[fenster[i].name] = std::move(f);
        }
        liste.push_back(std::move(eintrag));
    }
    return liste;
}

http::Antwort kapazitaet_anzeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (!wer.konto.hauptnutzer)
        throw lib::Fehler(403, "nur_hauptnutzer", "Die Pool-Verwaltung hat nur der Hauptnutzer.");
    auto db = zustand.db();
    try {
        return http::Antwort::json({{"stufen", messung_auswerten(db)}});
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

} // namespace pool

namespace pool_tokens {

namespace {

double plan_faktor(const std::optional<std::string>& plan, bool& nur_sieben_tage) {
    nur_sieben_tage = false;
    if (!plan)
        return 1;
    std::string p = lib::klein_unicode(lib::trimmen_unicode(*plan));
    if (p == "pro")
        return 0.2;
    if (p == "x20" || p == "ultra") {
        nur_sieben_tage = true;
        return 2;
    }
    if (p == "free")
        return 0.04;
    return 1;
}

std::optional<TokenMischung> vektor_lesen(const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_array() || j.size() != 16)
        return std::nullopt;
    TokenMischung m{};
    for (size_t i = 0; i < 16; ++i) {
        if (!j[i].is_number())
            return std::nullopt;
        m[i] = j[i].get<double>();
    }
    return m;
}

std::string vektor_text(const TokenMischung& m) {
    return nlohmann::json(m).dump();
}

} // namespace

uint64_t vektoren_nachtragen(SQLite::Database& verbindung) {
    struct Zeile {
        int64_t id;
        std::string abo_id, ts;
        bool fehlt;
    };
    std::vector<Zeile> zeilen;
    {
        SQLite::Statement s(verbindung,
                            "SELECT id, abo_id, ts, vektor IS NULL FROM abo_messung ORDER BY abo_id, id");
        while (s.executeStep()) {
            try {
                zeilen.push_back({s.getColumn(0).getInt64(), s.getColumn(1).getString(),
                                  s.getColumn(2).getString(), s.getColumn(3).getInt() != 0});
            } catch (const std::exception&) {
            }
        }
    }
    uint64_t gefuellt = 0;
    SQLite::Statement aendern(verbindung, "UPDATE abo_messung SET vektor=?1, stunden=?2 WHERE id=?3");
    for (size_t i = 1; i < zeilen.size(); ++i) {
        const auto& z = zeilen[i];
        const auto& vorher = zeilen[i - 1];
        if (!z.fehlt || vorher.abo_id != z.abo_id)
            continue;
        auto mischung = abo_mischung(verbindung, z.abo_id, vorher.ts, z.ts);
        double stunden = 0;
        auto von = lib::rfc3339_ms(vorher.ts), bis = lib::rfc3339_ms(z.ts);
        if (von && bis)
            stunden = static_cast<double>(std::max<int64_t>(0, (*bis - *von) / 1000)) / 3600.0;
        aendern.reset();
        aendern.clearBindings();
        aendern.bind(1, vektor_text(mischung));
        aendern.bind(2, stunden);
        aendern.bind(3, z.id);
        aendern.exec();
        ++gefuellt;
    }
    return gefuellt;
}

Messpunkte messpunkte_lesen(SQLite::Database& verbindung, const std::string& seit, double pp_grenze,
                            double stunden_grenze) {
    struct Lesung {
        std::string abo_id;
        double faktor;
        bool nur_sieben_tage;
        // Per window: the state (-1 missing, else gleich), alt and neu.
        int zustand[2];
        double alt[2], neu[2];
        TokenMischung vektor;
        double stunden;
    };
    std::vector<Lesung> lesungen;
    {
        SQLite::Statement s(verbindung,
                            "SELECT m.abo_id, a.plan, m.h5_alt, m.h5_neu, m.h5_gleich, m.d7_alt, "
                            "m.d7_neu, m.d7_gleich, m.vektor, m.stunden FROM abo_messung m JOIN abos a "
                            "ON a.id = m.abo_id WHERE a.anbieter = 'claude' AND m.vektor IS NOT NULL "
                            "AND m.ts >= ?1 ORDER BY m.abo_id, m.id");
        s.bind(1, seit);
        while (s.executeStep()) {
            auto vektor = vektor_lesen(s.getColumn(8).getString());
            if (!vektor)
                continue;
            Lesung l;
            l.abo_id = s.getColumn(0).getString();
            auto plan = s.getColumn(1).isNull() ? std::nullopt : std::optional(s.getColumn(1).getString());
            l.faktor = plan_faktor(plan, l.nur_sieben_tage);
            for (int f = 0; f < 2; ++f) {
                const auto alt = s.getColumn(2 + 3 * f), neu = s.getColumn(3 + 3 * f),
                           gleich = s.getColumn(4 + 3 * f);
                if (!gleich.isInteger())
                    throw SQLite::Exception("abo_messung: gleich ist keine ganze Zahl", SQLITE_MISMATCH);
                if (alt.isNull() || neu.isNull()) {
                    l.zustand[f] = -1;
                    l.alt[f] = l.neu[f] = 0;
                } else {
                    l.zustand[f] = gleich.getInt() != 0 ? 1 : 0;
                    l.alt[f] = alt.getDouble();
                    l.neu[f] = neu.getDouble();
                }
            }
            l.vektor = *vektor;
            l.stunden = s.getColumn(9).isNull() ? 0 : s.getColumn(9).getDouble();
            lesungen.push_back(std::move(l));
        }
    }
    Messpunkte ergebnis;
    for (int f = 0; f < 2; ++f) {
        const bool fuenf = f == 0;
        std::optional<Messpunkt> offen;
        double letzt_neu = 0;
        const std::string* abo = nullptr;
        uint64_t abo_nr = 0;
        double faktor = 1;
        auto schliessen = [&] {
            if (!offen)
                return;
            double summe = 0;
            for (double t : offen->tokens)
                summe += t;
            if (offen->stunden > 0 && (offen->pp >= 1 || (offen->stunden >= 1 && summe > 0)))
                ergebnis.punkte.push_back(*offen);
            offen.reset();
        };
        for (const auto& l : lesungen) {
            if (!abo || *abo != l.abo_id) {
                schliessen();
                abo = &l.abo_id;
                auto it = std::find(ergebnis.abos.begin(), ergebnis.abos.end(), l.abo_id);
                abo_nr = static_cast<uint64_t>(it - ergebnis.abos.begin());
                if (it == ergebnis.abos.end())
                    ergebnis.abos.push_back(l.abo_id);
                faktor = l.faktor;
            }
            const double alt = l.alt[f], neu = l.neu[f];
            bool bruch = l.zustand[f] != 1 || (fuenf && l.nur_sieben_tage) || neu < alt ||
                         (offen && std::fabs(letzt_neu - alt) > 0.01);
            if (bruch) {
                schliessen();
                continue;
            }
            if (!offen) {
                offen.emplace();
                offen->abo_nr = abo_nr;
                offen->plan_faktor = faktor;
                offen->fenster_5h = fuenf;
            }
            offen->pp += neu - alt;
            for (size_t c = 0; c < 16; ++c)
                offen->tokens[c] += l.vektor[c];
            offen->stunden += l.stunden;
            letzt_neu = neu;
            if (offen->pp >= pp_grenze || offen->stunden >= stunden_grenze)
                schliessen();
        }
        schliessen();
    }
    return ergebnis;
}

nlohmann::json schaetzung_pruefen(SQLite::Database& verbindung, unsigned stunden) {
    const PoolGewichte gewichte = gewichte_lesen(verbindung);
    const double schwelle = abweichung_schwelle(verbindung);
    const double gross = std::numeric_limits<double>::max();
    auto [punkte, abos] = messpunkte_lesen(
        verbindung, lib::zeitpunkt_in_sekunden(-static_cast<int64_t>(stunden) * 3600), gross, gross);
    const std::string ts = lib::jetzt_text();
    auto meldungen = nlohmann::json::array();
    SQLite::Statement einfuegen(
        verbindung, "INSERT INTO pool_pruefung(ts, abo_id, fenster, echt_pp, schaetzung_pp, abweichung_pp, "
                    "stunden, aktiv) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
    SQLite::Statement letzte(verbindung,
                             "SELECT abweichung_pp FROM pool_pruefung WHERE abo_id=?1 AND fenster=?2 AND "
                             "aktiv=1 ORDER BY id DESC LIMIT ?3");
    for (size_t nr = 0; nr < abos.size(); ++nr) {
        const std::string& abo_id = abos[nr];
        double aussen = 0;
        if (auto it = gewichte.aussen.find(abo_id); it != gewichte.aussen.end() && it->is_number())
            aussen = it->get<double>();
        for (bool fuenf : {true, false}) {
            double echt = 0, schaetzung = 0, summe_stunden = 0;
            bool da = false;
            for (const auto& p : punkte) {
                if (p.abo_nr != nr || p.fenster_5h != fuenf)
                    continue;
                da = true;
                echt += p.pp;
                summe_stunden += p.stunden;
                double einh = einheiten(p.tokens, gewichte.w) + aussen * p.stunden;
                schaetzung += 100 / ((fuenf ? gewichte.r5 : gewichte.r7) * p.plan_faktor) * einh;
            }
            if (!da)
                continue;
            const char* fenster = fuenf ? "5h" : "7d";
            einfuegen.reset();
            einfuegen.bind(1, ts);
            einfuegen.bind(2, abo_id);
            einfuegen.bind(3, fenster);
            einfuegen.bind(4, echt);
            einfuegen.bind(5, schaetzung);
            einfuegen.bind(6, echt - schaetzung);
            einfuegen.bind(7, summe_stunden);
            einfuegen.bind(8, echt >= 1 || schaetzung >= 1 ? 1 : 0);
            einfuegen.exec();
            letzte.reset();
            letzte.bind(1, abo_id);
            letzte.bind(2, fenster);
            letzte.bind(3, 3);
            std::vector<double> werte;
            while (letzte.executeStep()) {
                try {
                    if (!letzte.getColumn(0).isNull())
                        werte.push_back(letzte.getColumn(0).getDouble());
                } catch (const std::exception&) {
                }
            }
            if (werte.size() == 3 &&
                std::all_of(werte.begin(), werte.end(), [&](double w) { return std::fabs(w) > schwelle; }))
                meldungen.push_back({{"abo_id", abo_id}, {"fenster", fenster}, {"abweichungen_pp", werte}});
        }
    }
    return meldungen;
}

} // namespace pool_tokens
