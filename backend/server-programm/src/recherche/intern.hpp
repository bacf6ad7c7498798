#pragma once
// What the run, the report and the routes of research runs share.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "ereignisse/ereignisse.hpp"
#include "modelle/modelle.hpp"
#include "recherche/recherche.hpp"

namespace recherche {

// A text result or a failure text.
using TextOderFehler = std::variant<std::string, std::string>;
inline TextOderFehler gut(std::string t) {
    return TextOderFehler(std::in_place_index<0>, std::move(t));
}
inline TextOderFehler fehlschlag(std::string t) {
    return TextOderFehler(std::in_place_index<1>, std::move(t));
}

// A run's sub-questions and sources; every write of them into the row happens under `sperre`,
// which is taken before the database lock and never held across a wait.
struct RechercheFortschritt {
    std::mutex sperre;
    std::vector<nlohmann::json> teilfragen;
    std::vector<nlohmann::json> quellen;
};

// The stop of one run: remembered when given before the run waits; several count as one.
struct Stoppsignal {
    std::stop_source quelle;
    void geben() { quelle.request_stop(); }
};

// The running runs by id (process-wide, in memory only).
void laufend_eintragen(const std::string& id, std::shared_ptr<Stoppsignal> signal);
// Gives the signal of a running run; false when none runs under the id.
bool laufend_stoppen(const std::string& id);
// Removes the entry; gives its signal when `stoppen`.
void laufend_entfernen(const std::string& id, bool stoppen);

// The search context of an account, its search part from `such_einstellungen`.
werkzeuge::Werkzeugumgebung suche_bauen(const ereignisse::ServerZustand& zustand,
                                        const std::string& konto_id);

// One row as JSON (15 keys), or 404 "nicht_gefunden" for a missing or foreign row.
nlohmann::json recherche_laden(SQLite::Database& verbindung, const std::string& id,
                               const std::string& konto_id);

void fortschritt_schreiben(const ereignisse::ServerZustand& zustand, const std::string& id,
                           const RechercheFortschritt& f, const std::string& schritt);
void ereignis_senden(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                     const std::string& id, const std::string& schritt, const std::string& stand);

// One model call with a system text and one user message; tokens (in + out) go into the counter.
// The answer text, or the failure's text.
std::variant<std::string, std::string> modell_fragen(const modelle::ModellZugang& zugang,
                                                     const std::string& modell, const std::string& system,
                                                     const std::string& nutzer, std::atomic<uint64_t>& tokens,
                                                     std::stop_token stopp);

struct BelegPruefung {
    std::string text;
    uint64_t gestrichen = 0;
};
BelegPruefung belege_pruefen(std::string_view text, size_t anzahl_quellen);
std::string quellen_text(const std::vector<nlohmann::json>& quellen);
std::vector<std::string> teilfragen_lesen(std::string_view antwort);
std::string zwischenstand(const std::string& frage, const std::vector<nlohmann::json>& teilfragen,
                          const std::vector<nlohmann::json>& quellen, const std::string& sprache);
std::vector<buero::ExportQuelle> quellen_eintraege(const nlohmann::json& quellen);
// The question cut to its first 90 characters.
std::string titel_kuerzen(std::string_view frage);

// Everything a run is started with.
struct LaufStart {
    modelle::ModellZugang zugang;
    std::string konto_id;
    std::string sprache;
    std::string id;
    std::string modell;
    std::string frage;
    std::string dauer;
    ereignisse::ServerZustand zustand;
    std::shared_ptr<Stoppsignal> signal;
};
// The run, on a thread of its own: pipeline, then the final write, the page and the end event.
void lauf(LaufStart start);

// Publishes the report as the page "recherche-<id>"; the name or the error text.
std::variant<std::string, std::string>
bericht_veroeffentlichen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                         const std::string& id, const std::string& frage, const std::string& bericht);

} // namespace recherche
