#pragma once
// Administration console: the audit log, account rights, safe names, pool tiers, staff tokens and the
// console's routes under /api/v1/verwaltung/.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"

namespace http {
struct Anfrage;
class Router;
} // namespace http
namespace ereignisse {
class ServerZustand;
}

namespace verwaltung {

// One row of the audit table `protokoll`. The target is masked first; a database failure is
// dropped, so writing the log never fails the caller.
void protokollieren(SQLite::Database& verbindung, const std::optional<std::string>& konto_id,
                    const std::optional<std::string>& wer, std::string_view aktion,
                    const std::optional<std::string>& ziel, const std::optional<std::string>& ip);

// A name for folders and setting keys: ASCII letters, digits, "_" and "-" only, at most 64 of
// them; "lauf" when nothing is left.
std::string sicherer_name(std::string_view name);

// Whether the account holds the right for that target or in general (target "").
bool hat_recht(SQLite::Database& verbindung, const std::string& konto_id, const std::string& recht,
               const std::string& ziel);

// A tier of pool allowances: its share of one full Max-x5 window per 5 hours (0: no 5-hour
// window) and per 7 days, in percent.
struct PoolStufe {
    std::string kennung;
    std::string name;
    int64_t h5 = 0;
    int64_t d7 = 0;
};
// The tiers free, pro, x5 and ultra; "pool.stufen_anteil" ({"pro": [h5, d7], ...}) replaces the
// built-in values of a tier it holds as a pair of whole numbers. Never fails.
std::vector<PoolStufe> pool_stufen_lesen(SQLite::Database& verbindung);
// {"stufen": [{"kennung", "name", "h5", "d7"}, ...]} of the tiers above.
nlohmann::json stufen_antwort(SQLite::Database& verbindung);

// Whether an audit action is one the log shows by default (failures, locks, rights, tokens ...).
bool auffaellig(std::string_view aktion);

// The rights the console gives and withdraws.
bool recht_bekannt(std::string_view recht);

// The account a console route acts on: its role and main-user flag, or 404 nicht_gefunden.
std::pair<std::string, bool> ziel_konto(SQLite::Database& verbindung, const std::string& konto_id);

// Who calls a console route.
struct Anrufer {
    std::string id;
    std::string rolle;
    bool hauptnutzer = false;
    std::string sprache;
};

// What the console needs of the folders above it; `programm` fills it.
struct Dienste {
    // The session check; throws its lib::Fehler (401 and its siblings).
    std::function<Anrufer(const http::Anfrage&, ereignisse::ServerZustand&)> anmelden;
    // "claude", "xai", then the other pooled providers.
    std::function<std::vector<std::string>(db::Datenbank::Sperre&)> pool_anbieter;
    // The account's allowance for one provider's pool with its use; throws lib::Fehler 500.
    std::function<nlohmann::json(db::Datenbank::Sperre&, const std::string& konto_id,
                                 const std::string& anbieter)>
        freigabe;
    // Whether the account may use the pool at all; never fails.
    std::function<bool(db::Datenbank::Sperre&, const std::string& konto_id)> pool_zugang;
    // Load of one provider's pooled subscriptions of all accounts; throws lib::Fehler 500.
    std::function<nlohmann::json(db::Datenbank::Sperre&, const std::string& anbieter)> auslastung;
    // The account's pool use without a subscription of its own; throws the database's error.
    std::function<void(db::Datenbank::Sperre&, const std::string& konto_id, bool an)> pool_ohne_einbringen;
    // Queues a mail in the outbox; `code` is the one-time code the text carries.
    std::function<void(SQLite::Database&, const std::string& an, const std::string& betreff,
                       const std::string& text, const std::optional<std::string>& code)>
        mail_einreihen;
};

// Every route of the console.
http::Router router(Dienste dienste);

} // namespace verwaltung

// Staff tokens of the command line.
#include "verwaltung/staff.hpp"
