#pragma once
// Task runner. So far only the planner lease helpers that the stop path needs.
#include <string>

#include <SQLiteCpp/Database.h>

#include "db/db.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace laufzeit {

// "<pid>-<8 hex digits>", built once per process.
const std::string& besitzer_bilden();
// Hands the lease back when this owner holds it; errors are dropped.
void leader_freigeben(SQLite::Database& verbindung, const std::string& name, const std::string& besitzer);

// True only for the owner: role "staff" and main user; false also on a missing row or an error.
bool ist_owner(SQLite::Database& verbindung, const std::string& konto_id);

// The emergency stop: the setting "laufzeit.not_aus" is "1" or the account's own switch is on.
// Errors read as off.
bool not_aus_aktiv(SQLite::Database& verbindung, const std::string& konto_id);

// Stores the text and thinking gathered so far in an answer that is still running, as
// "abgebrochen" (a failure text stored before stays, else the reason). False when the answer had
// ended already. Database errors propagate.
bool teilantwort_speichern(db::Datenbank::Sperre& db, const std::string& nachricht_id,
                           const std::string& text, const std::string& denken, const std::string& grund);

// Ends the chat's running answer: takes it out of the registry, aborts its task, stores the text
// so far as "abgebrochen" (a failure text stored before stays, else the reason), stops the tasks
// bound to it and sends the end part on its live channel. False when nothing ran.
bool antwort_abbrechen(ereignisse::ServerZustand& zustand, const std::string& chat_id,
                       const std::string& grund);

} // namespace laufzeit
#include "laufzeit/lauf_extern.hpp"
