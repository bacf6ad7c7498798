// The six retention settings: one reader with its defaults, and the owner's two routes.
#include "frist/frist.hpp"

#include <fmt/format.h>

#include "db/db.hpp"
#include "lib/lib.hpp"

namespace frist {

namespace {

std::string getrimmt(SQLite::Database& verbindung, const char* schluessel) {
    try {
        return lib::trimmen_unicode(db::einstellung_lesen(verbindung, schluessel).value_or(""));
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

int64_t zahl_einstellung(SQLite::Database& verbindung, const char* schluessel, int64_t standard) {
    auto wert = lib::ganzzahl_lesen(getrimmt(verbindung, schluessel));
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
