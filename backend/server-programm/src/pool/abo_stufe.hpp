#pragma once
// Usage limits of provider subscriptions: reading a provider's failure as a limit of the 5-hour or
// 7-day window or as a run-out sign-in, the reset time it names, marking the subscription, and the
// plan tiers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"

namespace abo_stufe {

struct GrenzBefund {
    std::optional<std::string> reset; // RFC 3339 UTC with milliseconds
    const char* fenster = "5h";       // "5h", "7d" or "anmeldung"
};
using AboGrenze = GrenzBefund;

// The limit a failed call ran into, from its failure code and the provider's text; nothing when the
// failure is no usage limit of the subscription. Pure.
std::optional<GrenzBefund> grenze_erkennen(std::string_view code, std::string_view text, int64_t jetzt_ms);
// The next instant a "resets 3:30pm (Europe/Berlin)" phrase names, as RFC 3339 UTC; nothing when
// the text holds none or it cannot be read completely. An unknown zone counts as Europe/Berlin.
std::optional<std::string> reset_zeit_lesen(std::string_view text, int64_t jetzt_ms);
inline std::optional<std::string> reset_lesen(std::string_view text, int64_t jetzt_ms) {
    return reset_zeit_lesen(text, jetzt_ms);
}
// A local date and second of the day in a zone as milliseconds since 1970 (UTC): the earlier
// instant when the local time occurs twice, nothing when it does not exist or the zone is unknown.
std::optional<int64_t> ortszeit_in_utc(const std::string& zone, int jahr, unsigned monat, unsigned tag,
                                       int64_t sekunde_des_tages);
// 0 for "x20" and "ultra", 1 for "x5", 2 for anything else (trimmed, case ignored).
int plan_stufe_bestimmen(const std::optional<std::string>& plan);
// Marks the window as full until its reset (or the sign-in as run out) and writes the audit row;
// the reset time written, or nothing. Never fails.
std::optional<std::string> limit_vermerken(db::Datenbank::Sperre& db, const std::string& abo_id,
                                           const GrenzBefund& grenze, int64_t jetzt_ms);
std::string eine_stunde_spaeter(int64_t jetzt_ms);

} // namespace abo_stufe

// The relay and the token renewal read limits with the same rules.
namespace api_abo {
using abo_stufe::GrenzBefund;
using abo_stufe::grenze_erkennen;
} // namespace api_abo

namespace oauth {
inline std::optional<abo_stufe::GrenzBefund> limit_erkennen(std::string_view code, std::string_view text,
                                                            int64_t jetzt_ms) {
    return abo_stufe::grenze_erkennen(code, text, jetzt_ms);
}
} // namespace oauth
