// The per-account switches of the four device tools and their overview.
#include "bildschirm/bildschirm.hpp"
#include "bildschirm/sitzung.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bildschirm {

using nlohmann::json;

namespace {

struct Geraetewerkzeug {
    const char* id;
    const char* name;
    std::vector<const char*> faehigkeiten;
};

const std::array<Geraetewerkzeug, 4>& tabelle() {
    static const std::array<Geraetewerkzeug, 4> t{{
        {"browser", "browser_steuern", {"tabs", "navigieren", "klicken", "tippen", "lesen", "foto"}},
        {"bildschirm", "bildschirm", {"bild", "ton", "maus", "tastatur", "fenster", "programme"}},
        {"konsole", "konsole", {"sh"}},
        {"rdp", "rdp", {"verbinden", "befehle"}},
    }};
    return t;
}

std::string schalter_schluessel(const std::string& konto, std::string_view id) {
    return fmt::format("werkzeug_aus:{}:{}", konto, id);
}

// A switch that cannot be read counts as off: a tool the user may have switched off never runs by
// accident of a failed read.
bool an(SQLite::Database& verbindung, const std::string& konto, std::string_view id) {
    try {
        return !db::einstellung_lesen(verbindung, schalter_schluessel(konto, id)).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

json werkzeuge_uebersicht(ereignisse::ServerZustand& zustand, const std::string& konto,
                          const BrowserZustand& browser_zustand) {
    const bool geraet = zustand.konfig().art == "lokal";
    std::optional<std::string> werkzeug;
    {
        std::lock_guard sperre(SITZUNG.mutex);
        if (SITZUNG.sitzung)
            werkzeug = SITZUNG.sitzung->werkzeug;
    }
    std::string browser = "fehler";
    if (browser_zustand) {
        try {
            browser = browser_zustand(zustand, konto);
        } catch (const std::exception&) {
            browser = "fehler";
        }
    }
    json liste = json::array();
    auto db = zustand.db();
    for (const auto& w : tabelle()) {
        std::string bereit = browser;
        if (std::string_view(w.id) != "browser")
            bereit = !geraet ? "nur_desktop" : (werkzeug && *werkzeug == w.id ? "aktiv" : "bereit");
        liste.push_back({{"an", an(db.verbindung(), konto, w.id)},
                         {"faehigkeiten", w.faehigkeiten},
                         {"id", w.id},
                         {"name", w.name},
                         {"zustand", bereit}});
    }
    // The platform layer names this system for itself.
    return json{
        {"ort", geraet ? "geraet" : "server"}, {"plattform", "linux"}, {"werkzeuge", std::move(liste)}};
}

void standard_routen(http::Router& r, const Anmelden& anmelden, const BrowserZustand& browser_zustand) {
    r.route("GET", "/api/v1/werkzeuge-standard",
            [anmelden, browser_zustand](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
                const std::string konto = anmelden(anfrage, z);
                return http::Antwort::json(werkzeuge_uebersicht(z, konto, browser_zustand));
            });
    r.route("POST", "/api/v1/werkzeuge-standard/{id}",
            [anmelden](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
                const std::string konto = anmelden(anfrage, z);
                const std::string id = anfrage.param("id");
                const json koerper = http::json_koerper(anfrage);
                const json* wert = nullptr;
                if (koerper.is_object() && koerper.contains("an"))
                    wert = &koerper["an"];
                else if (koerper.is_array() && koerper.size() == 1)
                    wert = &koerper[0];
                if (!wert || !wert->is_boolean())
                    throw lib::TextFehler(422, "an: true oder false erwartet");
                const bool ein = wert->get<bool>();
                bool bekannt = false;
                for (const auto& w : tabelle())
                    bekannt = bekannt || id == w.id;
                if (!bekannt)
                    throw lib::fehler_nicht_gefunden();
                try {
                    auto db = z.db();
                    if (ein) {
                        SQLite::Statement loeschen(db.verbindung(),
                                                   "DELETE FROM einstellungen WHERE schluessel=?1");
                        loeschen.bind(1, schalter_schluessel(konto, id));
                        loeschen.exec();
                    } else {
                        db::einstellung_setzen(db.verbindung(), schalter_schluessel(konto, id), "1");
                    }
                } catch (const SQLite::Exception& e) {
                    throw lib::datenbank_fehler(e.what(), e.getErrorCode());
                }
                return http::Antwort::json({{"an", ein}, {"id", id}});
            });
}

} // namespace bildschirm
