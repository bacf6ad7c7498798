// Provider limits, the reset times in their texts and the plan tiers.
#include "pool/abo_stufe.hpp"

#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <memory>

namespace abo_stufe {

namespace {

using namespace std::chrono;

bool enthaelt(const std::string& text, std::string_view wort) {
    return text.find(wort) != std::string::npos;
}

std::unique_ptr<icu::TimeZone> zone_laden(const std::string& name) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(name)));
    icu::UnicodeString kennung;
    if (!zone || zone->getID(kennung) == icu::UnicodeString("Etc/Unknown"))
        return nullptr;
    return zone;
}

// Offset of the zone at an instant, in milliseconds.
std::optional<int64_t> versatz(const icu::TimeZone& zone, int64_t ms) {
    int32_t roh = 0, sommer = 0;
    UErrorCode fehler = U_ZERO_ERROR;
    zone.getOffset(static_cast<UDate>(ms), false, roh, sommer, fehler);
    if (U_FAILURE(fehler))
        return std::nullopt;
    return int64_t{roh} + sommer;
}

std::optional<int64_t> lokal_zu_utc(const icu::TimeZone& zone, int64_t lokal_ms) {
    // The offsets in force half a day around the local time; an instant is valid when the zone's
    // offset at it is the one used to reach it.
    std::optional<int64_t> frueheste;
    for (int64_t nah : {lokal_ms - 43200000LL, lokal_ms + 43200000LL}) {
        auto v = versatz(zone, nah);
        if (!v)
            return std::nullopt;
        int64_t kandidat = lokal_ms - *v;
        auto pruef = versatz(zone, kandidat);
        if (pruef && *pruef == *v && (!frueheste || kandidat < *frueheste))
            frueheste = kandidat;
    }
    return frueheste;
}

int64_t tage_ms(int jahr, unsigned monat, unsigned tag) {
    return duration_cast<milliseconds>(sys_days(year(jahr) / month(monat) / day(tag)).time_since_epoch())
        .count();
}

} // namespace

std::optional<int64_t> ortszeit_in_utc(const std::string& zone_name, int jahr, unsigned monat, unsigned tag,
                                       int64_t sekunde_des_tages) {
    auto zone = zone_laden(zone_name);
    if (!zone || !year_month_day(year(jahr), month(monat), day(tag)).ok())
        return std::nullopt;
    return lokal_zu_utc(*zone, tage_ms(jahr, monat, tag) + sekunde_des_tages * 1000);
}

std::optional<std::string> reset_zeit_lesen(std::string_view text, int64_t jetzt_ms) {
    static const re2::RE2 muster(
        R"((?i)resets?\s+(?:on\s+)?(?:([a-z]{3})[a-z]*\.?\s+(\d{1,2})(?:st|nd|rd|th)?,?\s+(?:at\s+)?)?(\d{1,2})(?::(\d{2}))?\s*([ap]m)\b\s*(?:\(([^)]+)\))?)");
    std::string monat_text, tag_text, stunde_text, minute_text, ampm, zone_text;
    re2::StringPiece eingabe(text.data(), text.size());
    std::array<re2::StringPiece, 7> gruppen;
    if (!muster.Match(eingabe, 0, text.size(), re2::RE2::UNANCHORED, gruppen.data(), 7))
        return std::nullopt;
    auto zone = zone_laden(lib::trimmen_unicode(std::string_view(gruppen[6].data(), gruppen[6].size())));
    if (!zone)
        zone = zone_laden("Europe/Berlin");
    if (!zone)
        return std::nullopt;
    int stunde = std::stoi(std::string(gruppen[3].data(), gruppen[3].size()));
    int minute = gruppen[4].empty() ? 0 : std::stoi(std::string(gruppen[4].data(), gruppen[4].size()));
    bool pm = gruppen[5][0] == 'p' || gruppen[5][0] == 'P';
    if (pm)
        stunde = stunde == 12 ? 12 : stunde + 12;
    else if (stunde == 12)
        stunde = 0;
    if (stunde > 23 || minute >= 60)
        return std::nullopt;
    int64_t sekunde = stunde * 3600LL + minute * 60LL;

    auto v = versatz(*zone, jetzt_ms);
    if (!v)
        return std::nullopt;
    year_month_day heute{floor<days>(sys_time<milliseconds>(milliseconds(jetzt_ms + *v)))};
    int jahr = static_cast<int>(heute.year());
    std::optional<int64_t> ergebnis;
    if (!gruppen[1].empty()) {
        static const char* const MONATE[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};
        std::string m = lib::klein_unicode(std::string_view(gruppen[1].data(), gruppen[1].size()));
        unsigned monat = 0;
        for (unsigned i = 0; i < 12; ++i)
            if (m == MONATE[i])
                monat = i + 1;
        unsigned tag = static_cast<unsigned>(std::stoi(std::string(gruppen[2].data(), gruppen[2].size())));
        if (monat == 0 || !year_month_day(year(jahr), month(monat), day(tag)).ok())
            return std::nullopt;
        ergebnis = lokal_zu_utc(*zone, tage_ms(jahr, monat, tag) + sekunde * 1000);
        if (!ergebnis)
            return std::nullopt;
        if (*ergebnis + 86400000LL < jetzt_ms) {
            if (!year_month_day(year(jahr + 1), month(monat), day(tag)).ok())
                return std::nullopt;
            ergebnis = lokal_zu_utc(*zone, tage_ms(jahr + 1, monat, tag) + sekunde * 1000);
        }
    } else {
        sys_days tag = sys_days(heute);
        ergebnis =
            lokal_zu_utc(*zone, duration_cast<milliseconds>(tag.time_since_epoch()).count() + sekunde * 1000);
        if (ergebnis && *ergebnis <= jetzt_ms)
            ergebnis =
                lokal_zu_utc(*zone, duration_cast<milliseconds>((tag + days(1)).time_since_epoch()).count() +
                                        sekunde * 1000);
    }
    if (!ergebnis)
        return std::nullopt;
    return lib::zeit_text_aus_ms(*ergebnis);
}

