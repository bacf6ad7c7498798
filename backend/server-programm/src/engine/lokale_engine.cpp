// The data side of the local engine: the access right, the rows of `lokale_modelle`, the model
// folder with its checksum side files, and the cache of the desktop apps' engine reports.
#include "engine/lokale_engine.hpp"

#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include <sys/stat.h>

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

namespace {

bool zeichen_erlaubt(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

bool nur_erlaubte(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return zeichen_erlaubt(static_cast<unsigned char>(c)); });
}

// A JSON list of texts; empty when the text is no such list.
std::vector<std::string> textliste(const std::string& text) {
    auto wert = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> liste;
    if (!wert.is_array())
        return {};
    for (const auto& e : wert) {
        if (!e.is_string())
            return {};
        liste.push_back(e.get<std::string>());
    }
    return liste;
}

} // namespace

bool dateiname_gueltig(std::string_view name) {
    return !name.empty() && name.size() <= 120 && name.front() != '.' && nur_erlaubte(name);
}

bool option_gueltig(std::string_view option) {
    return !option.empty() && option.size() <= 40 && nur_erlaubte(option);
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
        while (s.executeStep()) {
            try {
                LokalesModell m{s.getColumn(0).getString(),
                                s.getColumn(1).getString(),
                                s.getColumn(2).getInt() == 1,
                                s.getColumn(3).getInt() == 1,
                                zahl(6),
                                zahl(7),
                                zahl(8),
                                textliste(s.getColumn(4).getString()),
                                textliste(s.getColumn(5).getString())};
                if (m.dateien.empty() ||
                    !std::all_of(m.dateien.begin(), m.dateien.end(),
                                 [](const std::string& d) { return dateiname_gueltig(d); }))
                    continue;
                if (!std::all_of(m.optionen.begin(), m.optionen.end(),
                                 [](const std::string& o) { return option_gueltig(o); }))
                    continue;
                zeilen.push_back(std::move(m));
            } catch (const std::exception&) {
            }
        }
        s.reset();
    } catch (const std::exception&) {
        return {};
    }
    return zeilen;
}

bool modell_bekannt(db::Datenbank::Sperre& db, std::string_view id) {
    const auto zeilen = modelle_lesen(db);
    return std::any_of(zeilen.begin(), zeilen.end(),
                       [&](const LokalesModell& m) { return m.frei && m.id == id; });
}

std::string modell_ordner() {
    if (auto wert = lib::umgebung_lesen("ZELTA_LOKAL_MODELL_ORDNER"))
        return *wert;
    return "/opt/kvt/zelta-os/daten/lokale-engine/modelle";
}

std::optional<std::pair<uint64_t, std::string>> datei_angabe(const std::string& ordner,
                                                             const std::string& name) {
    const std::string pfad = ordner + "/" + name;
    struct stat st {};
    if (::stat(pfad.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    auto text = lib::utf8_datei_lesen(pfad + ".sha256");
    if (!text)
        return std::nullopt;
    std::string_view rest = *text;
    auto leer = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    size_t anfang = 0;
    while (anfang < rest.size() && leer(rest[anfang]))
        ++anfang;
    size_t ende = anfang;
    while (ende < rest.size() && !leer(rest[ende]))
        ++ende;
    std::string wort(rest.substr(anfang, ende - anfang));
    if (wort.size() != 64)
        return std::nullopt;
    for (char& c : wort) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    }
    return std::pair<uint64_t, std::string>{static_cast<uint64_t>(st.st_size), std::move(wort)};
}

nlohmann::json datei_json(const ModellDatei& datei) {
    return {{"name", datei.name}, {"bytes", datei.bytes}, {"sha256", datei.sha256}};
}

std::optional<std::vector<ModellDatei>> modell_dateien(const std::string& ordner,
                                                       const LokalesModell& modell) {
    std::vector<ModellDatei> dateien;
    dateien.reserve(modell.dateien.size());
    for (const auto& name : modell.dateien) {
        auto angabe = datei_angabe(ordner, name);
        if (!angabe)
            return std::nullopt;
        dateien.push_back({name, angabe->first, std::move(angabe->second)});
    }
    return dateien;
}

LokalesModell modell_bereit(db::Datenbank::Sperre& db, const std::string& ordner, std::string_view id) {
    auto zeilen = modelle_lesen(db);
    auto it = std::find_if(zeilen.begin(), zeilen.end(),
                           [&](const LokalesModell& m) { return m.frei && m.id == id; });
    if (it == zeilen.end())
        throw lib::Fehler(400, "lokal_modell_unbekannt", "Dieses lokale Modell gibt es nicht.");
    if (!modell_dateien(ordner, *it))
        throw lib::Fehler(503, "lokal_modell_fehlt", "Das Modell liegt auf dem Server noch nicht bereit.");
    return std::move(*it);
}

// ---------------------------------------------------------------- reports of the desktop apps

namespace {

using Uhr = std::chrono::steady_clock;

struct Staende {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<nlohmann::json, Uhr::time_point>> je_konto;
};

Staende& staende() {
    static Staende s;
    return s;
}

nlohmann::json text_oder_null(const nlohmann::json& objekt, const char* feld, size_t zeichen) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(feld);
    if (it == objekt.end() || !it->is_string())
        return nullptr;
    return lib::zeichen_anfang(it->get_ref<const std::string&>(), zeichen);
}

} // namespace

