#pragma once
// The base shared by the server, the desktop app and the device library: small text and hash helpers
// and the one way this system starts a child program.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace basis {

// ---- dates ----

// A day of the proleptic Gregorian calendar.
struct Datum {
    int64_t jahr, monat, tag;
};
// The date of a day counted from 1970-01-01 (negative before it).
constexpr Datum datum_aus_tagen(int64_t tage) {
    const int64_t z = tage + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t monat = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (monat <= 2 ? 1 : 0), monat, doy - (153 * mp + 2) / 5 + 1};
}

// ---- text, hex, hashes ----

// Removes ASCII white space (blank, \t, \n, \v, \f, \r) at both ends; other bytes, also Unicode
// spaces, stay.
std::string_view trimmen(std::string_view text) noexcept;
// The text with ASCII capitals made small; other bytes stay.
std::string ascii_klein(std::string_view text);

// Whether a path ("/" or "\\" between its parts) has a part named .git (any ASCII case): such a
// folder holds a repository's configuration and hooks, which programs run, so only git itself
// writes there.
bool im_git_ordner(std::string_view pfad) noexcept;
// What a writer that is not git answers for such a path.
inline constexpr std::string_view GIT_ORDNER_GESPERRT =
    "Im Ordner .git eines Repositorys schreiben nur die git-Befehle selbst. Schreiben abgelehnt.";

// Lowercase hex digits, two per byte.
std::string hex(std::string_view bytes);
void hex_anhaengen(const uint8_t* daten, size_t n, std::string& text);
// Value of one hex digit (either case), -1 for any other character.
int hex_wert(char c) noexcept;

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256_hex(std::string_view daten);

// Standard Base64 (RFC 4648 alphabet, "=" completion).
std::string base64(std::string_view bytes);
// Strict reading of standard Base64: length a multiple of four, canonical "=" completion, zero
// leftover bits, nothing outside the alphabet (no blanks, no line breaks, no "-" or "_").
std::optional<std::string> base64_lesen(std::string_view text);

// ---- zip archives ----

// One entry of a zip archive's directory; the name as stored (its encoding is the caller's).
struct ZipEintrag {
    std::string_view roh_name;
    uint32_t flags;
    uint32_t methode;
    uint32_t gepackt;
    uint32_t groesse;
    uint32_t lokal;
};

// The archive's directory in archive order; none with the reason in `fehler`.
std::optional<std::vector<ZipEintrag>> zip_verzeichnis(std::string_view archiv, std::string& fehler);
// The unpacked bytes of one entry (stored or deflated), at most `grenze` of them; none with the
// reason in `fehler`.
std::optional<std::string> zip_lesen(std::string_view archiv, const ZipEintrag& eintrag, size_t grenze,
                                     std::string& fehler);

// ---- child programs ----
//
// A child starts from an argument vector (never through a shell), with exactly the environment it is
// given, in a process group of its own with default signal handling. Its outputs are read to their end
// while its input is written, so it never stalls on a full pipe. A time limit or a stop ends the whole
// group at once.

// Where standard input comes from: /dev/null, a text written through a pipe that is closed after it,
// or a descriptor of the caller.
enum class Eingabe { leer, text, fd };

enum class ProzessEnde { beendet, nicht_gestartet, zeitlimit, gestoppt };

// Receives a piece of standard output or error as it arrives.
using DatenEmpfang = std::function<void(std::string_view daten)>;

struct ProzessAuftrag {
    std::string programm;               // a path; a name without "/" is looked up on this process's PATH
    std::vector<std::string> argumente; // after the program name
    std::vector<std::string> umgebung;  // "NAME=wert": the child's whole environment
    std::string ordner;                 // working folder; empty: this process's own

    Eingabe eingabe = Eingabe::leer;
    // With Eingabe::text. Only viewed, as it may be large: it must outlive the call.
    std::string_view eingabe_text;
    int eingabe_fd = -1; // with Eingabe::fd

    // A descriptor >= 0 takes the stream as it is (the child writes to it directly); otherwise the
    // stream is read through a pipe and goes to the receiver, or without one into the result.
    int ausgabe_fd = -1;
    int fehler_fd = -1;
    DatenEmpfang ausgabe_empfang;
    DatenEmpfang fehler_empfang;
    size_t behalten_max = SIZE_MAX; // bytes of each stream kept in the result; the rest is read and dropped
    // Bytes of standard output taken from the pipe; past them its read end is closed, so the child
    // meets a pipe without reader (SIGPIPE) as it would behind a reader that has gone away.
    size_t ausgabe_max = SIZE_MAX;

    std::chrono::milliseconds zeitlimit{0}; // 0: none
    std::stop_token stopp;
    // Asked between reads and at least every few dozen milliseconds; true ends the run like a stop.
    // For callers whose stop is a flag or deadline of their own rather than a stop_token.
    std::function<bool()> halt;
    // After the child's own end: how long helpers it left behind may keep its pipes open before the
    // whole group is killed (whatever of the group is left is killed then too). Unset: the pipes are
    // read to their end however long that takes within the time limit, and helpers that let go of
    // them are left alone.
    std::optional<std::chrono::milliseconds> nachlauf;
};

struct ProzessErgebnis {
    // zeitlimit and gestoppt: the run was cut short, so the outputs may be incomplete.
    ProzessEnde ende = ProzessEnde::beendet;
    int exit_code = -1;     // when the child exited on its own
    int signal = 0;         // when a signal ended it
    std::error_code fehler; // why it could not be started, or why waiting for it failed
    std::string ausgabe;    // standard output, when read without a receiver
    std::string fehlerausgabe;
    bool ausgabe_zu_ende = false; // the pipe was read to its end
    bool fehler_zu_ende = false;
};

// Runs the child to its end on the calling thread; receivers and halt are called on it too. Never
// throws of its own; when a receiver throws, the group is killed and reaped before the exception
// goes on.
ProzessErgebnis prozess_ausfuehren(const ProzessAuftrag& auftrag);

// "NAME=wert" of those of the named variables this process's environment has: the way to build an
// allowlisted environment.
std::vector<std::string> umgebung_uebernehmen(std::initializer_list<std::string_view> namen);

} // namespace basis
