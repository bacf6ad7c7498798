#pragma once
// Connected outside accounts (google, microsoft, github): the sealed access record per account and
// kind with its renewal, the one road of requests to the providers' APIs, the tool catalogue a
// connection brings, and the routes of the connectors page (overview, sign-in, app credentials,
// removal).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace konnektoren {

// The kinds in the order the connectors page shows them.
inline constexpr std::array<std::string_view, 3> ARTEN = {"google", "microsoft", "github"};
// Exactly one of the three kinds, byte for byte.
bool art_bekannt(std::string_view art);

// A failure of a connector operation as the German text its caller hands on (tool result, notice).
struct Fehlertext {
    std::string text;
};
using JsonOderFehler = std::variant<nlohmann::json, Fehlertext>;

inline constexpr const char* ANMELDUNG_ABGELAUFEN = "Anmeldung abgelaufen – bitte neu verbinden.";

// --- Store --------------------------------------------------------------------------------------

// The opened access record, or "{art} ist nicht verbunden (Konnektoren-Seite)." and the like.
JsonOderFehler zugang_holen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& art);
// Seals and stores the record (new row, or new access for the existing one: name kept unless one
// is given, notice cleared, creation time kept). The database's text on failure.
std::optional<std::string> zugang_speichern(const ereignisse::ServerZustand& zustand,
                                            const std::string& konto_id, const std::string& art,
                                            const nlohmann::json& zugang,
                                            const std::optional<std::string>& name);

struct AppZugang {
    std::string client_id;
    std::optional<std::string> client_secret; // only when set and readable
};
// The app credentials of a kind; nothing when no client id is set. The caller holds the lock.
std::optional<AppZugang> app_zugang_lesen(SQLite::Database& verbindung, const geheim::Schluessel& schluessel,
                                          const std::string& art);
// The token endpoint of a kind (setting or built-in). The caller holds the lock.
std::string token_adresse(SQLite::Database& verbindung, const std::string& art);
// Renews an OAuth access with its refresh token and stores the new record. Renewals of one
// (account, kind) run one at a time; one that waited uses what the other stored.
JsonOderFehler zugang_erneuern(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                               const std::string& art, const nlohmann::json& aktuell);
// The kinds the account has connected, in ascending order; empty on any failure.
std::vector<std::string> verbundene_arten(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id);
// The same under a hold the caller has.
std::vector<std::string> verbundene_arten(SQLite::Database& verbindung, const std::string& konto_id);

// --- Requests -----------------------------------------------------------------------------------

// Whether an address may carry credentials: https, or http to a loopback host only.
bool adresse_sicher(std::string_view adresse);
// Percent-encoding of values put into addresses: unreserved bytes stay, every other byte is %XX.
std::string url_kodieren(std::string_view text);
// The API base address of a kind (setting or built-in), without trailing "/". Caller holds the lock.
std::string api_basis(SQLite::Database& verbindung, const std::string& art);

struct Koerper {
    std::string typ;
    std::string daten;
};
// One request of a connected account to its provider's API: `pfad` (beginning with "/") goes
// under the kind's base address; the access is renewed when due and once after a 401 (not for
// github). The answer as JSON ({"text": body} when it is none), or a German failure text.
JsonOderFehler api_anfrage(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                           const std::string& art, const std::string& methode, const std::string& pfad,
                           const std::optional<Koerper>& koerper = std::nullopt);

// --- Catalogue ----------------------------------------------------------------------------------

// The agent tools a connection of the kind brings, in their fixed order; empty for other texts.
std::vector<werkzeuge::WerkzeugEintrag> werkzeuge_katalog(std::string_view art);

// --- Tools --------------------------------------------------------------------------------------

// A tool's answer for the model, or the German sentence of why it failed (also a normal result).
using TextOderFehler = std::variant<std::string, Fehlertext>;

// Carries out one call of a connector tool by its exact name, on the account's connection of the
// kind before the first "__". Requests run one after another; never throws.
TextOderFehler werkzeug_ausfuehren(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                   const std::string& name, const nlohmann::json& argumente);

// The member under the key when the arguments are an object and it is a string; else "".
std::string text_lesen(const nlohmann::json& argumente, std::string_view schluessel);
// `nummer` as a JSON integer or a decimal text ("+42", "-3") within int64; else nothing.
std::optional<int64_t> nummer_lesen(const nlohmann::json& argumente);
// A JSON request body: "application/json" and the compact text, members in byte order.
Koerper json_koerper(const nlohmann::json& objekt);
// The value of the first header of a Gmail message with that name (ASCII case ignored), else "".
std::string gmail_kopf(const nlohmann::json& nachricht, std::string_view name);
// The decoded text of the first "text/plain" part, depth first; nothing when there is none.
std::optional<std::string> mail_klartext(const nlohmann::json& teil);
// `von` and `bis` as given texts, else now and now plus seven days (RFC 3339 in UTC).
std::pair<std::string, std::string> zeitraum_lesen(const nlohmann::json& argumente);

struct HochladeDatei {
    std::string name;
    std::string inhalt;
};
// The file `pfad` under the account's work folder, at most 50 MiB, with its upload name.
std::variant<HochladeDatei, Fehlertext> hochlade_datei_lesen(const ereignisse::ServerZustand& zustand,
                                                             const std::string& konto_id,
                                                             const nlohmann::json& argumente);
inline constexpr size_t HOCHLADEN_MAX = 50ull * 1024 * 1024;

// --- Routes -------------------------------------------------------------------------------------

// GET /api/v1/konnektoren, GET …/rueckweg, DELETE …/{art}, POST …/{art}/verbinden, PUT …/{art}/app.
http::Router router();

} // namespace konnektoren
