#pragma once
// Passkeys: the request records of the passkey routes and the two reads of `passkeys`.
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json_fwd.hpp>

#include "zugang/anmeldung.hpp"

namespace passkey {

// Finishing the registration of a new passkey.
struct Neu {
    std::string id;
    std::string client_data_json;
    std::string attestation_object;
    std::optional<std::string> name;
};

// Finishing a sign-in with a passkey.
struct Beweis {
    std::string id;
    std::string client_data_json;
    std::string authenticator_data;
    std::string signature;
    anmeldung::GeraetAngabe geraet;
};

// Read from a parsed JSON body; throw lib::TextFehler 422 naming the field.
Neu neu_lesen(const nlohmann::json& koerper);
Beweis beweis_lesen(const nlohmann::json& koerper);

// The account's passkeys, oldest first: id, name, erstellt_at, zuletzt_at (null when never used).
nlohmann::json liste_lesen(SQLite::Database& verbindung, const std::string& konto_id);
// The ids a new passkey must not duplicate.
std::vector<std::string> ids_lesen(SQLite::Database& verbindung, const std::string& konto_id);

// The six passkey routes; the sign-in ends in the common sign-in completion.
http::Router routen(anmeldung::Kontoansicht ansicht);

} // namespace passkey
