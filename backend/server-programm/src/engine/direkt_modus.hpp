#pragma once
// The owner's direct engine mode: the access tests, the engine models an account may use and the
// one request path to the engine's own HTTP interface.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
// One request to the engine's HTTP root (the engine's base address without its "/v1") joined
// with the path; nothing when no complete answer came within the limit. Never throws.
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
bool engine_bereit(const nlohmann::json& stand);
// The account whose PC engine serves: the first with "engine" whose engine runs inside the app,
// else the first with "engine" whose engine is ready; none otherwise.
std::optional<std::string> engine_waehlen(const std::vector<EngineStand>& staende);

// The engine's HTTP root: its base address with a trailing "/v1" removed.
std::string engine_wurzel(std::string basis);

} // namespace direkt_modus
