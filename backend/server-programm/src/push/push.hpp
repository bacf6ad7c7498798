#pragma once
// Push, reports and voice: Web Push to the browsers an account subscribed (the installation's VAPID
// key, the token and the encryption of a message, the delivery of bus events, the push routes and
// the push test), the relays of the voice services on the machine (dictation, speech, omni), and
// fault reports (`meldungen`): users file what is wrong on a page with an optional screenshot, are
// asked one follow-up question (by a model or by fixed rules) and answer it; main users list all
// reports and close them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "modelle/modelle.hpp"

namespace ereignisse {
class ServerZustand;
}
namespace SQLite {
class Database;
}

namespace push {

// The installation's application-server key pair on P-256: the private scalar (32 bytes,
// big-endian) and the public point as uncompressed SEC1 bytes (65).
struct VapidSchluessel {
    std::array<unsigned char, 32> privat{};
    std::string oeffentlich;
};

// One subscription as the senders read it; the keys are base64url as the browser sent them.
struct PushAbo {
    std::string id;
    std::string endpunkt;
    std::string p256dh;
    std::string auth;
};

struct PushText {
    std::string titel;
    std::string text;
};

// Loads the key pair from the sealed setting `push.vapid`, or makes and stores a new one when none
// opens. Holds the database lock throughout, so that two callers never make two keys.
std::variant<VapidSchluessel, std::string> vapid_schluessel(const ereignisse::ServerZustand& zustand);
// The private key of a stored key text (hex, trimmed, 24 to 32 bytes).
std::variant<VapidSchluessel, std::string> schluessel_aus_hex(std::string_view text);
// "vapid t=<jwt>, k=<key>" for the endpoint, with `exp` 12 hours after `jetzt_s`.
std::variant<std::string, std::string> vapid_kopf(const VapidSchluessel& schluessel,
                                                  const std::string& endpunkt, const std::string& kontakt,
                                                  int64_t jetzt_s);
std::variant<std::string, std::string> vapid_kopf(const VapidSchluessel& schluessel,
                                                  const std::string& endpunkt, const std::string& kontakt);
// The aes128gcm body (one record) of the payload for the subscription's decoded keys.
std::variant<std::string, std::string> verschluesseln(std::string_view p256dh, std::string_view auth,
                                                      std::string_view nutzlast);
// ES256 over the message with the deterministic nonce (HMAC-DRBG over SHA-256): r || s, 64 bytes.
std::string es256_signieren(const std::array<unsigned char, 32>& privat, std::string_view nachricht);

// base64url without padding, and its strict reading (URL-safe alphabet only, no "=", unused low
// bits zero).
std::string b64url(std::string_view bytes);
std::optional<std::string> b64url_lesen(std::string_view text);
// Whether the bytes are a P-256 point in SEC1 form (65 uncompressed or 33 compressed bytes).
bool punkt_gueltig(std::string_view sec1);

// The event filter and the texts of a message.
bool push_wuerdig(const nlohmann::json& ereignis);
std::optional<PushText> push_text(const nlohmann::json& ereignis, const std::string& agent_name);
// Offered every published event: when it is worth a push, its delivery runs on the worker pool.
void ereignis_pushen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                     const nlohmann::json& ereignis);
// The delivery of one event to every subscription of the account, one after the other.
void an_konto_senden(ereignisse::ServerZustand zustand, std::string konto_id, nlohmann::json ereignis);

// What one push came to.
enum class Zustellung { zugestellt, weg, nicht };
// One push of the payload to one subscription: 2xx delivered, 404/410 deletes the row.
Zustellung einzeln_senden(const ereignisse::ServerZustand& zustand, const PushAbo& abo,
                          const VapidSchluessel& schluessel, const std::string& kontakt,
                          const std::string& nutzlast);
// `push.kontakt`, or the built-in contact address.
std::string kontakt_lesen(const ereignisse::ServerZustand& zustand);
// {"text","titel","ziel"} as compact JSON.
std::string nutzlast_bauen(const PushText& text, const char* ziel);
// The account's subscriptions.
std::vector<PushAbo> abos_lesen(const ereignisse::ServerZustand& zustand, const std::string& konto_id);
int64_t geraete_zaehlen(SQLite::Database& verbindung, const std::string& konto_id);

// GET /api/v1/push/schluessel, POST and DELETE /api/v1/push/abo, POST /api/v1/push/probe.
http::Router router();

} // namespace push

namespace diktat {

// The address of a service: the setting when it has a row, else the variable when set and not
// empty, else the default; without trailing "/".
std::string dienst_adresse(const ereignisse::ServerZustand& zustand, const std::string& einstellung,
                           const char* variable, const std::string& vorgabe);

// POST /api/v1/diktat, /api/v1/stimme, /api/v1/omni and their GET …/bereit.
http::Router router();

} // namespace diktat

namespace meldungen {

// The follow-up question of a report and how it came about: "auto", "modell" or "regeln".
struct Rueckfrage {
    std::optional<std::string> frage;
    std::string quelle;
    bool operator==(const Rueckfrage&) const = default;
};

// What the check reads of a filed report: device and object as sent, object and description
// cleaned (trimmed, cut to 200 and 4000 characters), and whether a screenshot was stored.
struct Bericht {
    std::string_view konto_id;
    std::string_view geraet_roh;
    std::string_view objekt_roh;
    std::string_view objekt;
    std::string_view text;
    bool bild = false;
};

// The rule questions (where, what, how) that apply, joined by a line feed; nothing when none does.
std::optional<std::string> regel_fragen(std::string_view objekt, std::string_view text, bool bild);
// The model's answer read as {"rueckfrage": null | text} between its first "{" and its last "}";
// nothing when it has no usable form (then the rules decide).
std::optional<Rueckfrage> modell_antwort_lesen(std::string_view text);
// The output limit of the check from the setting `meldungen.pruef_tokens`: 300 when absent,
// unreadable or 0, at most 2000.
uint32_t pruef_tokens(const std::optional<std::string>& wert);
// The system prompt and the user message the model gets for a report.
const std::string& pruef_system();
std::string pruef_nachricht(std::string_view objekt, std::string_view text, bool bild);
// One model call with its text joined; nothing when it fails or takes longer than 15 seconds.
std::optional<std::string> modell_fragen(const ereignisse::ServerZustand& zustand,
                                         const modelle::ModellZugang& zugang,
                                         const modelle::ModellAnfrage& anfrage);
// The follow-up question of a report: none for automatic reports, else the model's (through the
// oldest main user's access, at most once a minute per reporting account) or the rules'. Never
// fails; waits at most about 15 seconds.
Rueckfrage rueckfrage_finden(const ereignisse::ServerZustand& zustand, const Bericht& bericht);

// The ids of all main user accounts; the oldest of them. A database error is thrown (ids) or
// counts as none (oldest).
std::vector<std::string> hauptnutzer_ids(db::Datenbank::Sperre& db);
std::optional<std::string> erster_hauptnutzer(db::Datenbank::Sperre& db);

// POST and GET /api/v1/meldungen, GET …/{id}/bild, PATCH …/{id}, POST …/{id}/antwort.
http::Router router();

} // namespace meldungen
