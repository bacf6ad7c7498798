// The choice of a subscription for a request and the pool allowance of an account.
#include "pool/pool.hpp"

#include "konten/konten.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <tuple>

namespace pool {

// The process-wide table of running uses; defined with its operations in pool.cpp.
std::pair<uint64_t, uint64_t> belegung_rang(const std::string& abo_id, std::unique_lock<std::mutex>& sperre);
std::unique_lock<std::mutex> belegung_sperren();

namespace {

using namespace std::chrono;

constexpr double LASTGRENZE = 95.0;
constexpr const char* TEXT_KEIN_ABO = "Für diesen Anbieter ist kein Abo verfügbar.";
constexpr const char* TEXT_ZUGANG_ABGELEHNT =
    "Schlüssel abgelehnt – unter „Abos & Pool“ einen gültigen Schlüssel eintragen.";

const std::string L5 = "(CASE WHEN plan = 'ultra' OR (reset_5h_at IS NOT NULL AND reset_5h_at <= ?4) THEN 0 "
                       "ELSE COALESCE(auslastung_5h, 0) END)";
const std::string L7 =
    "(CASE WHEN reset_7d_at IS NOT NULL AND reset_7d_at <= ?4 THEN 0 ELSE COALESCE(auslastung_7d, 0) END)";
const std::string FREI = L5 + " < ?3 AND " + L7 + " < ?3 AND anmeldung_abgelaufen_at IS NULL";
const std::string LAST = "MAX(" + L5 + ", " + L7 + ")";

[[noreturn]] void db_fehler(const SQLite::Exception& e) {
    throw lib::datenbank_fehler(e.what(), e.getErrorCode());
}

bool exists(db::Datenbank::Sperre& db, const std::string& sql, const std::vector<std::string>& werte) {
    auto& s = db.sql(sql);
    for (size_t i = 0; i < werte.size(); ++i)
        s.bind(static_cast<int>(i + 1), werte[i]);
    return s.executeStep() && s.getColumn(0).getInt() == 1;
}

int64_t tag_aus_ms(int64_t ms) {
    return floor<days>(sys_time<milliseconds>(milliseconds(ms))).time_since_epoch().count();
}

std::string datum_text(sys_days tag) {
    year_month_day d(tag);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

struct KandidatZeile {
    std::string id, bezeichnung, art;
    std::optional<double> last7;
    std::optional<std::string> reset7;
};

std::vector<PoolKandidat> kandidaten_lesen(db::Datenbank::Sperre& db, const std::string& kontofilter,
                                           const std::string& konto_id, const std::string& anbieter,
                                           const std::string& jetzt, int64_t jetzt_ms) {
    std::vector<KandidatZeile> zeilen;
    try {
        // Without stored access a subscription would run on this machine's own command-line login:
        // in the pool only the main user's may do that, and only while the machine is signed in.
        auto& s = db.sql("SELECT id, bezeichnung, art, auslastung_7d, reset_7d_at FROM abos WHERE " +
                         kontofilter + " AND anbieter=?2 AND aktiv=1 AND im_pool=1 AND " + FREI +
                         " AND (zugang IS NOT NULL OR (?5=1 AND konto_id IN (SELECT id FROM konten WHERE "
                         "hauptnutzer=1))) ORDER BY id");
        s.bind(1, konto_id);
        s.bind(2, anbieter);
        s.bind(3, LASTGRENZE);
        s.bind(4, jetzt);
        s.bind(5, maschine_angemeldet() ? 1 : 0);
        while (s.executeStep()) {
            KandidatZeile z{s.getColumn(0).getString(), s.getColumn(1).getString(),
                            s.getColumn(2).getString(), std::nullopt, db::optional_text(s.getColumn(4))};
            if (!s.getColumn(3).isNull())
                z.last7 = s.getColumn(3).getDouble();
            zeilen.push_back(std::move(z));
        }
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    // Keys of duvavazudi never serve the pool; a Claude key serves only while its month has money.
    std::vector<PoolKandidat> kandidaten;
    for (const auto& z : zeilen) {
        if (z.art == "api" && anbieter == "duvavazudi")
            continue;
        AboRest rest = abo_rest_berechnen(db, z.id, anbieter, z.art, z.last7, z.reset7, jetzt_ms);
        if (z.art == "api" && anbieter == "claude" && !(rest.rest > 0))
            continue;
        PoolKandidat k{z.id, z.bezeichnung, rest.rest, std::nullopt};
        if (rest.naechster_reset_ms)
            k.reset_tag = tag_aus_ms(*rest.naechster_reset_ms);
        kandidaten.push_back(std::move(k));
    }
    return kandidaten;
}

std::optional<std::string> einstellung(db::Datenbank::Sperre& db, const std::string& schluessel) {
    try {
        return db::einstellung_lesen(db.verbindung(), schluessel);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

bool ohne_zugang_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id) {
    if (!maschine_angemeldet())
        return false;
    try {
        return ist_hauptnutzer(db, konto_id);
    } catch (const lib::Fehler&) {
        return false;
    }
}

// ---------------------------------------------------------------- order and rest

std::vector<std::string> liste_zerlegen(std::string_view text) {
    std::vector<std::string> teile;
    size_t anfang = 0;
    while (anfang <= text.size()) {
        size_t komma = text.find(',', anfang);
        if (komma == std::string_view::npos)
            komma = text.size();
        std::string teil = lib::trimmen_unicode(text.substr(anfang, komma - anfang));
        if (!teil.empty())
            teile.push_back(std::move(teil));
        anfang = komma + 1;
    }
    return teile;
}

std::vector<std::string> reihenfolge_lesen(db::Datenbank::Sperre& db) {
    auto text = einstellung(db, "pool.reihenfolge");
    return text ? liste_zerlegen(*text) : std::vector<std::string>{};
}

void kandidaten_sortieren(std::vector<PoolKandidat>& kandidaten,
                          const std::vector<std::string>& reihenfolge) {
    std::vector<std::pair<size_t, PoolKandidat*>> mit_rang;
    mit_rang.reserve(kandidaten.size());
    for (auto& k : kandidaten)
        mit_rang.emplace_back(start_stand::rang_in_liste(reihenfolge, k.bezeichnung), &k);
    std::stable_sort(mit_rang.begin(), mit_rang.end(), [](const auto& a, const auto& b) {
        const PoolKandidat& x = *a.second;
        const PoolKandidat& y = *b.second;
        if (x.reset_tag.has_value() != y.reset_tag.has_value())
            return x.reset_tag.has_value();
        if (x.reset_tag && *x.reset_tag != *y.reset_tag)
            return *x.reset_tag < *y.reset_tag;
        // A rest that is not a number compares as equal.
        if (!std::isnan(x.rest) && !std::isnan(y.rest) && x.rest != y.rest)
            return x.rest > y.rest;
        if (a.first != b.first)
            return a.first < b.first;
        return x.id < y.id;
    });
    std::vector<PoolKandidat> sortiert;
    sortiert.reserve(kandidaten.size());
    for (auto& [rang, k] : mit_rang)
        sortiert.push_back(std::move(*k));
    kandidaten = std::move(sortiert);
}

AboRest abo_rest_berechnen(db::Datenbank::Sperre& db, const std::string& abo_id, const std::string& anbieter,
                           const std::string& art, std::optional<double> last,
                           const std::optional<std::string>& reset, int64_t jetzt_ms) {
    AboRest r;
    if (art == "api") {
        if (anbieter != "claude")
            return r;
        auto jetzt = system_clock::time_point(milliseconds(jetzt_ms));
        auto beginn = api_guthaben::monatsbeginn_berechnen(jetzt, api_guthaben::reset_tag_lesen(db, abo_id));
        auto folge = api_guthaben::folgemonat_berechnen(beginn);
        r.naechster_reset_ms = duration_cast<milliseconds>(folge.time_since_epoch()).count();
        r.rest = api_guthaben::rest_lesen(db, abo_id, jetzt);
        return r;
    }
    double fenster_rest = std::clamp(100.0 - last.value_or(0.0), 0.0, 100.0);
    std::optional<int64_t> reset_ms = reset ? lib::rfc3339_ms(*reset) : std::nullopt;
    if (reset_ms && *reset_ms > jetzt_ms) {
        r.rest = fenster_rest;
        r.naechster_reset_ms = reset_ms;
    } else if (reset_ms) {
        r.rest = 100;
    } else {
        r.rest = fenster_rest;
    }
    return r;
}

// ---------------------------------------------------------------- wait texts

namespace {
std::string dauer_text(std::string_view zeit, bool lang) {
    auto ziel = lib::rfc3339_ms(zeit);
    if (!ziel)
        return "1 min";
    int64_t s = (*ziel - lib::jetzt_ms()) / 1000;
    int64_t n = s < 61 ? 119 : s + 59;
    if (s > 86340)
        return fmt::format("{} T {} h", n / 86400, (n / 3600) % 24);
    if (s > 3540)
        return lang ? fmt::format("{} h {} min", n / 3600, (n / 60) % 60)
                    : fmt::format("{}:{:02} h", n / 3600, (n / 60) % 60);
    return fmt::format("{} min", n / 60);
}
} // namespace

std::string dauer_bis_kurz(std::string_view zeit) {
    return dauer_text(zeit, false);
}

std::string dauer_bis_lang(std::string_view zeit) {
    return dauer_text(zeit, true);
}

lib::Fehler pool_leer_fehler(db::Datenbank::Sperre& db, const std::string& anbieter,
                             const std::optional<std::string>& konto_id) {
    std::string warten = "wieder verfügbar, sobald ein Abo Luft hat";
    try {
        auto stand = pool_auslastung_lesen(db, anbieter, konto_id);
        if (stand["frei_ab"].is_string())
            warten = "wieder verfügbar in " + dauer_bis_lang(stand["frei_ab"].get<std::string>());
    } catch (const lib::Fehler&) {
    }
    return lib::Fehler(409, "pool_voll",
                       fmt::format("{}-Pool gerade leer – {}.", anbieter_anzeigename(anbieter), warten));
}

// ---------------------------------------------------------------- allowance

std::string zugangsgrund(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        if (exists(db, "SELECT EXISTS(SELECT 1 FROM abos WHERE konto_id=?1 AND im_pool=1 AND aktiv=1)",
                   {konto_id}))
            return "owner";
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    try {
        auto& s = db.sql("SELECT pool_ohne_einbringen=1 FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt() == 1)
            return "shared";
    } catch (const SQLite::Exception&) {
    }
    return "keins";
}

std::string wochenbeginn() {
    sys_days heute = floor<days>(system_clock::now());
    weekday tag(heute);
    sys_days montag = heute - days((tag.c_encoding() + 6) % 7);
    return datum_text(montag) + "T00:00:00.000Z";
}

namespace {

int64_t pool_nutzung_zaehlen(db::Datenbank::Sperre& db, const std::string& konto_id,
                             const std::string& anbieter, const std::string& seit, const std::string& art) {
    auto& s =
        db.sql(art == "nachrichten"
                   ? "SELECT COUNT(*) FROM buchungen WHERE konto_id=?1 AND art='pool' AND anbieter=?3 AND "
                     "ts >= ?2"
                   : "SELECT COALESCE(-SUM(betrag_mikro), 0) FROM buchungen WHERE konto_id=?1 AND "
                     "art='pool' AND anbieter=?3 AND ts >= ?2");
    s.bind(1, konto_id);
    s.bind(2, seit);
    s.bind(3, anbieter);
    return s.executeStep() ? s.getColumn(0).getInt64() : 0;
}

std::optional<std::string> frei_ab_zaehlen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                           const std::string& anbieter, const std::string& art,
                                           const std::string& seit, int64_t fenster, int64_t verbraucht,
                                           int64_t erlaubt) {
    if (verbraucht < erlaubt)
        return std::nullopt;
    int64_t versatz = art == "nachrichten" ? verbraucht - erlaubt : 0;
    auto& s = db.sql("SELECT ts FROM buchungen WHERE konto_id=?1 AND art='pool' AND anbieter=?3 AND ts >= ?2 "
                     "ORDER BY ts ASC LIMIT 1 OFFSET ?4");
    s.bind(1, konto_id);
    s.bind(2, seit);
    s.bind(3, anbieter);
    s.bind(4, versatz);
    if (!s.executeStep())
        return std::nullopt;
    auto ms = lib::rfc3339_ms(s.getColumn(0).getString());
    if (!ms)
        return std::nullopt;
    return lib::zeit_text_aus_ms(*ms + fenster * 1000);
}

nlohmann::json prozent_json(double wert) {
    if (!std::isfinite(wert))
        return nullptr;
    return std::round(wert * 10.0) / 10.0;
}

} // namespace

nlohmann::json freigabe_pruefen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                const std::string& anbieter) {
    std::string art = "kein", zeitraum = "woche";
    std::optional<int64_t> wert, wert_5h;
    std::optional<std::string> stufe;
    bool zeile = false;
    try {
        auto& s =
            db.sql("SELECT art, wert, zeitraum, wert_5h, stufe FROM pool_freigaben WHERE konto_id=?1 AND "
                   "anbieter=?2");
        s.bind(1, konto_id);
        s.bind(2, anbieter);
        if (s.executeStep()) {
            zeile = true;
            art = s.getColumn(0).getString();
            if (!s.getColumn(1).isNull())
                wert = s.getColumn(1).getInt64();
            zeitraum = s.getColumn(2).getString();
            if (!s.getColumn(3).isNull())
                wert_5h = s.getColumn(3).getInt64();
            stufe = db::optional_text(s.getColumn(4));
        }
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    nlohmann::json stufe_json = nullptr;
    if (!zeile) {
        std::string grund;
        try {
            grund = zugangsgrund(db, konto_id);
        } catch (const lib::Fehler&) {
            grund = "keins";
        }
        art = grund == "owner" || grund == "shared" ? "unbegrenzt" : "kein";
    } else if (stufe && art != "kein") {
        std::string gesucht = *stufe == "x20" ? "ultra" : *stufe;
        for (const auto& st : verwaltung::pool_stufen_lesen(db.verbindung())) {
            if (st.kennung != gesucht)
                continue;
            art = "anteil";
            zeitraum = "tag7";
            wert = st.d7;
            wert_5h = st.h5 > 0 ? std::optional<int64_t>(st.h5) : std::nullopt;
            stufe_json = {{"kennung", st.kennung}, {"name", st.name}};
            break;
        }
    }

    std::string jetzt = lib::jetzt_text();
    std::string seit;
    sys_days heute = floor<days>(system_clock::now());
    year_month_day ymd(heute);
    if (zeitraum == "tag7")
        seit = lib::zeitpunkt_in_sekunden(-604800);
    else if (zeitraum == "monat")
        seit = fmt::format("{}-{:02}-01T00:00:00.000Z", static_cast<int>(ymd.year()),
                           static_cast<unsigned>(ymd.month()));
    else
        seit = wochenbeginn();

    bool anteil = art == "anteil";
    bool begrenzt = art == "nachrichten" || art == "betrag" || anteil;
    nlohmann::json antwort;
    try {
        std::optional<pool_tokens::PoolGewichte> gewichte;
        double verbraucht = 0;
        if (anteil) {
            gewichte = pool_tokens::gewichte_lesen(db.verbindung());
            verbraucht = pool_tokens::fenster_anteil(
                pool_tokens::konto_mischung(db.verbindung(), konto_id, anbieter, seit), *gewichte, false);
        } else {
            verbraucht = static_cast<double>(pool_nutzung_zaehlen(db, konto_id, anbieter, seit, art));
        }
        bool erreicht_haupt = begrenzt && verbraucht >= static_cast<double>(wert.value_or(0));
        nlohmann::json verbraucht_5h = nullptr, frei_ab_5h = nullptr;
        bool erreicht_5h = false;
        if (begrenzt && wert_5h) {
            std::string seit5 = lib::zeitpunkt_in_sekunden(-18000);
            double u5 = 0;
            std::optional<std::string> frei5;
            if (anteil) {
                u5 = pool_tokens::fenster_anteil(
                    pool_tokens::konto_mischung(db.verbindung(), konto_id, anbieter, seit5), *gewichte, true);
                frei5 = pool_tokens::frei_ab_berechnen(db.verbindung(), *gewichte, konto_id, anbieter, seit5,
                                                       18000, true, u5, static_cast<double>(*wert_5h));
                verbraucht_5h = prozent_json(u5);
            } else {
                int64_t n = pool_nutzung_zaehlen(db, konto_id, anbieter, seit5, art);
                u5 = static_cast<double>(n);
                frei5 = frei_ab_zaehlen(db, konto_id, anbieter, art, seit5, 18000, n, *wert_5h);
                verbraucht_5h = n;
            }
            erreicht_5h = u5 >= static_cast<double>(*wert_5h);
            if (frei5)
                frei_ab_5h = *frei5;
        }
        std::string frei_ab;
        if (zeitraum == "monat") {
            year_month naechster = year_month(ymd.year(), ymd.month()) + months(1);
            frei_ab = datum_text(sys_days(naechster / day(1)));
        } else {
            weekday tag(heute);
            frei_ab = datum_text(heute + days(7 - static_cast<int>((tag.c_encoding() + 6) % 7)));
        }
        nlohmann::json frei_ab_zeit = nullptr;
        if (zeitraum == "tag7" && erreicht_haupt) {
            std::optional<std::string> zeit;
            if (anteil) {
                zeit = pool_tokens::frei_ab_berechnen(db.verbindung(), *gewichte, konto_id, anbieter, seit,
                                                      604800, false, verbraucht,
                                                      static_cast<double>(wert.value_or(0)));
            } else {
                double u = std::min(verbraucht, 9.2e18);
                zeit = frei_ab_zaehlen(db, konto_id, anbieter, art, seit, 604800, static_cast<int64_t>(u),
                                       wert.value_or(0));
            }
            if (zeit) {
                frei_ab_zeit = *zeit;
                frei_ab = zeit->substr(0, 10);
            }
        }
        antwort = {{"anbieter", anbieter},
                   {"stufe", stufe_json},
                   {"art", art},
                   {"wert", wert ? nlohmann::json(*wert) : nlohmann::json()},
                   {"zeitraum", zeitraum},
                   {"verbraucht",
                    anteil ? prozent_json(verbraucht) : nlohmann::json(static_cast<int64_t>(verbraucht))},
                   {"erreicht", erreicht_haupt || art == "kein" || erreicht_5h},
                   {"frei_ab", frei_ab},
                   {"erreicht_haupt", erreicht_haupt},
                   {"frei_ab_zeit", frei_ab_zeit},
                   {"wert_5h", begrenzt && wert_5h ? nlohmann::json(*wert_5h) : nlohmann::json()},
                   {"verbraucht_5h", verbraucht_5h},
                   {"erreicht_5h", erreicht_5h},
                   {"frei_ab_5h", frei_ab_5h}};
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    return antwort;
}

bool freigabe_erlaubt(const nlohmann::json& freigabe) {
    // An allowance without a readable kind restricts nothing; only the explicit "kein" shuts the pool.
    auto art = freigabe.is_object() ? freigabe.find("art") : freigabe.end();
    return !(art != freigabe.end() && art->is_string() && art->get_ref<const std::string&>() == "kein");
}

int64_t pool_verbrauch_woche(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        auto& s = db.sql("SELECT COALESCE(-SUM(betrag_mikro), 0) FROM buchungen WHERE konto_id=?1 AND "
                         "art='pool' AND ts >= ?2");
        s.bind(1, konto_id);
        s.bind(2, wochenbeginn());
        return s.executeStep() ? s.getColumn(0).getInt64() : 0;
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
}

bool irgendein_pool_zugang(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        if (exists(db, "SELECT EXISTS(SELECT 1 FROM pool_freigaben WHERE konto_id=?1 AND art<>'kein')",
                   {konto_id}))
            return true;
        std::string grund = zugangsgrund(db, konto_id);
        if (grund != "owner" && grund != "shared")
            return false;
    } catch (const std::exception&) {
        return false;
    }
    try {
        return !exists(db, "SELECT EXISTS(SELECT 1 FROM pool_freigaben WHERE konto_id=?1)", {konto_id});
    } catch (const std::exception&) {
        return true;
    }
}

lib::Fehler pool_limit_fehler(const nlohmann::json& freigabe, const std::string& anbieter) {
    std::string name = anbieter_anzeigename(anbieter);
    std::string text;
    if (freigabe["erreicht_haupt"] == true && freigabe["frei_ab_zeit"].is_string()) {
        text = fmt::format("{}-Pool: 7-Tage-Limit erreicht – frei in {}. Deine eigenen Abos laufen weiter.",
                           name, dauer_bis_kurz(freigabe["frei_ab_zeit"].get<std::string>()));
    } else if (freigabe["erreicht_haupt"] != true && freigabe["frei_ab_5h"].is_string()) {
        text =
            fmt::format("{}-Pool: 5-Stunden-Limit erreicht – frei in {}. Deine eigenen Abos laufen weiter.",
                        name, dauer_bis_kurz(freigabe["frei_ab_5h"].get<std::string>()));
    } else {
        std::string ab = "bald.";
        if (freigabe["zeitraum"] == "woche") {
            ab = "Mo.";
        } else if (freigabe["frei_ab"].is_string()) {
            const auto& d = freigabe["frei_ab"].get_ref<const std::string&>();
            unsigned j = 0, m = 0, t = 0;
            if (d.size() == 10 && std::sscanf(d.c_str(), "%4u-%2u-%2u", &j, &m, &t) == 3 &&
                year_month_day(year(static_cast<int>(j)), month(m), day(t)).ok())
                ab = fmt::format("{}.{}.", t, m);
        }
        text = fmt::format("{}-Pool: Pool-Limit erreicht – frei ab {} Deine eigenen Abos laufen weiter.",
                           name, ab);
    }
    return lib::Fehler(402, "pool_limit", text);
}

// ---------------------------------------------------------------- choice

AboWahl duvavazudi_abo_waehlen(db::Datenbank::Sperre& db, const std::string& anbieter) {
    std::vector<std::string> ids;
    try {
        auto& s = db.sql("SELECT id FROM abos WHERE anbieter=?1 AND aktiv=1 AND zugang IS NOT NULL "
                         "ORDER BY erstellt_at ASC, id ASC");
        s.bind(1, anbieter);
        while (s.executeStep())
            ids.push_back(s.getColumn(0).getString());
    } catch (const SQLite::Exception& e) {
        db_fehler(e);
    }
    std::vector<std::string> frei;
    for (const auto& id : ids) {
        bool abgelehnt = false;
        try {
            abgelehnt = exists(db, "SELECT zugang_abgelehnt_at IS NOT NULL FROM abos WHERE id=?1", {id});
        } catch (const std::exception&) {
        }
        if (!abgelehnt)
            frei.push_back(id);
    }
    if (!frei.empty())
        ids = std::move(frei);
    if (ids.empty())
        throw lib::Fehler(409, "kein_abo", TEXT_KEIN_ABO);
    auto sperre = belegung_sperren();
    const std::string* beste = nullptr;
    std::pair<uint64_t, uint64_t> bester_rang{};
    for (const auto& id : ids) {
        auto rang = belegung_rang(id, sperre);
        if (!beste || rang < bester_rang) {
            beste = &id;
            bester_rang = rang;
        }
    }
    return {*beste, false};
}

std::optional<AboWahl> abo_suchen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                  const std::string& anbieter, bool pool_erlaubt) {
    std::string jetzt = lib::jetzt_text();
    int64_t jetzt_ms = lib::rfc3339_ms(jetzt).value_or(lib::jetzt_ms());
    auto gefunden = [&]() -> std::optional<AboWahl> {
        if (anbieter == "duvavazudi")
            return duvavazudi_abo_waehlen(db, anbieter);
        if (pool_erlaubt) {
            bool voll_zugriff = false;
            try {
                auto& s = db.sql("SELECT rolle='staff' OR hauptnutzer=1 FROM konten WHERE id=?1");
                s.bind(1, konto_id);
                voll_zugriff = s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt() == 1;
            } catch (const SQLite::Exception&) {
            }
            if (voll_zugriff) {
                auto reihenfolge = reihenfolge_lesen(db);
                auto kandidaten = kandidaten_lesen(db, "?1<>''", konto_id, anbieter, jetzt, jetzt_ms);
                kandidaten_sortieren(kandidaten, reihenfolge);
                if (!kandidaten.empty())
                    return AboWahl{kandidaten.front().id, false};
                bool vorhanden = false;
                try {
                    vorhanden = exists(
                        db, "SELECT EXISTS(SELECT 1 FROM abos WHERE anbieter=?1 AND aktiv=1 AND im_pool=1)",
                        {anbieter});
                } catch (const SQLite::Exception& e) {
                    db_fehler(e);
                }
                if (vorhanden)
                    throw pool_leer_fehler(db, anbieter, std::nullopt);
            }
        }
        try {
            auto& s = db.sql("SELECT id FROM abos WHERE konto_id=?1 AND anbieter=?2 AND aktiv=1 AND "
                             "(zugang IS NOT NULL OR ?5=0) AND " +
                             FREI + " ORDER BY art='abo' DESC, " + LAST + " ASC LIMIT 1");
            s.bind(1, konto_id);
            s.bind(2, anbieter);
            s.bind(3, LASTGRENZE);
            s.bind(4, jetzt);
            s.bind(5, pool_erlaubt && !ohne_zugang_erlaubt(db, konto_id) ? 1 : 0);
            if (s.executeStep())
                return AboWahl{s.getColumn(0).getString(), true};
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
        return std::nullopt;
    }();
    if (!gefunden) {
        if (!pool_erlaubt)
            return std::nullopt;
        auto freigabe = freigabe_pruefen(db, konto_id, anbieter);
        std::string name = anbieter_anzeigename(anbieter);
        try {
            if (freigabe["art"] == "kein") {
                if (irgendein_pool_zugang(db, konto_id))
                    throw lib::Fehler(
                        403, "pool_anbieter_aus",
                        fmt::format(
                            "Kein Pool-Zugang für {} – frag den Owner. Deine eigenen Abos laufen weiter.",
                            name));
                if (exists(db, "SELECT EXISTS(SELECT 1 FROM pool_freigaben WHERE konto_id=?1)", {konto_id}))
                    throw lib::Fehler(403, "pool_gesperrt",
                                      "Kein Pool-Zugang – frag den Owner. Deine eigenen Abos laufen weiter.");
                throw lib::Fehler(409, "pool_abo_noetig",
                                  "Kein Pool-Zugang – frag den Owner. Mit einem eigenen Abo geht es sofort.");
            }
            if (!exists(db,
                        "SELECT EXISTS(SELECT 1 FROM abos WHERE konto_id<>?1 AND anbieter=?2 AND aktiv=1 AND "
                        "im_pool=1)",
                        {konto_id, anbieter}))
                throw lib::Fehler(409, "kein_abo", TEXT_KEIN_ABO);
        } catch (const SQLite::Exception& e) {
            db_fehler(e);
        }
        if (freigabe["erreicht"] == true)
            throw pool_limit_fehler(freigabe, anbieter);
        auto reihenfolge = reihenfolge_lesen(db);
        auto kandidaten = kandidaten_lesen(db, "konto_id<>?1", konto_id, anbieter, jetzt, jetzt_ms);
        kandidaten_sortieren(kandidaten, reihenfolge);
        if (kandidaten.empty())
            throw pool_leer_fehler(db, anbieter, konto_id);
        gefunden = AboWahl{kandidaten.front().id, false};
    }
    bool abgelehnt = false;
    try {
        abgelehnt =
            exists(db, "SELECT zugang_abgelehnt_at IS NOT NULL FROM abos WHERE id=?1", {gefunden->abo_id});
    } catch (const std::exception&) {
    }
    if (abgelehnt)
        throw lib::Fehler(409, "zugang_abgelehnt", TEXT_ZUGANG_ABGELEHNT);
    return gefunden;
}

lib::Fehler kein_abo_fehler() {
    return lib::Fehler(409, "kein_abo", TEXT_KEIN_ABO);
}

AboWahl abo_waehlen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& anbieter,
                    bool pool_erlaubt) {
    if (auto wahl = abo_suchen(db, konto_id, anbieter, pool_erlaubt))
        return std::move(*wahl);
    throw kein_abo_fehler();
}

} // namespace pool
