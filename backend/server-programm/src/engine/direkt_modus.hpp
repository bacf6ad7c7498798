#pragma once
// The owner's direct engine mode: the access tests, the engine models an account may use and the
// one request path to the engine's own HTTP interface.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "http/http.hpp"
#include "laufzeit/laufzeit.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace direkt_modus {

// The owner, or an unlocked account with the general right "engine.dev".
bool erlaubt(SQLite::Database& verbindung, const std::string& konto_id);

// The non-empty targets of the account's rights "engine.modell", ordered by target; empty when
// the account is locked, missing or the database fails.
std::vector<std::string> engine_modelle_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id);

// The main user, or an account that may use at least one engine model.
bool engine_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id, bool hauptnutzer);

struct EngineAntwort {
    uint16_t status = 0;
    nlohmann::json wert; // null when the body is not JSON
};
// One request to the engine: through the account's desktop app when its fresh engine status says it
// is ready, else to the engine's HTTP root (the provider's base address without its "/v1") joined with
// the path. A non-empty account is first replaced by the account whose app serves it (`hauptnutzer`),
// an empty one by the account of any ready PC engine. Each wait is bounded by the limit; nothing when no
// answer came. Never throws.
std::optional<EngineAntwort> engine_anfrage(const ereignisse::ServerZustand& zustand,
                                            std::chrono::milliseconds grenze,
                                            const std::optional<std::string>& konto_id, std::string_view pfad,
                                            bool post, const std::optional<nlohmann::json>& koerper);
// One connected desktop app as the engine choice sees it: its account, capabilities and engine
// status while fresh.
struct EngineStand {
    std::string konto;
    std::vector<std::string> faehigkeiten;
    std::optional<nlohmann::json> stand;
};
// Whether a reported engine can take requests: it runs inside the app, or reports itself online.
bool engine_bereit(const std::optional<nlohmann::json>& stand);
// The account whose PC engine serves: the first with "engine" whose engine runs inside the app,
// else the first with "engine" whose engine is ready; none otherwise.
std::optional<std::string> engine_konto_waehlen(const std::vector<EngineStand>& staende);

// What the engine path needs of the device bridge, which sits above this module and hands itself in
// at start.
struct BrueckenWeg {
    enum class Teil { stueck, ende, fehler, zeit };
    struct Kopf {
        uint16_t status = 0;
        // The next body piece into `stueck`, waiting at most the given time.
        std::function<Teil(std::string& stueck, std::chrono::milliseconds warten)> naechstes;
    };
    // The account's app that announced "engine" (none), with its engine status while fresh.
    std::function<std::optional<std::optional<nlohmann::json>>(const std::string& konto)> engine_app;
    // The account of a ready PC engine among all connected apps.
    std::function<std::optional<std::string>()> engine_konto;
    // Tunnels one request to the account's app and waits for the head until the stop; the error text
    // otherwise.
    std::function<std::variant<Kopf, std::string>(
        const std::string& konto, std::string_view methode, std::string_view pfad,
        const std::vector<std::pair<std::string, std::string>>& kopf, const std::string& body,
        std::stop_token stopp)>
        aufrufen;
};
void bruecke_setzen(BrueckenWeg weg);

// The account whose desktop app serves an engine request on behalf of `konto_id`: the account itself
// when its app offers the engine, else the first unlocked main user whose app does, else the account.
std::string hauptnutzer(const ereignisse::ServerZustand& zustand, const std::string& konto_id);

// The engine's HTTP root: the base address without trailing "/" and without the "/v1" endings.
std::string engine_wurzel(std::string basis);
// The engine's HTTP root for the provider "engine"; may be empty.
std::string engine_adresse(const ereignisse::ServerZustand& zustand);

// GET "/v1/status" within 3 s: its JSON unless there was no answer, a status outside 2xx or
// "verbunden" false.
std::optional<nlohmann::json> engine_status_holen(const ereignisse::ServerZustand& zustand,
                                                  const std::optional<std::string>& konto_id);
