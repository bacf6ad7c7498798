// The routes of the direct engine mode under /api/v1/direkt/: status, dashboard, loading and
// unloading, the switch that brings the engine up, engine model grants, and the owner's pool and
// provider switches. Each request is taken apart first (sign-in, path, body), then the access test
// runs under the database lock alone, and only then is the engine asked, with no lock held.
#include "engine/direkt_modus.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "verwaltung/verwaltung.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

namespace direkt_modus {

namespace {

using nlohmann::json;

constexpr const char* ENGINE_AUS = "Die ZELTA Engine ist gerade nicht erreichbar.";
constexpr int START_VERSUCHE = 20;
constexpr auto START_PAUSE = std::chrono::milliseconds(2000);
constexpr const char* SCHALTBARE_ANBIETER[] = {"claude", "openai",     "xai",
                                               "gemini", "openrouter", "duvavazudi"};

bool ok_status(uint16_t status) {
    return status >= 200 && status <= 299;
}

// The pause before each connected test after the start job; ZELTA_ENGINE_START_PAUSE_MS shortens it.
std::chrono::milliseconds start_pause() {
    if (auto wert = lib::umgebung_lesen("ZELTA_ENGINE_START_PAUSE_MS"))
        if (auto ms = lib::dezimal_lesen(*wert))
            return std::chrono::milliseconds(*ms);
    return START_PAUSE;
}

void owner_pruefen(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer) {
    bool ja;
    {
        auto db = zustand.db();
        ja = laufzeit::ist_owner(db.verbindung(), wer.konto_id);
    }
    if (!ja)
        throw lib::fehler_verboten();
}

void direkt_recht_pruefen(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer) {
    bool ja;
    {
        auto db = zustand.db();
        ja = erlaubt(db.verbindung(), wer.konto_id);
    }
    if (!ja)
        throw lib::fehler_verboten();
}

// The simple routes: the main user, or an account that may use the engine at all.
void einfach_pruefen(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer) {
    if (wer.hauptnutzer)
        return;
    bool ja;
    {
        auto db = zustand.db();
        ja = engine_erlaubt(db, wer.konto_id, wer.hauptnutzer);
    }
    if (!ja)
        throw lib::fehler_verboten();
}

// A model id names no path on the way to the engine: 1 to 120 ASCII letters, digits, ".", "_", "-".
void modell_name_pruefen(const std::string& modell) {
    const std::string id = lib::trimmen_unicode(modell);
    bool gut = !id.empty() && id.size() <= 120 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
    if (!gut)
        throw lib::Fehler(400, "engine_modell",
                          "Modellname ungültig (1–120 Zeichen: Buchstaben, Ziffern, . _ -).");
}

// ---------------------------------------------------------------- request records

json record(const http::Anfrage& anfrage, const std::vector<const char*>& felder, size_t mindestens) {
    return lib::record_lesen(http::json_koerper(anfrage), felder, mindestens);
}

std::optional<uint32_t> kontext_lesen(const json& koerper) {
    auto it = koerper.find("kontext");
    if (it == koerper.end() || it->is_null())
        return std::nullopt;
    // Only a whole number written without fraction or exponent: 8192.0 and 1e3 are refused.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
        throw lib::TextFehler(
            422, "Ungültiger JSON-Inhalt: Feld „kontext“: ganze Zahl von 0 bis 4294967295 erwartet.");
    return static_cast<uint32_t>(it->get<uint64_t>());
}

std::vector<std::string> karten_lesen_aus(const json& koerper) {
    std::vector<std::string> karten;
    auto it = koerper.find("karten");
    if (it == koerper.end())
        return karten;
    if (!it->is_array())
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „karten“: Liste von Texten erwartet.");
    for (const auto& k : *it) {
        if (!k.is_string())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „karten“: Liste von Texten erwartet.");
        karten.push_back(k.get<std::string>());
    }
    return karten;
}

LadenAnfrage einfach_laden_lesen(const http::Anfrage& anfrage) {
    json koerper = record(anfrage, {"modell", "kontext", "stufe"}, 1);
    LadenAnfrage a;
    a.modell = lib::text_feld(koerper, "modell");
    a.kontext = kontext_lesen(koerper);
    a.stufe = lib::text_feld_opt(koerper, "stufe");
    return a;
}

LadenAnfrage laden_lesen(const http::Anfrage& anfrage) {
    json koerper = record(anfrage, {"modell", "kontext", "karten", "stufe"}, 1);
    LadenAnfrage a;
    a.modell = lib::text_feld(koerper, "modell");
    a.kontext = kontext_lesen(koerper);
    a.karten = karten_lesen_aus(koerper);
    a.stufe = lib::text_feld_opt(koerper, "stufe");
    return a;
}

bool schalter_lesen(const http::Anfrage& anfrage) {
    return lib::wahr_feld(record(anfrage, {"an"}, 1), "an");
}

// ---------------------------------------------------------------- handlers

json dashboard(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer) {
    owner_pruefen(zustand, wer);
    auto antwort =
        engine_anfrage(zustand, std::chrono::seconds(3), wer.konto_id, "/v1/status", false, std::nullopt);
    if (auto grund = nicht_verbunden_grund(antwort))
        return {{"grund", std::move(*grund)}, {"verbunden", false}};
    json zusammen = status_zusammenfassen(antwort->wert);
    zusammen["verbunden"] = true;
    zusammen["grund"] = nullptr;
    return zusammen;
}

json entladen(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer) {
    direkt_recht_pruefen(zustand, wer);
    auto antwort = engine_anfrage(zustand, std::chrono::seconds(120), wer.konto_id, "/v1/entladen", true,
                                  json::object());
    if (!antwort)
        throw lib::Fehler(503, "engine_aus", ENGINE_AUS);
    if (!ok_status(antwort->status)) {
        std::string zusatz;
        if (antwort->wert.is_object())
            if (auto f = antwort->wert.find("fehler"); f != antwort->wert.end() && f->is_string())
                zusatz = ": " + lib::zeichen_anfang(f->get_ref<const std::string&>(), 200);
        throw lib::Fehler(502, "engine_laden_fehler",
                          fmt::format("Die Engine lehnt das Entladen ab ({}){}.", antwort->status, zusatz));
    }
    {
        auto db = zustand.db();
        verwaltung::protokollieren(db.verbindung(), wer.konto_id, wer.konto_id, "engine_direkt_entladen",
                                   std::nullopt, std::nullopt);
    }
    return {{"ok", true}};
}

json einfach_laden(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer,
                   LadenAnfrage anfrage) {
    einfach_pruefen(zustand, wer);
    modell_name_pruefen(anfrage.modell);
    if (!wer.hauptnutzer) {
        std::vector<std::string> frei;
        {
            auto db = zustand.db();
            frei = engine_modelle_erlaubt(db, wer.konto_id);
        }
        if (std::find(frei.begin(), frei.end(), lib::trimmen_unicode(anfrage.modell)) == frei.end())
            throw lib::fehler_verboten();
    }
    auto status =
        engine_anfrage(zustand, std::chrono::seconds(3), wer.konto_id, "/v1/status", false, std::nullopt);
    if (!status || !ok_status(status->status) ||
        (status->wert.is_object() && status->wert.value("verbunden", json()) == false))
        throw lib::Fehler(503, "engine_aus", ENGINE_AUS);
    anfrage.karten = freie_karten(status->wert);
    if (anfrage.karten.empty())
        throw lib::Fehler(409, "karten_keine_frei", "Keine Karte ist frei. Erst entladen.");
    return modell_laden(zustand, wer.konto_id, anfrage);
}

json schalten(const ereignisse::ServerZustand& zustand, const Dienste& dienste,
              const laufzeit::Kennung& wer) {
    if (!wer.hauptnutzer)
        throw lib::fehler_verboten();
    if (!engine_verbunden(zustand, wer.konto_id)) {
        std::optional<std::string> fehler =
            dienste.engine_starten
                ? dienste.engine_starten(zustand, wer.konto_id)
                : std::optional<std::string>("PC-App nicht verbunden – Heimnetz nicht erreichbar");
        if (fehler)
            throw lib::Fehler(409, "engine_aus", std::move(*fehler));
        const auto pause = start_pause();
        bool oben = false;
        for (int versuch = 0; versuch < START_VERSUCHE && !oben; ++versuch) {
            std::this_thread::sleep_for(pause);
            oben = engine_verbunden(zustand, wer.konto_id);
        }
        if (!oben)
            throw lib::Fehler(
                504, "engine_aus",
                "Die Engine wurde gestartet, meldet sich aber noch nicht. Gleich nochmal versuchen.");
    }
    auto antwort = engine_anfrage(zustand, std::chrono::seconds(10), wer.konto_id, "/v1/zuletzt-laden", true,
                                  json::object());
    if (!antwort)
        throw lib::Fehler(503, "engine_aus", ENGINE_AUS);
    const json& wert = antwort->wert;
    auto feld = [&wert](const char* name) {
        if (wert.is_object())
            if (auto it = wert.find(name); it != wert.end())
                return *it;
        return json(nullptr);
    };
    if (!ok_status(antwort->status)) {
        json f = feld("fehler");
        throw lib::Fehler(502, "engine_laden_fehler",
                          fmt::format("Die Engine konnte das Modell nicht laden ({}): {}", antwort->status,
                                      f.is_string()
                                          ? lib::zeichen_anfang(f.get_ref<const std::string&>(), 300)
                                          : std::string("unbekannt")));
    }
    json modell = feld("modell");
    {
        auto db = zustand.db();
        verwaltung::protokollieren(db.verbindung(), wer.konto_id, wer.konto_id, "engine_an",
                                   modell.is_string() ? std::optional<std::string>(modell.get<std::string>())
                                                      : std::nullopt,
                                   std::nullopt);
    }
    return {{"ok", true},
            {"status", feld("status")},
            {"modell", modell},
            {"stufe", feld("stufe")},
            {"karten", feld("karten")}};
}

json modell_freigaben(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer) {
    if (!wer.hauptnutzer)
        throw lib::fehler_verboten();
    auto db = zustand.db();
    const auto liste = modelle::modelle_fuer_anbieter(db.verbindung(), "engine");
    std::vector<std::array<std::string, 3>> zeilen;
    try {
        auto& s = db.sql(
            "SELECT id, COALESCE(anzeigename,''), email FROM konten WHERE hauptnutzer=0 AND gesperrt_at "
            "IS NULL ORDER BY anzeigename");
        while (s.executeStep()) {
            try {
                zeilen.push_back(
                    {s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getString()});
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
        zeilen.clear();
    }
    json konten = json::array();
    for (auto& [id, name, email] : zeilen)
        konten.push_back(
            {{"email", email}, {"frei", engine_modelle_erlaubt(db, id)}, {"id", id}, {"name", name}});
    return {{"konten", std::move(konten)}, {"modelle", liste}, {"namen", modelle::engine_namen(liste)}};
}

json modell_freigabe_setzen(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer,
                            const http::Anfrage& anfrage) {
    json koerper = record(anfrage, {"konto", "modell", "an"}, 3);
    const std::string konto = lib::text_feld(koerper, "konto");
    const std::string modell = lib::text_feld(koerper, "modell");
    const bool an = lib::wahr_feld(koerper, "an");
    if (!wer.hauptnutzer)
        throw lib::fehler_verboten();
    auto db = zustand.db();
    const auto liste = modelle::modelle_fuer_anbieter(db.verbindung(), "engine");
    if (std::find(liste.begin(), liste.end(), modell) == liste.end())
        throw lib::Fehler(400, "modell_unbekannt", "Dieses Modell gibt es in der Engine-Liste nicht.");
    bool ziel_haupt = false;
    try {
        auto& s = db.sql("SELECT hauptnutzer=1 FROM konten WHERE id=?1");
        s.bind(1, konto);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        ziel_haupt = s.getColumn(0).getInt() == 1;
    } catch (const SQLite::Exception&) {
        throw lib::fehler_nicht_gefunden();
    }
    if (ziel_haupt)
        throw lib::Fehler(400, "konto_owner", "Der Owner hat alle Modelle.");
    try {
        if (an) {
            auto& s =
                db.sql("INSERT OR IGNORE INTO konto_rechte(konto_id, recht, ziel, erteilt_von, erteilt_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)");
            s.bind(1, konto);
            s.bind(2, "engine.modell");
            s.bind(3, modell);
            s.bind(4, wer.konto_id);
            s.bind(5, lib::jetzt_text());
            s.exec();
        } else {
            auto& s = db.sql("DELETE FROM konto_rechte WHERE konto_id=?1 AND recht=?2 AND ziel=?3");
            s.bind(1, konto);
            s.bind(2, "engine.modell");
            s.bind(3, modell);
            s.exec();
        }
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    verwaltung::protokollieren(db.verbindung(), konto, wer.konto_id, an ? "recht_gegeben" : "recht_entzogen",
                               "engine.modell:" + modell, std::nullopt);
    return {{"frei", engine_modelle_erlaubt(db, konto)}, {"ok", true}};
}

bool abfrage_wahr(db::Datenbank::Sperre& db, const char* sql, const std::string& wert) {
    try {
        auto& s = db.sql(sql);
        s.bind(1, wert);
        return s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt() == 1;
    } catch (const std::exception&) {
        return false;
    }
}

json pool_konten(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer) {
    owner_pruefen(zustand, wer);
    auto db = zustand.db();
    struct Zeile {
        std::string id, email, anzeigename;
        bool ohne;
    };
    std::vector<Zeile> zeilen;
    try {
        auto& s = db.sql(
            "SELECT id, email, anzeigename, pool_ohne_einbringen=1 FROM konten WHERE hauptnutzer=0 AND "
            "gesperrt_at IS NULL ORDER BY anzeigename, email");
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                              s.getColumn(2).getString(), s.getColumn(3).getInt() == 1});
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    json konten = json::array();
    for (const auto& z : zeilen)
        konten.push_back(
            {{"anzeigename", z.anzeigename},
             {"eingebracht",
              abfrage_wahr(
                  db, "SELECT EXISTS(SELECT 1 FROM abos WHERE konto_id=?1 AND im_pool=1 AND aktiv=1)", z.id)},
             {"email", z.email},
             {"id", z.id},
             {"pool_ohne_einbringen", z.ohne},
             {"staff",
              abfrage_wahr(db, "SELECT rolle='staff' OR hauptnutzer=1 FROM konten WHERE id=?1", z.id)}});
    return {{"konten", std::move(konten)}};
}

json pool_konto_setzen(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer,
                       const std::string& id, bool an) {
    owner_pruefen(zustand, wer);
    auto db = zustand.db();
    int geaendert = 0;
    try {
        geaendert = pool_ohne_einbringen_setzen(db, id, an);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (geaendert == 0)
        throw lib::fehler_nicht_gefunden();
    verwaltung::protokollieren(db.verbindung(), id, wer.konto_id, an ? "pool_service_an" : "pool_service_aus",
                               std::nullopt, std::nullopt);
    return {{"ok", true}, {"pool_ohne_einbringen", an}};
}

json api_anbieter_liste(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer) {
    owner_pruefen(zustand, wer);
    auto db = zustand.db();
    json liste = json::array();
    for (const std::string anbieter : SCHALTBARE_ANBIETER) {
        int64_t abos = 0;
        try {
            auto& s = db.sql("SELECT COUNT(*) FROM abos WHERE anbieter=?1 AND aktiv=1");
            s.bind(1, anbieter);
            if (s.executeStep())
                abos = s.getColumn(0).getInt64();
        } catch (const std::exception&) {
            abos = 0;
        }
        liste.push_back({{"abos", abos},
                         {"anbieter", anbieter},
                         {"freigegeben", api_anbieter_frei(db, anbieter)},
                         {"name", modelle::anbieter_anzeigename(anbieter)}});
    }
    return {{"anbieter", std::move(liste)}};
}

json api_anbieter_setzen(const ereignisse::ServerZustand& zustand, const laufzeit::Kennung& wer,
                         const std::string& anbieter, bool an) {
    owner_pruefen(zustand, wer);
    if (std::find(std::begin(SCHALTBARE_ANBIETER), std::end(SCHALTBARE_ANBIETER), anbieter) ==
        std::end(SCHALTBARE_ANBIETER))
        throw lib::Fehler(400, "anbieter_unbekannt", "Diesen Anbieter gibt es nicht.");
    auto db = zustand.db();
    try {
        auto& s =
            db.sql("INSERT INTO api_anbieter(anbieter, freigegeben, geaendert_at) VALUES (?1, ?2, ?3) ON "
                   "CONFLICT(anbieter) DO UPDATE SET freigegeben=excluded.freigegeben, "
                   "geaendert_at=excluded.geaendert_at");
        s.bind(1, anbieter);
        s.bind(2, an ? 1 : 0);
        s.bind(3, lib::jetzt_text());
        s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    verwaltung::protokollieren(db.verbindung(), wer.konto_id, wer.konto_id,
                               an ? "api_anbieter_frei" : "api_anbieter_gesperrt", anbieter, std::nullopt);
    return {{"freigegeben", an}, {"ok", true}};
}

} // namespace

int pool_ohne_einbringen_setzen(db::Datenbank::Sperre& db, const std::string& konto_id, bool an) {
    auto& s = db.sql("UPDATE konten SET pool_ohne_einbringen=?1, geaendert_at=?2 WHERE id=?3");
    s.bind(1, an ? 1 : 0);
    s.bind(2, lib::jetzt_text());
    s.bind(3, konto_id);
    return s.exec();
}

bool api_anbieter_frei(db::Datenbank::Sperre& db, const std::string& anbieter) {
    try {
        auto& s = db.sql("SELECT freigegeben FROM api_anbieter WHERE anbieter=?1");
        s.bind(1, anbieter);
        if (!s.executeStep())
            return true;
        const auto spalte = s.getColumn(0);
        if (!spalte.isInteger())
            return true;
        return spalte.getInt64() == 1;
    } catch (const std::exception&) {
        return true;
    }
}

http::Router router(Dienste dienste) {
    auto d = std::make_shared<const Dienste>(std::move(dienste));
    // What a route does after the sign-in check: it reads its path and body first, then tests access.
    using Arbeit = json (*)(const ereignisse::ServerZustand&, const Dienste&, const laufzeit::Kennung&,
                            const http::Anfrage&);
    struct Route {
        const char* methode;
        const char* pfad;
        Arbeit arbeit;
        bool wartet_auf_engine;
    };
    using K = const laufzeit::Kennung&;
    using Z = const ereignisse::ServerZustand&;
    using A = const http::Anfrage&;
    static const Route ROUTEN[] = {
        {"GET", "/api/v1/direkt/status",
         [](Z z, const Dienste&, K wer, A) -> json {
             direkt_recht_pruefen(z, wer);
             bool owner;
             {
                 auto db = z.db();
                 owner = laufzeit::ist_owner(db.verbindung(), wer.konto_id);
             }
             return {{"engine", engine_stand(z, wer.konto_id)}, {"owner", owner}};
         },
         true},
        {"GET", "/api/v1/direkt/einfach/status",
         [](Z z, const Dienste&, K wer, A) -> json {
             einfach_pruefen(z, wer);
             json stand = engine_stand(z, wer.konto_id);
             stand["karten"] = json::array();
             stand["moe"] = nullptr;
             return {{"engine", std::move(stand)}};
         },
         true},
        {"POST", "/api/v1/direkt/einfach/laden",
         [](Z z, const Dienste&, K wer, A a) { return einfach_laden(z, wer, einfach_laden_lesen(a)); }, true},
        {"GET", "/api/v1/direkt/dashboard", [](Z z, const Dienste&, K wer, A) { return dashboard(z, wer); },
         true},
        {"POST", "/api/v1/direkt/laden",
         [](Z z, const Dienste&, K wer, A a) {
             auto anfrage = laden_lesen(a);
             direkt_recht_pruefen(z, wer);
             modell_name_pruefen(anfrage.modell);
             return modell_laden(z, wer.konto_id, anfrage);
         },
         true},
        {"POST", "/api/v1/direkt/entladen", [](Z z, const Dienste&, K wer, A) { return entladen(z, wer); },
         true},
        {"POST", "/api/v1/direkt/an", [](Z z, const Dienste& d, K wer, A) { return schalten(z, d, wer); },
         true},
        {"GET", "/api/v1/direkt/modell-freigaben",
         [](Z z, const Dienste&, K wer, A) { return modell_freigaben(z, wer); }, false},
        {"PUT", "/api/v1/direkt/modell-freigaben",
         [](Z z, const Dienste&, K wer, A a) { return modell_freigabe_setzen(z, wer, a); }, false},
        {"GET", "/api/v1/direkt/pool-konten",
         [](Z z, const Dienste&, K wer, A) { return pool_konten(z, wer); }, false},
        {"PUT", "/api/v1/direkt/pool-konten/{id}",
         [](Z z, const Dienste&, K wer, A a) {
             const std::string id = a.param("id");
             return pool_konto_setzen(z, wer, id, schalter_lesen(a));
         },
         false},
        {"GET", "/api/v1/direkt/api-anbieter",
         [](Z z, const Dienste&, K wer, A) { return api_anbieter_liste(z, wer); }, false},
        {"PUT", "/api/v1/direkt/api-anbieter/{anbieter}",
         [](Z z, const Dienste&, K wer, A a) {
             const std::string anbieter = a.param("anbieter");
             return api_anbieter_setzen(z, wer, anbieter, schalter_lesen(a));
         },
         false},
    };
    http::Router r;
    for (const auto& route : ROUTEN)
        r.route(route.methode, route.pfad,
                [d, arbeit = route.arbeit](http::Anfrage& a, ereignisse::ServerZustand& z) {
                    auto wer = d->anmelden(a, z);
                    return http::Antwort::json(arbeit(z, *d, wer, a));
                },
                {.blockierend = route.wartet_auf_engine});
    return r;
}

} // namespace direkt_modus
