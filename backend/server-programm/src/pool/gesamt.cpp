// The capacity overview of GET /api/v1/abos/gesamt: the account's visible subscriptions per provider
// with weighted loads, free shares, resets, key budgets and rate limits, plus its pool allowances.
#include "pool/pool.hpp"

#include "db/db.hpp"
#include "engine/engine.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <set>
#include <unordered_map>

namespace pool {

namespace {

using json = nlohmann::json;
using Uhr = std::chrono::steady_clock;

constexpr const char* XAI_NUTZUNG = "https://api.x.ai/v1/billing?format=credits";
constexpr size_t ANTWORT_MAX = 1024 * 1024;

using Zustand = AboUebersichtZeile;

using XaiErgebnis = XaiGuthaben;

struct XaiGuthabenCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<Uhr::time_point, XaiErgebnis>> eintraege;
};

XaiGuthabenCache& xai_cache() {
    static XaiGuthabenCache cache;
    return cache;
}

struct Probe {
    Uhr::time_point zeit;
    std::variant<json, std::string> ergebnis;
};

std::mutex& proben_mutex() {
    static std::mutex m;
    return m;
}

std::unordered_map<std::string, Probe>& proben() {
    static std::unordered_map<std::string, Probe> p;
    return p;
}

double gewicht(const std::optional<std::string>& plan) {
    if (plan == "x5")
        return 5;
    if (plan == "ultra" || plan == "x20")
        return 10;
    return 1;
}

json runden1(double wert) {
    if (!std::isfinite(wert))
        return nullptr;
    return std::round(wert * 10.0) / 10.0;
}

std::optional<double> opt_zahl(const SQLite::Column& c) {
    return c.isNull() ? std::nullopt : std::optional<double>(c.getDouble());
}

json opt_json(const std::optional<std::string>& t) {
    return t ? json(*t) : json();
}

json opt_json(const std::optional<double>& z) {
    return z && std::isfinite(*z) ? json(*z) : json();
}

std::optional<std::string> key_lesen(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                                     const std::string& id) {
    try {
        auto& s = db.sql("SELECT zugang FROM abos WHERE id=?1");
        s.bind(1, id);
        if (!s.executeStep() || s.getColumn(0).isNull())
            return std::nullopt;
        auto offen = geheim::oeffnen(*zustand.schluessel, s.getColumn(0).getString());
        if (!offen)
            return std::nullopt;
        auto wert = json::parse(*offen, nullptr, false);
        for (const char* name : {"api_key", "access_token"})
            if (wert.is_object() && wert.contains(name) && wert[name].is_string() &&
                !wert[name].get<std::string>().empty())
                return wert[name].get<std::string>();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

XaiErgebnis xai_holen(const ereignisse::ServerZustand& zustand, const std::string& id,
                      const std::string& adresse) {
    {
        std::lock_guard sperre(xai_cache().mutex);
        auto it = xai_cache().eintraege.find(id);
        if (it != xai_cache().eintraege.end() && Uhr::now() - it->second.first < std::chrono::seconds(60))
            return it->second.second;
    }
    XaiErgebnis ergebnis;
    auto token = oauth::zugang_erneuern(zustand, id, "xai");
    if (auto t = std::get_if<oauth::Token>(&token); t && oauth::adresse_erlaubt(adresse)) {
        modelle::HttpAnfrage anfrage;
        anfrage.methode = "GET";
        anfrage.url = adresse;
        anfrage.kopf = {{"Authorization", "Bearer " + t->wert}, {"accept", "application/json"}};
        auto antwort = modelle::http_holen(anfrage, std::chrono::seconds(5), ANTWORT_MAX);
        if (antwort.ausgang == modelle::HttpHolen::Ausgang::fertig && antwort.status >= 200 &&
            antwort.status <= 299) {
            auto wert = lib::json_fremd_lesen(antwort.koerper);
            if (!wert.is_discarded())
                ergebnis = xai_guthaben_lesen(wert);
        }
    }
    std::lock_guard sperre(xai_cache().mutex);
    xai_cache().eintraege[id] = {Uhr::now(), ergebnis};
    return ergebnis;
}

std::string fehler_kennung(long status, const std::string& koerper) {
    switch (status) {
    case 401:
    case 403:
        return "zugang_ungueltig";
    case 402:
        return "anbieter_guthaben";
    case 404:
        return "modell_unbekannt";
    case 429:
        return "grenze_erreicht";
    case 503:
        if (lib::klein_unicode(koerper).find("loading") != std::string::npos)
            return "engine_laedt";
        return "anbieter_fehler";
    default:
        return "anbieter_fehler";
    }
}

} // namespace

XaiGuthaben xai_guthaben_lesen(const json& antwort) {
    if (!antwort.is_object() || !antwort.contains("config"))
        return std::nullopt;
    const json& config = antwort["config"];
    std::optional<std::string> ende;
    if (config.is_object()) {
        auto p = json::json_pointer("/currentPeriod/end");
        if (config.contains(p) && config[p].is_string())
            ende = modelle::reset_zeit_normalisieren(config[p].get<std::string>());
    }
    if (config.is_object() && config.contains("creditUsagePercent") &&
        config["creditUsagePercent"].is_number())
        return std::make_pair(std::clamp(config["creditUsagePercent"].get<double>(), 0.0, 100.0), ende);
    if (!ende)
        return std::nullopt;
    return std::make_pair(0.0, ende);
}

json guthaben_abbilden(const json& daten) {
    json aus = json::object();
    if (!daten.is_object())
        return aus;
    for (auto [von, nach] :
         {std::pair{"limit", "limit"}, std::pair{"limit_remaining", "rest"},
          std::pair{"limit_reset", "reset_art"}, std::pair{"usage", "verbrauch"},
          std::pair{"usage_daily", "verbrauch_tag"}, std::pair{"usage_weekly", "verbrauch_woche"},
          std::pair{"usage_monthly", "verbrauch_monat"}, std::pair{"is_free_tier", "frei_stufe"}})
        if (daten.contains(von))
            aus[nach] = daten[von];
    auto p = json::json_pointer("/effective_budget/resets_at");
    if (daten.contains(p) && daten[p].is_string())
        aus["reset"] = daten[p];
    return aus;
}

std::pair<std::string, std::variant<json, std::string>>
schluessel_stand_abfragen(const std::string& abo_id, const std::string& basis,
                          const std::string& schluessel) {
    {
        std::lock_guard sperre(proben_mutex());
        auto it = proben().find(abo_id);
        if (it != proben().end() && Uhr::now() - it->second.zeit < std::chrono::seconds(60))
            return {abo_id, it->second.ergebnis};
    }
    std::variant<json, std::string> ergebnis = std::string("anbieter_netz");
    std::string adresse = basis + "/key";
    if (oauth::adresse_erlaubt(adresse)) {
        modelle::HttpAnfrage anfrage;
        anfrage.methode = "GET";
        anfrage.url = adresse;
        anfrage.kopf = {{"Authorization", "Bearer " + schluessel}};
        auto antwort = modelle::http_holen(anfrage, std::chrono::seconds(6), ANTWORT_MAX);
        if (antwort.ausgang == modelle::HttpHolen::Ausgang::fertig && antwort.status != 0) {
            if (antwort.status >= 200 && antwort.status <= 299) {
                auto wert = lib::json_fremd_lesen(antwort.koerper);
                if (!wert.is_discarded() && wert.is_object() && wert.contains("data") &&
                    wert["data"].is_object())
                    ergebnis = wert["data"];
                else
                    ergebnis = std::string("anbieter_fehler");
            } else {
                ergebnis = fehler_kennung(antwort.status, antwort.koerper);
            }
        } else if (antwort.ausgang == modelle::HttpHolen::Ausgang::zu_gross) {
            ergebnis = std::string("anbieter_fehler");
        }
    }
    std::lock_guard sperre(proben_mutex());
    proben()[abo_id] = {Uhr::now(), ergebnis};
    return {abo_id, ergebnis};
}

namespace {
std::mutex& engine_pruefer_mutex() {
    static std::mutex m;
    return m;
}
std::function<bool(const ereignisse::ServerZustand&)>& engine_pruefer() {
    static std::function<bool(const ereignisse::ServerZustand&)> f;
    return f;
}
} // namespace

void engine_pruefung_setzen(std::function<bool(const ereignisse::ServerZustand&)> pruefen) {
    std::lock_guard sperre(engine_pruefer_mutex());
    engine_pruefer() = std::move(pruefen);
}

http::Antwort abos_gesamt(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    // The engine's state is asked first, before anything else of the overview.
    bool engine_online = false;
    {
        std::function<bool(const ereignisse::ServerZustand&)> pruefen;
        {
            std::lock_guard sperre(engine_pruefer_mutex());
            pruefen = engine_pruefer();
        }
        if (pruefen)
            engine_online = pruefen(zustand);
    }
    const std::string& konto = wer.konto.id;
    bool cloud = zustand.konfig().art == "cloud";
    json pools = json::array(), pool_anbieter = json::array();
    std::vector<Zustand> zeilen;
    std::unordered_map<std::string, json> summen;
    std::vector<std::tuple<std::string, std::string, std::string>> proben_vorbereitet;
    std::string xai_adresse = XAI_NUTZUNG;
    std::set<std::string> ohne_zugang;
    std::vector<std::string> xai_ids;
    bool alles = false;
    {
        auto db = zustand.db();
        if (cloud) {
            try {
                auto& s = db.sql("SELECT rolle='staff' OR hauptnutzer=1 FROM konten WHERE id=?1");
                s.bind(1, konto);
                alles = s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt() == 1;
            } catch (const SQLite::Exception&) {
            }
        }
        std::vector<std::string> freigegeben;
        try {
            if (cloud && !alles) {
                pools = freigaben_je_anbieter(db, konto);
                freigaben_ohne_kein(pools);
                for (auto& e : pools) {
                    std::string a = e.contains("anbieter") && e["anbieter"].is_string()
                                        ? e["anbieter"].get<std::string>()
                                        : "";
                    auto stand = pool_auslastung_lesen(db, a, konto);
                    stand.erase("abos");
                    e["pool_zustand"] = std::move(stand);
                    freigegeben.push_back(a);
                }
                if (!freigegeben.empty()) {
                    for (const auto& a : pool_anbieter_auflisten(db)) {
                        auto& s = db.sql(
                            "SELECT EXISTS(SELECT 1 FROM abos WHERE anbieter=?1 AND aktiv=1 AND im_pool=1 "
                            "AND konto_id<>?2)");
                        s.bind(1, a);
                        s.bind(2, konto);
                        if (s.executeStep() && s.getColumn(0).getInt() == 1 &&
                            std::find(freigegeben.begin(), freigegeben.end(), a) == freigegeben.end())
                            pools.push_back({{"anbieter", a}, {"art", "kein"}});
                    }
                }
            }
            auto& s = db.sql(
                "SELECT id, konto_id=?1, anbieter, art, bezeichnung, plan, CASE WHEN plan = 'ultra' THEN "
                "NULL ELSE "
                "auslastung_5h END, auslastung_7d, CASE WHEN plan = 'ultra' THEN NULL ELSE reset_5h_at END, "
                "reset_7d_at, auslastung_at, grenzen, grenzen_at, zugang IS NOT NULL, im_pool, (SELECT "
                "anzeigename "
                "FROM konten WHERE id=abos.konto_id) FROM abos WHERE aktiv=1 AND (konto_id=?1 OR (?2=1 AND "
                "im_pool=1)) AND (zugang IS NOT NULL OR ?3=0) ORDER BY anbieter, konto_id<>?1, bezeichnung");
            s.bind(1, konto);
            s.bind(2, alles || !freigegeben.empty() ? 1 : 0);
            s.bind(3, cloud && !maschine_angemeldet() ? 1 : 0);
            while (s.executeStep()) {
                Zustand z;
                z.id = s.getColumn(0).getString();
                z.eigen = s.getColumn(1).getInt() == 1;
                z.anbieter = s.getColumn(2).getString();
                z.art = s.getColumn(3).getString();
                z.bezeichnung = s.getColumn(4).getString();
                z.plan = db::optional_text(s.getColumn(5));
                z.h5 = opt_zahl(s.getColumn(6));
                z.d7 = opt_zahl(s.getColumn(7));
                z.reset5 = db::optional_text(s.getColumn(8));
                z.reset7 = db::optional_text(s.getColumn(9));
                z.at = db::optional_text(s.getColumn(10));
                z.grenzen = db::optional_text(s.getColumn(11));
                z.grenzen_at = db::optional_text(s.getColumn(12));
                z.zugang = s.getColumn(13).getInt() == 1;
                z.im_pool = s.getColumn(14).getInt() == 1;
                z.besitzer = db::optional_text(s.getColumn(15));
                zeilen.push_back(std::move(z));
            }
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
        // Visibility.
        if (alles) {
            std::set<std::string> mit_pool;
            for (const auto& z : zeilen)
                if (z.im_pool)
                    mit_pool.insert(z.anbieter);
            std::erase_if(zeilen, [&](const Zustand& z) { return mit_pool.count(z.anbieter) && !z.im_pool; });
        } else if (!wer.konto.hauptnutzer) {
            for (const auto& z : zeilen)
                if (!z.eigen &&
                    std::find(freigegeben.begin(), freigegeben.end(), z.anbieter) != freigegeben.end() &&
                    std::find(pool_anbieter.begin(), pool_anbieter.end(), z.anbieter) == pool_anbieter.end())
                    pool_anbieter.push_back(z.anbieter);
            std::erase_if(zeilen, [](const Zustand& z) { return !z.eigen; });
        }
        std::string heute = lib::jetzt_text().substr(0, 10) + "T00:00";
        try {
            for (const auto& z : zeilen) {
                if (z.eigen && !z.zugang)
                    ohne_zugang.insert(z.id);
                if (z.anbieter == "xai" && z.zugang)
                    xai_ids.push_back(z.id);
                if (z.anbieter == "claude" && z.art == "api") {
                    auto& s = db.sql(
                        "SELECT COALESCE(SUM(tokens_ein+COALESCE(tokens_cache,0)),0), "
                        "COALESCE(SUM(tokens_aus),0), COALESCE(SUM(CASE WHEN ts>=?2 THEN "
                        "tokens_ein+COALESCE(tokens_cache,0) END),0), COALESCE(SUM(CASE WHEN ts>=?2 THEN "
                        "tokens_aus END),0), COUNT(*) FROM nachrichten WHERE abo_id=?1 AND rolle='ki'");
                    s.bind(1, z.id);
                    s.bind(2, heute);
                    if (s.executeStep())
                        summen[z.id] = {{"ein", s.getColumn(0).getInt64()},
                                        {"aus", s.getColumn(1).getInt64()},
                                        {"heute_ein", s.getColumn(2).getInt64()},
                                        {"heute_aus", s.getColumn(3).getInt64()},
                                        {"antworten", s.getColumn(4).getInt64()}};
                }
                if (z.anbieter == "openrouter" && z.zugang)
                    if (auto key = key_lesen(zustand, db, z.id))
                        proben_vorbereitet.emplace_back(z.id, modelle::anbieter_basis(db, "openrouter"),
                                                        *key);
            }
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
        try {
            if (auto wert = db::einstellung_lesen(db.verbindung(), "modell.xai.nutzung"))
                xai_adresse = *wert;
        } catch (const std::exception&) {
        }
    }

    for (const auto& id : xai_ids) {
        auto ergebnis = xai_holen(zustand, id, xai_adresse);
        if (!ergebnis)
            continue;
        for (auto& z : zeilen)
            if (z.id == id) {
                z.d7 = ergebnis->first;
                z.reset7 = ergebnis->second;
                z.at = lib::jetzt_text();
                break;
            }
    }
    std::vector<std::future<std::pair<std::string, std::variant<json, std::string>>>> laufend;
    for (const auto& [id, basis, key] : proben_vorbereitet)
        laufend.push_back(std::async(std::launch::async, schluessel_stand_abfragen, id, basis, key));
    std::unordered_map<std::string, ProbenErgebnis> probe_ergebnisse;
    for (auto& f : laufend) {
        auto [id, ergebnis] = f.get();
        probe_ergebnisse[id] = std::move(ergebnis);
    }

    std::string jetzt = lib::jetzt_text();
    json anbieter_liste = json::array();
    for (const char* anbieter :
         {"claude", "openai", "xai", "gemini", "openrouter", "engine", "duvavazudi", "lokal"}) {
        std::vector<const Zustand*> gruppe;
        for (const auto& z : zeilen)
            if (z.anbieter == anbieter)
                gruppe.push_back(&z);
        if (gruppe.empty())
            continue;
        double last[2] = {0, 0}, frei[2] = {0, 0}, w_summe[2] = {0, 0};
        std::optional<std::string> naechst[2];
        for (const auto* z : gruppe) {
            double w = gewicht(z->plan);
            const std::optional<double>* lasten[2] = {&z->h5, &z->d7};
            const std::optional<std::string>* resets[2] = {&z->reset5, &z->reset7};
            for (int f = 0; f < 2; ++f) {
                const auto& reset = *resets[f];
                if (reset && *reset > jetzt && (!naechst[f] || *reset < *naechst[f]))
                    naechst[f] = *reset;
                if (!*lasten[f])
                    continue;
                double l = **lasten[f];
                last[f] += l * w;
                frei[f] += (reset && *reset <= jetzt ? 100.0 : std::clamp(100.0 - l, 0.0, 100.0)) * w;
                w_summe[f] += w;
            }
        }
        double verbrauch = 0, rest = 0, limit = 0;
        bool verbrauch_da = false;
        json grenzen = json::object();
        for (const char* art : {"anfragen", "tokens"}) {
            double r = 0, l = 0;
            bool da = false;
            for (const auto* z : gruppe) {
                if (!z->grenzen)
                    continue;
                auto g = json::parse(*z->grenzen, nullptr, false);
                if (g.is_discarded() || !g.is_object() || !g.contains(art) || !g[art].is_object())
                    continue;
                const auto& k = g[art];
                if (k.contains("rest") && k["rest"].is_number() && k.contains("limit") &&
                    k["limit"].is_number()) {
                    r += k["rest"].get<double>();
                    l += k["limit"].get<double>();
                    da = true;
                }
            }
            if (da)
                grenzen[art] = {{"rest", std::isfinite(r) ? json(r) : json()},
                                {"limit", std::isfinite(l) ? json(l) : json()}};
        }
        json liste = json::array();
        for (const auto* z : gruppe) {
            if (auto it = probe_ergebnisse.find(z->id); it != probe_ergebnisse.end())
                if (const json* daten = std::get_if<json>(&it->second)) {
                    auto g = guthaben_abbilden(*daten);
                    if (g.contains("verbrauch") && g["verbrauch"].is_number()) {
                        verbrauch += g["verbrauch"].get<double>();
                        verbrauch_da = true;
                    }
                    if (g.contains("rest") && g["rest"].is_number() && g.contains("limit") &&
                        g["limit"].is_number()) {
                        rest += g["rest"].get<double>();
                        limit += g["limit"].get<double>();
                    }
                }
            if (!wer.konto.hauptnutzer && !z->eigen)
                continue;
            json e = abo_eintrag_bauen(zustand, *z, ohne_zugang, summen, probe_ergebnisse);
            liste.push_back(std::move(e));
        }
        anbieter_liste.push_back(
            {{"anbieter", anbieter},
             {"abos", gruppe.size()},
             {"h5", w_summe[0] > 0 ? runden1(last[0] / w_summe[0]) : json()},
             {"d7", w_summe[1] > 0 ? runden1(last[1] / w_summe[1]) : json()},
             {"frei_5h", w_summe[0] > 0 ? runden1(frei[0] / w_summe[0]) : json()},
             {"frei_7d", w_summe[1] > 0 ? runden1(frei[1] / w_summe[1]) : json()},
             {"reset_5h", opt_json(naechst[0])},
             {"reset_7d", opt_json(naechst[1])},
             {"verbraucht_usd", verbrauch_da ? json(std::round(verbrauch * 100.0) / 100.0) : json()},
             {"rest_usd", limit > 0 ? json(rest) : json()},
             {"limit_usd", limit > 0 ? json(limit) : json()},
             {"grenzen", grenzen.empty() ? json() : grenzen},
             {"aufklappen", wer.konto.hauptnutzer},
             {"liste", std::move(liste)}});
    }
    // The engine's state for those who may use it: the main user and accounts granted engine models.
    json engine;
    {
        auto db = zustand.db();
        bool darf = wer.konto.hauptnutzer;
        if (!darf) {
            try {
                darf = !direkt_modus::engine_modelle_erlaubt(db, konto).empty();
            } catch (const std::exception&) {
            }
        }
        if (darf)
            engine = {{"online", engine_online}};
    }
    return http::Antwort::json({{"anbieter", std::move(anbieter_liste)},
                                {"pools", std::move(pools)},
                                {"pool_anbieter", std::move(pool_anbieter)},
                                {"engine", std::move(engine)}});
}

json abo_eintrag_bauen(const ereignisse::ServerZustand& zustand, const AboUebersichtZeile& z,
                       const std::set<std::string>& ohne_zugang,
                       const std::unordered_map<std::string, json>& api_tokens,
                       const std::unordered_map<std::string, ProbenErgebnis>& openrouter) {
    json e = {{"id", z.id},
              {"eigen", z.eigen},
              {"art", z.art},
              {"bezeichnung", z.bezeichnung},
              {"plan", opt_json(z.plan)},
              {"im_pool", z.im_pool},
              {"besitzer", z.eigen ? json() : opt_json(z.besitzer)},
              {"h5", opt_json(z.h5)},
              {"d7", opt_json(z.d7)},
              {"h5_reset", opt_json(z.reset5)},
              {"d7_reset", opt_json(z.reset7)},
              {"at", opt_json(z.at)},
              {"grenzen", nullptr},
              {"grenzen_at", opt_json(z.grenzen_at)}};
    if (z.grenzen) {
        auto g = json::parse(*z.grenzen, nullptr, false);
        if (!g.is_discarded())
            e["grenzen"] = g;
    }
    if (ohne_zugang.count(z.id))
        e["nicht_angemeldet"] = true;
    if (z.anbieter == "claude" && z.art == "api") {
        auto db = zustand.db();
        e["guthaben"] = api_guthaben::verbrauch_ermitteln(db, z.id, std::chrono::system_clock::now());
        e["grenzen"] = nullptr;
    }
    if (auto it = api_tokens.find(z.id); it != api_tokens.end())
        e["api_tokens"] = it->second;
    if (auto it = openrouter.find(z.id); it != openrouter.end()) {
        if (const json* daten = std::get_if<json>(&it->second))
            e["guthaben"] = guthaben_abbilden(*daten);
        else
            e["guthaben_fehler"] = std::get<std::string>(it->second);
    }
    return e;
}

} // namespace pool
