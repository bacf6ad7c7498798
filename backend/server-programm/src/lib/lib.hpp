#pragma once
// Shared helpers of the server: the API error record, time texts, random ids, UTF-8 counting.
#include "basis/basis.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace lib {

// The failure of an HTTP handler. Thrown by handlers; the router answers it as
// {"fehler": kennung, "meldung": meldung} with the status.
struct Fehler : std::exception {
    uint16_t status;
    const char* kennung; // static code, never allocated
    std::string meldung;

    Fehler(uint16_t status, const char* kennung, std::string meldung)
        : status(status), kennung(kennung), meldung(std::move(meldung)) {}
    const char* what() const noexcept override { return meldung.c_str(); }
};

// A refusal answered as plain text (bad JSON bodies, wrong content type, stop layer).
struct TextFehler : std::exception {
    uint16_t status;
    std::string text;

    TextFehler(uint16_t status, std::string text) : status(status), text(std::move(text)) {}
    const char* what() const noexcept override { return text.c_str(); }
};

Fehler fehler_ungueltig(const char* kennung, std::string text);
Fehler fehler_nicht_gefunden();
Fehler fehler_verboten();
// Writes "datenbank: <text>" to standard error and returns the record for the client, who never
// sees the database's own text: 503 "datenbank_belegt" while another process holds the database
// (SQLite's result code SQLITE_BUSY, or its text where a caller kept only the text), else 500.
Fehler datenbank_fehler(std::string_view datenbank_text, int sqlite_code = 0);
// Debug notation of the record: Fehler { status: 404, kennung: "x", meldung: "y" }
std::string fehler_debug(const Fehler& fehler);

// UTC time text with milliseconds: 2026-11-12T08:15:30.123Z.
std::string jetzt_text();
// Now plus the given seconds, in the same form.
std::string zeitpunkt_in_sekunden(int64_t sekunden);
// Milliseconds since 1970 as the same text form.
std::string zeit_text_aus_ms(int64_t ms_seit_1970);

// Milliseconds since 1970 of an RFC 3339 time ("2026-01-02T03:04:05(.f)(Z|+hh:mm)", also with "t" or
// a blank between date and time); a leap second counts as :59. Nothing for a malformed text or an
// impossible date.
std::optional<int64_t> rfc3339_ms(std::string_view text);
// Milliseconds since 1970, now.
int64_t jetzt_ms();
// A stored time as people read it: "%d.%m. %H:%M" at +01:00; unreadable text gives its first 16
// characters.
std::string zeit_anzeigen(std::string_view zeit);

// n random bytes from the cryptographic source as 2n lowercase hex digits, at least one of them a
// letter.
std::string zufall_kennung(size_t n);
// Fills the buffer with cryptographic random bytes; throws on failure of the source.
void zufall_bytes(unsigned char* ziel, size_t laenge);

// Text, hex and hash helpers shared with the device library.
using basis::hex;
using basis::hex_wert;
using basis::sha256_hex;
using basis::trimmen;

// Number of code points of a UTF-8 text (invalid bytes count one each).
size_t zeichen_zaehlen(std::string_view text);
// Removes the last `zeichen` code points of a UTF-8 text (all of it when it has fewer); the number
// of code points removed.
size_t zeichen_hinten_entfernen(std::string& text, size_t zeichen);
// Length of the well-formed UTF-8 sequence at the start of the text (no overlongs, no
// surrogates, nothing above U+10FFFF); 0 when there is none.
size_t utf8_folge(std::string_view text) noexcept;
bool utf8_gueltig(std::string_view text) noexcept;
// A whole file as UTF-8 text; nothing when it is missing, no regular file (so a folder or a pipe
// never blocks the reader), unreadable or not valid UTF-8.
std::optional<std::string> utf8_datei_lesen(const std::string& pfad);
// True when every byte is visible ASCII (0x20 to 0x7E) or a tab: the rule for header values.
bool sichtbar(std::string_view wert) noexcept;

// Decimal texts of settings and bodies, read strictly (no blanks, nothing after the digits).
// An optional "+", then digits only, without overflow.
std::optional<uint64_t> dezimal_lesen(std::string_view text);
// An optional "+" or "-", then digits only, within the signed 64-bit range.
std::optional<int64_t> ganzzahl_lesen(std::string_view text);
// A float written in decimal or exponent form, also "inf" and "nan"; one leading "+" allowed, no
// blanks, nothing after it.
std::optional<double> gleitzahl_lesen(std::string_view text);

// One environment variable; unset, empty or not valid UTF-8 count as absent.
std::optional<std::string> umgebung_lesen(const char* name);
// The value after the option name in a command line ("--name wert"); nothing when the option is
// missing or last.
std::optional<std::string> arg_wert(const std::vector<std::string>& argumente, std::string_view name);

// Whether a socket address lies on this machine or in a network that is no public internet:
// loopback, unspecified, private, shared, link-local, benchmark, multicast and reserved IPv4, and
// unique-local, link-local and multicast IPv6. IPv6 forms that carry an IPv4 address (mapped,
// IPv4-compatible, NAT64 64:ff9b::/96, 6to4 2002::/16) count as the address they carry; the
// local-use NAT64 prefix 64:ff9b:1::/48 counts as internal. Other families count as internal.
bool adresse_intern(const sockaddr* adresse);
// The same for a numeric address text (IPv4 or IPv6, without brackets); text that is no numeric
// address counts as internal.
bool adresse_intern(std::string_view numerisch);

} // namespace lib

// The rest of the shared helpers; other folders include only this header.
#include "lib/arbeiter.hpp"
#include "lib/datei.hpp"
#include "lib/geheim.hpp"
#include "lib/json.hpp"
#include "lib/prozess.hpp"
#include "lib/ring.hpp"
#include "lib/text.hpp"
#include "lib/uhr.hpp"
#include "lib/zeilen.hpp"
