// Token weights and the valuation of pooled use against provider windows.
#include "pool/pool_tokens.hpp"

#include "lib/lib.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cmath>

namespace pool_tokens {

namespace {

constexpr const char* SPALTEN_SUMMEN =
    "COALESCE(SUM(b.tokens_ein),0), COALESCE(SUM(b.tokens_aus),0), "
    "COALESCE(SUM(COALESCE(b.tokens_cache, n.tokens_cache, 0)),0), "
    "COALESCE(SUM(COALESCE(b.tokens_cache_neu, n.tokens_cache_neu, 0)),0), "
    "COALESCE(SUM(b.tokens_denk_extra),0)";

std::optional<std::string> einstellung(SQLite::Database& verbindung, const char* schluessel) {
    try {
        return db::einstellung_lesen(verbindung, schluessel);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Adds one group (one model, or one booking) to the mix; each kind is clamped per group.
void gruppe_addieren(TokenMischung& mischung, std::string_view modell, int64_t ein_roh, int64_t aus_roh,
                     int64_t cache, int64_t cache_neu, int64_t denk) {
    size_t basis = static_cast<size_t>(modellklasse(modell)) * 4;
    mischung[basis] += static_cast<double>(std::max<int64_t>(0, ein_roh - cache - cache_neu));
    mischung[basis + 1] += static_cast<double>(std::max<int64_t>(0, cache));
    mischung[basis + 2] += static_cast<double>(std::max<int64_t>(0, cache_neu));
    mischung[basis + 3] += static_cast<double>(std::max<int64_t>(0, aus_roh + denk));
}

std::string modell_text(const SQLite::Column& spalte) {
    return spalte.isNull() ? std::string() : spalte.getString();
}

} // namespace

Modellklasse modellklasse(std::string_view modell) {
    std::string klein = lib::klein_unicode(modell);
    if (klein.find("haiku") != std::string::npos)
        return Modellklasse::haiku;
    if (klein.find("sonnet") != std::string::npos)
        return Modellklasse::sonnet;
    if (klein.find("opus") != std::string::npos)
        return Modellklasse::opus;
    return Modellklasse::andere;
}

TokenMischung preisgewichte(SQLite::Database& verbindung) {
    const std::pair<double, double> vorgaben[4] = {{0.5, 2.5}, {3.0, 15.0}, {5.0, 25.0}, {3.0, 15.0}};
    const char* namen[4] = {"haiku", "sonnet", "opus", "andere"};
    std::pair<double, double> preise[4] = {vorgaben[0], vorgaben[1], vorgaben[2], vorgaben[3]};
    double cache_lesen = 0.1, cache_schreiben = 1.25;
    if (auto text = einstellung(verbindung, "pool.preise")) {
        auto wert = nlohmann::json::parse(*text, nullptr, false);
        if (wert.is_object()) {
            auto faktor = [&](const char* name, double& ziel) {
                auto it = wert.find(name);
                if (it != wert.end() && it->is_number() && it->get<double>() >= 0)
                    ziel = it->get<double>();
            };
            faktor("cache_lesen", cache_lesen);
            faktor("cache_schreiben", cache_schreiben);
            for (int k = 0; k < 4; ++k) {
                auto it = wert.find(namen[k]);
                if (it == wert.end() || !it->is_array() || it->size() < 2)
                    continue;
                const auto& p = (*it)[0];
                const auto& q = (*it)[1];
                if (p.is_number() && q.is_number() && p.get<double>() > 0 && q.get<double>() > 0)
                    preise[k] = {p.get<double>(), q.get<double>()};
            }
        }
    }
    TokenMischung w{};
    for (size_t k = 0; k < 4; ++k) {
        double ein = preise[k].first * 100;
        w[k * 4] = ein;
        w[k * 4 + 1] = cache_lesen * ein;
        w[k * 4 + 2] = ein * cache_schreiben;
        w[k * 4 + 3] = preise[k].second * 100;
    }
    return w;
}

int64_t nachrichtenwert_lesen(SQLite::Database& verbindung) {
    int64_t wert = 30000;
    if (auto text = einstellung(verbindung, "pool.nachrichtenwert_mikro"))
        if (auto zahl = lib::ganzzahl_lesen(*text))
            wert = *zahl;
    // A value of nothing (or less) would leave the windows without capacity.
    return wert < 1 ? 30000 : wert;
}

PoolGewichte gewichte_lesen(SQLite::Database& verbindung) {
    PoolGewichte g;
    g.preis_w = preisgewichte(verbindung);
    g.w = g.preis_w;
    double m = static_cast<double>(nachrichtenwert_lesen(verbindung)) / 10000.0;
    g.r5 = m * 225;
    g.r7 = m * 1575;
    auto text = einstellung(verbindung, "pool.gewichte");
    if (!text)
        return g;
    auto satz = nlohmann::json::parse(*text, nullptr, false);
    if (!satz.is_object())
        return g;
    auto quelle = satz.find("quelle");
    std::string q = quelle != satz.end() && quelle->is_string() ? quelle->get<std::string>() : "";
    if (q == "schaetzung" || q == "massstab") {
        if (q == "schaetzung") {
            auto w = satz.find("w");
            if (w != satz.end() && w->is_array()) {
                std::vector<double> zahlen;
                bool gut = true;
                for (const auto& e : *w) {
                    if (!e.is_number())
                        continue;
                    double z = e.get<double>();
                    if (!std::isfinite(z) || z < 0)
                        gut = false;
                    zahlen.push_back(z);
                }
                if (gut && zahlen.size() == 16) {
                    std::copy(zahlen.begin(), zahlen.end(), g.w.begin());
                    g.quelle = "schaetzung";
                }
            }
        } else {
            g.quelle = "massstab";
        }
        for (auto [name, ziel] : {std::pair{"r5", &g.r5}, std::pair{"r7", &g.r7}}) {
            auto it = satz.find(name);
            if (it != satz.end() && it->is_number() && it->get<double>() > 0)
                *ziel = it->get<double>();
        }
    }
    if (auto stand = satz.find("stand"); stand != satz.end() && stand->is_string())
        g.stand = stand->get<std::string>();
    if (auto aussen = satz.find("aussen"); aussen != satz.end() && aussen->is_object())
        g.aussen = *aussen;
    return g;
}

double abweichung_schwelle(SQLite::Database& verbindung) {
    auto text = einstellung(verbindung, "pool.abweichung_schwelle");
    if (!text)
        return 5.0;
    std::string t = lib::trimmen_unicode(*text);
    try {
        size_t ende = 0;
        double wert = std::stod(t, &ende);
        if (ende == t.size() && std::isfinite(wert) && wert > 0)
            return wert;
    } catch (const std::exception&) {
    }
    return 5.0;
}

TokenMischung konto_mischung(SQLite::Database& verbindung, const std::string& konto_id,
                             const std::string& anbieter, const std::string& seit) {
    TokenMischung mischung{};
    SQLite::Statement s(verbindung, std::string("SELECT b.modell, ") + SPALTEN_SUMMEN +
                                        " FROM buchungen b LEFT JOIN nachrichten n ON n.id = b.vorgang "
                                        "WHERE b.konto_id=?1 AND b.art='pool' AND b.anbieter=?2 AND "
                                        "b.ts >= ?3 GROUP BY b.modell");
    s.bind(1, konto_id);
    s.bind(2, anbieter);
    s.bind(3, seit);
    while (s.executeStep())
        gruppe_addieren(mischung, modell_text(s.getColumn(0)), s.getColumn(1).getInt64(),
                        s.getColumn(2).getInt64(), s.getColumn(3).getInt64(), s.getColumn(4).getInt64(),
                        s.getColumn(5).getInt64());
    return mischung;
}

TokenMischung abo_mischung(SQLite::Database& verbindung, const std::string& abo_id, const std::string& von,
                           const std::string& bis) {
    TokenMischung mischung{};
    try {
        SQLite::Statement s(verbindung, std::string("SELECT b.modell, ") + SPALTEN_SUMMEN +
                                            " FROM buchungen b LEFT JOIN nachrichten n ON n.id = b.vorgang "
                                            "WHERE b.abo_id=?1 AND b.art IN ('eigen','pool') AND b.ts > ?2 "
                                            "AND b.ts <= ?3 GROUP BY b.modell");
        s.bind(1, abo_id);
        s.bind(2, von);
        s.bind(3, bis);
        while (s.executeStep()) {
            try {
                gruppe_addieren(mischung, modell_text(s.getColumn(0)), s.getColumn(1).getInt64(),
                                s.getColumn(2).getInt64(), s.getColumn(3).getInt64(),
                                s.getColumn(4).getInt64(), s.getColumn(5).getInt64());
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
        return TokenMischung{};
    }
    return mischung;
}

double einheiten(const TokenMischung& mischung, const TokenMischung& gewichte) {
    double summe = 0;
    for (size_t i = 0; i < 16; ++i)
        summe += mischung[i] * gewichte[i];
    return summe / 1'000'000.0;
}

double fenster_anteil(const TokenMischung& mischung, const PoolGewichte& gewichte, bool fuenf_stunden) {
    double kapazitaet = std::max(fuenf_stunden ? gewichte.r5 : gewichte.r7, 1e-9);
    return einheiten(mischung, gewichte.w) / kapazitaet * 100.0;
}

std::optional<std::string> frei_ab_berechnen(SQLite::Database& verbindung, const PoolGewichte& gewichte,
                                             const std::string& konto_id, const std::string& anbieter,
                                             const std::string& seit, int64_t fenster_sekunden,
                                             bool fuenf_stunden, double verbraucht, double grenze) {
    if (grenze > verbraucht)
        return std::nullopt;
    SQLite::Statement s(
        verbindung, "SELECT b.ts, b.modell, COALESCE(b.tokens_ein,0), COALESCE(b.tokens_aus,0), "
                    "COALESCE(b.tokens_cache, n.tokens_cache, 0), "
                    "COALESCE(b.tokens_cache_neu, n.tokens_cache_neu, 0), COALESCE(b.tokens_denk_extra,0) "
                    "FROM buchungen b LEFT JOIN nachrichten n ON n.id = b.vorgang WHERE b.konto_id=?1 "
                    "AND b.art='pool' AND b.anbieter=?2 AND b.ts >= ?3 ORDER BY b.ts ASC");
    s.bind(1, konto_id);
    s.bind(2, anbieter);
    s.bind(3, seit);
    double stand = verbraucht;
    while (s.executeStep()) {
        TokenMischung eine{};
        gruppe_addieren(eine, modell_text(s.getColumn(1)), s.getColumn(2).getInt64(),
                        s.getColumn(3).getInt64(), s.getColumn(4).getInt64(), s.getColumn(5).getInt64(),
                        s.getColumn(6).getInt64());
        stand -= fenster_anteil(eine, gewichte, fuenf_stunden);
        if (grenze > stand) {
            auto ms = lib::rfc3339_ms(s.getColumn(0).getString());
            if (!ms)
                return std::nullopt;
            return lib::zeit_text_aus_ms(*ms + fenster_sekunden * 1000);
        }
    }
    return std::nullopt;
}

} // namespace pool_tokens
