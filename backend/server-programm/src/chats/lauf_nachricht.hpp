#pragma once
// Messages that wait in `lauf_nachschub` for the next run of their chat, and their hand-over into
// the follow-up queue of a run that is about to start.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"

namespace lauf_nachricht {

// Moves the chat's waiting rows (those for no task, for this task, or for a collected task) into
// the queue in creation order and marks them delivered. Gives the number of rows taken; 0 when
// there were none or the query failed. The caller holds the database lock.
uint64_t wartende_einreihen(db::Datenbank::Sperre& db, const std::string& chat_id,
                            const std::optional<std::string>& aufgabe_id, Nachschubschlange& schlange);

} // namespace lauf_nachricht
