#pragma once
// Project sync between the devices of one account: each local install sends its projects' basic
// data and folder trees (never file contents) to its cloud server and takes over the projects of
// the account's other devices.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>

#include "http/http.hpp"

namespace ereignisse {
struct ServerKonfig;
struct ServerZustand;
} // namespace ereignisse

namespace projekt_abgleich {

// The folder of a project: its own local path when one is set, else the account's work folder
// joined with `ordner`.
std::filesystem::path projektordner(const ereignisse::ServerKonfig& konfig, const std::string& konto_id,
                                    const std::string& ordner, const std::optional<std::string>& lokal_pfad);
// Folders and files below the folder (relative paths, sizes, SHA-256), sorted by path; links and
// build or tool folders are left out. Never fails.
nlohmann::json baum_lesen(const std::filesystem::path& ordner);

// A project's record without its tree, and the folder its tree is read from.
struct Satz {
    nlohmann::json satz; // {"grunddaten", "id"}
    std::filesystem::path ordner;
};
// The account's projects with their agents; throws the database error.
std::vector<Satz> saetze_lesen(SQLite::Database& v, const ereignisse::ServerKonfig& konfig,
                               const std::string& konto_id);
// The records with their trees, all in one go; throws the database error.
nlohmann::json projekte_sammeln(SQLite::Database& v, const ereignisse::ServerKonfig& konfig,
                                const std::string& konto_id);

// The installation's device id (24 hex digits), made and stored on first use.
std::string geraet_kennung(SQLite::Database& v);
// COMPUTERNAME, else HOSTNAME, else the system's host name.
std::string geraet_name();
// Takes over the records of other devices: the project row when missing, its folders, and the list
// of their files missing here. Throws the database error.
nlohmann::json fremde_uebernehmen(SQLite::Database& v, const ereignisse::ServerKonfig& konfig,
                                  const std::string& konto_id, const std::string& eigenes_geraet,
                                  const nlohmann::json& saetze);

// One run for the account; failures go to standard error as "projekt-abgleich: {}".
void abgleichen(ereignisse::ServerZustand& zustand, const std::string& konto_id);
// Starts a run in the background on a local install with a cloud address, unless the account's
// previous run is still going. Returns at once.
void anstossen(ereignisse::ServerZustand& zustand, const std::string& konto_id);

// The stored shape of one tree entry.
nlohmann::json baum_eintrag_kuerzen(const nlohmann::json& eintrag);
// PUT and GET /api/v1/projekt-abgleich (cloud only), GET /api/v1/projekt-abgleich/fremd.
http::Router router();

} // namespace projekt_abgleich
