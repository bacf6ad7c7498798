// The next run time of a schedule: one-off, daily, every N minutes and cron, in an IANA time zone.
#include "laufzeit/zeitplaene.hpp"

#include "lib/lib.hpp"

#include <date/tz.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <unordered_set>

namespace laufzeit {

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using Zeitpunkt = date::sys_time<milliseconds>;

// The zone and link names of the system's tz data. The library would also find files such as
// "localtime" in the zone folder; only names of the database itself count.
const std::unordered_set<std::string>* zonennamen() {
    static const auto namen = []() -> std::unordered_set<std::string>* {
        std::ifstream ein("/usr/share/zoneinfo/tzdata.zi");
        if (!ein)
            return nullptr;
        auto* menge = new std::unordered_set<std::string>();
        std::string zeile;
        while (std::getline(ein, zeile)) {
            std::istringstream w(zeile);
            std::string art, a, b;
            w >> art >> a >> b;
            if (art == "Z")
                menge->insert(a);
            else if (art == "L")
                menge->insert(b);
        }
        return menge;
    }();
    return namen;
}

const date::time_zone* zone_finden(const std::string& name) {
    if (name.empty())
        return nullptr;
    if (const auto* namen = zonennamen(); namen ? !namen->contains(name) : name == "localtime")
        return nullptr;
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The instant of a local wall time: the earlier one when the hour repeats, none when it is skipped.
std::optional<Zeitpunkt> wandzeit_zu_zeitpunkt(const date::time_zone& zone, date::local_seconds wand) {
    const date::local_info info = zone.get_info(wand);
    if (info.result == date::local_info::nonexistent)
        return std::nullopt;
    return Zeitpunkt(date::sys_seconds(wand.time_since_epoch() - info.first.offset));
}

std::optional<uint64_t> vorzeichenlos(std::string_view t) {
    return lib::dezimal_lesen(t);
}

// A signed decimal: optional "+" or "-", digits only, within 64 bits.
std::optional<int64_t> mit_vorzeichen(std::string_view t) {
    bool minus = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        minus = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t.front() == '+' || t.front() == '-')
        return std::nullopt;
    uint64_t betrag = 0;
    const auto [ende, fehler] = std::from_chars(t.data(), t.data() + t.size(), betrag);
    if (fehler != std::errc() || ende != t.data() + t.size())
        return std::nullopt;
    if (!minus && betrag > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    if (minus && betrag > static_cast<uint64_t>(INT64_MAX) + 1)
        return std::nullopt;
    return minus ? static_cast<int64_t>(0 - betrag) : static_cast<int64_t>(betrag);
}

std::optional<Zeitpunkt> einmal(const date::time_zone& zone, const std::string& ausdruck, Zeitpunkt jetzt) {
    std::istringstream ein(lib::trimmen_unicode(ausdruck));
    date::local_time<minutes> wand;
    ein >> date::parse("%Y-%m-%dT%H:%M", wand);
    if (ein.fail() || ein.peek() != std::char_traits<char>::eof())
        return std::nullopt;
    const auto zeit = wandzeit_zu_zeitpunkt(zone, date::local_seconds(wand.time_since_epoch()));
    if (!zeit || *zeit <= jetzt)
        return std::nullopt;
    return zeit;
}

std::optional<Zeitpunkt> taeglich(const date::time_zone& zone, const std::string& ausdruck, Zeitpunkt jetzt) {
    const std::string t = lib::trimmen_unicode(ausdruck);
    const size_t doppelpunkt = t.find(':');
    if (doppelpunkt == std::string::npos)
        return std::nullopt;
    const auto stunde = vorzeichenlos(std::string_view(t).substr(0, doppelpunkt));
    const auto minute = vorzeichenlos(std::string_view(t).substr(doppelpunkt + 1));
    if (!stunde || !minute || *stunde > 23 || *minute > 59)
        return std::nullopt;
    const auto jetzt_s = date::floor<seconds>(jetzt);
    const auto ortszeit = date::local_seconds(jetzt_s.time_since_epoch() + zone.get_info(jetzt_s).offset);
    const auto tag = date::floor<date::days>(ortszeit);
    for (int i = 0; i < 3; ++i) {
        const date::local_seconds wand = tag + date::days(i) + std::chrono::hours(*stunde) + minutes(*minute);
        if (const auto zeit = wandzeit_zu_zeitpunkt(zone, wand); zeit && *zeit > jetzt)
            return zeit;
    }
    return std::nullopt;
}

std::optional<Zeitpunkt> alle(const std::string& ausdruck, std::optional<Zeitpunkt> basis, Zeitpunkt jetzt) {
    const auto n = mit_vorzeichen(lib::trimmen_unicode(ausdruck));
    if (!n || *n < 1 || *n > 44640)
        return std::nullopt;
    const Zeitpunkt start = basis.value_or(jetzt);
    if (start > jetzt)
        return start;
    const int64_t abstand_s = date::floor<seconds>(jetzt - start).count();
    const int64_t k = abstand_s / (60 * *n) + 1;
    return start + minutes(k * *n);
}

// Splits at runs of Unicode white space.
std::vector<std::string_view> felder_teilen(std::string_view text) {
    std::vector<std::string_view> felder;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto laenge = static_cast<int32_t>(text.size());
    int32_t i = 0;
    int32_t anfang = -1;
    while (i < laenge) {
        const int32_t vor = i;
        UChar32 c;
        U8_NEXT(s, i, laenge, c);
        const bool leer = c >= 0 && u_isUWhiteSpace(c);
        if (leer && anfang >= 0) {
            felder.push_back(text.substr(static_cast<size_t>(anfang), static_cast<size_t>(vor - anfang)));
            anfang = -1;
        } else if (!leer && anfang < 0) {
            anfang = vor;
        }
    }
    if (anfang >= 0)
        felder.push_back(text.substr(static_cast<size_t>(anfang)));
    return felder;
}

bool feld_lesen(std::string_view feld, int klein, int gross, std::vector<bool>& menge) {
    size_t pos = 0;
    for (;;) {
        const size_t komma = feld.find(',', pos);
        const std::string_view eintrag =
            feld.substr(pos, komma == std::string_view::npos ? std::string_view::npos : komma - pos);
        if (eintrag.empty())
            return false;
        std::string_view bereich = eintrag;
        uint64_t schritt = 1;
        bool mit_schritt = false;
        if (const size_t strich = eintrag.find('/'); strich != std::string_view::npos) {
            const auto s = vorzeichenlos(eintrag.substr(strich + 1));
            if (!s || *s == 0)
                return false;
            schritt = *s;
            mit_schritt = true;
            bereich = eintrag.substr(0, strich);
        }
        uint64_t von = 0, bis = 0;
        if (bereich == "*") {
            von = static_cast<uint64_t>(klein);
            bis = static_cast<uint64_t>(gross);
        } else if (const size_t minus = bereich.find('-'); minus != std::string_view::npos) {
            const auto a = vorzeichenlos(bereich.substr(0, minus));
            const auto b = vorzeichenlos(bereich.substr(minus + 1));
            if (!a || !b)
                return false;
            von = *a;
            bis = *b;
        } else {
            const auto a = vorzeichenlos(bereich);
            if (!a)
                return false;
            von = *a;
            bis = mit_schritt ? static_cast<uint64_t>(gross) : *a;
        }
        if (von < static_cast<uint64_t>(klein) || bis > static_cast<uint64_t>(gross) || bis < von)
            return false;
        for (uint64_t w = von; w <= bis; w += schritt) {
            menge[w] = true;
            if (bis - w < schritt)
                break;
        }
        if (komma == std::string_view::npos)
            return true;
        pos = komma + 1;
    }
}

std::optional<Zeitpunkt> cron(const date::time_zone& zone, const std::string& ausdruck, Zeitpunkt jetzt) {
    const auto muster = cron_lesen(ausdruck);
    if (!muster)
        return std::nullopt;
    auto kandidat = date::floor<minutes>(jetzt) + minutes(1);
    // The offset holds for a whole period of the zone: look it up again only when it ends.
    date::sys_info info = zone.get_info(kandidat);
    for (int i = 0; i < 527040; ++i, kandidat += minutes(1)) {
        if (kandidat >= info.end || kandidat < info.begin)
            info = zone.get_info(kandidat);
        const date::local_time<minutes> ort(kandidat.time_since_epoch() + date::floor<minutes>(info.offset));
        const auto tag = date::floor<date::days>(ort);
        const date::hh_mm_ss<minutes> uhrzeit(ort - tag);
        const auto minute = uhrzeit.minutes().count();
        const auto stunde = uhrzeit.hours().count();
        if (!muster->minuten[static_cast<size_t>(minute)] || !muster->stunden[static_cast<size_t>(stunde)])
            continue;
        const date::year_month_day datum(tag);
        if (!muster->monate[static_cast<unsigned>(datum.month())])
            continue;
        const bool tag_ok = muster->monatstage[static_cast<unsigned>(datum.day())];
        const bool wochentag_ok = muster->wochentage[date::weekday(tag).c_encoding()];
        const bool passt = (muster->monatstag_stern || muster->wochentag_stern) ? (tag_ok && wochentag_ok)
                                                                                : (tag_ok || wochentag_ok);
        if (passt)
            return Zeitpunkt(kandidat);
    }
    return std::nullopt;
}

} // namespace

std::optional<CronMuster> cron_lesen(const std::string& ausdruck) {
    const auto felder = felder_teilen(ausdruck);
    if (felder.size() != 5)
        return std::nullopt;
    CronMuster m;
    if (!feld_lesen(felder[0], 0, 59, m.minuten) || !feld_lesen(felder[1], 0, 23, m.stunden) ||
        !feld_lesen(felder[2], 1, 31, m.monatstage) || !feld_lesen(felder[3], 1, 12, m.monate) ||
        !feld_lesen(felder[4], 0, 7, m.wochentage))
        return std::nullopt;
    if (m.wochentage[7])
        m.wochentage[0] = true;
    m.monatstag_stern = felder[2] == "*";
    m.wochentag_stern = felder[4] == "*";
    return m;
}

bool zeitzone_bekannt(const std::string& name) {
    return zone_finden(name) != nullptr;
}

std::optional<int64_t> naechste_zeit_berechnen(const std::string& art, const std::string& ausdruck,
                                               const std::string& zeitzone, std::optional<int64_t> basis_ms,
                                               int64_t jetzt_ms) {
    const date::time_zone* zone = zone_finden(zeitzone);
    if (!zone)
        return std::nullopt;
    const Zeitpunkt jetzt{milliseconds(jetzt_ms)};
    std::optional<Zeitpunkt> ergebnis;
    if (art == "einmal")
        ergebnis = einmal(*zone, ausdruck, jetzt);
    else if (art == "taeglich")
        ergebnis = taeglich(*zone, ausdruck, jetzt);
    else if (art == "alle")
        ergebnis = alle(
            ausdruck, basis_ms ? std::optional<Zeitpunkt>(Zeitpunkt{milliseconds(*basis_ms)}) : std::nullopt,
            jetzt);
    else if (art == "cron")
        ergebnis = cron(*zone, ausdruck, jetzt);
    if (!ergebnis)
        return std::nullopt;
    return ergebnis->time_since_epoch().count();
}

} // namespace laufzeit
