#pragma once
// The decision book of an agent (table `entscheidungen`).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

struct Entscheidung {
    int64_t rowid = 0;
    std::string id, ts, von, an, schritte, text, status;
    bool owner = false;
};

// The agent's newest n entries of status "wichtig", filled up with the newest of status "gilt";
// the most recently recorded first. A failing query contributes nothing. The caller holds the lock.
std::vector<Entscheidung> buch_lesen(db::Datenbank::Sperre& db, const std::string& agent_id, size_t n);
// "- {local time} · von {} · an {}[ · steps][ · WICHTIG] · {text}"
std::string eintrag_zeile(const Entscheidung& e);
// The lines of the agent's book (at most 40), joined by line feeds. The caller holds the lock.
std::string buch_zeilen(db::Datenbank::Sperre& db, const std::string& agent_id);
// "# Stand {label}" with the open, running and (last seven days') done entries of the key's project
// status, at most 36 together; empty without a row or entries. The caller holds the lock.
std::string stand_text(db::Datenbank::Sperre& db, const std::string& schluessel,
                       const std::string& bezeichnung);

} // namespace entscheidungen
