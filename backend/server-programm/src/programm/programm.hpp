#pragma once
// The server program's entry: configuration, server start and the command line.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace db {
class Datenbank;
}

namespace programm {

// Start configuration; built once, then read by reference from the shared state.
struct ServerKonfig {
    std::string art = "cloud";                          // "lokal" or "cloud"
    std::optional<std::filesystem::path> oberflaeche;   // web front end folder
    std::optional<std::filesystem::path> design;        // folder served under /design-tokens
    std::optional<std::string> eigene_adresse;          // base address for programs on this machine
    std::optional<std::filesystem::path> arbeit;
    std::optional<std::filesystem::path> workspace;
    std::optional<std::filesystem::path> updates;
    std::optional<std::filesystem::path> belege;
    std::optional<std::filesystem::path> abnahmen;
    std::optional<std::filesystem::path> artefakte;
    std::optional<std::string> cookie_domain;
    std::optional<std::string> cloud;
    uint64_t sitzung_tage = 30;
    bool https = false;
};

// One environment variable; unset, empty or not valid UTF-8 count as absent.
std::optional<std::string> umgebung_lesen(const char* name);
ServerKonfig konfig_vorgabe();
std::string datenbank_pfad_vorgabe();
std::filesystem::path artefakte_ordner(const std::string& datenbank_pfad);
std::string update_schluessel_pfad();
// The folder of the database file; the bare relative name when the path has no parent.
std::filesystem::path datenbank_ordner(const std::string& datenbank_pfad);

// Configuration of a server start from the ZELTA_ variables (also creates the database folder).
struct StartWerte {
    std::string adresse;
    std::string datenbank;
    ServerKonfig konfig;
};
StartWerte start_werte_lesen();

// The --server entry: runs hauptprogramm and returns its exit code.
int server_starten(const std::vector<std::string>& argumente);
// Without a command word the server starts; otherwise the command runs. Returns the exit code.
int hauptprogramm(const std::vector<std::string>& argumente);

// The shared command-line routines.
std::optional<std::string> arg_wert(const std::vector<std::string>& argumente, std::string_view name);
std::optional<std::string> cloud_adresse(std::string_view art, const std::optional<std::string>& zelta_cloud);

// The built-in address of the maker's cloud server, used by a local installation when
// ZELTA_CLOUD is not set.
inline constexpr const char* CLOUD_VORGABE = "https://cloud.zelta-os.de";

bool enthaelt_owner_kennung(std::string_view text);

// Output renderers of the command line.
std::string zeilen_verbinden(const std::vector<std::string>& zeilen);
// JSON text indented with two blanks per level.
std::string json_schoen(const nlohmann::json& wert);
// One line per owner question: id · ts · manager · text [erledigt].
std::string owner_fragen_zeilen(const nlohmann::json& fragen);
// One compact JSON line per list item.
std::string listen_zeilen(const nlohmann::json& liste);

// The first main user of an empty database (also run at server start from ZELTA_ERSTER_STAFF).
// Returns the new account id in `ergebnis`, or the reason it failed.
bool hauptnutzer_einrichten(db::Datenbank& datenbank, std::string_view email, std::string_view name,
                            std::string_view passwort, std::string& ergebnis);

// Runs a command word; the exit code.
int befehl_ausfuehren(const std::vector<std::string>& argumente);
std::string hilfe_text();

} // namespace programm
