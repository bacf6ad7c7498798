#pragma once
// The decision book of an agent (table `entscheidungen`).
#include <optional>
#include <string>

#include "db/db.hpp"

namespace entscheidungen {

// The new entry's id, or the reason why nothing was written.
struct Eingetragen {
    std::optional<std::string> id;
    std::string fehler;
};

// Records an entry with status 'gilt' in the agent's book; secrets in the text are masked and an
// entry from "owner" (any case) is marked as the owner's. An empty text is refused. The caller
// holds the lock.
Eingetragen eintragen(db::Datenbank::Sperre& db, const std::string& agent_id, const std::string& von,
                      const std::string& an, const std::string& text);

} // namespace entscheidungen
