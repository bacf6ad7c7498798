#pragma once
// WebAuthn message checks (ES256 only), the in-memory challenge store and the relying party of a
// request. Pure functions apart from the store.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "zugang/cbor.hpp"

struct evp_pkey_st;

namespace passkey {

// Both base64 alphabets, with or without trailing "="; throws 400 "passkey" "Daten ungültig.".
std::string b64_lesen(std::string_view text);
std::string b64url(std::string_view bytes);

// The challenge of the client data, or a failure text (as the first alternative's absence).
struct Fehltext {
    std::string text;
};
std::variant<std::string, Fehltext> client_daten_pruefen(std::string_view client_daten, std::string_view art,
                                                         std::string_view herkunft);

struct AuthDaten {
    uint32_t zaehler = 0;
    uint8_t flags = 0;
    std::string rest;
};
std::variant<AuthDaten, Fehltext> auth_daten_lesen(std::string_view daten, std::string_view rp_id);
// Credential id bytes and the position of the public key in `rest`.
std::variant<std::pair<std::string, size_t>, Fehltext> kennung_lesen(const AuthDaten& auth);
// The 65-byte uncompressed point of an ES256 COSE key.
std::variant<std::string, Fehltext> cose_schluessel_lesen(std::string_view rest, size_t position);
std::string schluessel_text(std::string_view punkt);

struct PkeyLoeschen {
    void operator()(evp_pkey_st* k) const noexcept;
};
using Schluessel = std::unique_ptr<evp_pkey_st, PkeyLoeschen>;
std::optional<Schluessel> schluessel_laden(std::string_view text);

enum class Signatur { gueltig, passt_nicht, kaputt };
Signatur signatur_pruefen(evp_pkey_st* schluessel, std::string_view auth_daten, std::string_view client_daten,
                          std::string_view signatur);

// Challenges: five minutes, once, bound to a purpose and for a registration to the account.
// Expired ones go on every access. A client (the caller's key: its address or its account) keeps at
// most ten open and 10,000 are open in all; beyond either a new one is refused with 429
// `zu_viele_versuche` until some have gone, and no open one is ever dropped for a new one.
std::string herausforderung_neu(const std::string& zweck, const std::optional<std::string>& konto_id,
                                const std::string& client);
struct Genommen {
    bool gueltig = false;
    std::optional<std::string> konto_id;
};
Genommen herausforderung_nehmen(const std::string& challenge, const std::string& zweck);
// For tests: how many challenges are open.
size_t herausforderungen_offen();

// Relying-party id (host without port) and origin of the request.
std::pair<std::string, std::string> rp_aus_anfrage(const http::Anfrage& anfrage,
                                                   const ereignisse::ServerKonfig& konfig);

} // namespace passkey
