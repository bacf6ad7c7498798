#include "pool/pool.hpp"

#include "engine/engine.hpp"
#include "ereignisse/ereignisse.hpp"
#include "konten/konten.hpp"
#include "lib/lib.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace pool {

namespace {

// ---------------------------------------------------------------- running uses and latest choices

struct BelegungsTabelle {
    std::mutex mutex;
    uint64_t folge = 0;
    std::unordered_map<std::string, uint64_t> laufend;
    std::unordered_map<std::string, uint64_t> zuletzt;
};

BelegungsTabelle& belegung() {
    static BelegungsTabelle tabelle;
    return tabelle;
}

// Rows that must be read whole before the next statement runs on the connection.
template <class Zeile, class Lesen> std::vector<Zeile> alle_zeilen(SQLite::Statement& s, Lesen lesen) {
    std::vector<Zeile> zeilen;
    while (s.executeStep())
        zeilen.push_back(lesen(s));
    return zeilen;
}

// ---------------------------------------------------------------- times

std::optional<double> zahl_oder_nichts(const SQLite::Column& spalte) {
    if (spalte.isNull())
        return std::nullopt;
    return spalte.getDouble();
}

} // namespace

void zuletzt_genutzt_vermerken(const std::string& abo_id) {
    auto& t = belegung();
    std::lock_guard sperre(t.mutex);
    t.zuletzt[abo_id] = ++t.folge;
}

void belegung_beginnen(const std::string& abo_id) {
    auto& t = belegung();
    std::lock_guard sperre(t.mutex);
    t.zuletzt[abo_id] = ++t.folge;
    ++t.laufend[abo_id];
}

void belegung_loesen(const std::string& abo_id) {
    auto& t = belegung();
    std::lock_guard sperre(t.mutex);
    auto it = t.laufend.find(abo_id);
    if (it != t.laufend.end() && it->second > 0)
        --it->second;
}

std::unique_lock<std::mutex> belegung_sperren() {
    return std::unique_lock<std::mutex>(belegung().mutex);
}

// (running uses, latest choice) of the subscription; the caller holds the table's lock.
std::pair<uint64_t, uint64_t> belegung_rang(const std::string& abo_id, std::unique_lock<std::mutex>&) {
    auto& t = belegung();
    auto l = t.laufend.find(abo_id);
    auto z = t.zuletzt.find(abo_id);
    return {l == t.laufend.end() ? 0 : l->second, z == t.zuletzt.end() ? 0 : z->second};
}

Belegung belegung_lesen(const std::string& abo_id) {
    auto& t = belegung();
    std::lock_guard sperre(t.mutex);
    Belegung b;
    if (auto it = t.laufend.find(abo_id); it != t.laufend.end())
        b.laufend = it->second;
    if (auto it = t.zuletzt.find(abo_id); it != t.zuletzt.end())
        b.zuletzt = it->second;
    return b;
}

// ---------------------------------------------------------------- small lookups