// GET "/v1/status" within 3 s: false without a 2xx answer, else its "verbunden" when that is a
// boolean, else true.
bool engine_verbunden(const ereignisse::ServerZustand& zustand, const std::optional<std::string>& konto_id);

// The largest engine answer body taken.
inline constexpr size_t ANTWORT_MAX = 8 * 1024 * 1024;

// ---------------------------------------------------------------- status summary

// Any dialect of the engine's "/v1/status" answer as one fixed summary: cards, speeds, queue,
// running jobs, MTP hit rate, context with its fill, errors, the model and the groups not reported.
// Numbers are floats, unreadable or absent values null; never fails.
nlohmann::json status_zusammenfassen(const nlohmann::json& status);
// One entry per element of the engine's card list, same order.
nlohmann::json karten_lesen(const nlohmann::json& karten);
// {"aktiv": bool, "karten": [ids]}: the cards holding the experts of an MoE model.
nlohmann::json moe_stand(const nlohmann::json& status);
// The ids of the cards free for a new load: not held by an active MoE placement, at most 1 GB used.
std::vector<std::string> freie_karten(const nlohmann::json& status);

// ---------------------------------------------------------------- loading

struct LadenAnfrage {
    std::string modell;
    std::optional<uint32_t> kontext;
    std::vector<std::string> karten;
    std::optional<std::string> stufe;
};
// A refusal of the server's own load checks: the code and the German text.
struct Ablehnung {
    const char* code;
    std::string text;
};
// Tests the request against the limits and every status reading, in order; the engine's load body
// ("modell", "karten", "tensor_parallel", and "stufe" and "kontext" when known) or the first refusal.
std::variant<nlohmann::json, Ablehnung> laden_pruefen(const LadenAnfrage& anfrage,
                                                      const std::vector<nlohmann::json>& lesungen);
// The first fitting level of the engine's answer to "/v1/status?kontext=", or the refusal text.
std::variant<std::string, std::string> stufe_waehlen(const nlohmann::json& antwort, uint32_t kontext,
                                                     const std::vector<std::string>& karten);
// Two status readings a second apart, the checks, the level, the load call and the audit row; the
// load answer, or throws lib::Fehler.
nlohmann::json modell_laden(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const LadenAnfrage& anfrage);

// Why a "/v1/status" answer means no engine for the direct mode's views (no answer, "verbunden"
// false with status 200, a status outside 2xx); none when the engine counts as connected.
std::optional<std::string> nicht_verbunden_grund(const std::optional<EngineAntwort>& antwort);

// The engine as the direct mode shows it: connected or why not, model, model list, cards, MoE
// placement and the engine's own load report. Keeps the remembered context size current.
nlohmann::json engine_stand(const ereignisse::ServerZustand& zustand, const std::string& konto_id);

// ---------------------------------------------------------------- sampling fields

struct SamplingAblehnung {
    std::string text; // the code is always "api_feld"
};
// German short names renamed, sampling values checked against their ranges, "mtp", "denk" and
// "system" turned into the engine's forms, in place; whether the body changed, or the refusal.
std::variant<bool, SamplingAblehnung> sampling_abbilden(nlohmann::json& koerper);

// ---------------------------------------------------------------- switches

// Sets the pool grant without a subscription of one's own; the rows changed. Throws the database's
// error.
int pool_ohne_einbringen_setzen(db::Datenbank::Sperre& db, const std::string& konto_id, bool an);
// Whether the provider is released for the model API; no row or any failure counts as released.
bool api_anbieter_frei(db::Datenbank::Sperre& db, const std::string& anbieter);

// ---------------------------------------------------------------- routes

// What the routes need from above this folder: the sign-in check and the start job of the home
// network (none on success, else the German failure text).
struct Dienste {
    std::function<laufzeit::Kennung(http::Anfrage&, ereignisse::ServerZustand&)> anmelden;
    std::function<std::optional<std::string>(const ereignisse::ServerZustand&, const std::string& konto_id)>
        engine_starten;
};
// The routes under /api/v1/direkt/.
http::Router router(Dienste dienste);

} // namespace direkt_modus