nlohmann::json stand_bereinigen(const nlohmann::json& wert) {
    nlohmann::json zustand = text_oder_null(wert, "zustand", 30);
    nlohmann::json fortschritt = nullptr;
    if (wert.is_object())
        if (auto it = wert.find("fortschritt"); it != wert.end() && it->is_number()) {
            double f = it->get<double>();
            if (std::isfinite(f))
                fortschritt = std::clamp(f, 0.0, 100.0);
        }
    return {{"zustand", zustand.is_null() ? nlohmann::json("fehler") : zustand},
            {"fortschritt", fortschritt},
            {"grund", text_oder_null(wert, "grund", 300)}};
}

void stand_uebernehmen(const std::string& konto_id, const nlohmann::json& meldung) {
    nlohmann::json stand = stand_bereinigen(meldung);
    stand["karte"] = text_oder_null(meldung, "karte", 80);
    nlohmann::json modelle = nlohmann::json::object();
    if (meldung.is_object())
        if (auto it = meldung.find("modelle"); it != meldung.end() && it->is_object()) {
            size_t n = 0;
            for (auto e = it->begin(); e != it->end() && n < 20; ++e, ++n)
                modelle[lib::zeichen_anfang(e.key(), 80)] = stand_bereinigen(e.value());
        }
    stand["modelle"] = std::move(modelle);
    auto& s = staende();
    std::lock_guard sperre(s.mutex);
    s.je_konto.insert_or_assign(konto_id, std::pair{std::move(stand), Uhr::now()});
}

std::optional<nlohmann::json> stand_lesen(const std::string& konto_id, Uhr::time_point jetzt) {
    auto& s = staende();
    std::lock_guard sperre(s.mutex);
    auto it = s.je_konto.find(konto_id);
    if (it == s.je_konto.end() || jetzt - it->second.second >= STAND_FRIST)
        return std::nullopt;
    return it->second.first;
}

std::optional<nlohmann::json> stand_lesen(const std::string& konto_id) {
    return stand_lesen(konto_id, Uhr::now());
}

namespace {

// The model's own entry of the report, for the default model else the report's top level.
const nlohmann::json* eigener_stand(const nlohmann::json& stand, std::string_view id, bool standard) {
    if (!stand.is_object())
        return nullptr;
    if (auto m = stand.find("modelle"); m != stand.end() && m->is_object())
        if (auto e = m->find(id); e != m->end() && e->is_object())
            return &*e;
    return standard ? &stand : nullptr;
}

} // namespace

ModellStand modell_stand(const std::optional<nlohmann::json>& stand, std::string_view id, bool standard) {
    if (!stand)
        return {"herunterladbar", std::nullopt, std::nullopt};
    const nlohmann::json* objekt = eigener_stand(*stand, id, standard);
    if (!objekt)
        return {"herunterladbar", std::nullopt, std::nullopt};
    std::optional<std::string> grund;
    if (auto g = objekt->find("grund"); g != objekt->end() && g->is_string())
        grund = g->get<std::string>();
    std::string zustand;
    if (auto z = objekt->find("zustand"); z != objekt->end() && z->is_string())
        zustand = z->get<std::string>();
    if (zustand == "laedt" || zustand == "pruefen") {
        std::optional<double> fortschritt;
        if (auto f = objekt->find("fortschritt"); f != objekt->end() && f->is_number())
            fortschritt = f->get<double>();
        return {"laedt", fortschritt, std::nullopt};
    }
    if (zustand == "bereit")
        return {"bereit", std::nullopt, std::nullopt};
    if (zustand == "fehler" || zustand == "platz_fehlt")
        return {"fehler", std::nullopt, grund ? std::move(grund) : std::optional<std::string>(zustand)};
    return {"herunterladbar", std::nullopt, std::move(grund)};
}

std::vector<nlohmann::json> katalog_lokal(const std::vector<LokalesModell>& zeilen, bool erlaubt,
                                          const std::optional<nlohmann::json>& stand,
                                          const nlohmann::json& namen, const nlohmann::json& zeilen_texte) {
    std::vector<nlohmann::json> eintraege;
    eintraege.reserve(zeilen.size());
    for (const auto& zeile : zeilen) {
        std::string zugang;
        nlohmann::json fortschritt = nullptr;
        if (!erlaubt) {
            zugang = "lokal_nicht_frei";
        } else if (!stand) {
            zugang = "lokal_keine_app";
        } else if (const nlohmann::json* objekt = eigener_stand(*stand, zeile.id, zeile.standard)) {
            auto z = objekt->find("zustand");
            zugang = "lokal_" +
                     (z != objekt->end() && z->is_string() ? z->get<std::string>() : std::string("fehler"));
            if (auto f = objekt->find("fortschritt"); f != objekt->end() && f->is_number())
                if (double wert = f->get<double>(); std::isfinite(wert))
                    fortschritt = wert;
        } else {
            zugang = "lokal_kein_programm";
        }
        const bool verfuegbar = zugang == "lokal_bereit";
        eintraege.push_back({{"anbieter", "engine"},
                             {"lokal", true},
                             {"lokal_modell", zeile.id},
                             {"standard", zeile.id},
                             {"modelle", nlohmann::json::array({zeile.id})},
                             {"verfuegbar", verfuegbar},
                             {"zugang", std::move(zugang)},
                             {"fortschritt", std::move(fortschritt)},
                             {"namen", namen},
                             {"zeilen", zeilen_texte},
                             {"vorgabe", zeile.standard}});
    }
    return eintraege;
}

} // namespace lokale_engine
