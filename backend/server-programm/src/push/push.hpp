#pragma once
// Web Push to the browsers an account subscribed (the installation's VAPID key, the token and the
// encryption of a message, the delivery of bus events, the push routes and the push test) and the
// relays of the voice services on the machine (dictation, speech, omni).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/http.hpp"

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
