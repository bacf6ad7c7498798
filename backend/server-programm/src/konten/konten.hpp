#pragma once
// Accounts: the own-account view and the small reads around it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "engine/engine.hpp"
#include "http/http.hpp"

namespace sitzung {
struct Angemeldet;
}

namespace konten {

std::vector<std::pair<std::string, std::string>> rechte_lesen(SQLite::Database& verbindung,
                                                              const std::string& konto_id);
// Session lifetime in seconds: the account's setting when it reads as 1, 8, 168 or 720 hours (a
// leading sign allowed), else the default days. Never fails; the caller holds the database lock.
int64_t sitzung_stunden_lesen(SQLite::Database& verbindung, const std::string& konto_id,
                              int64_t vorgabe_tage);
std::vector<std::string> limits_aus_lesen(SQLite::Database& verbindung, const std::string& konto_id,
                                          bool hauptnutzer);
// The own-account view; the caller holds the database lock.
nlohmann::json ich_antwort(SQLite::Database& verbindung, const sitzung::Angemeldet& a);
// Gives the account its Main manager with the Main chat when it has none; throws the database
// error. The caller holds the lock, so two requests never both create one.
void main_sicherstellen(SQLite::Database& verbindung, const std::string& konto_id);

http::Antwort ich_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// PATCH /api/v1/ich: display name, language, theme, hidden limit boxes and session length.
http::Antwort ich_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Router router();

// Account routes of their own file.
http::Antwort registrieren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort bestaetigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort passwort_vergessen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// A new confirmation code for an address not yet confirmed (for instance once wrong tries spent the
// first one); answers like the reset request.
http::Antwort bestaetigen_neu(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort passwort_neu(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort passwort_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort aliase_auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort alias_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort alias_entfernen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// One of the eight provider names, exactly as written; nothing otherwise.
std::optional<std::string> anbieter_erkennen(const std::optional<std::string>& text);
// Whether the normalised name is an account's e-mail or a sign-in alias.
bool name_vergeben(SQLite::Database& verbindung, const std::string& norm);
// Stores a new password hash and the change time; sessions are the caller's business.
void passwort_speichern(SQLite::Database& verbindung, const std::string& konto_id, const std::string& hash);

// The direct engine mode's permission: the owner, or an unlocked account holding "engine.dev".
inline bool direkt_modus_erlaubt(SQLite::Database& verbindung, const std::string& konto_id) {
    return direkt_modus::erlaubt(verbindung, konto_id);
}

// Staff or main user: "SELECT rolle='staff' OR hauptnutzer=1"; false on any error or a missing row.
bool staff_oder_hauptnutzer(db::Datenbank::Sperre& db, const std::string& konto_id);

} // namespace konten

// E-mail addresses of accounts.
#include "konten/email.hpp"
#include "konten/post.hpp"
