#pragma once
// The usage poll: every few minutes a one-token call on each Claude subscription whose usage
// windows are older than five minutes, so the pool sees fresh figures also for idle ones.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "modelle/modelle.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace abo_takt {

// What the poll needs of the chat layer above it; the program fills it at the start.
struct Dienste {
    // The access of a model call on the subscription; throws lib::Fehler when unreadable.
    std::function<modelle::ModellZugang(const ereignisse::ServerZustand&, db::Datenbank::Sperre&,
                                        const std::string& abo_id)>
        zugang_lesen;
    // Records the outcome code of a call on the subscription ("abo_neu_anmelden" marks the sign-in).
    std::function<void(const ereignisse::ServerZustand&, db::Datenbank::Sperre&, const std::string& abo_id,
                       const std::string& code)>
        zustand_melden;
    // Stores the last usage windows and limits a call reported.
    std::function<void(db::Datenbank::Sperre&, const std::string& abo_id,
                       const std::optional<modelle::ereignis::Auslastung>&,
                       const std::optional<nlohmann::json>&)>
        auslastung_speichern;
};

// Runs the call with a stop token that fires once `frist` has passed; whether it did.
bool mit_frist(std::chrono::milliseconds frist, const std::function<void(std::stop_token)>& aufruf);

// "abos.abfrage_minuten": 0 to 1440, 5 when unset or unreadable.
uint32_t abfrage_minuten(db::Datenbank::Sperre& db);
// (subscription, account) of the active signed-in Claude subscriptions with stored access whose
// windows were not stored in the last 300 s, by id.
std::vector<std::pair<std::string, std::string>> faellige_abos(db::Datenbank::Sperre& db, int64_t jetzt_ms);
// One pass over the due subscriptions, one after the other, each call bounded by `frist`.
void durchgang(const ereignisse::ServerZustand& zustand, const Dienste& dienste,
               std::chrono::milliseconds frist = std::chrono::seconds(60));
// Starts the loop on a thread of its own; it runs until the process ends.
void abfrage_schleife_starten(const ereignisse::ServerZustand& zustand, Dienste dienste);

} // namespace abo_takt
