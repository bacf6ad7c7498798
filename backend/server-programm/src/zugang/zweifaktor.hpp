#pragma once
// Two-factor sign-in: time-based app codes (RFC 6238, HMAC-SHA1, 30-second steps, six digits),
// one-time backup codes, and the routes that start, confirm and switch it off.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "http/http.hpp"
#include "lib/lib.hpp"

namespace zweifaktor {

struct Code {
    std::string code;
};

// Throws lib::TextFehler 422 when `code` is missing or not a text.
Code code_lesen(const nlohmann::json& koerper);

// The entered text without Unicode white space, "-" and the zero-width characters U+200B, U+200C,
// U+200D, U+2060 and U+FEFF.
std::string code_bereinigen(std::string_view eingabe);
// RFC 4648 Base32 without "="; lower case, white space and "=" are skipped. Nothing for any other
// character.
std::optional<std::string> base32_lesen(std::string_view text);
std::string base32(std::string_view bytes);
// The six-digit code of the key for one counter value.
std::string totp_code(std::string_view schluessel, uint64_t zaehler);
// The time step (counter) whose code the entry is, looking at the steps before, at and after the
// one of `unix_sekunden`; nothing when none matches or the secret is unusable.
std::optional<int64_t> totp_schritt(std::string_view geheimnis_base32, std::string_view eingabe,
                                    int64_t unix_sekunden);
bool totp_pruefen(std::string_view geheimnis_base32, std::string_view eingabe);

// An app code of the account's active secret or one of its unused backup codes. An app code counts
// only once: its time step is remembered, and that step and every earlier one are refused
// afterwards. A backup code is spent by the check. Database failures throw.
bool code_pruefen(const geheim::Schluessel& schluessel, SQLite::Database& verbindung,
                  const std::string& konto_id, std::string_view eingabe);

// Wrong codes count as wrong passwords do, for the client with the account's sign-in address and
// for the address: throws 429 when the client is locked out or the address is slowed.
void fehlversuche_pruefen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& ip);
void fehlversuch_zaehlen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& ip);

http::Router routen();

} // namespace zweifaktor
