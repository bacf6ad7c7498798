#include "pool/api_guthaben.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "pool/oauth.hpp"

#include <SQLiteCpp/Statement.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace api_guthaben {

namespace {

using namespace std::chrono;

sys_days tag_im_monat(year_month ym, unsigned tag) {
    unsigned letzter =
        static_cast<unsigned>(year_month_day_last(ym.year(), month_day_last(ym.month())).day());
    return sys_days(ym / day(std::clamp(tag, 1u, letzter)));
}

std::string datum_text(sys_days tag) {
    year_month_day d(tag);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

std::optional<double> zahl(const nlohmann::json& objekt, const char* name) {
    auto it = objekt.find(name);
    if (it == objekt.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

} // namespace

unsigned reset_tag_lesen(db::Datenbank::Sperre& db, const std::string& abo_id) {
    auto wert = db::einstellung_lesen(db.verbindung(), fmt::format("api.monat.{}.reset_tag", abo_id));
    if (!wert)
        wert = db::einstellung_lesen(db.verbindung(), "api.monat.reset_tag");
    if (!wert)
        return 1;
    auto tag = lib::dezimal_lesen(lib::trimmen(*wert));
    if (!tag || *tag > 999999999)
        return 1;
    return static_cast<unsigned>(*tag);
}

sys_days monatsbeginn_berechnen(system_clock::time_point jetzt, unsigned reset_tag) {
    // Day 29 to 31 would not exist in every month: such a day counts as the 28th, all year long.
    reset_tag = reset_tag == 0 ? 1 : std::min(reset_tag, 28u);
    sys_days heute = floor<days>(jetzt);
    year_month_day d(heute);
    year_month dieser{d.year(), d.month()};
    sys_days beginn = tag_im_monat(dieser, reset_tag);
    if (beginn <= heute)
        return beginn;
    return tag_im_monat(dieser - months(1), reset_tag);
}

sys_days folgemonat_berechnen(sys_days monatsbeginn) {
    year_month_day d(monatsbeginn);
    return tag_im_monat(year_month{d.year(), d.month()} + months(1), static_cast<unsigned>(d.day()));
}

double monatsbudget_lesen(db::Datenbank::Sperre& db, const std::string& abo_id) {
    auto wert = db::einstellung_lesen(db.verbindung(), fmt::format("api.monat.{}.usd", abo_id));
    if (!wert)
        return 200.0;
    std::string t = lib::trimmen_unicode(*wert);
    if (t.empty())
        return 200.0;
    char* ende = nullptr;
    double budget = std::strtod(t.c_str(), &ende);
    // "inf" is a budget without limit; only a text that is no number falls back.
    if (ende != t.c_str() + t.size() || std::isnan(budget))
        return 200.0;
    return budget;
}

bool tagesanteil_frei(db::Datenbank::Sperre& db, const std::string& abo_id, system_clock::time_point jetzt) {
    sys_days beginn = monatsbeginn_berechnen(jetzt, reset_tag_lesen(db, abo_id));
    sys_days naechster = folgemonat_berechnen(beginn);
    sys_days heute = floor<days>(jetzt);

    double monat = 0, heute_usd = 0;
    if (auto text = db::einstellung_lesen(db.verbindung(), fmt::format("api.verbrauch.{}", abo_id))) {
        auto satz = nlohmann::json::parse(*text, nullptr, false);
        // A record of another billing month or another day counts as no spend.
        if (satz.is_object() && satz.contains("seit") && satz["seit"] == datum_text(beginn)) {
            monat = zahl(satz, "monat_usd").value_or(0);
            if (satz.contains("tag") && satz["tag"] == datum_text(heute))
                heute_usd = zahl(satz, "heute_usd").value_or(0);
        }
    }
    double budget = monatsbudget_lesen(db, abo_id);
    double rest = budget - (monat - heute_usd);
    if (rest - heute_usd <= 0)
        return false;
    auto tage = (naechster - heute).count();
    if (tage < 2)
        tage = 1;
    return rest / static_cast<double>(tage) > heute_usd;
}

double rest_lesen(db::Datenbank::Sperre& db, const std::string& abo_id, system_clock::time_point jetzt) {
    try {
        auto rest = verbrauch_ermitteln(db, abo_id, jetzt)["rest"];
        return rest.is_number() ? rest.get<double>() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace api_guthaben

// ---------------------------------------------------------------- spend of the API accounts

namespace api_guthaben {

namespace {

// Cents of a figure, halves away from zero; null when not finite.
nlohmann::json cent(double usd) {
    double r = std::round(usd * 100) / 100;
    return std::isfinite(r) ? nlohmann::json(r) : nlohmann::json();
}

std::string zahl_oder_null(double wert) {
    return std::isfinite(wert) ? nlohmann::json(wert).dump() : "null";
}

std::string ohne_ms(system_clock::time_point t) {
    return lib::zeit_text_aus_ms(duration_cast<milliseconds>(t.time_since_epoch()).count()).substr(0, 19) +
           "Z";
}

std::string url_teil(std::string_view text) {
    std::string aus;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            aus += static_cast<char>(c);
        else
            aus += fmt::format("%{:02X}", c);
    }
    return aus;
}

// The pages of the provider's cost report, or why it could not be had.
std::variant<std::vector<nlohmann::json>, std::string> bericht_holen(const std::string& basis,
                                                                     const std::string& schluessel,
                                                                     const std::string& seit,
                                                                     const std::string& bis) {
    const std::string adresse = basis + "/v1/organizations/cost_report";
    // The admin key goes only over an encrypted connection or to this machine.
    if (!oauth::adresse_erlaubt(adresse))
        return std::string("verbindung: Adresse nicht erlaubt");
    std::vector<nlohmann::json> seiten;
    std::optional<std::string> seite;
    for (int i = 0; i < 5; ++i) {
        modelle::HttpAnfrage anfrage;
        anfrage.methode = "GET";
        anfrage.url = fmt::format("{}?starting_at={}&ending_at={}&bucket_width=1d&limit=31", adresse,
                                  url_teil(seit), url_teil(bis));
        if (seite)
            anfrage.url += "&page=" + url_teil(*seite);
        anfrage.kopf = {{"x-api-key", schluessel}, {"anthropic-version", "2023-06-01"}};
        auto antwort = modelle::http_holen(anfrage, std::chrono::seconds(30), 1024 * 1024);
        if (antwort.ausgang != modelle::HttpHolen::Ausgang::fertig)
            return "verbindung: " + (antwort.ausgang == modelle::HttpHolen::Ausgang::zu_gross
                                         ? std::string("Antwort über 1 MiB")
                                         : antwort.fehler);
        nlohmann::json wert;
        try {
            wert = nlohmann::json::parse(antwort.koerper);
        } catch (const nlohmann::json::exception& e) {
            return std::string("antwort: ") + e.what();
        }
        if (antwort.status < 200 || antwort.status > 299) {
            nlohmann::json nachricht;
            if (wert.is_object() && wert.contains("error") && wert["error"].is_object() &&
                wert["error"].contains("message"))
                nachricht = wert["error"]["message"];
            return fmt::format("{} {}: {}", antwort.status, oauth::status_grund(antwort.status),
                               geheim::geheimnisse_schwaerzen(nachricht.dump()));
        }
        seiten.push_back(wert);
        auto mehr = wert.is_object() ? wert.find("has_more") : wert.end();
        auto naechste = wert.is_object() ? wert.find("next_page") : wert.end();
        if (mehr == wert.end() || !mehr->is_boolean() || !mehr->get<bool>() || naechste == wert.end() ||
            !naechste->is_string())
            break;
        seite = naechste->get<std::string>();
    }
    return seiten;
}

} // namespace

std::array<double, 4> modell_preise(std::string_view modell, int64_t kontext) {
    std::string klein = lib::klein_unicode(modell);
    if (klein.find("opus") != std::string::npos)
        return {4.0, 5.0, 0.2, 20.0};
    if (klein.find("haiku") != std::string::npos)
        return kontext <= 100000 ? std::array<double, 4>{0.1, 0.125, 0.01, 0.5}
                                 : std::array<double, 4>{0.5, 0.625, 0.05, 2.5};
    return {2.0, 2.5, 0.1, 10.0};
}

std::pair<double, double> bericht_summieren(const std::vector<nlohmann::json>& seiten,
                                            const std::string& heute) {
    double monat = 0, tag = 0;
    for (const auto& seite : seiten) {
        if (!seite.is_object() || !seite.contains("data") || !seite["data"].is_array())
            continue;
        for (const auto& eimer : seite["data"]) {
            if (!eimer.is_object() || !eimer.contains("results") || !eimer["results"].is_array())
                continue;
            bool heutig = eimer.contains("starting_at") && eimer["starting_at"].is_string() &&
                          eimer["starting_at"].get<std::string>().rfind(heute, 0) == 0;
            for (const auto& r : eimer["results"]) {
                double betrag = 0;
                if (r.is_object() && r.contains("amount")) {
                    const auto& a = r["amount"];
                    if (a.is_number()) {
                        betrag = a.get<double>();
                    } else if (a.is_string()) {
                        const std::string& t = a.get_ref<const std::string&>();
                        char* ende = nullptr;
                        double z = std::strtod(t.c_str(), &ende);
                        if (!t.empty() && ende == t.c_str() + t.size())
                            betrag = z;
                    }
                }
                // Amounts come in cents.
                monat += betrag / 100;
                if (heutig)
                    tag += betrag / 100;
            }
        }
    }
    return {monat, tag};
}

std::pair<double, double> token_kosten_schaetzen(SQLite::Database& verbindung, const std::string& abo_id,
                                                 const std::string& seit, const std::string& heute_beginn) {
    double monat = 0, tag = 0;
    try {
        SQLite::Statement s(verbindung,
                            "SELECT COALESCE(modell,''), COALESCE(tokens_ein,0), COALESCE(tokens_cache,0), "
                            "COALESCE(tokens_cache_neu,0), COALESCE(tokens_aus,0), ts FROM nachrichten "
                            "WHERE abo_id=?1 AND rolle='ki' AND ts>=?2");
        s.bind(1, abo_id);
        s.bind(2, seit);
        while (s.executeStep()) {
            try {
                int64_t ein = s.getColumn(1).getInt64(), cache = s.getColumn(2).getInt64(),
                        neu = s.getColumn(3).getInt64(), aus = s.getColumn(4).getInt64();
                auto p = modell_preise(s.getColumn(0).getString(), ein + cache + neu);
                double kosten = (static_cast<double>(ein) * p[0] + static_cast<double>(neu) * p[1] +
                                 static_cast<double>(cache) * p[2] + static_cast<double>(aus) * p[3]) /
                                1000000.0;
                monat += kosten;
                if (!(s.getColumn(5).getString() < heute_beginn))
                    tag += kosten;
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
        return {0, 0};
    }
    return {monat, tag};
}

nlohmann::json verbrauch_ermitteln(db::Datenbank::Sperre& db, const std::string& abo_id,
                                   system_clock::time_point t) {
    sys_days beginn = monatsbeginn_berechnen(t, reset_tag_lesen(db, abo_id));
    sys_days naechster = folgemonat_berechnen(beginn);
    sys_days heute = floor<days>(t);
    double tage = static_cast<double>(std::max<int64_t>(1, (naechster - heute).count()));
    double m = 0, h = 0;
    nlohmann::json quelle;
    if (auto text = db::einstellung_lesen(db.verbindung(), fmt::format("api.verbrauch.{}", abo_id))) {
        auto satz = nlohmann::json::parse(*text, nullptr, false);
        if (satz.is_object()) {
            if (satz.contains("quelle"))
                quelle = satz["quelle"];
            if (satz.contains("seit") && satz["seit"] == datum_text(beginn)) {
                m = zahl(satz, "monat_usd").value_or(0);
                if (satz.contains("tag") && satz["tag"] == datum_text(heute))
                    h = zahl(satz, "heute_usd").value_or(0);
            }
        }
    }
    double grenze = monatsbudget_lesen(db, abo_id);
    auto endlich = [](double x) { return std::isfinite(x) ? nlohmann::json(x) : nlohmann::json(); };
    double frei = std::max(std::max((grenze - (m - h)) / tage, 0.0) - h, 0.0);
    return {{"limit", endlich(grenze)},
            {"rest", endlich(std::max(grenze - m, 0.0))},
            {"reset", datum_text(naechster) + "T00:00:00+00:00"},
            {"heute_frei", endlich(frei)},
            {"quelle", quelle}};
}

void verbrauch_aktualisieren(const ereignisse::ServerZustand& zustand) {
    struct Konto {
        std::string id;
        std::optional<std::string> schluessel;
        sys_days beginn;
    };
    std::vector<Konto> konten;
    std::string basis;
    const auto jetzt = system_clock::now();
    try {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT id FROM abos WHERE art='api' AND anbieter='claude' AND aktiv=1");
        while (s.executeStep()) {
            try {
                Konto k{s.getColumn(0).getString(), std::nullopt, {}};
                if (auto versiegelt = db::einstellung_lesen(db.verbindung(), "api.admin." + k.id))
                    k.schluessel = geheim::oeffnen(*zustand.schluessel, *versiegelt);
                k.beginn = monatsbeginn_berechnen(jetzt, reset_tag_lesen(db, k.id));
                konten.push_back(std::move(k));
            } catch (const std::exception&) {
            }
        }
        basis = modelle::anbieter_basis(db, "claude");
    } catch (const std::exception&) {
        return;
    }
    const std::string heute = datum_text(floor<days>(jetzt));
    const std::string heute_beginn = heute + "T00:00";
    for (const auto& k : konten) {
        const std::string seit = lib::zeit_text_aus_ms(
            duration_cast<milliseconds>(sys_time<milliseconds>(k.beginn).time_since_epoch()).count());
        std::string quelle = "token";
        std::optional<std::string> fehler;
        std::optional<std::pair<double, double>> zahlen;
        if (k.schluessel) {
            auto bericht =
                bericht_holen(basis, *k.schluessel, seit.substr(0, 19) + "Z", ohne_ms(jetzt + hours(24)));
            if (auto* seiten = std::get_if<std::vector<nlohmann::json>>(&bericht)) {
                zahlen = bericht_summieren(*seiten, heute);
                quelle = "anthropic";
            } else {
                fehler = std::get<std::string>(bericht);
                std::cerr << fmt::format("api-guthaben {}: Kosten-Bericht fehlgeschlagen ({}), nehme Token\n",
                                         k.id, *fehler);
            }
        }
        try {
            auto db = zustand.db();
            if (!zahlen)
                zahlen = token_kosten_schaetzen(db.verbindung(), k.id, seit, heute_beginn);
            nlohmann::json satz = {
                {"monat_usd", cent(zahlen->first)},
                {"heute_usd", cent(zahlen->second)},
                {"seit", datum_text(k.beginn)},
                {"tag", heute},
                {"at", lib::jetzt_text()},
                {"quelle", quelle},
                {"fehler", fehler ? nlohmann::json(*fehler) : nlohmann::json()},
                {"monat_frei_usd", nlohmann::json::parse(zahl_oder_null(monatsbudget_lesen(db, k.id)))}};
            db::einstellung_setzen(db.verbindung(), fmt::format("api.verbrauch.{}", k.id), satz.dump());
        } catch (const std::exception&) {
        }
    }
}

bool verbrauch_faellig(db::Datenbank::Sperre& db) {
    const auto jetzt = lib::jetzt_ms();
    bool faellig = true;
    if (auto zuletzt = db::einstellung_lesen(db.verbindung(), "api.verbrauch.zuletzt"))
        if (auto ms = lib::rfc3339_ms(*zuletzt))
            faellig = jetzt - *ms >= 600000;
    if (faellig)
        db::einstellung_setzen(db.verbindung(), "api.verbrauch.zuletzt", lib::zeit_text_aus_ms(jetzt));
    return faellig;
}

void verbrauch_schleife_starten(const ereignisse::ServerZustand& zustand) {
    std::thread([zustand] {
        for (;;) {
            bool faellig = false;
            try {
                auto db = zustand.db();
                faellig = verbrauch_faellig(db);
            } catch (const std::exception&) {
            }
            if (faellig)
                lib::im_hintergrund([zustand] { verbrauch_aktualisieren(zustand); });
            std::this_thread::sleep_for(std::chrono::seconds(60));
        }
    }).detach();
}

} // namespace api_guthaben
