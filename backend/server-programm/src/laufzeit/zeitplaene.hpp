#pragma once
// Schedules (table `zeitplaene`): their next run time, their JSON form and run history, the routes
// that create, list, change, delete and start them, the planner job that fires them, and the
// alarm clock that wakes the owner's Main.
#include "laufzeit/laufzeit.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace laufzeit {

// A parsed five-field cron expression: one flag per allowed value.
struct CronMuster {
    std::vector<bool> minuten = std::vector<bool>(60);
    std::vector<bool> stunden = std::vector<bool>(24);
    std::vector<bool> monatstage = std::vector<bool>(32);
    std::vector<bool> monate = std::vector<bool>(13);
    std::vector<bool> wochentage = std::vector<bool>(8); // 0 and 7 are Sunday
    bool monatstag_stern = false;
    bool wochentag_stern = false;
};

// None for every malformed expression (names, "?", "L", a step of 0, a range out of bounds …).
std::optional<CronMuster> cron_lesen(const std::string& ausdruck);
// Whether the text is exactly a name of the IANA time-zone database (aliases included).
bool zeitzone_bekannt(const std::string& name);
// The next run strictly after `jetzt_ms` (milliseconds since 1970), or none: for an unknown kind,
// an unreadable expression or zone, a one-off time not in the future, no cron match in 366 days.
// `basis_ms` keeps an "alle" schedule on its grid.
std::optional<int64_t> naechste_zeit_berechnen(const std::string& art, const std::string& ausdruck,
                                               const std::string& zeitzone, std::optional<int64_t> basis_ms,
                                               int64_t jetzt_ms);
// Kind, zone, missed-run rule and the first run time; throws 400 with the first failed check.
int64_t zeitplan_pruefen(const std::string& art, const std::string& ausdruck, const std::string& zeitzone,
                         const std::string& verpasst, int64_t jetzt_ms);

extern const char* const ZEITPLAN_SPALTEN;
// One row of ZEITPLAN_SPALTEN as the schedule's JSON object.
nlohmann::json zeitplan_json(SQLite::Statement& zeile);
// Adds `verlauf` (the 20 newest tasks) and `letzter_lauf`; never fails.
nlohmann::json zeitplan_mit_verlauf(SQLite::Database& verbindung, nlohmann::json plan);

// The planner job: turns due schedules into tasks and moves them on.
void faellige_zeitplaene_ausfuehren(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                    int64_t jetzt_ms);

struct WeckerEinstellung {
    bool an = true;
    int64_t abstand_min = 5;
};
WeckerEinstellung wecker_einstellung_lesen(SQLite::Database& verbindung);
// Whether an answer in another chat of the account ended since the last alarm (also on an error).
bool wecker_aktivitaet_seit(SQLite::Database& verbindung, const std::string& konto_id,
                            const std::string& main_chat_id, int64_t letzter_ms);
// The planner job of the alarm clock; true when an alarm task was handed over.
bool wecker_pruefen(ereignisse::ServerZustand& zustand, const Dienste& dienste, int64_t jetzt_ms);

// The schedule and alarm routes under /api/v1/laufzeit/.
void zeitplan_routen(http::Router& r, std::shared_ptr<const Dienste> dienste);
void wecker_routen(http::Router& r, std::shared_ptr<const Dienste> dienste);

} // namespace laufzeit
