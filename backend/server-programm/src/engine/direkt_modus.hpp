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

namespace ereignisse {
class ServerZustand;
}

namespace direkt_modus {

// The owner, or an unlocked account with the general right "engine.dev".
bool erlaubt(SQLite::Database& verbindung, const std::string& konto_id);

// The non-empty targets of the account's rights "engine.modell", ordered by target; empty when
// the account is locked, missing or the database fails.
std::vector<std::string> engine_modelle_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id);

// The owner or a staff account, or an account that may use at least one engine model.
bool engine_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id, std::string_view rolle);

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

} // namespace direkt_modus
