#include "lib/lib.hpp"

#include "lib/datei.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#ifdef __linux__
#include <cerrno>
#include <sys/random.h>
#endif

namespace lib {

Fehler fehler_ungueltig(const char* kennung, std::string text) {
    return Fehler(400, kennung, std::move(text));
}
Fehler fehler_nicht_gefunden() {
    return Fehler(404, "nicht_gefunden", "Nicht gefunden.");
}
Fehler fehler_verboten() {
    return Fehler(403, "verboten", "Dafür fehlt dir das Recht.");
}

Fehler datenbank_fehler(std::string_view datenbank_text, int sqlite_code) {
    // One whole line per call, so lines of concurrent calls do not interleave.
    std::string zeile = fmt::format("datenbank: {}\n", datenbank_text);
    std::fwrite(zeile.data(), 1, zeile.size(), stderr);
    bool belegt = sqlite_code != 0 ? (sqlite_code & 0xff) == SQLITE_BUSY
                                   : datenbank_text.starts_with("database is locked");
    if (belegt)
        return Fehler(503, "datenbank_belegt",
                      "Die Datenbank ist gerade belegt. Bitte gleich noch einmal versuchen.");
    return Fehler(500, "intern", "Interner Fehler (Datenbank).");
}

namespace {
// Every byte as it stands, invalid UTF-8 included: a debug text never throws.
void roh_anhaengen(std::string& ziel, std::string_view text) {
    ziel += '"';
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '"' || c == '\\')
            json_flucht_anhaengen(ziel, u);
        else
            ziel += c;
    }
    ziel += '"';
}
} // namespace

std::string fehler_debug(const Fehler& fehler) {
    std::string text = fmt::format("Fehler {{ status: {}, kennung: ", fehler.status);
    roh_anhaengen(text, fehler.kennung);
    text += ", meldung: ";
    roh_anhaengen(text, fehler.meldung);
    text += " }";
    return text;
}

std::string zeit_text_aus_ms(int64_t ms) {
    int64_t sekunden = ms / 1000;
    int64_t rest = ms % 1000;
    if (rest < 0) {
        rest += 1000;
        sekunden -= 1;
    }
    std::time_t t = static_cast<std::time_t>(sekunden);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, rest);
}

std::string jetzt_text() {
    return zeitpunkt_in_sekunden(0);
}

std::string zeitpunkt_in_sekunden(int64_t sekunden) {
    auto jetzt = std::chrono::system_clock::now();
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(jetzt.time_since_epoch()).count();
    return zeit_text_aus_ms(ms + sekunden * 1000);
}

void zufall_bytes(unsigned char* ziel, size_t laenge) {
    if (laenge == 0)
        return;
#ifdef __linux__
    // The kernel's generator: OpenSSL's sets up a generator of its own on the first call in every
    // thread, and a burst of requests on fresh pool threads paid that set-up inside database holds.
    size_t fertig = 0;
    while (fertig < laenge) {
        ssize_t n = ::getrandom(ziel + fertig, laenge - fertig, 0);
        if (n > 0)
            fertig += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (fertig == laenge)
        return;
#endif
    if (RAND_bytes(ziel, static_cast<int>(laenge)) != 1)
        throw std::runtime_error("Zufallsquelle nicht verfuegbar");
}

std::string zeit_anzeigen(std::string_view zeit) {
    auto ms = lib::rfc3339_ms(zeit);
    if (!ms)
        return lib::zeichen_anfang(zeit, 16);
    int64_t s = (*ms >= 0 ? *ms / 1000 : -((-*ms + 999) / 1000)) + 3600;
    time_t t = static_cast<time_t>(s);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{:02}.{:02}. {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
}

std::string zufall_kennung(size_t n) {
    std::string bytes(n, '\0');
    // An id of decimal digits only reads as a number: the personal-data filter of tool results takes
    // one with a leading zero for a telephone number, and the model would never see the id again.
    for (;;) {
        zufall_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n);
        std::string aus = hex(bytes);
        if (n == 0 || aus.find_first_of("abcdef") != std::string::npos)
            return aus;
    }
}

size_t zeichen_hinten_entfernen(std::string& text, size_t zeichen) {
    size_t weg = 0;
    size_t ende = text.size();
    while (weg < zeichen && ende > 0) {
        // Back over continuation bytes to the start of the sequence, as far as one sequence reaches.
        size_t anfang = ende - 1;
        while (anfang > 0 && ende - anfang < 4 && (static_cast<unsigned char>(text[anfang]) >> 6) == 2)
            --anfang;
        if (utf8_folge(std::string_view(text).substr(anfang, ende - anfang)) != ende - anfang)
            anfang = ende - 1;
        ende = anfang;
        ++weg;
    }
    text.resize(ende);
    return weg;
}

size_t zeichen_zaehlen(std::string_view text) {
    size_t anzahl = 0;
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        size_t laenge = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (i + laenge > text.size())
            laenge = 1;
        else
            for (size_t k = 1; k < laenge; ++k)
                if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) {
                    laenge = 1;
                    break;
                }
        i += laenge;
        ++anzahl;
    }
    return anzahl;
}

size_t utf8_folge(std::string_view text) noexcept {
    if (text.empty())
        return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    size_t laenge;
    unsigned char min = 0x80, max = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        laenge = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        laenge = 3;
        if (c == 0xE0)
            min = 0xA0; // overlong
        else if (c == 0xED)
            max = 0x9F; // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        laenge = 4;
        if (c == 0xF0)
            min = 0x90; // overlong
        else if (c == 0xF4)
            max = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < laenge || b(1) < min || b(1) > max)
        return 0;
    for (size_t i = 2; i < laenge; ++i)
        if (b(i) < 0x80 || b(i) > 0xBF)
            return 0;
    return laenge;
}

