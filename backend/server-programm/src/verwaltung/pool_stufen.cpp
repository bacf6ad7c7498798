// The pool side of the administration console: the tiers (their shares of a Max-x5 window per 5
// hours and per 7 days, built in and overridable per tier through the setting "pool.stufen_anteil"),
// an account's allowances and service switch, the pools overview and the usage report.
#include "verwaltung/konsole.hpp"

#include "db/db.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace verwaltung {

namespace {

using konsole::DienstePtr;
using nlohmann::json;

// A whole JSON number within the signed 64-bit range (no fraction, no larger unsigned value).
std::optional<int64_t> ganzzahl(const json& wert) {
    if (!wert.is_number_integer())
        return std::nullopt;
    if (wert.is_number_unsigned() && wert.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
        return std::nullopt;
    return wert.get<int64_t>();
}

// Whether a pair of values is usable for the tier: d7 above 0, h5 above 0 (ultra: any, since it has
// no 5-hour window).
bool stufe_gueltig(const std::string& kennung, int64_t h5, int64_t d7) {
    return d7 > 0 && (h5 > 0 || kennung == "ultra");
}

} // namespace

std::vector<PoolStufe> pool_stufen_lesen(SQLite::Database& verbindung) {
    std::vector<PoolStufe> stufen = {
        {"free", "Free", 4, 4},
        {"pro", "Pro", 20, 20},
        {"x5", "Max x5", 100, 100},
        {"ultra", "Ultra", 0, 200},
    };
    std::optional<std::string> text;
    try {
        text = db::einstellung_lesen(verbindung, "pool.stufen_anteil");
    } catch (const std::exception&) {
    }
    if (!text)
        return stufen;
    auto wert = nlohmann::json::parse(*text, nullptr, false);
    if (!wert.is_object())
        return stufen;
    // A tier whose entry is missing or not a usable pair of whole numbers keeps its built-in values;
    // elements after the pair are ignored.
    for (auto& stufe : stufen) {
        auto it = wert.find(stufe.kennung);
        if (it == wert.end() || !it->is_array() || it->size() < 2)
            continue;
        const auto h5 = ganzzahl((*it)[0]), d7 = ganzzahl((*it)[1]);
        if (!h5 || !d7 || !stufe_gueltig(stufe.kennung, *h5, *d7))
            continue;
        stufe.h5 = *h5;
        stufe.d7 = *d7;
    }
    return stufen;
}

nlohmann::json stufen_antwort(SQLite::Database& verbindung) {
    json stufen = json::array();
    for (const auto& s : pool_stufen_lesen(verbindung))
        stufen.push_back({{"kennung", s.kennung}, {"name", s.name}, {"h5", s.h5}, {"d7", s.d7}});
    return {{"stufen", std::move(stufen)}};
}

namespace {

// GET /api/v1/verwaltung/pool-stufen
http::Antwort stufen_zeigen(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    konsole::staff(*d, anfrage, zustand);
    auto db = zustand.lesen();
    return http::Antwort::json(stufen_antwort(db.verbindung()));
}

// PUT /api/v1/verwaltung/pool-stufen {"stufen": [{"kennung", "h5", "d7"}, ...]}: by the main user;
// all named tiers change or none, and the whole table is written with its effective values.
http::Antwort stufen_setzen(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    if (!wer.hauptnutzer)
        throw lib::fehler_verboten();
    const json koerper = http::json_koerper(anfrage);
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    json tabelle = json::object();
    for (const auto& s : pool_stufen_lesen(db.verbindung()))
        tabelle[s.kennung] = {s.h5, s.d7};
    if (koerper.is_object() && koerper.contains("stufen") && koerper["stufen"].is_array()) {
        for (const auto& e : koerper["stufen"]) {
            std::string kennung;
            if (e.is_object() && e.contains("kennung") && e["kennung"].is_string())
                kennung = e["kennung"].get<std::string>();
            if (!tabelle.contains(kennung))
                throw lib::fehler_ungueltig("limit_vorlage", "Stufe: Free, Pro, Max x5 oder Ultra.");
            std::optional<int64_t> h5, d7;
            if (e.contains("h5"))
                h5 = ganzzahl(e["h5"]);
            if (e.contains("d7"))
                d7 = ganzzahl(e["d7"]);
            if (!h5 || !d7 || !stufe_gueltig(kennung, *h5, *d7))
                throw lib::fehler_ungueltig("limit_wert", "Bitte eine Zahl größer 0 eingeben.");
            tabelle[kennung] = {*h5, *d7};
        }
    }
    db::einstellung_setzen(db.verbindung(), "pool.stufen_anteil", tabelle.dump());
    protokollieren(db.verbindung(), std::nullopt, wer.id, "pool_stufen", std::nullopt, std::nullopt);
    tx.commit();
    return http::Antwort::json(stufen_antwort(db.verbindung()));
}

// PUT …/konten/{id}/pool-service {"an"}: pool use without a subscription of one's own.
http::Antwort pool_service_setzen(const DienstePtr& d, http::Anfrage& anfrage,
                                  ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string id = anfrage.param("id");
    const bool an = lib::wahr_feld(
        http::satz_lesen(anfrage, "Schalter", {{"an", http::Art::wahr, http::Pflicht::ja}}), "an");
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    ziel_konto(db.verbindung(), id);
    d->pool_ohne_einbringen(db, id, an);
    protokollieren(db.verbindung(), id, wer.id, an ? "pool_service_an" : "pool_service_aus", std::nullopt,
                   std::nullopt);
    tx.commit();
    return http::Antwort::json({{"ok", true}, {"pool_service", an}});
}

struct Limit {
    std::string art;
    std::optional<int64_t> wert, wert_5h;
    std::string zeitraum;
    std::optional<std::string> stufe; // the tier the row is set from
};

// The body of pool-limit, with a tier expanded into its values (the tier wins over the body).
Limit limit_lesen(const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                  std::optional<std::string>& anbieter) {
    json k = http::satz_lesen(anfrage, "PoolLimit",
                              {{"art", http::Art::text, http::Pflicht::ja},
                               {"wert", http::Art::ganzzahl, http::Pflicht::optional},
                               {"zeitraum", http::Art::text, http::Pflicht::optional},
                               {"anbieter", http::Art::text, http::Pflicht::optional},
                               {"wert_5h", http::Art::ganzzahl, http::Pflicht::optional},
                               {"stufe", http::Art::text, http::Pflicht::optional, {}, "vorlage"}});
    Limit l;
    l.art = lib::text_feld(k, "art");
    l.wert = lib::zahl_feld_opt(k, "wert");
    l.wert_5h = lib::zahl_feld_opt(k, "wert_5h");
    const auto zeitraum = lib::text_feld_opt(k, "zeitraum");
    anbieter = lib::text_feld_opt(k, "anbieter");
    const auto stufe = lib::text_feld_opt(k, "stufe");
    if (l.art == "nachrichten")
        throw lib::fehler_ungueltig("limit_art", "Nachrichtenzahlen gibt es nicht mehr: bitte „anteil“ "
                                                 "(Prozent eines Max-x5-Fensters) oder eine Stufe wählen.");
    std::optional<std::string> name;
    if (stufe) {
        if (!stufe->empty() && *stufe != "eigen")
            name = *stufe;
    } else if (l.art == "anteil" && !l.wert) {
        name = "free";
    }
    if (name) {
        std::vector<PoolStufe> stufen;
        {
            auto db = zustand.lesen();
            stufen = pool_stufen_lesen(db.verbindung());
        }
        const std::string gesucht = *name == "x20" ? "ultra" : *name;
        auto it = std::find_if(stufen.begin(), stufen.end(),
                               [&](const PoolStufe& s) { return s.kennung == gesucht; });
        if (it == stufen.end())
            throw lib::fehler_ungueltig("limit_vorlage", "Stufe: Free, Pro, Max x5 oder Ultra.");
        l.art = "anteil";
        l.wert = it->d7;
        l.wert_5h = it->h5 > 0 ? std::optional<int64_t>(it->h5) : std::nullopt;
        l.zeitraum = "tag7";
        l.stufe = it->kennung;
        return l;
    }
    if (l.art != "kein" && l.art != "unbegrenzt" && l.art != "anteil" && l.art != "betrag")
        throw lib::fehler_ungueltig("limit_art", "Pool-Limit: unbegrenzt, kein Pool, Anteil oder Betrag.");
    l.zeitraum = zeitraum.value_or("woche");
    if (l.zeitraum != "woche" && l.zeitraum != "monat" && l.zeitraum != "tag7")
        throw lib::fehler_ungueltig("limit_zeitraum", "Zeitraum: Woche, Monat oder 7 Tage.");
    if (l.art == "anteil" || l.art == "betrag") {
        if (!l.wert || *l.wert <= 0 || (l.wert_5h && *l.wert_5h <= 0))
            throw lib::fehler_ungueltig("limit_wert", "Bitte eine Zahl größer 0 eingeben.");
    } else {
        l.wert.reset();
        l.wert_5h.reset();
    }
    return l;
}

// PUT …/konten/{id}/pool-limit: one row per pool provider (or the one named), all in one
// transaction, answered with the allowances as the pool computes them.
http::Antwort pool_limit_setzen(const DienstePtr& d, http::Anfrage& anfrage,
                                ereignisse::ServerZustand& zustand) {
    const Anrufer wer = konsole::staff(*d, anfrage, zustand);
    const std::string id = anfrage.param("id");
    std::optional<std::string> anbieter;
    const Limit l = limit_lesen(anfrage, zustand, anbieter);
    auto db = zustand.db();
    db::Transaktion tx(db.verbindung());
    ziel_konto(db.verbindung(), id);
    std::vector<std::string> ziele = d->pool_anbieter(db);
    if (anbieter) {
        if (std::find(ziele.begin(), ziele.end(), *anbieter) == ziele.end())
            throw lib::fehler_ungueltig("pool_anbieter", "Für diesen Anbieter gibt es keinen Pool.");
        ziele = {*anbieter};
    }
    const std::string jetzt = lib::jetzt_text();
    for (const auto& a : ziele) {
        db::Anweisung s(db.verbindung(),
                        "INSERT INTO pool_freigaben(konto_id, anbieter, art, wert, zeitraum, wert_5h, stufe, "
                        "geaendert_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8) "
                        "ON CONFLICT(konto_id, anbieter) DO UPDATE SET art=excluded.art, wert=excluded.wert, "
                        "zeitraum=excluded.zeitraum, wert_5h=excluded.wert_5h, "
                        "stufe=excluded.stufe, geaendert_at=excluded.geaendert_at");
        s->bind(1, id);
        s->bind(2, a);
        s->bind(3, l.art);
        db::binden(*s, 4, l.wert);
        s->bind(5, l.zeitraum);
        db::binden(*s, 6, l.wert_5h);
        db::binden(*s, 7, l.art == "kein" ? std::nullopt : l.stufe);
        s->bind(8, jetzt);
        s->exec();
        protokollieren(db.verbindung(), id, wer.id, "pool_limit", a + ":" + l.art, std::nullopt);
    }
    tx.commit();
    json pools = json::array();
    for (const auto& a : ziele)
        pools.push_back(d->freigabe(db, id, a));
    json erste = pools.front();
    return http::Antwort::json({{"ok", true}, {"pool_limit", std::move(erste)}, {"pools", std::move(pools)}});
}

// GET /api/v1/verwaltung/pools: the load of every provider's pool, by session or staff token.
http::Antwort pools_zeigen(const DienstePtr& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    konsole::staff_zugang(*d, anfrage, zustand, "pools");
    json pools = json::array();
    auto db = zustand.lesen();
    for (const auto& a : d->pool_anbieter(db)) {
        json stand = d->auslastung(db, a);
        stand["anbieter"] = a;
        pools.push_back(std::move(stand));
    }
    return http::Antwort::json({{"pools", std::move(pools)}});
}

namespace chr = std::chrono;

// A day written JJJJ-MM-TT, or 400 datum.
chr::sys_days tag_lesen(const std::string& text) {
    auto ziffern = [&](size_t von, size_t n) {
        int w = 0;
        for (size_t i = von; i < von + n; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            w = w * 10 + (text[i] - '0');
        }
        return w;
    };
    const chr::year_month_day t =
        text.size() == 10 && text[4] == '-' && text[7] == '-'
            ? chr::year_month_day(chr::year(ziffern(0, 4)), chr::month(unsigned(ziffern(5, 2))),
                                  chr::day(unsigned(ziffern(8, 2))))
            : chr::year_month_day();
    if (text.size() != 10 || ziffern(0, 4) < 0 || ziffern(5, 2) < 0 || ziffern(8, 2) < 0 || !t.ok())
        throw lib::fehler_ungueltig("datum", "Datum bitte als JJJJ-MM-TT.");
    return chr::sys_days(t);
}

std::string tag_text(chr::sys_days tag) {
    const chr::year_month_day t(tag);
    return fmt::format("{:04}-{:02}-{:02}", int(t.year()), unsigned(t.month()), unsigned(t.day()));
}

json zahl_oder_null(const SQLite::Column& c) {
    if (c.isNull())
        return nullptr;
    const double w = c.getDouble();
    return std::isfinite(w) ? json(w) : json(nullptr);
}

// GET /api/v1/verwaltung/nutzung?von=&bis=: use per day, account and provider, the subscriptions
// behind the pool and every account's allowances; by session or staff token.
http::Antwort nutzung_zeigen(const DienstePtr& d, http::Anfrage& anfrage,
                             ereignisse::ServerZustand& zustand) {
    konsole::staff_zugang(*d, anfrage, zustand, "nutzung");
    const auto parameter = konsole::abfrage(anfrage, {"von", "bis"});
    const chr::sys_days heute = chr::floor<chr::days>(chr::system_clock::now());
    const chr::sys_days montag = heute - (chr::weekday(heute) - chr::Monday);
    auto tag = [&](const char* name, chr::sys_days vorgabe) {
        auto it = parameter.find(name);
        return it == parameter.end() || it->second.empty() ? vorgabe : tag_lesen(it->second);
    };
    const chr::sys_days von = tag("von", montag), bis = tag("bis", heute);
    if (bis < von || (bis - von).count() > 366)
        throw lib::fehler_ungueltig("zeitraum", "Zeitraum: von <= bis, höchstens 366 Tage.");
    const std::string von_text = tag_text(von), bis_text = tag_text(bis);

    json tage = json::array(), abos = json::array(), budgets = json::array();
    {
        auto db = zustand.lesen();
        db::Anweisung t(
            db.verbindung(),
            "SELECT substr(b.ts,1,10) AS tag, b.konto_id, k.anzeigename, COALESCE(b.anbieter,''), "
            "COUNT(*), COALESCE(SUM(b.tokens_ein),0), COALESCE(SUM(b.tokens_aus),0), "
            "COALESCE(SUM(b.wert_mikro),0), COALESCE(SUM(CASE WHEN b.art='pool' THEN -b.betrag_mikro "
            "ELSE 0 END),0), COALESCE(SUM(b.art='pool'),0) "
            "FROM buchungen b JOIN konten k ON k.id=b.konto_id "
            "WHERE b.art IN ('pool','eigen') AND substr(b.ts,1,10) BETWEEN ?1 AND ?2 "
            "GROUP BY tag, b.konto_id, b.anbieter ORDER BY tag, k.anzeigename COLLATE NOCASE, b.anbieter");
        t->bind(1, von_text);
        t->bind(2, bis_text);
        while (t->executeStep())
            tage.push_back({{"tag", t->getColumn(0).getString()},
                            {"konto_id", t->getColumn(1).getString()},
                            {"nutzer", t->getColumn(2).getString()},
                            {"anbieter", t->getColumn(3).getString()},
                            {"nachrichten", t->getColumn(4).getInt64()},
                            {"tokens_ein", t->getColumn(5).getInt64()},
                            {"tokens_aus", t->getColumn(6).getInt64()},
                            {"wert_mikro", t->getColumn(7).getInt64()},
                            {"pool_mikro", t->getColumn(8).getInt64()},
                            {"pool_nachrichten", t->getColumn(9).getInt64()}});
        db::Anweisung a(
            db.verbindung(),
            "SELECT a.id, a.anbieter, a.bezeichnung, a.plan, k.anzeigename, a.im_pool, a.auslastung_5h, "
            "a.auslastung_7d, a.reset_5h_at, a.reset_7d_at, a.auslastung_at "
            "FROM abos a JOIN konten k ON k.id=a.konto_id WHERE a.aktiv=1 AND (a.im_pool=1 OR "
            "k.hauptnutzer=1) ORDER BY a.anbieter, a.bezeichnung");
        while (a->executeStep())
            abos.push_back({{"id", a->getColumn(0).getString()},
                            {"anbieter", a->getColumn(1).getString()},
                            {"bezeichnung", a->getColumn(2).getString()},
                            {"plan", konsole::text_oder_null(a->getColumn(3))},
                            {"besitzer", a->getColumn(4).getString()},
                            {"im_pool", a->getColumn(5).getInt64() == 1},
                            {"h5", zahl_oder_null(a->getColumn(6))},
                            {"d7", zahl_oder_null(a->getColumn(7))},
                            {"h5_reset", konsole::text_oder_null(a->getColumn(8))},
                            {"d7_reset", konsole::text_oder_null(a->getColumn(9))},
                            {"at", konsole::text_oder_null(a->getColumn(10))}});
        db::Anweisung k(
            db.verbindung(),
            "SELECT id, anzeigename FROM konten WHERE hauptnutzer=0 ORDER BY anzeigename COLLATE NOCASE");
        while (k->executeStep())
            budgets.push_back(
                {{"konto_id", k->getColumn(0).getString()}, {"nutzer", k->getColumn(1).getString()}});
    }
    // Each account's allowances under a hold of their own, so that the report never holds the one
    // connection for all accounts at once.
    for (auto& b : budgets) {
        auto db = zustand.lesen();
        json pools = json::array();
        for (const auto& a : d->pool_anbieter(db))
            pools.push_back(d->freigabe(db, b["konto_id"].get<std::string>(), a));
        b["pools"] = std::move(pools);
    }
    return http::Antwort::json({{"von", von_text},
                                {"bis", bis_text},
                                {"tage", std::move(tage)},
                                {"abos", std::move(abos)},
                                {"budgets", std::move(budgets)},
                                {"stand", lib::jetzt_text()}});
}

} // namespace

namespace konsole {

void pool_routen(http::Router& r, const DienstePtr& d) {
    r.route("PUT", "/api/v1/verwaltung/konten/{id}/pool-limit", mit(d, pool_limit_setzen), konsole::OPTIONEN);
    r.route("PUT", "/api/v1/verwaltung/konten/{id}/pool-service", mit(d, pool_service_setzen),
            konsole::OPTIONEN);
    r.route("GET", "/api/v1/verwaltung/nutzung", mit(d, nutzung_zeigen));
    r.route("GET", "/api/v1/verwaltung/pool-stufen", mit(d, stufen_zeigen));
    r.route("PUT", "/api/v1/verwaltung/pool-stufen", mit(d, stufen_setzen), konsole::OPTIONEN);
    r.route("GET", "/api/v1/verwaltung/pools", mit(d, pools_zeigen));
}

} // namespace konsole

} // namespace verwaltung