bool ist_hauptnutzer(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        auto& s = db.sql("SELECT hauptnutzer=1 FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        return s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt() == 1;
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
}

bool maschine_angemeldet() {
    if (auto wert = lib::umgebung_lesen("ZELTA_MASCHINE_ANGEMELDET"))
        return *wert == "1";
    auto heim = lib::umgebung_lesen("USERPROFILE");
    if (!heim)
        heim = lib::umgebung_lesen("HOME");
    if (!heim)
        return false;
    std::error_code fehler;
    auto stand = std::filesystem::symlink_status(
        std::filesystem::path(*heim) / ".claude" / ".credentials.json", fehler);
    return !fehler && std::filesystem::is_regular_file(stand);
}

AboWahl abo_nach_name(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                      const std::string& konto_id, const std::string& anbieter,
                      const std::string& name_oder_id) {
    std::string name = lib::trimmen_unicode(name_oder_id);
    struct Kandidat {
        std::string id, konto_id, anbieter, bezeichnung;
        bool aktiv, zugang_da, abgelaufen, abgelehnt;
    };
    std::vector<Kandidat> kandidaten;
    try {
        auto& s = db.sql(
            "SELECT id, konto_id, anbieter, bezeichnung, aktiv, zugang IS NOT NULL, "
            "anmeldung_abgelaufen_at IS NOT NULL, zugang_abgelehnt_at IS NOT NULL FROM abos WHERE (id=?1 OR "
            "bezeichnung=?1) "
            "AND (konto_id=?2 OR im_pool=1)");
        s.bind(1, name);
        s.bind(2, konto_id);
        kandidaten = alle_zeilen<Kandidat>(s, [](SQLite::Statement& z) {
            return Kandidat{z.getColumn(0).getString(),   z.getColumn(1).getString(),
                            z.getColumn(2).getString(),   z.getColumn(3).getString(),
                            z.getColumn(4).getInt() == 1, z.getColumn(5).getInt() == 1,
                            z.getColumn(6).getInt() == 1, z.getColumn(7).getInt() == 1};
        });
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
    // The id first, then the account's own label, then any pooled label.
    std::vector<const Kandidat*> stufe;
    for (const auto& k : kandidaten)
        if (k.id == name)
            stufe.push_back(&k);
    if (stufe.empty())
        for (const auto& k : kandidaten)
            if (k.bezeichnung == name && k.konto_id == konto_id)
                stufe.push_back(&k);
    if (stufe.empty())
        for (const auto& k : kandidaten)
            if (k.bezeichnung == name)
                stufe.push_back(&k);
    if (stufe.empty())
        throw lib::Fehler(
            400, "wert_unbekannt",
            fmt::format("Das Abo „{}“ gibt es für dich nicht. Der Lauf startet nicht – es wird kein "
                        "anderes Abo genommen.",
                        name));
    if (stufe.size() > 1)
        throw lib::Fehler(400, "wert_ungueltig",
                          fmt::format("„{}“ passt auf mehrere Abos – bitte die Abo-Id angeben.", name));
    const Kandidat& k = *stufe.front();
    if (k.anbieter != anbieter)
        throw lib::Fehler(
            400, "anbieter_nicht_erlaubt",
            fmt::format("Das Abo „{}“ gehört zu {}, das Modell des Laufs braucht aber {}. Der Lauf "
                        "startet nicht – es wird kein anderes Abo genommen.",
                        k.bezeichnung, anbieter_anzeigename(k.anbieter), anbieter_anzeigename(anbieter)));
    if (!k.aktiv)
        throw lib::Fehler(
            400, "kein_abo",
            fmt::format("Das Abo „{}“ ist ausgeschaltet. Der Lauf startet nicht.", k.bezeichnung));
    bool cloud = zustand.konfig().art == "cloud";
    bool eigen = k.konto_id == konto_id;
    if (!eigen) {
        bool darf = false;
        std::optional<lib::Fehler> limit;
        if (cloud) {
            darf = konten::staff_oder_hauptnutzer(db, konto_id);
            if (!darf) {
                // Other members pass the allowance exactly as the automatic choice does.
                try {
                    auto freigabe = freigabe_pruefen(db, konto_id, anbieter);
                    darf = freigabe_erlaubt(freigabe);
                    if (darf && freigabe["erreicht"] == true)
                        limit = pool_limit_fehler(freigabe, anbieter);
                } catch (const lib::Fehler&) {
                }
            }
        }
        if (limit)
            throw std::move(*limit);
        if (!darf)
            throw lib::Fehler(
                403, "pool_gesperrt",
                fmt::format("Für das Pool-Abo „{}“ hast du keinen Zugang – frag den Owner. Der Lauf "
                            "startet nicht, es wird kein anderes Abo genommen.",
                            k.bezeichnung));
        if (!k.zugang_da && !ohne_zugang_erlaubt(db, k.konto_id))
            throw lib::Fehler(400, "zugang_fehlt",
                              fmt::format("Das Abo „{}“ ist noch nicht angemeldet. Der Lauf startet nicht.",
                                          k.bezeichnung));
    } else if (cloud && !k.zugang_da && !ohne_zugang_erlaubt(db, konto_id)) {
        throw lib::Fehler(
            400, "zugang_fehlt",
            fmt::format("Das Abo „{}“ ist noch nicht angemeldet. Der Lauf startet nicht.", k.bezeichnung));
    }
    if (k.abgelaufen)
        throw lib::Fehler(
            409, "zugang_ungueltig",
            fmt::format("Die Anmeldung von „{}“ ist abgelaufen – neu anmelden, dann startet der Lauf.",
                        k.bezeichnung));
    if (!eigen && k.abgelehnt)
        throw lib::Fehler(409, "zugang_abgelehnt",
                          "Schlüssel abgelehnt – unter „Abos & Pool“ einen gültigen Schlüssel eintragen.");
    return {k.id, eigen};
}

// ---------------------------------------------------------------- pool load

nlohmann::json pool_auslastung_lesen(db::Datenbank::Sperre& db, const std::string& anbieter,
                                     const std::optional<std::string>& ohne_konto) {
    struct Zeile {
        std::string id, bezeichnung, besitzer;
        std::optional<double> h5, d7;
        std::optional<std::string> h5_reset, d7_reset, at, abgelaufen;
    };
    std::string jetzt = lib::jetzt_text();
    std::vector<Zeile> zeilen;
    try {
        auto& s = db.sql(
            "SELECT a.id, a.bezeichnung, k.anzeigename, CASE WHEN a.plan = 'ultra' THEN NULL ELSE "
            "a.auslastung_5h "
            "END, a.auslastung_7d, CASE WHEN a.plan = 'ultra' THEN NULL ELSE a.reset_5h_at END, "
            "a.reset_7d_at, "
            "a.auslastung_at, a.anmeldung_abgelaufen_at FROM abos a JOIN konten k ON k.id=a.konto_id WHERE "
            "a.anbieter=?1 AND a.aktiv=1 AND a.im_pool=1 AND a.konto_id<>?2 ORDER BY a.bezeichnung");
        s.bind(1, anbieter);
        s.bind(2, ohne_konto.value_or(""));
        zeilen = alle_zeilen<Zeile>(s, [](SQLite::Statement& z) {
            return Zeile{z.getColumn(0).getString(),        z.getColumn(1).getString(),
                         z.getColumn(2).getString(),        zahl_oder_nichts(z.getColumn(3)),
                         zahl_oder_nichts(z.getColumn(4)),  db::optional_text(z.getColumn(5)),
                         db::optional_text(z.getColumn(6)), db::optional_text(z.getColumn(7)),
                         db::optional_text(z.getColumn(8))};
        });
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
    if (zeilen.empty())
        return {{"zustand", "keins"}, {"frei_ab", nullptr}, {"abos", nlohmann::json::array()}};

    // A window whose reset time has passed counts as empty; so does a missing load.
    auto wirksam = [&](const std::optional<double>& last, const std::optional<std::string>& reset) -> double {
        if (!last || (reset && *reset <= jetzt))
            return 0.0;
        return *last;
    };
    auto als_json = [](double wert) -> nlohmann::json {
        if (!std::isfinite(wert))
            return nullptr;
        return wert;
    };
    nlohmann::json abos = nlohmann::json::array();
    std::optional<std::string> frueheste_freigabe;
    std::optional<double> niedrigste_last;
    for (const auto& z : zeilen) {
        double h5 = wirksam(z.h5, z.h5_reset);
        double d7 = wirksam(z.d7, z.d7_reset);
        nlohmann::json eintrag = {{"id", z.id},
                                  {"bezeichnung", z.bezeichnung},
                                  {"besitzer", z.besitzer},
                                  {"h5", als_json(h5)},
                                  {"d7", als_json(d7)},
                                  {"h5_reset", z.h5_reset ? nlohmann::json(*z.h5_reset) : nlohmann::json()},
                                  {"d7_reset", z.d7_reset ? nlohmann::json(*z.d7_reset) : nlohmann::json()},
                                  {"at", z.at ? nlohmann::json(*z.at) : nlohmann::json()}};
        if (z.abgelaufen) {
            eintrag["voll"] = true;
            eintrag["frei_ab"] = nullptr;
            eintrag["neu_anmelden"] = true;
        } else if (h5 >= 95 || d7 >= 95) {
            // Free again once every full window has been reset: the later of their resets.
            std::optional<std::string> frei;
            bool fehlt = false;
            for (const auto& [last, reset] : {std::pair{h5, &z.h5_reset}, std::pair{d7, &z.d7_reset}}) {
                if (last < 95)
                    continue;
                if (!*reset)
                    fehlt = true;
                else if (!frei || **reset > *frei)
                    frei = **reset;
            }
            eintrag["voll"] = true;
            if (fehlt || !frei) {
                eintrag["frei_ab"] = nullptr;
            } else {
                eintrag["frei_ab"] = *frei;
                if (!frueheste_freigabe || *frei < *frueheste_freigabe)
                    frueheste_freigabe = *frei;
            }
        } else {
            eintrag["voll"] = false;
            eintrag["frei_ab"] = nullptr;
            double last = std::max(h5, d7);
            if (!niedrigste_last || last < *niedrigste_last)
                niedrigste_last = last;
        }
        abos.push_back(std::move(eintrag));
    }
    std::string zustand = !niedrigste_last ? "leer" : *niedrigste_last > 90 ? "knapp" : "verfuegbar";
    nlohmann::json frei_ab =
        zustand == "leer" && frueheste_freigabe ? nlohmann::json(*frueheste_freigabe) : nlohmann::json();
    return {{"zustand", zustand}, {"frei_ab", frei_ab}, {"abos", std::move(abos)}};
}

lib::Fehler pool_voll_pruefen(db::Datenbank::Sperre& db, const std::string& anbieter, lib::Fehler fehler) {
    nlohmann::json stand;
    try {
        stand = pool_auslastung_lesen(db, anbieter, std::nullopt);
    } catch (const lib::Fehler&) {
        return fehler;
    }
    const auto& frei_ab = stand["frei_ab"];
    if (!frei_ab.is_string())
        return fehler;
    auto ms = lib::rfc3339_ms(frei_ab.get_ref<const std::string&>());
    auto sekunden =
        ms ? std::optional<int64_t>(*ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000)) : std::nullopt;
    if (!sekunden)
        return fehler;
    std::time_t zeit = static_cast<std::time_t>(*sekunden);
    std::tm ortszeit{};
    if (!localtime_r(&zeit, &ortszeit))
        return fehler;
    return lib::Fehler(
        409, "pool_voll",
        fmt::format("Wartet auf Abo-Reset um {:02}:{:02}.", ortszeit.tm_hour, ortszeit.tm_min));
}

// ---------------------------------------------------------------- reachable providers

namespace start_stand {
// Position of the trimmed name in the list, ASCII case ignored; the list's length when absent.
size_t rang_in_liste(const std::vector<std::string>& liste, std::string_view name) {
    std::string gesucht = lib::trimmen_unicode(name);
    auto gleich = [&](const std::string& eintrag) {
        if (eintrag.size() != gesucht.size())
            return false;
        for (size_t i = 0; i < eintrag.size(); ++i) {
            unsigned char a = static_cast<unsigned char>(eintrag[i]);
            unsigned char b = static_cast<unsigned char>(gesucht[i]);
            if (a != b && !(a < 128 && b < 128 && std::tolower(a) == std::tolower(b)))
                return false;
        }
        return true;
    };
    for (size_t i = 0; i < liste.size(); ++i)
        if (gleich(liste[i]))
            return i;
    return liste.size();
}
} // namespace start_stand

bool pool_nutzbar(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& anbieter) {
    try {
        auto& s = db.sql("SELECT rolle='staff' OR hauptnutzer=1 FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt() == 1)
            return true;
    } catch (const SQLite::Exception&) {
    }
    try {
        return freigabe_erlaubt(freigabe_pruefen(db, konto_id, anbieter));
    } catch (const lib::Fehler&) {
        return false;
    }
}

namespace {
// The owner's provider switch of the model API.
bool anbieter_freigegeben(db::Datenbank::Sperre& db, const std::string& anbieter) {
    return direkt_modus::api_anbieter_frei(db, anbieter);
}

bool gilt(db::Datenbank::Sperre& db, const char* sql, const std::string& a, const std::string* b = nullptr) {
    try {
        auto& s = db.sql(sql);
        s.bind(1, a);
        if (b)
            s.bind(2, *b);
        return s.executeStep() && s.getColumn(0).getInt() == 1;
    } catch (const SQLite::Exception&) {
        return false;
    }
}
} // namespace

std::vector<std::string> nutzbare_anbieter_ermitteln(db::Datenbank::Sperre& db, const std::string& konto_id) {
    std::vector<std::string> liste;
    for (const std::string anbieter : {"claude", "openai", "xai", "gemini", "openrouter", "duvavazudi"}) {
        bool eigen =
            gilt(db,
                 "SELECT EXISTS(SELECT 1 FROM abos WHERE konto_id=?1 AND anbieter=?2 AND aktiv=1 AND "
                 "anmeldung_abgelaufen_at IS NULL AND zugang IS NOT NULL)",
                 konto_id, &anbieter);
        bool andere = false;
        if (!eigen) {
            if (anbieter == "duvavazudi")
                andere =
                    gilt(db, "SELECT EXISTS(SELECT 1 FROM abos WHERE anbieter=?1 AND aktiv=1)", anbieter);
            else
                andere =
                    gilt(
                        db,
                        "SELECT EXISTS(SELECT 1 FROM abos WHERE konto_id<>?1 AND anbieter=?2 AND aktiv=1 AND "
                        "im_pool=1)",
                        konto_id, &anbieter) &&
                    pool_nutzbar(db, konto_id, anbieter);
        }
        if ((eigen || andere) && anbieter_freigegeben(db, anbieter))
            liste.push_back(anbieter);
    }
    return liste;
}

std::vector<std::string> pool_anbieter_auflisten(db::Datenbank::Sperre& db) {
    std::vector<std::string> liste = {"claude", "xai"};
    try {
        auto& s = db.sql(
            "SELECT DISTINCT anbieter FROM abos WHERE im_pool=1 AND aktiv=1 AND anbieter<>'duvavazudi' "
            "ORDER BY anbieter");
        while (s.executeStep()) {
            if (s.getColumn(0).isNull())
                continue;
            std::string a = s.getColumn(0).getString();
            if (std::find(liste.begin(), liste.end(), a) == liste.end())
                liste.push_back(std::move(a));
        }
    } catch (const SQLite::Exception&) {
    }
    return liste;
}

} // namespace pool