std::optional<GrenzBefund> grenze_erkennen(std::string_view code, std::string_view text, int64_t jetzt_ms) {
    if (code == "abo_neu_anmelden")
        return GrenzBefund{std::nullopt, "anmeldung"};
    std::string klein = lib::klein_unicode(text);
    if (enthaelt(klein, "overloaded"))
        return std::nullopt;
    auto reset = reset_zeit_lesen(text, jetzt_ms);
    for (const char* wort : {"weekly limit", "7-day limit", "7 day limit", "seven-day limit",
                             "weekly usage limit", "opus limit"})
        if (enthaelt(klein, wort))
            return GrenzBefund{reset, "7d"};
    for (const char* wort : {"5-hour limit", "5 hour limit", "five-hour limit", "session limit"})
        if (enthaelt(klein, wort))
            return GrenzBefund{reset, "5h"};
    if (code == "grenze_erreicht")
        return GrenzBefund{reset, "5h"};
    for (const char* wort : {"hit your", "rate_limit", "rate limit", "usage limit"})
        if (enthaelt(klein, wort))
            return GrenzBefund{reset, "5h"};
    return std::nullopt;
}

int plan_stufe_bestimmen(const std::optional<std::string>& plan) {
    if (!plan)
        return 2;
    std::string p = lib::klein_unicode(lib::trimmen_unicode(*plan));
    if (p == "x20" || p == "ultra")
        return 0;
    if (p == "x5")
        return 1;
    return 2;
}

std::string eine_stunde_spaeter(int64_t jetzt_ms) {
    return lib::zeit_text_aus_ms(jetzt_ms + 3600000LL);
}

std::optional<std::string> limit_vermerken(db::Datenbank::Sperre& db, const std::string& abo_id,
                                           const GrenzBefund& grenze, int64_t jetzt_ms) {
    std::string jetzt = lib::zeit_text_aus_ms(jetzt_ms);
    std::string fenster = grenze.fenster;
    try {
        if (fenster == "anmeldung") {
            auto& s = db.sql(
                "UPDATE abos SET anmeldung_abgelaufen_at=?1 WHERE id=?2 AND anmeldung_abgelaufen_at IS NULL");
            s.bind(1, jetzt);
            s.bind(2, abo_id);
            s.exec();
            return std::nullopt;
        }
        std::optional<std::string> plan, reset7;
        {
            auto& s = db.sql("SELECT plan, reset_7d_at FROM abos WHERE id=?1");
            s.bind(1, abo_id);
            if (!s.executeStep())
                return std::nullopt;
            plan = db::optional_text(s.getColumn(0));
            reset7 = db::optional_text(s.getColumn(1));
        }
        bool sieben = fenster == "7d" || plan_stufe_bestimmen(plan) == 0;
        std::string reset;
        if (grenze.reset)
            reset = *grenze.reset;
        else if (fenster == "7d")
            reset = reset7 && *reset7 > jetzt ? *reset7 : eine_stunde_spaeter(jetzt_ms);
        else
            reset = lib::zeit_text_aus_ms(jetzt_ms + 900000LL);
        auto& s = db.sql(
            sieben ? "UPDATE abos SET auslastung_7d=100, reset_7d_at=?1, auslastung_at=?2 WHERE id=?3"
                   : "UPDATE abos SET auslastung_5h=100, reset_5h_at=?1, auslastung_at=?2 WHERE id=?3");
        s.bind(1, reset);
        s.bind(2, lib::jetzt_text());
        s.bind(3, abo_id);
        s.exec();
        verwaltung::protokollieren(db.verbindung(), std::nullopt, std::nullopt, "abo_limit_vermerkt", abo_id,
                                   fmt::format("{} bis {}", fenster, reset));
        return reset;
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

} // namespace abo_stufe
