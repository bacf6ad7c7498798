#include "pool/api_guthaben.hpp"

#include "lib/lib.hpp"

#include <cmath>
#include <cstdlib>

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
    if (ende != t.c_str() + t.size() || !std::isfinite(budget))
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
        sys_days beginn = monatsbeginn_berechnen(jetzt, reset_tag_lesen(db, abo_id));
        double monat = 0;
        if (auto text = db::einstellung_lesen(db.verbindung(), fmt::format("api.verbrauch.{}", abo_id))) {
            auto satz = nlohmann::json::parse(*text, nullptr, false);
            if (satz.is_object() && satz.contains("seit") && satz["seit"] == datum_text(beginn))
                monat = zahl(satz, "monat_usd").value_or(0);
        }
        return monatsbudget_lesen(db, abo_id) - monat;
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace api_guthaben
