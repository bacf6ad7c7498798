#pragma once
// Project access grants: one project of an account may reach another project's folder for up to 24
// hours, read-only or writable. The operations answer with texts for the agent tools.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "http/http.hpp"

namespace zugriff {

struct ZugriffFreigabe {
    std::string id, auf_projekt, name, ordner, recht;
    int64_t bis_at = 0;
};

// Result text of an operation; `ok` tells success from failure.
struct Ergebnis {
    bool ok = false;
    std::string text;
};

struct Projekt {
    std::string id, name;
};
// By id or by name (ASCII case ignored, blanks at the ends removed).
std::variant<Projekt, std::string> projekt_finden(SQLite::Database& verbindung, const std::string& konto_id,
                                                  const std::string& angabe);
Ergebnis freigabe_erteilen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& von,
                           const std::string& auf, const std::string& recht, int64_t stunden,
                           int64_t jetzt_sekunden);
Ergebnis freigabe_entziehen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& von,
                            const std::string& auf);
// The active grants of the receiving project, soonest end first; empty on any failure.
std::vector<ZugriffFreigabe> aktive_freigaben(SQLite::Database& verbindung, const std::string& konto_id,
                                              const std::string& von_projekt, int64_t jetzt_sekunden);
// One list entry: id, auf_projekt, name, recht, bis_at and bis (RFC 3339 with +00:00, or null).
nlohmann::json freigabe_json(const ZugriffFreigabe& freigabe);

http::Router routen();

} // namespace zugriff
