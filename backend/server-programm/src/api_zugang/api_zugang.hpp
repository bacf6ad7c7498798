#pragma once
// Model API access for outside programs: the per-user OpenAI-compatible endpoint on the API host
// (keys, gates, request log, forwarding to the account's engine or to the subscription pool), the
// routes of the API access page, the account's engine mode and engine state, and the one way its
// requests reach the account's inference engine (over the desktop app's bridge, else directly).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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
    const char* weg = "app"; // "app" over the desktop app, "tunnel" to the configured address
};
// Forwards one request (method, engine path plus `zusatz`, body) to the account's engine: over the
// bridge when one of its apps offers "engine", else, when `direkt_erlaubt`, to the configured engine
// address, which must be https unless it lies on this machine. Of the caller's headers the first
// value of each name goes along, except credentials (authorization, cookie), the server's own
// (x-zelta*), host, content-length and the hop-by-hop ones. Every status the engine answers counts
// as success; index 1 is the German text why no answer came.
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

// ---------------------------------------------------------------- request gates

// The key of an "authorization" value "Bearer <key>" or "bearer <key>"; nothing otherwise.
std::optional<std::string> bearer_lesen(const http::Kopfzeilen& kopf);
// The user segment of an endpoint address: %XX escapes decoded, everything else as it stands,
// invalid UTF-8 replaced.
std::string benutzer_dekodieren(std::string_view segment);
// A sliding window of 60 s per key, shared by the process: true (and counted) while fewer than
// `limit` requests of the key lie in it.
bool fenster_pruefen(const std::string& schluessel, uint64_t limit);

struct Modellfilter {
    std::unordered_set<std::string> entzogen;      // models the account withdrew
    std::optional<std::vector<std::string>> liste; // the key's own list
    bool beschraenkt() const { return !entzogen.empty() || liste.has_value(); }
};
// The account's withdrawn models and the key's list (its stored JSON text; unreadable: no model).
Modellfilter modellfilter_laden(db::Datenbank::Sperre& db, const std::string& konto_id,
                                const std::optional<std::string>& modelle);
bool modell_erlaubt(const Modellfilter& filter, std::string_view modell);
// A model list body without the entries the filter refuses; nothing when it is no such list.
std::optional<std::string> modellliste_filtern(std::string_view body, const Modellfilter& filter);

// ---------------------------------------------------------------- keys

struct SchluesselZeile {
    std::string konto_id;
    std::string schluessel_id;
    bool hauptnutzer = false;
    std::optional<std::string> modelle;
    std::optional<int64_t> tageslimit_tokens;
};
// The unrevoked key of that hash under the (unlocked) account of that display name.
std::optional<SchluesselZeile> schluessel_finden(db::Datenbank::Sperre& db, const std::string& hash,
                                                 const std::string& benutzer);
struct NeuerSchluessel {
    std::string id;
    std::string schluessel; // "zxapi_" and 48 hex digits, shown once
};
// Creates a key (only its hash and its last four characters are stored) and its audit row, whose
// actor is `wer` (the key's account when none); index 1 the database's error text.
std::variant<NeuerSchluessel, std::string>
schluessel_anlegen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& name,
                   const std::optional<std::vector<std::string>>& modelle,
                   std::optional<int64_t> tageslimit_tokens,
                   const std::optional<std::string>& wer = std::nullopt);
// One line per key of every account, oldest first, for the command line.
std::vector<std::string> schluessel_zeilen(db::Datenbank::Sperre& db);
// The command line's `api-schluessel` words: the success text or (index 1) the failure text.
std::variant<std::string, std::string> schluessel_befehl(db::Datenbank::Sperre& db,
                                                         const std::vector<std::string>& woerter);

// ---------------------------------------------------------------- request log

struct Verbrauch {
    std::optional<int64_t> ein, aus;
};
// The token counts of an answer body: the "usage" of a JSON answer or of a "data:" line.
Verbrauch verbrauch_lesen(std::string_view body, bool stream);
// Input plus output tokens of the key's logged requests since `seit` (a time text).
int64_t tagesverbrauch(db::Datenbank::Sperre& db, const std::string& schluessel_id, const std::string& seit);
// "YYYY-MM-DDT00:00:00" of the current UTC day.
std::string tagesanfang();

// ---------------------------------------------------------------- OpenAI-form answers

// {"error": {"code", "message", "type"}}; a 401 also carries "www-authenticate: Bearer".
http::Antwort fehler_openai(uint16_t status, std::string_view typ, std::string_view code,
                            std::string_view meldung);

// ---------------------------------------------------------------- pool way

// One progress value of a pool run.
struct AboEreignis {
    struct Text {
        std::string text;
    };
    struct Werkzeug {
        std::string id, name;
        nlohmann::json argumente;
    };
    struct Ende {
        uint64_t ein = 0, aus = 0;
        bool werkzeuge = false;
    };
    struct Fehler {
        uint16_t status = 502;
        std::string code, text;
    };
    std::variant<Text, Werkzeug, Ende, Fehler> wert;
};
// The receiving end of a pool run.
class AboKanal {
  public:
    virtual ~AboKanal() = default;
    enum class Stand { wert, leer, zu };
    virtual Stand versuchen(AboEreignis& ziel) = 0;
    // Waits for the next value; false once the channel is closed and drained.
    virtual bool warten(AboEreignis& ziel) = 0;
    virtual void wecken_bei(std::function<void()> wecker) = 0;
};
// What the endpoint needs of the pool and the relay, set from above.
struct Dienste {
    // The providers the account reaches through the pool, in the pool's fixed order.
    std::function<std::vector<std::string>(db::Datenbank::Sperre&, const std::string& konto_id)>
        nutzbare_anbieter;
    // Reads the chat-completions body for the model and starts the run; index 1 (code, text) when
    // the body cannot be run.
    std::function<std::variant<std::unique_ptr<AboKanal>, std::pair<std::string, std::string>>(
        const ereignisse::ServerZustand&, const std::string& konto_id, const std::string& anbieter,
        const nlohmann::json& koerper, const std::string& modell)>
        abo_starten;
};
void dienste_setzen(Dienste dienste);

// The provider and model name of a requested model among the account's providers.
std::optional<std::pair<std::string, std::string>> anbieter_finden(db::Datenbank::Sperre& db,
                                                                   const std::string& konto_id,
                                                                   const std::optional<std::string>& modell);

// ---------------------------------------------------------------- endpoint and page

// Whether the first host header names the API host ("api." in any case, visible ASCII).
bool ist_api_host(const http::Anfrage& anfrage);
// The answer of the per-user endpoint; never throws, every refusal in OpenAI form.
http::Antwort nutzer_api(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// Puts the endpoint over every route of the router: requests for the API host never reach it.
void nutzer_api_schicht(http::Router& router, ereignisse::ServerZustand& zustand);
// The routes of the API access page under /api/v1/api-zugang.
http::Router routen();
// Where the account's engine is reached and what it reports; never fails.
nlohmann::json engine_stand(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            bool hauptnutzer);

} // namespace api_zugang
