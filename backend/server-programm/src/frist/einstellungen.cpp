// The six retention settings: one reader with its defaults, and the owner's two routes.
#include "frist/frist.hpp"

#include <fmt/format.h>

#include "db/db.hpp"
#include "lib/lib.hpp"

namespace frist {

namespace {

// A decimal signed 64-bit number with an optional sign, nothing else.
std::optional<int64_t> ganzzahl(std::string_view t) {
    bool negativ = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negativ = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty())
        return std::nullopt;
    uint64_t wert = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (wert > (UINT64_MAX - 9) / 10)
            return std::nullopt;
        wert = wert * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!negativ && wert > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    if (negativ && wert > static_cast<uint64_t>(INT64_MAX) + 1)
        return std::nullopt;
    return negativ ? static_cast<int64_t>(0 - wert) : static_cast<int64_t>(wert);
}

std::string getrimmt(SQLite::Database& verbindung, const char* schluessel) {
    try {
        return lib::trimmen_unicode(db::einstellung_lesen(verbindung, schluessel).value_or(""));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

int64_t zahl_einstellung(SQLite::Database& verbindung, const char* schluessel, int64_t standard) {
    auto wert = ganzzahl(getrimmt(verbindung, schluessel));
    return wert && *wert >= 0 ? *wert : standard;
}

FristEinstellungen einstellungen_lesen(SQLite::Database& verbindung) {
    FristEinstellungen e;
    e.app_tage = zahl_einstellung(verbindung, "frist_app_tage", 3);
    e.web_tage = zahl_einstellung(verbindung, "frist_web_tage", 30);
    e.grosse_datei_mb = zahl_einstellung(verbindung, "web_grosse_datei_mb", 100);
    e.konto_grenze_gb = zahl_einstellung(verbindung, "web_konto_grenze_gb", 50);
    const std::string schalter = getrimmt(verbindung, "frist_loeschen");
    e.loeschen = schalter == "1" || schalter == "true" || schalter == "an" || schalter == "ja";
    if (auto ms = lib::rfc3339_ms(getrimmt(verbindung, "frist_start_at")))
        e.start_at = *ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000);
    return e;
}

nlohmann::json einstellungen_objekt(const FristEinstellungen& e) {
    return nlohmann::json{{"frist_app_tage", e.app_tage},
                          {"frist_loeschen", e.loeschen},
                          {"frist_start_at", e.start_at < 1
                                                 ? nlohmann::json(nullptr)
                                                 : nlohmann::json(lib::zeit_text_aus_ms(e.start_at * 1000))},
                          {"frist_web_tage", e.web_tage},
                          {"web_grosse_datei_mb", e.grosse_datei_mb},
                          {"web_konto_grenze_gb", e.konto_grenze_gb}};
}

} // namespace frist
