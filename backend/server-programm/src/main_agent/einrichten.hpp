#pragma once
// The Main manager of every account: which agent it is, its two built-in mission texts, its
// creation and the once-only steps that keep the texts current.
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

namespace main_agent {

// The mission text of every account's Main but the owner's.
extern const std::string_view AUFTRAG_KONTO;
// Any earlier version of that text begins with these 39 bytes.
inline constexpr std::string_view AUFTRAG_KONTO_ANFANG = "Du bist Main, der Manager dieses Kontos";
// The mission text of the owner's Main.
const std::string& auftrag_owner();

// Whether the text names something only the owner's own installation has (its user and machine
// names, private paths, the words "des Owners"); such a text is never kept for another account.
bool enthaelt_owner_kennung(std::string_view text);

// The rolle 'staff' and hauptnutzer 1 account; the oldest when there are several.
bool ist_owner_konto(SQLite::Database& verbindung, const std::string& konto_id);

// Whether the account has an agent named "Main" without project.
bool main_vorhanden(SQLite::Database& verbindung, const std::string& konto_id);

// Inserts the Main's chat and then the Main itself (its chat id is a foreign key), without a
// transaction; throws the database error.
void main_anlegen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& auftrag);

// The set-up at every database open: parents of the project managers, the once-only renewal of
// the other accounts' texts, the owner's Main and its text. Throws the first database error.
void einrichten(SQLite::Database& verbindung);

} // namespace main_agent

namespace agenten_auftrag {

// The once-only renewal of the owner's project-manager texts: true when it ran now, false when
// its marker was there already. Throws the database error before the marker is written.
bool erneuern(SQLite::Database& verbindung);

} // namespace agenten_auftrag
