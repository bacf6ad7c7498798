#pragma once
// The keeper of the decision books: the planner's upkeep job and the care run of one agent, which
// hands the agent's new events to a small hosted model and applies its answer.
#include <cstdint>
#include <optional>
#include <string>

#include "db/db.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace entscheidungen {

// The planner job: the hourly clean-up of every book and of old events, then one detached care run
// for each agent with unprocessed events (one per agent, at most four at once). Never waits for a
// model and never fails.
void pflege_anstossen(ereignisse::ServerZustand& zustand);
// The care run of one agent; the agent leaves the set of running care on every way out.
void pflegen(ereignisse::ServerZustand zustand, std::string agent_id);
// Care runs under way in this process.
size_t laufende_pflegen();
// Cleans up every agent's book; the sum of the counts. The caller holds the lock.
size_t alle_aufraeumen(db::Datenbank::Sperre& db, int64_t jetzt_ms);

struct PflegerModellAntwort {
    std::string text;
    int64_t tokens_ein = 0, tokens_aus = 0;
    std::optional<std::string> fehler;
};
// One model call of the keeper for the account; never under the database lock.
PflegerModellAntwort pfleger_modell_fragen(const ereignisse::ServerZustand& zustand,
                                           const std::string& konto_id, const std::string& system,
                                           const std::string& eingabe);
// Books one care run in `pfleger_stand`; a failed one puts the next try 240 s further off.
void pfleger_stand_buchen(const ereignisse::ServerZustand& zustand, const std::string& agent_id,
                          int64_t tokens_ein, int64_t tokens_aus, bool fehlgeschlagen);

} // namespace entscheidungen
