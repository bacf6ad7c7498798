// The routes of the local engine: the offered models and their files for the desktop app, the
// download commands to the app, the state its reports give, and the models page with its versions.
#include "engine/lokale_engine.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <SQLiteCpp/Statement.h>

#include <cmath>

namespace lokale_engine {

namespace {

lib::Fehler nicht_frei() {
    return lib::Fehler(403, "lokal_nicht_frei", "Die lokale Engine ist für dieses Konto nicht freigegeben.");
}
lib::Fehler keine_app() {
    return lib::Fehler(409, "lokal_keine_app",
                       "Keine Desktop-App verbunden. Bitte Zelta OS auf dem PC öffnen.");
}
lib::Fehler unbekannt() {
    return lib::Fehler(400, "lokal_modell_unbekannt", "Dieses lokale Modell gibt es nicht.");
}

void recht_pruefen(db::Datenbank::Sperre& db, const std::string& konto_id) {
    if (!engine_lokal_erlaubt(db, konto_id))
        throw nicht_frei();
}

std::vector<LokalesModell> freie_modelle(db::Datenbank::Sperre& db) {
    auto zeilen = modelle_lesen(db);
    std::erase_if(zeilen, [](const LokalesModell& m) { return !m.frei; });
    return zeilen;
}

nlohmann::json zahl_oder_null(const std::optional<double>& wert) {
    if (!wert || !std::isfinite(*wert))
        return nullptr;
    return *wert;
}

nlohmann::json dateien_json(const std::vector<ModellDatei>& dateien) {
    nlohmann::json liste = nlohmann::json::array();
    for (const auto& d : dateien)
        liste.push_back(datei_json(d));
    return liste;
}

http::Antwort ok() {
    return http::Antwort::json({{"ok", true}});
}

// GET /api/v1/lokale-engine
http::Antwort engine_beschreibung(const Dienste& d, http::Anfrage& anfrage,
                                  ereignisse::ServerZustand& zustand) {
    const auto wer = d.anmelden(anfrage, zustand);
    std::vector<LokalesModell> zeilen;
    {
        auto db = zustand.db();
        recht_pruefen(db, wer.konto_id);
        zeilen = freie_modelle(db);
    }
    nlohmann::json modelle = nlohmann::json::array();
    const nlohmann::json* vorgabe = nullptr;
    for (const auto& m : zeilen) {
        auto dateien = modell_dateien(modell_ordner(), m);
        if (!dateien)
            continue;
        modelle.push_back({{"id", m.id},
                           {"anzeige", m.anzeige},
                           {"standard", m.standard},
                           {"dateien", dateien_json(*dateien)},
                           {"optionen", m.optionen},
                           {"ppl", zahl_oder_null(m.ppl)},
                           {"pp", zahl_oder_null(m.pp)},
                           {"tg", zahl_oder_null(m.tg)}});
    }
    if (modelle.empty())
        throw lib::Fehler(503, "lokal_modell_fehlt", "Das Modell liegt auf dem Server noch nicht bereit.");
    for (const auto& m : modelle)
        if (m["standard"] == true) {
            vorgabe = &m;
            break;
        }
    if (!vorgabe)
        vorgabe = &modelle.front();
    return http::Antwort::json({{"erlaubt", true},
                                {"modell_id", (*vorgabe)["id"]},
                                {"anzeige", (*vorgabe)["anzeige"]},
                                {"dateien", (*vorgabe)["dateien"]},
                                {"modelle", modelle}});
}

// GET /api/v1/lokale-engine/stand
http::Antwort stand_zeigen(const Dienste& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = d.anmelden(anfrage, zustand);
    {
        auto db = zustand.db();
        recht_pruefen(db, wer.konto_id);
    }
    auto stand = stand_lesen(wer.konto_id);
    return http::Antwort::json({{"stand", stand ? std::move(*stand) : nlohmann::json(nullptr)}});
}

// GET /api/v1/modelle/{id}/stand
http::Antwort modell_stand_zeigen(const Dienste& d, http::Anfrage& anfrage,
                                  ereignisse::ServerZustand& zustand) {
    const auto wer = d.anmelden(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    bool standard = false;
    {
        auto db = zustand.db();
        recht_pruefen(db, wer.konto_id);
        const auto zeilen = freie_modelle(db);
        auto it =
            std::find_if(zeilen.begin(), zeilen.end(), [&](const LokalesModell& m) { return m.id == id; });
        if (it == zeilen.end())
            throw lib::fehler_nicht_gefunden();
        standard = it->standard;
    }
    const auto stand = stand_lesen(wer.konto_id);
    auto ms = modell_stand(stand, id, standard);
    return http::Antwort::json({{"id", id},
                                {"zustand", ms.zustand},
                                {"fortschritt", zahl_oder_null(ms.fortschritt)},
                                {"grund", ms.grund ? nlohmann::json(*ms.grund) : nlohmann::json(nullptr)},
                                {"gemeldet", stand.has_value()}});
}

// Sends the command; 409 when no desktop app of the account took it.
http::Antwort befehl_senden(const Dienste& d, const std::string& konto_id, std::string_view typ,
                            const std::optional<std::string>& modell) {
    nlohmann::json nutzlast = nlohmann::json::object();
    if (modell)
        nutzlast["modell"] = *modell;
    if (!d.senden || !d.senden(konto_id, typ, std::move(nutzlast)))
        throw keine_app();
    return ok();
}

// POST /api/v1/lokale-engine/herunterladen
http::Antwort herunterladen(const Dienste& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = d.anmelden(anfrage, zustand);
    std::optional<std::string> modell;
    // Without a Content-Type the request has no body; with one it must be a JSON object.
    if (anfrage.kopf("content-type")) {
        auto koerper = http::json_koerper(anfrage);
        if (!koerper.is_object())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: ein Objekt wird erwartet.");
        if (auto it = koerper.find("modell"); it != koerper.end() && !it->is_null()) {
            if (!it->is_string())
                throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „modell“: Text erwartet.");
            modell = it->get<std::string>();
        }
    }
    {
        auto db = zustand.db();
        recht_pruefen(db, wer.konto_id);
        if (modell && !modell_bekannt(db, *modell))
            throw unbekannt();
    }
    return befehl_senden(d, wer.konto_id, "lokale_engine.herunterladen", modell);
}

// POST /api/v1/lokale-engine/abbrechen: no right asked; whether an app took it does not matter.
http::Antwort abbrechen(const Dienste& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = d.anmelden(anfrage, zustand);
    if (d.senden)
        d.senden(wer.konto_id, "lokale_engine.abbrechen", nlohmann::json::object());
    return ok();
}

// POST /api/v1/modelle/{id}/herunterladen
http::Antwort modell_herunterladen(const Dienste& d, http::Anfrage& anfrage,
                                   ereignisse::ServerZustand& zustand) {
    const auto wer = d.anmelden(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    {
        auto db = zustand.db();
        recht_pruefen(db, wer.konto_id);
        modell_bereit(db, modell_ordner(), id);
    }
    return befehl_senden(d, wer.konto_id, "lokale_engine.herunterladen", id);
}

// POST /api/v1/modelle/{id}/abbrechen
http::Antwort modell_abbrechen(const Dienste& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = d.anmelden(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    {
        auto db = zustand.db();
        recht_pruefen(db, wer.konto_id);
        if (!modell_bekannt(db, id))
            throw unbekannt();
    }
    return befehl_senden(d, wer.konto_id, "lokale_engine.abbrechen", id);
}

// GET /api/v1/lokale-engine/datei/{name}: only names a released model lists, and those are plain
// file names, so nothing outside the model folder (nor a side file) can be asked for.
http::Antwort datei_senden(const Dienste& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = d.anmelden(anfrage, zustand);
    const std::string& name = anfrage.param("name");
    {
        auto db = zustand.db();
        recht_pruefen(db, wer.konto_id);
        const auto zeilen = freie_modelle(db);
        bool gelistet = std::any_of(zeilen.begin(), zeilen.end(), [&](const LokalesModell& m) {
            return std::find(m.dateien.begin(), m.dateien.end(), name) != m.dateien.end();
        });
        if (!gelistet)
            throw lib::fehler_nicht_gefunden();
    }
    auto antwort = http::datei_strom(modell_ordner() + "/" + name, anfrage);
    if (!antwort)
        throw lib::fehler_nicht_gefunden();
    antwort->kopf_setzen("cache-control", "private, no-store");
    return std::move(*antwort);
}

// GET /api/v1/modelle/katalog
http::Antwort katalog(const Dienste& d, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = d.anmelden(anfrage, zustand);
    auto db = zustand.db();
    recht_pruefen(db, wer.konto_id);
    auto antwort = katalog_bauen(db, modell_ordner(), stand_lesen(wer.konto_id));
    antwort["app"] = d.app_verbunden && d.app_verbunden(wer.konto_id);
    return http::Antwort::json(antwort);
}

} // namespace

nlohmann::json katalog_bauen(db::Datenbank::Sperre& db, const std::string& ordner,
                             const std::optional<nlohmann::json>& stand) {
    const auto lokal = modelle_lesen(db);
    struct Zeile {
        std::string modell, modell_name, fassung;
        std::optional<std::string> lokal_id, mess_hinweis, anzeige;
        std::optional<double> ppl, gleiche_antworten, tok_s, vram_gb;
    };
    std::vector<Zeile> zeilen;
    try {
        auto& s =
            db.sql("SELECT modell, modell_name, fassung, lokal_id, ppl, gleiche_antworten, tok_s, vram_gb, "
                   "mess_hinweis, anzeige FROM modell_fassungen ORDER BY modell, reihenfolge, fassung");
        auto text = [&](int i) -> std::optional<std::string> {
            auto c = s.getColumn(i);
            if (c.isNull())
                return std::nullopt;
            if (!c.isText())
                throw std::runtime_error("kein Text");
            return c.getString();
        };
        auto zahl = [&](int i) -> std::optional<double> {
            auto c = s.getColumn(i);
            if (c.isNull())
                return std::nullopt;
            if (!c.isFloat() && !c.isInteger())
                throw std::runtime_error("keine Zahl");
            return c.getDouble();
        };
        while (s.executeStep()) {
            try {
                auto modell = text(0), name = text(1), fassung = text(2);
                if (!modell || !name || !fassung)
                    continue;
                zeilen.push_back({std::move(*modell), std::move(*name), std::move(*fassung), text(3), text(8),
                                  text(9), zahl(4), zahl(5), zahl(6), zahl(7)});
            } catch (const std::exception&) {
            }
        }
        s.reset();
    } catch (const std::exception&) {
        zeilen.clear();
    }
    nlohmann::json modelle = nlohmann::json::array();
    for (auto& z : zeilen) {
        const LokalesModell* quelle = nullptr;
        if (z.lokal_id)
            for (const auto& m : lokal)
                if (m.id == *z.lokal_id) {
                    quelle = &m;
                    break;
                }
        nlohmann::json fassung = {{"id", nullptr},
                                  {"anzeige", z.anzeige ? *z.anzeige : z.fassung},
                                  {"fassung", z.fassung},
                                  {"zustand", "keine_quelle"},
                                  {"fortschritt", nullptr},
                                  {"grund", nullptr},
                                  {"bytes", nullptr},
                                  {"gb", nullptr},
                                  {"dateien", nlohmann::json::array()}};
        if (quelle && quelle->frei) {
            if (auto dateien = modell_dateien(ordner, *quelle)) {
                uint64_t summe = 0;
                for (const auto& datei : *dateien)
                    summe += datei.bytes;
                auto ms = modell_stand(stand, quelle->id, quelle->standard);
                fassung["id"] = quelle->id;
                fassung["dateien"] = dateien_json(*dateien);
                fassung["bytes"] = summe;
                fassung["gb"] = std::round(static_cast<double>(summe) / 1e9 * 100) / 100;
                fassung["zustand"] = ms.zustand;
                fassung["fortschritt"] = zahl_oder_null(ms.fortschritt);
                if (ms.grund)
                    fassung["grund"] = *ms.grund;
            }
        } else if (quelle && z.mess_hinweis) {
            fassung["grund"] = *z.mess_hinweis;
        }
        fassung["messung"] = {{"ppl", zahl_oder_null(z.ppl    ? z.ppl
                                                     : quelle ? quelle->ppl
                                                              : std::nullopt)},
                              {"gleiche_antworten", zahl_oder_null(z.gleiche_antworten)},
                              {"tok_s", zahl_oder_null(z.tok_s  ? z.tok_s
                                                       : quelle ? quelle->tg
                                                                : std::nullopt)},
                              {"vram_gb", zahl_oder_null(z.vram_gb)}};
        fassung["mess_hinweis"] = z.mess_hinweis ? nlohmann::json(*z.mess_hinweis) : nlohmann::json(nullptr);
        nlohmann::json* ziel = nullptr;
        for (auto& m : modelle)
            if (m["id"] == z.modell) {
                ziel = &m;
                break;
            }
        if (ziel)
            (*ziel)["fassungen"].push_back(std::move(fassung));
        else
            modelle.push_back({{"id", z.modell},
                               {"name", z.modell_name},
                               {"fassungen", nlohmann::json::array({std::move(fassung)})}});
    }
    return {{"modelle", std::move(modelle)}};
}

http::Router router(Dienste dienste) {
    auto d = std::make_shared<const Dienste>(std::move(dienste));
    auto mit = [d](http::Antwort (*f)(const Dienste&, http::Anfrage&, ereignisse::ServerZustand&)) {
        return [d, f](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
            return f(*d, anfrage, zustand);
        };
    };
    // Every handler locks the database or reads files: they run on the worker pool.
    const http::RoutenOptionen warten{.blockierend = true};
    http::Router r;
    r.route("GET", "/api/v1/lokale-engine", mit(engine_beschreibung), warten);
    r.route("GET", "/api/v1/lokale-engine/datei/{name}", mit(datei_senden), warten);
    r.route("POST", "/api/v1/lokale-engine/herunterladen", mit(herunterladen), warten);
    r.route("POST", "/api/v1/lokale-engine/abbrechen", mit(abbrechen), warten);
    r.route("GET", "/api/v1/lokale-engine/stand", mit(stand_zeigen), warten);
    r.route("GET", "/api/v1/modelle/katalog", mit(katalog), warten);
    r.route("POST", "/api/v1/modelle/{id}/herunterladen", mit(modell_herunterladen), warten);
    r.route("POST", "/api/v1/modelle/{id}/abbrechen", mit(modell_abbrechen), warten);
    r.route("GET", "/api/v1/modelle/{id}/stand", mit(modell_stand_zeigen), warten);
    return r;
}

} // namespace lokale_engine
