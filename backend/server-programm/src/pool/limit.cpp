// Limit recognition from provider errors and the limit mark on a subscription.
#include "pool/limit.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace pool {

namespace {

std::string klein(std::string_view text) {
    std::string aus(text);
    std::transform(aus.begin(), aus.end(), aus.begin(), [](unsigned char c) { return std::tolower(c); });
    return aus;
}

bool enthaelt_eins(const std::string& text, std::initializer_list<std::string_view> saetze) {
    return std::any_of(saetze.begin(), saetze.end(),
                       [&](std::string_view s) { return text.find(s) != std::string::npos; });
}

// "resets 3pm", "resets at 15:30", "resets 2026-12-18T15:00:00Z": the next such time after now.
std::optional<std::string> reset_lesen(const std::string& text, std::chrono::system_clock::time_point jetzt) {
    auto pos = text.find("resets");
    if (pos == std::string::npos)
        return std::nullopt;
    std::string rest = text.substr(pos + 6);
    size_t i = rest.find_first_not_of(" :");
    if (i == std::string::npos)
        return std::nullopt;
    rest = rest.substr(i);
    if (rest.starts_with("at "))
        rest = rest.substr(3);
    // A full time stamp as it stands.
    if (rest.size() >= 20 && std::isdigit(static_cast<unsigned char>(rest[0])) && rest[4] == '-' &&
        rest[10] == 't') {
        std::string zeit = rest.substr(0, 20);
        std::transform(zeit.begin(), zeit.end(), zeit.begin(),
                       [](unsigned char c) { return std::toupper(c); });
        return zeit;
    }
    int stunde = -1, minute = 0;
    size_t k = 0;
    auto zahl = [&](int& ziel) {
        size_t anfang = k;
        int n = 0;
        while (k < rest.size() && std::isdigit(static_cast<unsigned char>(rest[k])) && k - anfang < 2)
            n = n * 10 + (rest[k++] - '0');
        if (k == anfang)
            return false;
        ziel = n;
        return true;
    };
    if (!zahl(stunde))
        return std::nullopt;
    if (k < rest.size() && rest[k] == ':') {
        ++k;
        if (!zahl(minute))
            return std::nullopt;
    }
    std::string nach = rest.substr(k);
    nach.erase(0, nach.find_first_not_of(' '));
    if (nach.starts_with("pm") && stunde < 12)
        stunde += 12;
    else if (nach.starts_with("am") && stunde == 12)
        stunde = 0;
    if (stunde > 23 || minute > 59)
        return std::nullopt;
    // Read as UTC: the next such moment after now.
    auto sekunden = std::chrono::duration_cast<std::chrono::seconds>(jetzt.time_since_epoch()).count();
    int64_t tag = sekunden - sekunden % 86400;
    int64_t ziel = tag + stunde * 3600 + minute * 60;
    if (ziel <= sekunden)
        ziel += 86400;
    return lib::zeit_text_aus_ms(ziel * 1000);
}

} // namespace

std::optional<Limit> limit_erkennen(std::string_view code, std::string_view text,
                                    std::chrono::system_clock::time_point jetzt) {
    if (code == "abo_neu_anmelden")
        return Limit{"anmeldung", std::nullopt};
    const std::string t = klein(text);
    if (t.find("overloaded") != std::string::npos)
        return std::nullopt;
    std::string fenster;
    if (enthaelt_eins(t, {"weekly limit", "7-day limit", "7 day limit", "seven-day limit",
                          "weekly usage limit", "opus limit"}))
        fenster = "7d";
    else if (enthaelt_eins(t, {"5-hour limit", "5 hour limit", "five-hour limit", "session limit"}))
        fenster = "5h";
    else if (code == "grenze_erreicht" ||
             enthaelt_eins(t, {"hit your", "rate_limit", "rate limit", "usage limit"}))
        fenster = "5h";
    else
        return std::nullopt;
    return Limit{fenster, reset_lesen(t, jetzt)};
}

std::optional<std::string> limit_vermerken(db::Datenbank::Sperre& db, const std::string& abo_id,
                                           const Limit& limit, std::chrono::system_clock::time_point jetzt) {
    const std::string jetzt_text = lib::zeit_text_aus_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(jetzt.time_since_epoch()).count());
    try {
        if (limit.fenster == "anmeldung") {
            auto& s = db.sql(
                "UPDATE abos SET anmeldung_abgelaufen_at=COALESCE(anmeldung_abgelaufen_at, ?1) WHERE id=?2");
            s.bind(1, jetzt_text);
            s.bind(2, abo_id);
            s.exec();
            return std::nullopt;
        }
        const bool sieben = limit.fenster == "7d";
        auto& s = db.sql(
            sieben ? "UPDATE abos SET auslastung_7d=100, reset_7d_at=?1, auslastung_at=?2 WHERE id=?3"
                   : "UPDATE abos SET auslastung_5h=100, reset_5h_at=?1, auslastung_at=?2 WHERE id=?3");
        db::binden(s, 1, limit.reset);
        s.bind(2, jetzt_text);
        s.bind(3, abo_id);
        s.exec();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return limit.reset;
}

} // namespace pool
