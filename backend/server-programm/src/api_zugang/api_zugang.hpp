#pragma once
// Model API access for outside programs: the account's engine mode and the one way its requests
// reach the account's inference engine (over the desktop app's bridge, else directly).
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bruecke/bruecke.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace api_zugang {

// The account's `engine_modus` ("direkt", "os" or "beides"); "beides" when it cannot be read.
std::string engine_modus_lesen(db::Datenbank::Sperre& db, const std::string& konto_id);

inline constexpr std::string_view KEINE_ENGINE = "Fuer diesen Benutzer ist keine Engine verbunden: Die "
                                                 "OS-Desktop-App auf dem PC muss laufen und angemeldet sein.";
inline constexpr std::string_view NICHT_ERREICHBAR =
    "Die Engine ist gerade nicht erreichbar: Der Rechner des Benutzers ist aus oder die Verbindung zum "
    "Server ist getrennt. Bitte spaeter erneut versuchen.";

struct EngineAntwort {
    uint16_t status = 0;
    bruecke::Kopf kopf; // names in lower case
    std::shared_ptr<http::Strom> body;
};
// Forwards one request (method, engine path plus `zusatz`, body; of the caller's headers only
// content-type and accept) to the account's engine: over the bridge when one of its apps offers
// "engine", else, when `direkt_erlaubt`, to the configured engine address. Every status the engine
// answers counts as success; index 1 is the German text why no answer came.
std::variant<EngineAntwort, std::string>
engine_weiterleiten(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                    std::string_view methode, std::string_view pfad, const std::optional<std::string>& zusatz,
                    const http::Kopfzeilen& kopf, std::string body, bool direkt_erlaubt);
// The HTTP answer of a forwarded request: its status, headers and streamed body.
http::Antwort http_antwort(EngineAntwort antwort);

// The key for the direct way: setting "api.engine_token" (kept sealed) when not blank, else the
// engine key of this machine.
std::optional<std::string> engine_token_lesen(db::Datenbank::Sperre& db,
                                              const geheim::Schluessel& schluessel);

} // namespace api_zugang
