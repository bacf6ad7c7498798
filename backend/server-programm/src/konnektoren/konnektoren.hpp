#pragma once
// Connected outside accounts (google, microsoft, github): the sealed access record per account and
// kind with its renewal, the one road of requests to the providers' APIs, the tool catalogue a
// connection brings, and the routes of the connectors page (overview, sign-in, app credentials,
// removal); and the website sign-in requests (`login_abfrage`): logins and one-time codes an agent
// has the browser extension fill into a page without seeing them.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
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

namespace login_abfrage {

// --- One-time codes from stored keys ------------------------------------------------------------

enum class TotpAlgo { SHA1 = 0, SHA256 = 1, SHA512 = 2 };

// One parsed key; its secret is wiped when the key goes.
struct TotpSchluessel {
    std::string geheimnis; // at least one byte
    uint64_t periode = 30; // seconds
    uint32_t stellen = 6;  // digits of a code
    TotpAlgo algo = TotpAlgo::SHA1;
    TotpSchluessel() = default;
    TotpSchluessel(const TotpSchluessel&) = default;
    TotpSchluessel(TotpSchluessel&&) = default;
    TotpSchluessel& operator=(const TotpSchluessel&) = default;
    TotpSchluessel& operator=(TotpSchluessel&&) = default;
    ~TotpSchluessel();
};

// A Base32 text (RFC 4648; lower case, white space, "=" and "-" skipped anywhere); nothing for any
// other character or when no whole byte comes out.
std::optional<std::string> base32_lesen(std::string_view text);
// A key as the user pastes it: a Base32 text (30 s, 6 digits, SHA1) or an "otpauth://totp/" address
// with `secret` and optional `digits` (6–8), `period` (1–300) and `algorithm`; nothing otherwise.
std::optional<TotpSchluessel> schluessel_lesen(std::string_view text);
// The code (RFC 6238, T0 = 0) valid at `zeit` (Unix seconds), zero-padded to `stellen` digits.
std::string totp_code(const TotpSchluessel& schluessel, uint64_t zeit);

// Stores one sealed sign-in entry under "{art}.{konto}.{domain}" (`art` "login" or "totp"): the
// compact JSON {"daten", "domain", "konto"}, its plaintext wiped afterwards. The caller holds the
// database lock. The database's text on failure.
std::optional<std::string> eintrag_speichern(SQLite::Database& verbindung,
                                             const geheim::Schluessel& schluessel, std::string_view art,
                                             const std::string& konto_id, const std::string& domain,
                                             const nlohmann::json& daten);
std::optional<std::string> totp_speichern(SQLite::Database& verbindung, const geheim::Schluessel& schluessel,
                                          const std::string& konto_id, const std::string& domain,
                                          const TotpSchluessel& totp);
std::optional<std::string> login_speichern(SQLite::Database& verbindung, const geheim::Schluessel& schluessel,
                                           const std::string& konto_id, const std::string& domain,
                                           const std::string& benutzer, const std::string& passwort);

// --- Reading stored entries ---------------------------------------------------------------------

// The entry's "daten" when it opens under the key and names this account and domain; the opened
// plaintext is wiped on every path. The caller holds the database lock.
std::optional<nlohmann::json> eintrag_laden(SQLite::Database& verbindung,
                                            const geheim::Schluessel& schluessel, std::string_view art,
                                            const std::string& konto_id, const std::string& domain);
// User name and password; the caller wipes them.
std::optional<std::pair<std::string, std::string>> login_laden(SQLite::Database& verbindung,
                                                               const geheim::Schluessel& schluessel,
                                                               const std::string& konto_id,
                                                               const std::string& domain);
std::optional<TotpSchluessel> totp_laden(SQLite::Database& verbindung, const geheim::Schluessel& schluessel,
                                         const std::string& konto_id, const std::string& domain);

// --- Sign-in requests ---------------------------------------------------------------------------

// The host of a page address or domain in lower case (scheme, user part, port, path, query and
// fragment dropped; 1–253 bytes of letters, digits, "-" and "."). It must hold a dot and must not
// be a public suffix (the system's public suffix list; without a readable list no domain passes).
std::optional<std::string> domain_pruefen(std::string_view seite);

// The one-shot answer channel of an open request: true = cancelled, false = filled in. Closing it
// without a value wakes the waiting tool too.
class Antwortkanal {
  public:
    void senden(bool abgebrochen);
    void schliessen();
    // Waits for a value, the close, `frist` on the clock or the stop: the value, if one came.
    static std::optional<bool> warten(const std::shared_ptr<Antwortkanal>& kanal, lib::Uhr& uhr,
                                      std::chrono::milliseconds frist, std::stop_token stopp);

  private:
    std::mutex mutex_;
    std::condition_variable_any wecker_;
    std::optional<bool> wert_;
    bool zu_ = false;
};

struct OffeneAbfrage {
    std::shared_ptr<Antwortkanal> antwort;
    std::string konto_id;
    std::string domain;
    std::optional<std::string> erweiterung_konto, geraet, ort;
    nlohmann::json befehl; // the fill command without values
};
struct Abfragen {
    std::mutex mutex;
    std::map<std::string, OffeneAbfrage> offen;
};
// The process's open sign-in requests; the lock is held only for one insertion, lookup or removal.
Abfragen& offene_abfragen();
// Removes the request and, after the lock, sends `abgebrochen` on its channel; an unknown id does
// nothing.
void abfrage_beenden(const std::string& id, bool abgebrochen);

// The fill command to the user's extension with its values: its result or the failure text.
std::variant<nlohmann::json, std::string> fuellen_senden(const ereignisse::ServerZustand& zustand,
                                                         nlohmann::json befehl,
                                                         const std::optional<std::string>& erweiterung_konto,
                                                         const std::optional<std::string>& geraet,
                                                         const std::optional<std::string>& ort);

// The tools `browser_login_abfragen` and (`code`) `browser_code_abfragen` of an account's chat: a
// stored login or key fills at once, else the user is asked in a popup (event "login_abfrage")
// and the call waits up to 600 s or until the run stops. Only outcome texts come back.
werkzeuge::Ausfuehrung login_abfragen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                      const std::optional<std::string>& erweiterung_konto,
                                      const std::optional<std::string>& ort,
                                      const werkzeuge::Werkzeugumgebung& u, const nlohmann::json& argumente,
                                      bool code);

// POST /api/v1/browser/login/{id}: the user's answer to an open request.
http::Router router();

} // namespace login_abfrage
