#include "engine/lokale_engine.hpp"

#include <mutex>
#include <unordered_map>

#include "laufzeit/laufzeit.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/Statement.h>

#include <cmath>

namespace lokale_engine {

bool engine_lokal_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id) {
    if (laufzeit::ist_owner(db.verbindung(), konto_id))
        return true;
    try {
        auto& s = db.sql("SELECT gesperrt_at IS NULL FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (!s.executeStep() || s.getColumn(0).getInt() != 1)
            return false;
    } catch (const std::exception&) {
        return false;
    }
    return verwaltung::hat_recht(db.verbindung(), konto_id, "engine.lokal", "");
}

std::vector<LokalesModell> modelle_lesen(db::Datenbank::Sperre& db) {
    std::vector<LokalesModell> zeilen;
    try {
        auto& s =
            db.sql("SELECT id, anzeige, standard, frei, dateien, optionen, ppl, pp, tg FROM lokale_modelle "
                   "ORDER BY standard DESC, reihenfolge, id");
        auto zahl = [&](int spalte) -> std::optional<double> {
            auto c = s.getColumn(spalte);
            if (c.isNull())
                return std::nullopt;
            return c.getDouble();
        };
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                              s.getColumn(2).getInt() != 0, s.getColumn(3).getInt() != 0, zahl(6), zahl(7),
                              zahl(8)});
    } catch (const std::exception&) {
        return {};
    }
    return zeilen;
}

namespace {

struct Staende {
    std::mutex mutex;
    std::unordered_map<std::string, nlohmann::json> je_konto;
};

Staende& staende() {
    static Staende s;
    return s;
}

} // namespace

std::optional<nlohmann::json> stand_lesen(const std::string& schluessel) {
    auto& s = staende();
    std::lock_guard sperre(s.mutex);
    auto it = s.je_konto.find(schluessel);
    if (it == s.je_konto.end())
        return std::nullopt;
    return it->second;
}

void stand_uebernehmen(const std::string& konto_id, const nlohmann::json& meldung) {
    nlohmann::json stand = nlohmann::json::object();
    for (const char* feld : {"zustand", "grund", "fortschritt", "karte", "modelle"})
        if (auto it = meldung.find(feld); it != meldung.end())
            stand[feld] = *it;
    auto& s = staende();
    std::lock_guard sperre(s.mutex);
    s.je_konto[konto_id] = std::move(stand);
}

std::vector<nlohmann::json> katalog_lokal(const std::vector<LokalesModell>& zeilen, bool erlaubt,
                                          const std::optional<nlohmann::json>& stand,
                                          const nlohmann::json& namen, const nlohmann::json& zeilen_texte) {
    std::vector<nlohmann::json> eintraege;
    eintraege.reserve(zeilen.size());
    auto fortschritt_aus = [](const nlohmann::json& objekt) -> nlohmann::json {
        auto it = objekt.find("fortschritt");
        if (it == objekt.end() || !it->is_number() || !std::isfinite(it->get<double>()))
            return nullptr;
        return *it;
    };
    auto zustand_aus = [&](const nlohmann::json& objekt, std::string& zugang, bool& verfuegbar,
                           nlohmann::json& fortschritt) {
        auto z = objekt.find("zustand");
        std::string zustand = z != objekt.end() && z->is_string() ? z->get<std::string>() : "fehler";
        zugang = "lokal_" + zustand;
        verfuegbar = zustand == "bereit";
        fortschritt = fortschritt_aus(objekt);
    };
    for (const auto& zeile : zeilen) {
        std::string zugang;
        bool verfuegbar = false;
        nlohmann::json fortschritt = nullptr;
        if (!erlaubt) {
            zugang = "lokal_nicht_frei";
        } else if (!stand) {
            zugang = "lokal_keine_app";
        } else {
            const nlohmann::json* eigen = nullptr;
            if (stand->is_object())
                if (auto m = stand->find("modelle"); m != stand->end() && m->is_object())
                    if (auto e = m->find(zeile.id); e != m->end() && e->is_object())
                        eigen = &*e;
            if (eigen)
                zustand_aus(*eigen, zugang, verfuegbar, fortschritt);
            else if (zeile.standard && stand->is_object())
                zustand_aus(*stand, zugang, verfuegbar, fortschritt);
            else
                zugang = "kein_programm";
        }
        eintraege.push_back({{"anbieter", "engine"},
                             {"lokal", true},
                             {"lokal_modell", zeile.id},
                             {"standard", zeile.id},
                             {"modelle", nlohmann::json::array({zeile.id})},
                             {"verfuegbar", verfuegbar},
                             {"zugang", zugang},
                             {"fortschritt", fortschritt},
                             {"namen", namen},
                             {"zeilen", zeilen_texte},
                             {"vorgabe", zeile.standard}});
    }
    return eintraege;
}

} // namespace lokale_engine