bool utf8_gueltig(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t laenge = utf8_folge(text.substr(i));
        if (laenge == 0)
            return false;
        i += laenge;
    }
    return true;
}

std::optional<std::string> utf8_datei_lesen(const std::string& pfad) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(pfad, ec))
        return std::nullopt;
    auto text = datei_lesen(pfad);
    if (!text || !utf8_gueltig(*text))
        return std::nullopt;
    return text;
}

bool sichtbar(std::string_view wert) noexcept {
    for (char c : wert) {
        auto b = static_cast<unsigned char>(c);
        if (!((b >= 0x20 && b <= 0x7e) || b == '\t'))
            return false;
    }
    return true;
}

std::optional<uint64_t> dezimal_lesen(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t wert = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto ziffer = static_cast<uint64_t>(c - '0');
        if (wert > (UINT64_MAX - ziffer) / 10)
            return std::nullopt;
        wert = wert * 10 + ziffer;
    }
    return wert;
}

std::optional<double> gleitzahl_lesen(std::string_view text) {
    // The sign of its own: "+-1" is no number.
    if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+')
        text.remove_prefix(1);
    double wert = 0;
    auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), wert);
    if (fehler != std::errc() || ende != text.data() + text.size() || text.empty())
        return std::nullopt;
    return wert;
}

std::optional<int64_t> ganzzahl_lesen(std::string_view text) {
    bool negativ = !text.empty() && text.front() == '-';
    if (negativ)
        text.remove_prefix(1);
    else if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // The sign is taken already; a second one is not a number.
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    auto wert = dezimal_lesen(text);
    if (!wert)
        return std::nullopt;
    if (negativ) {
        if (*wert > static_cast<uint64_t>(INT64_MAX) + 1)
            return std::nullopt;
        return *wert == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(*wert);
    }
    if (*wert > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    return static_cast<int64_t>(*wert);
}

std::optional<std::string> umgebung_lesen(const char* name) {
    const char* wert = std::getenv(name);
    if (!wert || !*wert || !lib::utf8_gueltig(wert))
        return std::nullopt;
    return std::string(wert);
}

std::optional<std::string> arg_wert(const std::vector<std::string>& argumente, std::string_view name) {
    for (size_t i = 0; i < argumente.size(); ++i)
        if (argumente[i] == name)
            return i + 1 < argumente.size() ? std::optional<std::string>(argumente[i + 1]) : std::nullopt;
    return std::nullopt;
}

// ---------------------------------------------------------------- RFC 3339

namespace {

bool ziffer(char c) {
    return c >= '0' && c <= '9';
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t tage_aus_datum(int64_t j, unsigned m, unsigned t) {
    j -= m <= 2;
    const int64_t era = (j >= 0 ? j : j - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(j - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool schaltjahr(int64_t j) {
    return (j % 4 == 0 && j % 100 != 0) || j % 400 == 0;
}

} // namespace

std::optional<int64_t> rfc3339_ms(std::string_view t) {
    auto zahl = [&](size_t pos, size_t n) -> std::optional<int> {
        if (pos + n > t.size())
            return std::nullopt;
        int w = 0;
        for (size_t i = pos; i < pos + n; ++i) {
            if (!ziffer(t[i]))
                return std::nullopt;
            w = w * 10 + (t[i] - '0');
        }
        return w;
    };
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
        t[13] != ':' || t[16] != ':')
        return std::nullopt;
    auto j = zahl(0, 4), m = zahl(5, 2), d = zahl(8, 2), h = zahl(11, 2), mi = zahl(14, 2), s = zahl(17, 2);
    if (!j || !m || !d || !h || !mi || !s)
        return std::nullopt;
    static const int monatstage[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*m < 1 || *m > 12 || *d < 1)
        return std::nullopt;
    int max_tag = monatstage[*m - 1] + (*m == 2 && schaltjahr(*j) ? 1 : 0);
    if (*d > max_tag || *h > 23 || *mi > 59 || *s > 60)
        return std::nullopt;
    size_t i = 19;
    int64_t bruch_ms = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        size_t anfang = i;
        int stellen = 0;
        while (i < t.size() && ziffer(t[i])) {
            if (stellen < 3) {
                bruch_ms = bruch_ms * 10 + (t[i] - '0');
                ++stellen;
            }
            ++i;
        }
        if (i == anfang)
            return std::nullopt;
        for (; stellen < 3; ++stellen)
            bruch_ms *= 10;
    }
    if (i >= t.size())
        return std::nullopt;
    int64_t versatz_s = 0;
    if (t[i] == 'Z' || t[i] == 'z') {
        ++i;
    } else if (t[i] == '+' || t[i] == '-') {
        auto vh = zahl(i + 1, 2), vm = zahl(i + 4, 2);
        if (!vh || !vm || i + 3 >= t.size() || t[i + 3] != ':' || *vh > 23 || *vm > 59)
            return std::nullopt;
        versatz_s = (*vh * 3600 + *vm * 60) * (t[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != t.size())
        return std::nullopt;
    int64_t sekunden = tage_aus_datum(*j, static_cast<unsigned>(*m), static_cast<unsigned>(*d)) * 86400 +
                       *h * 3600 + *mi * 60 + std::min(*s, 59) - versatz_s;
    return sekunden * 1000 + bruch_ms;
}

int64_t jetzt_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace lib
