#pragma once
// Who calls: the account record, the credential of a request and the session check that every
// handler of a signed-in caller runs first.
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"

namespace sitzung {

// View of one row of `konten`; holds no secret.
struct Konto {
    std::string id;
    std::string email;
    std::string anzeigename;
    std::string rolle;
    bool hauptnutzer = false;
    bool zweifaktor = false;
    std::string sprache;
    std::string thema; // "hell" or "dunkel"
};

nlohmann::json konto_json(const Konto& konto);

struct Angemeldet {
    Konto konto;
    std::string sitzung_id; // "programm:<id>" for a program token
    std::string geraet_id;  // empty for a program token
    // When the session or program token stops being valid (RFC 3339); none: it does not expire.
    std::optional<std::string> ablauf_at;
};

struct Zugang {
    std::string token;
    bool aus_cookie = false;
};

std::optional<Zugang> token_aus_anfrage(const http::Kopfzeilen& kopfzeilen);
lib::Fehler fehler_nicht_angemeldet();

// nullopt when there is no row; a database failure throws.
std::optional<Konto> konto_laden(SQLite::Database& verbindung, const std::string& konto_id);
// The same with the statement cache of the held lock.
std::optional<Konto> konto_laden(db::Datenbank::Sperre& sperre, const std::string& konto_id);

struct SitzungZeile {
    std::string id, konto_id, geraet_id;
    std::optional<std::string> gesperrt_at, zuletzt_at;
    std::string ablauf_at;
};
std::optional<SitzungZeile> sitzung_suchen(db::Datenbank::Sperre& sperre, const std::string& token_hash,
                                           const std::string& jetzt);

struct ProgrammTokenZeile {
    std::string id, konto_id, bereich;
    std::optional<std::string> gesperrt_at, laeuft_ab_at, zuletzt_at;
};
std::optional<ProgrammTokenZeile> programm_token_suchen(db::Datenbank::Sperre& sperre,
                                                        const std::string& token_hash);

// The unlocked account of that e-mail (ASCII case ignored) with its most recently used device.
std::optional<std::pair<std::string, std::string>> pruef_konto_suchen(SQLite::Database& verbindung,
                                                                      const std::string& email);

// The session check; throws lib::Fehler when the caller is not accepted.
Angemeldet sitzung_pruefen(const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// The session check plus the role "staff".
Angemeldet staff_pruefen(const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

} // namespace sitzung
